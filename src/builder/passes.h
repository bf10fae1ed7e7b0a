// The passes of a build, in their order. Each removes the temporaries that it has used up.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/platform/platform.h"
#include "builder/build_plan.h"
#include "builder/build_streams.h"
#include "builder/raw_buffer.h"
#include "builder/record_sort.h"
#include "builder/segmented_stream.h"
#include "core/node_records.h"
#include "core/observed_step.h"

namespace nuvpc {

/// The number by which an observer is told that `step` has failed. Each step that can fail has
/// one of its own, which is not the step's.
constexpr u32 FailureNumber(BuildStep step) {
  switch (step) {
    case kStepSortRuns:
      return 23;
    case kStepMergeRuns:
      return 24;
    case kStepNodePass:
      return 25;
    case kStepAttributeStreams:
      return 26;
    case kStepCommitBuild:
      return 27;
    default:
      return 0;
  }
}

/// What the passes share.
struct BuildJob {
  BuildStreams& streams;
  const NUVPCMetaDataInfo& attributes;
  NUVPCBuilderObserver* observer = nullptr;
  BuildPlan plan;
  /// The appended points at first; the passes that leave some out lower it.
  u64 point_count = 0;
  /// A single run stays in memory, as pieces that are each in Morton order.
  LargeBuffer sorted = {};
  std::vector<RecordRange> sorted_pieces = {};
  /// Or more runs go to the disk.
  std::vector<std::unique_ptr<SegmentedStream>> runs = {};
  u64 dropped_count = 0;  ///< By the node pass.
  u64 node_count = 0;
  StreamSyncer syncer{streams.Repository()};

  NUVPCIDataRepository& Repository() const { return streams.Repository(); }
};

/// Subtracts `origin` from every raw position and sorts the records a chunk at a time, on all
/// cores, holding one chunk in memory. A single chunk stays there, in `job.sorted`; otherwise each
/// chunk is written as a sorted run. Removes the raw stream.
template <class Real>
Result SortRuns(BuildJob& job, const MortonOrder<Real>& order, const Vec3<Real>& origin,
                RawBuffer<Real>& raw);

/// What one sweep over the sorted records did, for the observer's steps that it stands for.
struct SweepReport {
  u64 examined = 0;     ///< Records that reached the duplicate removal.
  u64 distinct = 0;     ///< Those that it let through, which the node pass then met.
  u64 leaf_points = 0;  ///< Records that the node pass has placed in leaves or dropped.
  u64 written = 0;      ///< Points in the attribute streams.
  std::optional<BuildStep> failed_step;
  Result result = kOk;
};

/// Merges the runs (or reads the records in memory) in Morton order, where equal codes keep the
/// order in which they were appended, and in the same sweep:
/// - leaves out, with `remove_duplicates`, each record that has the position and the red, green and
///   blue of the one before it;
/// - decides the tree and writes the drafts of its records, children before their parents;
/// - writes the records that the leaves take to one stream per attribute.
/// The merge reports its progress to `merge_step` as it goes. The sweep holds the merge's block, a
/// window of up to twice the leaf capacity and a block of the attribute streams, none of them
/// larger than the appended records; it removes the runs.
template <class Real>
SweepReport SweepSortedRecords(BuildJob& job, const MortonOrder<Real>& order, u32 leaf_capacity,
                               bool remove_duplicates, ObservedStep& merge_step);

/// Completes the drafts with their parents and boxes and stores them. Holds the table in memory.
Result WriteNodeTable(BuildJob& job, const WYNMathBox& root_box, ObservedStep& step);

}  // namespace nuvpc
