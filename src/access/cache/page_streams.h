// Moving records between page buffers and the attribute streams.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// How the stored values appear in a page; the switches are those of `TraversalConfig`.
struct RecordFormat {
  bool point_major = true;
  bool narrow_positions = false;
  bool relative_positions = false;
  bool widen_attributes = false;
};

struct PointRun {
  u64 first = 0;
  u64 count = 0;

  u64 End() const { return first + count; }
};

/// The values of one attribute: that of point i starts at `data + i * stride`.
struct Column {
  char* data = nullptr;
  u64 stride = 0;

  Column From(u64 point) const { return {data + point * stride, stride}; }
};

/// Whether `streams` has the named one for writing.
bool AsksToWrite(const StreamRequests& streams, std::string_view name);

/// Copies the first `size` bytes of `count` values.
void CopyValues(Column from, Column to, u32 size, u64 count);

struct CachedAttribute {
  std::string name;
  u32 offset = 0;  ///< In the record.
  u32 size = 0;    ///< In the record.
  u32 stored_size = 0;
  bool as_stored = true;  ///< Whether a value begins with its stored bytes.
  bool editable = false;
};

/// Works on clones of the cloud's containers. Several threads may read and write different runs at
/// once; everything else is for one thread, between transfers.
class PageStreams {
 public:
  /// Lays the named attributes out as a record. After a failure nothing is open.
  Result Open(const NUVPointCloudImpl& cloud, const std::vector<std::string>& names,
              const RecordFormat& format);
  void Close();
  void SetEditable(const StreamRequests& streams);

  const NUVPCMetaDataInfo& Layout() const { return layout_; }
  std::span<const CachedAttribute> Attributes() const { return attributes_; }
  /// Those of the attributes. Any thread may ask, also while a walk lays the cache out anew.
  std::vector<std::string> Names() const;
  u32 RecordSize() const { return record_size_; }
  /// Where an attribute lies in a buffer of `count` points.
  Column ColumnOf(char* buffer, u64 count, const CachedAttribute& attribute) const {
    if (point_major_) return {buffer + attribute.offset, record_size_};
    return {buffer + attribute.offset * count, attribute.size};
  }

  Result ReadPage(PointRun points, char* buffer);
  /// Writes the editable attributes, and no others.
  Result WritePage(PointRun points, char* buffer);

 private:
  /// What one transfer needs for itself.
  struct Channel {
    std::vector<std::unique_ptr<NUVPCContainer>> containers;  // By attribute.
    std::vector<char> staging;
  };

  template <class Step>
  Result Transfer(PointRun points, char* buffer, const Step& step);
  Channel TakeChannel();

  NUVPCMetaDataInfo layout_;
  std::vector<CachedAttribute> attributes_;
  u32 record_size_ = 0;
  bool point_major_ = true;

  mutable std::mutex names_mutex_;  // Guards the member below.
  std::vector<std::string> names_;

  std::mutex mutex_;                                     // Guards the two members below.
  std::vector<std::unique_ptr<NUVPCContainer>> models_;  // Only ever cloned.
  std::vector<Channel> idle_channels_;
};

}  // namespace nuvpc
