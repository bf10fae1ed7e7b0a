/*
 * Gives the dispatchers their default answers, above all whether two nodes, or a cell and a node,
 * count as neighbours. Two tests decide this: the distance between boxes, and then the contact
 * between cells of the grid. A rejection by the first only passes the question on to the second,
 * while an acceptance or a failure is final. The double dispatcher applies the same tests to the
 * nodes of its other cloud, whose request it keeps in `other_`.
 */
#include "nuvpc/dispatcher.h"

#include "base/cloud/rounding.h"

namespace nuvpc {
namespace {

/// How two cells meet. The parts of two cells never meet more broadly than the cells do.
enum class Contact { kApart, kCorner, kEdge, kFace, kOverlap };

// Counts the axes on which the boxes share more than a sliver; a clear gap on a single axis sets
// them apart. Unit cells shifted by 1 along x share y and z, which makes two axes and so kFace;
// shifted along x and y they share one, kEdge. The sum relies on the order of the enumerators from
// kCorner to kOverlap.
Contact ContactOf(const WYNMathBox& a, const WYNMathBox& b) {
  // Cells of one grid share either nothing of an axis or a whole edge of the smaller.
  constexpr double kSliver = 1e-3;
  int shared_axes = 0;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double shared = std::min(a.max[axis], b.max[axis]) - std::max(a.min[axis], b.min[axis]);
    // Measured by the smaller cell, so that rounding neither parts touching cells nor makes them
    // overlap: at a width of 1, anything from -0.001 to 0.001 is mere touching.
    const double sliver = kSliver * std::min(a.Extent()[axis], b.Extent()[axis]);
    if (shared < -sliver) return Contact::kApart;
    if (shared > sliver) ++shared_axes;
  }
  return static_cast<Contact>(static_cast<int>(Contact::kCorner) + shared_axes);
}

/// With `divisible`, parts of the cells count too, and those may meet more narrowly.
bool AcceptsContact(eNeighbours mode, Contact contact, bool divisible) {
  const auto wants = [&](eNeighbours bit, Contact kind) {
    // Children of two cells that share a face may share only an edge. So with just kEdgeNeighbours
    // set, a face contact passes if the cells are divisible and fails otherwise. Overlapping cells
    // pass for any contact bit, and a contact narrower than the wanted one never does.
    const bool narrows = divisible || contact == Contact::kOverlap;
    return (mode & bit) != 0 && (contact == kind || (contact > kind && narrows));
  };
  return wants(kFaceNeighbours, Contact::kFace) || wants(kEdgeNeighbours, Contact::kEdge) ||
         wants(kCornerNeighbours, Contact::kCorner);
}

double GapBetween(const WYNMathBox& a, const WYNMathBox& b, bool ignore_height) {
  // On each axis at most one difference is positive, and the outer Max turns an overlap into 0.
  // Gaps of 3, 4 and 12 give 13, or 5 when the height is ignored.
  WYNMathVector gap = Max(Max(a.min - b.max, b.min - a.max), {});
  if (ignore_height) gap.z = 0;
  return gap.Length();
}

Result TestContact(const WYNMathBox& cell, bool divisible, const NUVPointCloudNode& node,
                   eNeighbours mode) {
  // Must come before the cell is looked up, or a node without one would be accepted or fail
  // although no contact was asked for.
  if ((mode & kAllNeighbours) == 0) return kRejected;
  WYNMathBox node_cell;
  // A node below the finest depth has no cell of its own, and lies where its parent was accepted.
  if (!node.GetSpaceBoundingBox(node_cell)) return node.GetDepth() > kMaxDepth ? kAccepted : kFail;
  const bool meets =
      AcceptsContact(mode, ContactOf(cell, node_cell), divisible || node.HasChildren());
  return meets ? kAccepted : kRejected;
}

Result TestDistance(const WYNMathBox& from, const NUVPointCloudNode& node, eNeighbours mode,
                    float distance) {
  if ((mode & kWithinDistance) == 0) return kRejected;
  WYNMathBox box;
  // A node that has no cell is measured by its bounding box instead.
  const bool to_cell = (mode & kMeasureToCell) != 0 && node.GetSpaceBoundingBox(box);
  if (!to_cell && !node.GetBoundingBox(box)) return kFail;
  // The distance was itself rounded to a float, and a client may square it in that precision.
  const double reach = std::max(distance, 0.0F) * (1.0 + 4 * std::numeric_limits<float>::epsilon());
  const double gap = GapBetween(from, box, (mode & kIgnoreHeight) != 0);
  // Both allowances widen the reach, so a pair at the very limit is accepted rather than lost to
  // rounding.
  return gap <= reach + RoundingMargin(node, box) ? kAccepted : kRejected;
}

Result TestNodePair(const NUVPointCloudNode& main, const NUVPointCloudNode& candidate,
                    eNeighbours mode, float distance) {
  WYNMathBox box;
  if (!main.GetBoundingBox(box)) return kFail;
  const Result near = TestDistance(box, candidate, mode, distance);
  // Also ends here on a rejection when the mode has no contact bit, so `main` then needs no cell.
  if (near != kRejected || (mode & kAllNeighbours) == 0) return near;
  // From here on `box` is the cell of `main`: distance is taken from its bounding box, but contact
  // is defined between cells of the grid.
  if (!main.GetSpaceBoundingBox(box)) return main.GetDepth() > kMaxDepth ? kAccepted : kFail;
  return TestContact(box, main.HasChildren(), candidate, mode);
}

}  // namespace

// Reached through the default ClusterDispatch, so a dispatcher that overrides that one need not
// supply this.
Result NUVPCDispatcher::Dispatch(const NodeTuples&) { return kNotImplemented; }

Result NUVPCDispatcher::ClusterDispatch(const NUVPCNodeCluster&, const NodeTuples& tuples) {
  return Dispatch(tuples);
}

Result NUVPCDispatcher::NodePairIntersection(const NUVPointCloudNode& main,
                                             const NUVPointCloudNode& candidate, eNeighbours mode,
                                             float distance) {
  return TestNodePair(main, candidate, mode, distance);
}

Result NUVPCDispatcher::LoadableNodeCluster(const NUVPCNodeCluster& cluster, int& score) {
  // The same score for each cluster, so this default ranks none before another.
  score = 1;
  return cluster.IsLoadable() ? kOk : kDescend;
}

Result NUVPCDispatcher::NodePairDistanceThreshold(const WYNMathBox& cell,
                                                  const NUVPointCloudNode& node, eNeighbours mode,
                                                  float distance) {
  const Result near = TestDistance(cell, node, mode, distance);
  // A bare cell has no children, hence `false`: only those of `node` can make a contact count as a
  // narrower one.
  return near == kRejected ? TestContact(cell, false, node, mode) : near;
}

Result NUVPCDoubleDispatcher::RequestOtherData(std::string_view name, StreamFlags flags) {
  return other_.Add(name, flags);
}

u32 NUVPCDoubleDispatcher::GetOtherMetaDataOffset(std::string_view name) const {
  return other_.layout.GetMetaDataOffset(name);
}

// Replaces the query of an earlier call. Intersect tests it together with the request's own
// `query`, and either can reject a node.
void NUVPCDoubleDispatcher::PrependOtherQueriesForNodeIntersection(Expression cloud_query) {
  other_.cloud_query = std::move(cloud_query);
}

Result NUVPCDoubleDispatcher::OtherNodeIntersection(const NUVPointCloudNode& node) {
  return other_.Intersect(node);
}

Result NUVPCDoubleDispatcher::OtherNodePairIntersection(const NUVPointCloudNode& main,
                                                        const NUVPointCloudNode& other,
                                                        eNeighbours mode, float distance) {
  return TestNodePair(main, other, mode, distance);
}

Result NUVPCDoubleDispatcher::PhantomNodeIntersection(const WYNMathBox&) { return kAccepted; }

Result NUVPCDoubleDispatcher::PhantomNodePairIntersection(const WYNMathBox& cell,
                                                          const NUVPointCloudNode& node,
                                                          eNeighbours mode, float distance) {
  return NodePairDistanceThreshold(cell, node, mode, distance);
}

Result NUVPCDoubleDispatcher::PhantomOthNodePairIntersection(const WYNMathBox& cell,
                                                             const NUVPointCloudNode& other,
                                                             eNeighbours mode, float distance) {
  return NodePairDistanceThreshold(cell, other, mode, distance);
}

Result NUVPCDoubleDispatcher::BuildRootExtendedData(NUVPCNodeCluster&) { return kOk; }

Result NUVPCDoubleDispatcher::BuildChildExtendedData(NUVPCNodeCluster&, const NUVPCNodeCluster&) {
  return kOk;
}

}  // namespace nuvpc
