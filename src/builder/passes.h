// The passes of a build, in their order. Each is one step for the observer, which it calls on the
// caller's thread, and each removes the temporary that it has used up.
#pragma once

#include <span>
#include <vector>

#include "builder/build_plan.h"
#include "builder/build_streams.h"
#include "builder/record_sort.h"
#include "core/node_records.h"
#include "core/observed_step.h"

namespace nuvpc {

/// Records of the sorted stream that no leaf took.
struct DroppedRange {
  u64 before_point = 0;  ///< The index of the next point that is kept.
  u64 total = 0;         ///< The records dropped up to there, this range included.
};

/// What the passes share.
struct BuildJob {
  BuildStreams& streams;
  const NUVPCMetaDataInfo& attributes;
  NUVPCBuilderObserver* observer = nullptr;
  BuildPlan plan;
  /// The appended points at first; the passes that leave some out lower it.
  u64 point_count = 0;
  std::vector<DroppedRange> dropped = {};
  /// Whether duplicates that were to be removed have stayed.
  bool kept_duplicates = false;
  u64 node_count = 0;

  NUVPCIDataRepository& Repository() const { return streams.Repository(); }
  u64 DroppedCount() const { return dropped.empty() ? 0 : dropped.back().total; }
};

/// Subtracts `origin` from every raw position and writes each chunk as a sorted run. Holds one
/// chunk in memory, on which all cores work.
template <class Real>
Result SortRuns(BuildJob& job, const MortonOrder<Real>& order, const Vec3<Real>& origin);

/// Merges the runs into the sorted stream; equal codes keep the order in which they were appended.
/// Holds one block in memory, and fails if that has no record for each run.
template <class Real>
Result MergeRuns(BuildJob& job, const MortonOrder<Real>& order);

/// Leaves out each record that has the position and the red, green and blue of the one before it. A
/// failure changes nothing, and so does `kUnchanged`, for a stream that is missing.
template <class Real>
Result RemoveDuplicatePoints(BuildJob& job);

/// Decides the tree and writes the drafts of its records, children before their parents. Holds
/// twice the leaf capacity in memory.
template <class Real>
Result RunNodePass(BuildJob& job, const MortonOrder<Real>& order, u32 leaf_capacity);

/// Turns the records that the leaves took into one stream per attribute.
Result WriteAttributeStreams(BuildJob& job);

/// Completes the drafts with their parents and boxes and stores them. Holds the table in memory.
Result WriteNodeTable(BuildJob& job, const WYNMathBox& root_box, ObservedStep& step);

}  // namespace nuvpc
