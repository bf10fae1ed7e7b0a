#pragma once

#include <memory>
#include <span>
#include <vector>

#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// Appends points to a cloud's attribute streams, after those of every earlier iteration. They are
/// no part of the cloud until its header counts them. It belongs to one thread.
class MergeOutput {
 public:
  explicit MergeOutput(const NUVPointCloudImpl& cloud)
      : cloud_(cloud), next_point_(cloud.GetAllUpdateIterationPointCount()) {}

  Result OpenAttributeStreams();

  /// The index that the next point gets.
  u64 GetNextPoint() const { return next_point_; }
  /// Appends a copy of stored points.
  Result CopyUnchangedRun(u64 first, u64 count);
  /// Appends whole records in the cloud's layout.
  Result DeinterleaveLeaf(std::span<const char> records);
  Result Flush();

 private:
  struct Column {
    u32 offset;
    u32 size;
    std::unique_ptr<NUVPCInputStream> input;
    std::unique_ptr<NUVPCOutputStream> output;
  };

  Result WriteValues(const Column& column);

  const NUVPointCloudImpl& cloud_;
  u64 next_point_;
  std::vector<Column> columns_;
  std::vector<char> values_;  // Of one column.
};

}  // namespace nuvpc
