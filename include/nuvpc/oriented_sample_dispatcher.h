// A dispatcher that receives a cloud piece by piece along a plane, as for an orthographic image.
#pragma once

#include <deque>

#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// Projects the cloud's box onto a plane and quarters that rectangle until each quadrant meets only
/// loadable nodes. Derive from it, request the attributes, and call `Run_`.
///
/// The cache must hold all nodes of a quadrant at once, or the run fails with `kClusterTooLarge`.
class NUVPC_OCTREE_API NUVPCOrientedSampleDispatcher : public NUVPCDispatcher {
 public:
  /// Maps plane coordinates to the unit square: (u - min_u) * inverse_u, and v likewise.
  struct MortonFunctor2D {
    double min_u = 0;
    double min_v = 0;
    double inverse_u = 0;
    double inverse_v = 0;
  };

  ~NUVPCOrientedSampleDispatcher() override;

  /// Called before the first quadrant, once the record layout and the functor are known.
  virtual Result InitSampleDispatch(const TraversalConfig& config);
  /// The work on one quadrant, on several threads at once; answers as `Dispatch`. The quadrants do
  /// not overlap but for their edges. The tuples hold every point that projects into the rectangle
  /// from `min` to `max`, and others too: a node comes with each quadrant that it meets.
  virtual Result QuadrantDispatch(const NodeTuples& tuples, const double min[2],
                                  const double max[2]) = 0;

  // The walk. `InitTraversal` answers `kUnexpected` outside `Run_`, or if the rectangle has no
  // area.

  Result InitTraversal(const TraversalConfig& config) override;
  bool TraversalEnd() override;
  NUVPCNodeCluster GetCurrentNodeCluster() override { return current_; }
  Result DescendThroughHierarchy() override;
  void Pop() override;
  void RequeueCurrentNodeCluster() override { requeued_.push_back(current_); }
  void RestartTraversal() override;
  Result ClusterDispatch(const NUVPCNodeCluster& cluster, const NodeTuples& tuples) override;
  Result Dispatch(const NodeTuples& /*tuples*/) override { return kNotImplemented; }
  bool DispatchEmptyMainNodes() override { return true; }

 protected:
  /// Dispatches the whole cloud. The configuration's neighbour mode plays no part.
  Result Run_(NUVPointCloud& cloud, const WYNMathPlane& plane, const DispatcherConfig& config);

  const WYNMathPlane& GetPlane() const { return plane_; }
  /// Its inverse ranges are 0 outside `Run_`.
  const MortonFunctor2D& GetMortonFunctor() const { return functor_; }

 private:
  /// The quadrant of a cluster, through the whole cloud, in the plane's coordinates.
  WYNMathBox Slab(const NUVPCNodeCluster& cluster) const;
  bool NodeIntersectsQuadrant(const NUVPointCloudNode& node, const WYNMathBox& slab) const;
  /// Gives `child`, which has its cell, the current cluster's nodes that meet it, one level finer.
  bool BuildChildCluster(NUVPCNodeCluster& child);

  WYNMathPlane plane_;
  MortonFunctor2D functor_;
  WYNMathBox extents_;  // In the plane's coordinates.
  const NUVPointCloud* cloud_ = nullptr;
  NUVPCNodeCluster current_;
  std::deque<NUVPCNodeCluster> queue_;
  std::deque<NUVPCNodeCluster> requeued_;
};

}  // namespace nuvpc

using nuvpc::NUVPCOrientedSampleDispatcher;
