/*
 * Walks a cloud as a quadtree laid over a plane, where each cluster is a quadrant together with
 * the nodes that reach into its slab. The run projects the cloud's box onto the plane, derives the
 * scale from it and starts a dispatch that works through the traversal methods here. Dividing a
 * cluster puts its non-empty child quadrants at the front of the queue, and popping makes the
 * front one current. What was put back becomes the queue of the next pass.
 */
#include "nuvpc/oriented_sample_dispatcher.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/util/guard.h"
#include "core/morton.h"

namespace nuvpc {
namespace {

constexpr unsigned kQuadrants = 4;
constexpr unsigned kBoxCorners = 8;
/// How far a quadrant reaches beyond the cloud on each side, along the normal.
constexpr double kSlabMargin = 1;
/// No test is ever made by this mode. Not being 0, it has the pages of a cluster planned together.
constexpr auto kQuadrantNeighbours = static_cast<eNeighbours>(0xFF88);

// Refuses the infinity that an extent of 0 gives, as when the box projects to a line, and the 0
// that is left after a run. NaN fails the first comparison.
bool IsUsableInverse(double inverse) { return inverse > 0 && std::isfinite(inverse); }

}  // namespace

NUVPCOrientedSampleDispatcher::~NUVPCOrientedSampleDispatcher() = default;

Result NUVPCOrientedSampleDispatcher::Run_(NUVPointCloud& cloud, const WYNMathPlane& plane,
                                           const DispatcherConfig& config) {
  WYNMathBox box;
  if (Failed(cloud.GetBoundingBox(box)) || box.IsEmpty()) return kInvalidArgument;

  plane_ = plane;
  extents_ = {};
  // The projection is linear, so the extremes of the eight corners enclose the projection of the
  // whole box.
  for (unsigned corner = 0; corner < kBoxCorners; ++corner) {
    extents_.Add(plane.Project(box.Corner(corner)));
  }
  // A cloud that lies flat along the plane has no thickness here; the margins give its slab one of
  // 2.
  extents_.min.z -= kSlabMargin;
  extents_.max.z += kSlabMargin;
  functor_ = {extents_.min.x, extents_.min.y, 1 / extents_.Extent().x, 1 / extents_.Extent().y};

  cloud_ = &cloud;
  // Runs on every way out. A traversal started outside `Run_` then finds no cloud and gets
  // `kUnexpected`.
  const ScopeExit forget([this] {
    cloud_ = nullptr;
    functor_.inverse_u = functor_.inverse_v = 0;
  });
  DispatcherConfig quadrants = config;
  quadrants.neighbours = kQuadrantNeighbours;
  return cloud.Dispatch(this, quadrants, Algorithm::kClientOrder);
}

Result NUVPCOrientedSampleDispatcher::InitSampleDispatch(const TraversalConfig& /*config*/) {
  return kOk;
}

Result NUVPCOrientedSampleDispatcher::InitTraversal(const TraversalConfig& config) {
  if (!cloud_ || !IsUsableInverse(functor_.inverse_u) || !IsUsableInverse(functor_.inverse_v)) {
    return kUnexpected;
  }
  queue_.clear();
  requeued_.clear();
  current_ = NUVPCNodeCluster(0, kRootDepth);
  current_.SetMainNode(cloud_->GetRootNode());
  return InitSampleDispatch(config);
}

// An empty queue alone is not the end: the current cluster may still have to be handled.
bool NUVPCOrientedSampleDispatcher::TraversalEnd() { return queue_.empty() && !current_.IsValid(); }

// Clearing `current_` first leaves it invalid when the queue is empty, which is what
// `TraversalEnd` looks for.
void NUVPCOrientedSampleDispatcher::Pop() {
  current_ = {};
  if (queue_.empty()) return;
  current_ = std::move(queue_.front());
  queue_.pop_front();
}

// Whatever is still in `queue_` is dropped, so this belongs after the end of a pass.
void NUVPCOrientedSampleDispatcher::RestartTraversal() {
  queue_ = std::exchange(requeued_, {});
  Pop();
}

// Gives `kFail` if no node of the cluster has children and `kUnchanged` if no child quadrant
// received a node. `current_` stays the parent until the next `Pop`.
Result NUVPCOrientedSampleDispatcher::DescendThroughHierarchy() {
  // A loadable subtree is still worth dividing: the walk asks for that if the cache cannot hold it.
  const auto divisible = [](const NUVPointCloudNode& node) { return node.HasChildren(); };
  const std::vector<NUVPointCloudNode>& others = current_.Neighbours();
  if (!divisible(current_.GetMainNode()) && std::none_of(others.begin(), others.end(), divisible)) {
    return kFail;
  }
  const std::size_t queued = queue_.size();
  const auto offer = [this](NUVPCNodeCluster child) {
    if (BuildChildCluster(child)) queue_.push_front(std::move(child));
  };

  const u64 code = current_.GetCode();
  const i32 depth = current_.GetDepth();
  if (depth < kMaxDepth) {
    // A quadrant is the octant of the same x and y in the lower half of z.
    for (unsigned quadrant = kQuadrants; quadrant-- > 0;) {
      offer({ChildCode(code, depth, quadrant * 2), depth + 1});
    }
  } else {
    // Updates can leave nodes below the finest quadrants.
    offer({code, depth});
  }
  return queue_.size() > queued ? kOk : kUnchanged;
}

// Takes the parent's nodes one level down: a node with children is replaced by those that qualify,
// and one without is taken itself. A node that straddles a border lands in several quadrants.
// False means that none qualified, and the child is then dropped.
bool NUVPCOrientedSampleDispatcher::BuildChildCluster(NUVPCNodeCluster& child) {
  const WYNMathBox slab = Slab(child);
  const auto qualifies = [&](const NUVPointCloudNode& node) {
    return node.IsValid() && NodeIntersection(node) == kAccepted &&
           NodeIntersectsQuadrant(node, slab);
  };
  const auto take = [&child](const NUVPointCloudNode& node) {
    if (child.GetMainNode().IsValid()) {
      child.Neighbours().push_back(node);
    } else {
      child.SetMainNode(node);
    }
  };
  const auto refine = [&](const NUVPointCloudNode& node) {
    if (!qualifies(node)) return;
    ChildNodes parts;
    if (!node.GetChildren(parts)) return take(node);
    for (const NUVPointCloudNode& part : parts) {
      if (qualifies(part)) take(part);
    }
  };

  refine(current_.GetMainNode());
  for (const NUVPointCloudNode& node : current_.Neighbours()) refine(node);
  return child.GetMainNode().IsValid();
}

// Turns grid cells back into plane coordinates. With a minimum of 10 and an extent of 8 the
// inverse is 0.125, so a border at a quarter of the grid lies at 0.25 / 0.125 + 10 = 12. Adjacent
// quadrants compute their common border from the same cell number and so agree on it exactly.
WYNMathBox NUVPCOrientedSampleDispatcher::Slab(const NUVPCNodeCluster& cluster) const {
  const Cell cell = MortonDecode(cluster.GetCode());
  const u32 edge = CellEdge(cluster.GetDepth());
  const auto border = [this](std::size_t axis, u32 cells) {
    // The formula could round the last border to just before the outermost points.
    if (cells == kGridCells) return extents_.max[axis];
    const double inverse = axis == 0 ? functor_.inverse_u : functor_.inverse_v;
    return static_cast<double>(cells) / kGridCells / inverse + extents_.min[axis];
  };
  return {{border(0, cell.x), border(1, cell.y), extents_.min.z},
          {border(0, cell.x + edge), border(1, cell.y + edge), extents_.max.z}};
}

bool NUVPCOrientedSampleDispatcher::NodeIntersectsQuadrant(const NUVPointCloudNode& node,
                                                           const WYNMathBox& slab) const {
  // Rounding can put a point just outside its cell, and the deepest nodes have no cell at all.
  WYNMathBox box;
  if (!node.GetBoundingBox(box)) return false;
  if (WYNMathBox cell; node.GetSpaceBoundingBox(cell)) box.Add(cell);

  const std::array axes{plane_.GetFirstDirection(), plane_.GetSecondDirection(),
                        plane_.GetNormal()};
  const WYNMathPoint middle = slab.Centre();
  // The slab is given in plane coordinates and the node's box in those of the cloud, so the slab's
  // centre is carried back along the plane's axes before the two are compared.
  const WYNMathPoint centre =
      plane_.GetOrigin() + axes[0] * middle.x + axes[1] * middle.y + axes[2] * middle.z;
  return WYNMathOBB{centre, slab.Extent() * 0.5, axes}.IsIntersecting(WYNMathOBB::FromBox(box));
}

Result NUVPCOrientedSampleDispatcher::ClusterDispatch(const NUVPCNodeCluster& cluster,
                                                      const NodeTuples& tuples) {
  const WYNMathBox slab = Slab(cluster);
  const double min[] = {slab.min.x, slab.min.y};
  const double max[] = {slab.max.x, slab.max.y};
  return QuadrantDispatch(tuples, min, max);
}

}  // namespace nuvpc
