/*
 * Answers questions about single nodes of the octree and finds the node nearest to a position.
 * Most methods hand the call straight to node_store_, which may be null; they then give an invalid
 * node, false, zero, kNoCode or kNoNode instead of failing. The two FindNearestNode overloads do
 * more: the one for a point index reads the stored position and passes it to the one for a
 * position, which turns it into a Morton code, lets the store look that up and refines the result
 * by boxes.
 */
#include "base/util/guard.h"
#include "cloud/accelerator.h"
#include "core/morton.h"

namespace nuvpc {
namespace {

/// Nodes below the finest depth have no codes to tell them apart, only their boxes.
NUVPointCloudNode DescendByBoxes(NUVPointCloudNode node, const WYNMathPoint& position) {
  // A child that has no box counts as not holding the position.
  const auto holds = [&](const NUVPointCloudNode& child) {
    WYNMathBox box;
    return child.GetBoundingBox(box) && box.Contains(position);
  };
  // A node above kMaxDepth is returned as it came, because its code has already told it apart.
  // From kMaxDepth on, each round goes one level down, until a node has no children. Where the
  // boxes of two children both hold the position, the first in the list wins.
  for (ChildNodes children; node.GetDepth() >= kMaxDepth && node.GetChildren(children);) {
    const auto* child = std::find_if(children.begin(), children.end(), holds);
    // A position in a gap between the child boxes stays with their parent, so the result is no
    // worse than the node passed in.
    if (child == children.end()) break;
    node = *child;
  }
  return node;
}

}  // namespace

// In the precision of the build, which alone gives a stored point the code that it was sorted by.
NUVPointCloudNode NUVPCAcceleratorImpl::FindNearestNode(const WYNMathPoint& position) const {
  return WithReal(GetCoordinateSystem(), [&]<class Real>(Real) -> NUVPointCloudNode {
    MortonQuantizer<Real> frame;
    // Without a store or a seed frame no code can be computed, and the caller gets an invalid
    // node.
    if (!node_store_ || Failed(GetSeedQuantizer(*this, frame))) return {};
    // Only the code uses the narrowed position. The box tests that follow take the position as it
    // was given.
    const u64 code = ComputeMortonCode(frame, position.As<Real>());
    return DescendByBoxes(node_store_->FindNearestNodeByCode(code), position);
  });
}

NUVPointCloudNode NUVPCAcceleratorImpl::FindNearestNode(u64 point_index) const {
  // The limit covers the points of all update iterations: with 100 points, 99 is the last index
  // accepted and 100 gives an invalid node.
  if (point_index >= GetAllUpdateIterationPointCount()) return {};
  return WithReal(GetCoordinateSystem(), [&]<class Real>(Real) {
    Vec3<Real> position;
    const Result read = Guarded([&] {
      const auto positions = ClonePositions();
      positions->Seek(point_index);
      return positions->Read(&position, 1);
    });
    // A float widened to double narrows back to the same float, so the other overload computes the
    // code from the value that was read.
    return Failed(read) ? NUVPointCloudNode() : FindNearestNode(position.template As<double>());
  });
}

NUVPointCloudNode NUVPCAcceleratorImpl::GetRootNode() const {
  return node_store_ ? node_store_->GetRootNode() : NUVPointCloudNode();
}

NUVPointCloudNode NUVPCAcceleratorImpl::GetNode(u64 id) const {
  return node_store_ ? node_store_->NodeAt(id) : NUVPointCloudNode();
}

u64 NUVPCAcceleratorImpl::GetNodeCount() const {
  return node_store_ ? node_store_->GetNodeCount() : 0;
}

u64 NUVPCAcceleratorImpl::GetAllUpdateIterationNodeCount() const {
  return node_store_ ? node_store_->GetAllUpdateIterationNodeCount() : 0;
}

bool NUVPCAcceleratorImpl::GetParentNode(const NUVPointCloudNode& node,
                                         NUVPointCloudNode& parent) const {
  return node_store_ && node_store_->GetParentNode(node.GetId(), parent);
}

bool NUVPCAcceleratorImpl::GetChildNode(u64 id, unsigned octant, NUVPointCloudNode& child) const {
  return node_store_ && node_store_->GetChildNode(id, octant, child);
}

bool NUVPCAcceleratorImpl::GetChildrenNodes(u64 id, ChildNodes& children) const {
  return node_store_ && node_store_->GetChildrenNodes(id, children);
}

bool NUVPCAcceleratorImpl::GetSiblingNodes(u64 id, SiblingNodes& siblings) const {
  return node_store_ && node_store_->GetSiblingNodes(id, siblings);
}

bool NUVPCAcceleratorImpl::GetNeighbours(u64 id, eNeighbours mode,
                                         std::vector<NUVPointCloudNode>& neighbours,
                                         bool loadable_only) const {
  const auto collect = [&] {
    // Finding nothing is reported as kUnchanged, which is why the result is compared with kOk
    // below and not merely tested for success.
    return node_store_->GetNeighbours(id, mode, neighbours, loadable_only) ? kOk : kUnchanged;
  };
  return node_store_ && Guarded(collect) == kOk;
}

bool NUVPCAcceleratorImpl::HasChildren(u64 id) const {
  return node_store_ && node_store_->HasChildren(id);
}

bool NUVPCAcceleratorImpl::GetNodeBoundingBox(u64 id, WYNMathBox& box) const {
  return node_store_ && node_store_->GetNodeBoundingBox(id, box);
}

bool NUVPCAcceleratorImpl::GetSpaceBoundingBox(u64 id, WYNMathBox& box) const {
  return node_store_ && node_store_->GetSpaceBoundingBox(id, box);
}

i32 NUVPCAcceleratorImpl::GetNodeDepth(u64 id) const {
  // The depth has no special value for a missing store, unlike the code and the NUV id below, so 0
  // alone does not prove that a node exists.
  return node_store_ ? node_store_->GetNodeDepth(id) : 0;
}

u64 NUVPCAcceleratorImpl::GetCode(u64 id) const {
  return node_store_ ? node_store_->GetCode(id) : kNoCode;
}

bool NUVPCAcceleratorImpl::GetClusterColor(u64 id, Colour& colour) const {
  return node_store_ && node_store_->GetClusterColor(id, colour);
}

u64 NUVPCAcceleratorImpl::GetNodeNUVId(u64 id) const {
  return node_store_ ? node_store_->GetNodeNUVId(id) : kNoNode;
}

bool NUVPCAcceleratorImpl::IsLoadableNode(u64 id) const {
  return node_store_ && node_store_->IsLoadableNode(id);
}

bool NUVPCAcceleratorImpl::IsContiguousNode(u64 id) const {
  return node_store_ && node_store_->IsContiguousNode(id);
}

bool NUVPCAcceleratorImpl::IsNodeSlice(u64 id) const {
  return node_store_ && node_store_->IsNodeSlice(id);
}

bool NUVPCAcceleratorImpl::TargetSpaceCode(u64 id, u64 code, i32 depth, const NodeRecords& records,
                                           u64 point_count, const char*& part_records,
                                           NUVPointCloudNode& part) const {
  const auto descend = [&] {
    const bool found =
        node_store_->TargetSpaceCode(id, code, depth, records, point_count, part_records, part);
    // Here a miss becomes kFail, so testing for success is enough to tell it from a part that was
    // found.
    return found ? kOk : kFail;
  };
  return node_store_ && Succeeded(Guarded(descend));
}

}  // namespace nuvpc
