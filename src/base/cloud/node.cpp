/*
 * Lets a node answer questions about itself by passing its id to the cloud that it points to. The
 * node's calls test IsValid() first, so an invalid node does not reach the cloud and gives
 * kNoNode, kNoCode, kNoDepth or false instead. A cluster combines the answers of its main node,
 * its neighbours and its other nodes.
 */
#include "nuvpc/node.h"

#include <algorithm>

#include "nuvpc/point_cloud.h"

namespace nuvpc {

u64 NUVPointCloudNode::GetNUVId() const { return IsValid() ? cloud_->GetNodeNUVId(id_) : kNoNode; }
u64 NUVPointCloudNode::GetCode() const { return IsValid() ? cloud_->GetCode(id_) : kNoCode; }
i32 NUVPointCloudNode::GetDepth() const { return IsValid() ? cloud_->GetNodeDepth(id_) : kNoDepth; }
bool NUVPointCloudNode::IsLoadable() const { return IsValid() && cloud_->IsLoadableNode(id_); }
bool NUVPointCloudNode::IsSlice() const { return IsValid() && cloud_->IsNodeSlice(id_); }
bool NUVPointCloudNode::HasChildren() const { return IsValid() && cloud_->HasChildren(id_); }

bool NUVPointCloudNode::GetBoundingBox(WYNMathBox& box) const {
  return IsValid() && cloud_->GetNodeBoundingBox(id_, box);
}

bool NUVPointCloudNode::GetSpaceBoundingBox(WYNMathBox& box) const {
  return IsValid() && cloud_->GetSpaceBoundingBox(id_, box);
}

bool NUVPointCloudNode::GetChild(unsigned octant, NUVPointCloudNode& child) const {
  return IsValid() && cloud_->GetChildNode(id_, octant, child);
}

bool NUVPointCloudNode::GetChildren(ChildNodes& children) const {
  return IsValid() && cloud_->GetChildrenNodes(id_, children);
}

bool NUVPointCloudNode::GetSibling(SiblingNodes& siblings) const {
  return IsValid() && cloud_->GetSiblingNodes(id_, siblings);
}

bool NUVPointCloudNode::TargetSpaceCode(u64 code, i32 depth, const NodeRecords& records,
                                        const char*& part_records, NUVPointCloudNode& part) const {
  return IsValid() &&
         cloud_->TargetSpaceCode(id_, code, depth, records, point_count_, part_records, part);
}

bool NUVPCNodeCluster::IsLoadable() const {
  // An invalid node has nothing to load, so an empty place does not hold the cluster back.
  const auto ready = [](const NUVPointCloudNode& node) {
    return !node.IsValid() || node.IsLoadable();
  };
  return ready(main_) && std::all_of(neighbours_.begin(), neighbours_.end(), ready) &&
         std::all_of(other_nodes_.begin(), other_nodes_.end(), ready);
}

unsigned NUVPCNodeCluster::GetOctant() const {
  const i32 depth = GetDepth();
  // A code holds three bits for each level, the deepest lowest: at kMaxDepth the shift is 0, one
  // level above it is 3. The depth test keeps the shift from going negative; a depth out of range
  // gives 0, which is also a real octant.
  return depth < 0 || depth > kMaxDepth ? 0 : (GetCode() >> (3 * (kMaxDepth - depth))) & 7;
}

}  // namespace nuvpc
