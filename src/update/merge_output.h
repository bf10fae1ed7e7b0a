#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// The records in which the merge collects its points: those of the cloud's layout, followed by
/// the stream index of an old point plus one (0 for a new point) when the cloud has volatile
/// attributes of the host's, whose values go with the old points.
struct MergeRecordLayout : RecordLayout {
  std::optional<u32> source_offset;

  static MergeRecordLayout Of(const NUVPointCloudImpl& cloud);
};

/// The host's volatile attributes: every one but those of the update itself.
std::vector<std::string> CarriedVolatileNames(const NUVPointCloudImpl& cloud);

/// Appends points to a cloud's attribute streams, after those of every earlier iteration. They are
/// no part of the cloud until its header counts them. It belongs to one thread.
class MergeOutput {
 public:
  explicit MergeOutput(const NUVPointCloudImpl& cloud)
      : cloud_(cloud),
        layout_(MergeRecordLayout::Of(cloud)),
        next_point_(cloud.GetAllUpdateIterationPointCount()) {}

  Result OpenAttributeStreams();

  /// The index that the next point gets.
  u64 GetNextPoint() const { return next_point_; }
  /// Appends a copy of stored points.
  Result CopyUnchangedRun(u64 first, u64 count);
  /// Appends whole records in the merge's layout.
  Result DeinterleaveLeaf(std::span<const char> records);
  /// The mean colour of the points appended since the last call, each channel rounded down, as a
  /// leaf's is.
  Colour TakeMeanColour();
  Result Flush();

 private:
  struct Column {
    u32 offset;
    u32 size;
    std::unique_ptr<NUVPCInputStream> input;
    std::unique_ptr<NUVPCOutputStream> output;
  };

  Result WriteValues(const Column& column);
  /// Copies the host's volatile values of `count` stored points to `to` on.
  Result CopyVolatileValues(u64 from, u64 to, u64 count);

  const NUVPointCloudImpl& cloud_;
  const MergeRecordLayout layout_;
  u64 next_point_;
  u64 first_coloured_ = next_point_;  // The first point of `colour_sums_`.
  std::array<u64, 4> colour_sums_{};
  std::vector<Column> columns_;
  std::vector<std::unique_ptr<NUVPCContainer>> volatile_columns_;
  std::vector<char> values_;  // Of one column.
};

}  // namespace nuvpc
