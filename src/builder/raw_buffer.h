#pragma once

#include <memory>
#include <span>
#include <vector>

#include "builder/segmented_stream.h"
#include "core/parallel.h"
#include "nuvpc/meta_data.h"

namespace nuvpc {

/// Collects appended records in the raw stream, and keeps their number and their box. It holds at
/// most twice `kSpillBytes` and two calls' records in memory: a task writes a block after the call
/// that handed it over has returned, so that the host's reading of its next records and the writing
/// overlap. The file cache, which holds the stream until the sort has read it, costs the process no
/// memory of its own and is quicker to fill. One thread at a time may append.
template <class Real>
class RawBuffer {
 public:
  static constexpr u64 kSpillBytes = kMiB;

  RawBuffer(BuildStreams& streams, const RecordLayout& layout)
      : streams_(streams), layout_(layout), stream_(streams, std::string(kRawDataName)) {}

  /// Takes all the records or none. `kInvalidArgument` for a partial record or a position that is
  /// not finite. A failure to write the block that an earlier call handed over is reported by the
  /// next call, which then takes nothing; the block waits in memory and is written again first.
  /// With `flush`, the records are taken even if the stream then fails: they wait in memory for the
  /// next spill.
  Result Append(std::span<const char> records, bool flush);
  /// Waits for the block in flight, or writes again one that failed: what the next `Append` would
  /// report before it takes anything.
  Result FinishSpill();
  /// Ends the writing. Fails as the stream does if records still cannot reach it.
  Result Close();

  u64 PointCount() const {
    return (spilled_bytes_ + writing_.size() + pending_.size()) / layout_.stride;
  }
  const WYNMathBox& Box() const { return box_; }

  /// After `Close`, copies out the records [first, first + count). Any thread may call it.
  Result Read(u64 first, u64 count, char* records) const;
  /// The records before `end` are not read again. Any thread may call it.
  void Release(u64 end);

 private:
  /// Hands the pending records to a task that writes them.
  Result StartSpill();
  /// Writes all records on this thread.
  Result Spill();
  /// Writes `writing_` after the spilled bytes.
  Result WriteBlock();

  BuildStreams& streams_;
  RecordLayout layout_;
  std::vector<char> pending_;
  // The block that follows the spilled bytes: being written while `in_flight_`, else one whose
  // write failed, or empty.
  std::vector<char> writing_;
  bool in_flight_ = false;
  SegmentedStream stream_;
  u64 spilled_bytes_ = 0;
  WYNMathBox box_;
  TaskGroup writer_;  // Last, so that the task in flight ends before the members that it uses.
};

}  // namespace nuvpc
