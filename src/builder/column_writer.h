// The attribute streams of a build: one per attribute, in point order.
#pragma once

#include <memory>
#include <vector>

#include "builder/passes.h"

namespace nuvpc {

/// Takes the records that the leaves keep, in their order, and writes each attribute's values to
/// its stream a block at a time. A full block is written by other cores while the next one fills.
class ColumnWriter {
 public:
  explicit ColumnWriter(BuildJob& job);

  /// Creates the streams.
  Result Open();
  /// Copies the records. Fails if an earlier block could not be written.
  Result Take(RecordRange records);
  /// Writes what is left, and waits until all is written.
  Result Finish();

  /// The points that have reached the streams.
  u64 Written() const { return written_; }

 private:
  /// Starts to write the block that is filling, once the one before is written.
  Result Flush();
  Result WriteBlock(const char* records, u64 first, u64 count);

  BuildJob& job_;
  std::span<const NUVPCMetaDataInfo::Attribute> attributes_;
  u32 stride_;
  std::vector<std::unique_ptr<NUVPCOutputStream>> outputs_;
  u64 block_points_ = 0;
  u64 piece_points_ = 0;  // Of one writing task.
  std::unique_ptr<char[]> filling_;
  std::unique_ptr<char[]> writing_;
  u64 held_ = 0;     // Records in the block that is filling.
  u64 flushed_ = 0;  // Records handed to the writing, which may still go on.
  u64 written_ = 0;
  PerThread<std::vector<char>> columns_;  // The values of one attribute, for each writing thread.
  TaskGroup writing_task_;
};

}  // namespace nuvpc
