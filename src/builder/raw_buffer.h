#pragma once

#include <memory>
#include <span>
#include <vector>

#include "builder/segmented_stream.h"
#include "nuvpc/meta_data.h"

namespace nuvpc {

/// Collects appended records in the raw stream, and keeps their number and their box. It holds at
/// most `kSpillBytes` and one call's records in memory. The file cache, which holds the stream
/// until the sort has read it, costs the process no memory of its own and is quicker to fill.
template <class Real>
class RawBuffer {
 public:
  static constexpr u64 kSpillBytes = kMiB;

  RawBuffer(BuildStreams& streams, const RecordLayout& layout)
      : streams_(streams), layout_(layout), stream_(streams, std::string(kRawDataName)) {}

  /// Takes all the records or none. `kInvalidArgument` for a partial record or a position that is
  /// not finite. With `flush`, they are taken even if the stream then fails: they wait in memory
  /// for the next spill.
  Result Append(std::span<const char> records, bool flush);
  /// Ends the writing. Fails if records have not reached the stream.
  Result Close();

  u64 PointCount() const { return (spilled_bytes_ + pending_.size()) / layout_.stride; }
  const WYNMathBox& Box() const { return box_; }

  /// After `Close`, copies out the records [first, first + count). Any thread may call it.
  Result Read(u64 first, u64 count, char* records) const;
  /// The records before `end` are not read again. Any thread may call it.
  void Release(u64 end);

 private:
  Result Spill();

  BuildStreams& streams_;
  RecordLayout layout_;
  std::vector<char> pending_;
  SegmentedStream stream_;
  u64 spilled_bytes_ = 0;
  WYNMathBox box_;
};

}  // namespace nuvpc
