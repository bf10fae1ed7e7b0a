#pragma once

#include <unordered_set>

#include "core/observed_step.h"
#include "update/change_detection.h"
#include "update/paired_walk.h"
#include "update/point_kd_tree.h"

namespace nuvpc {

/// What the two passes share that mark the points of one cloud by those of the other within the
/// keep distance.
template <class Real>
class ProximityPass : public ListedClusters<NUVPCDoubleDispatcher> {
 protected:
  ProximityPass(const UpdateConfig& config, ObservedStep& step, std::string_view mark_name)
      : config_(config), step_(step), mark_name_(mark_name) {}

  /// Hands each node of `marked`, with positions and marks, to `MarkNode`: with all the nodes of
  /// `other` near it, or, where the cache cannot hold them, with one of them at a time.
  Result MarkAll(const CloudWithNodes& marked, const CloudWithNodes& other) {
    NUVPC_TRY(marked.cloud.RegisterVolatileMetaData(mark_name_, sizeof(u8)));
    NUVPC_TRY(RequestData(kPositionName, kRead));
    NUVPC_TRY(RequestData(mark_name_, kReadWrite));
    NUVPC_TRY(RequestOtherData(kPositionName, kRead));
    DoubleDispatcherConfig walk;
    walk.other_distance = static_cast<float>(Reach());
    const Result whole =
        marked.cloud.DoubleDispatch(other.cloud, this, walk, Algorithm::kDepthFirst);
    if (whole != kClusterTooLarge) return whole;

    // The marks that the first walk has left are sound, and the pairs only add to them. On one
    // thread, since the pairs of a node all write its records.
    paired_ = true;
    walk.max_threads = 1;
    const Result paired = WalkInWindows(PairLeaves(marked.nodes, other.nodes, Reach()), [&] {
      return marked.cloud.DoubleDispatch(other.cloud, this, walk, Algorithm::kClientOrder);
    });
    NUVPC_TRY(paired);
    // A node comes in several pairs, and may have been counted by the first walk already.
    step_.Complete();
    return paired;
  }

  /// Runs on several threads at once, each on a node of its own. True if it has changed a mark.
  /// `other` may be only some of the nodes near the records; a mark must then come out the same
  /// whichever of them are handed over first.
  virtual bool MarkNode(char* records, u64 count, const NodeTuples& other) const = 0;

  /// A tree of the other cloud's `wanted` points that may lie near one of the records.
  template <class Wanted>
  PointKdTree<Real> IndexNearby(const char* records, u64 count, const NodeTuples& other,
                                Wanted&& wanted) const {
    // Not the node's box: that of a slice is its cell, which rounding lets points leave.
    WYNMathBox box;
    for (u64 i = 0; i < count; ++i) box.Add(layout_.Position<Real>(layout_.Record(records, i)));
    return PointKdTree<Real>::Build(
        GatherPointsInBox<Real>(other, GetOtherRecordLayout(), box.Grown(Reach()), wanted));
  }

  bool IsNear(const PointKdTree<Real>& points, const Vec3<Real>& position) const {
    const Real radius = static_cast<float>(config_.GetInitKeepDistance());
    return points.RadiusSearch(position, radius * radius);
  }

  u8& MarkOf(char* record) const { return reinterpret_cast<u8&>(record[mark_offset_]); }

  const UpdateConfig& config_;
  RecordLayout layout_;

 private:
  double Reach() const { return ReachOf(config_.GetInitKeepDistance()); }

  Result InitDoubleDispatch(const DoubleDispatcherConfig& /*config*/,
                            const TraversalConfig& /*traversal*/) final {
    layout_ = GetRecordLayout();
    mark_offset_ = GetMetaDataOffset(mark_name_);
    return kOk;
  }

  Result ClusterDoubleDispatch(const NUVPCNodeCluster& /*cluster*/, const NodeTuples& main,
                               const NodeTuples& other) final {
    const u64 count = std::get<NUVPointCloudNode>(main.front()).GetClusterPoints();
    const bool changed = MarkNode(EditableRecords(main.front()), count, other);
    const u64 id = std::get<NUVPointCloudNode>(main.front()).GetNUVId();
    if (!paired_ || counted_.insert(id).second) step_.Progress(count);
    return changed ? kEdited : kUnchanged;
  }

  ObservedStep& step_;
  std::string_view mark_name_;
  u32 mark_offset_ = 0;
  bool paired_ = false;
  std::unordered_set<u64> counted_;  // The nodes that the pairs have counted, on one thread.
};

}  // namespace nuvpc
