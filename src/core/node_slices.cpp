// Slices, and the descent to a target cell through table nodes and slices.
#include "core/morton.h"
#include "core/node_store.h"

namespace nuvpc {
namespace {

/// Cuts records in Morton order into the runs of their eight octants.
class OctantPartition {
 public:
  /// False for missing records, and for records that turn out not to be in order. Every record is
  /// looked at: a run that is out of order only inside would give a slice another octant's point.
  template <class Real>
  bool Build(const MortonQuantizer<Real>& frame, i32 child_depth, const NodeRecords& records,
             u64 count) {
    if (!records.data) return false;
    const RecordLayout layout{records.stride, records.position_offset};
    const auto octant_of = [&](u64 index) {
      const Vec3<Real> position = layout.Position<Real>(layout.Record(records.data, index));
      return OctantAt(ComputeMortonCode(frame, position), child_depth);
    };
    u64 index = 0;
    for (unsigned octant = 0; octant < 8; ++octant) {
      bounds_[octant] = index;
      while (index < count && octant_of(index) == octant) ++index;
    }
    bounds_[8] = count;
    return index == count;
  }

  u64 ChildBegin(unsigned octant) const { return bounds_[octant]; }
  u64 ChildCount(unsigned octant) const { return bounds_[octant + 1] - bounds_[octant]; }

 private:
  std::array<u64, 9> bounds_{};  // Of octant i: its first record.
};

}  // namespace

std::optional<SliceNode> NodeStore::FindSlice(u64 id) const {
  if (IsTableNode(id)) return std::nullopt;
  const std::lock_guard lock(slice_mutex_);
  if (id - table_.size() >= slices_.size()) return std::nullopt;
  return slices_[id - table_.size()];
}

SliceNode& NodeStore::AddSlice(SliceNode slice) {
  slice.id = table_.size() + slices_.size();
  slice.children.fill(slice.id);
  return slices_.emplace_back(slice);
}

SliceNode* NodeStore::FindOrCreateSliceForNode(u64 id, bool create) {
  if (const auto known = slice_of_node_.find(id); known != slice_of_node_.end()) {
    return &slices_[known->second - table_.size()];
  }
  if (!create || !IsTableNode(id) || !IsLoadableNode(id)) return nullptr;
  const NodeEntry& entry = table_[id];
  SliceNode& slice = AddSlice({.depth = entry.depth,
                               .code = entry.code,
                               .first_point = entry.first_point,
                               .point_count = entry.point_count,
                               .parent = id});
  slice_of_node_.emplace(id, slice.id);
  return &slice;
}

NUVPointCloudNode NodeStore::GetSliceForNode(u64 id, bool create) {
  const std::lock_guard lock(slice_mutex_);
  const SliceNode* slice = FindOrCreateSliceForNode(id, create);
  if (!slice) return {};
  return {&cloud_, slice->id, slice->point_count, slice->first_point};
}

u64 NodeStore::GetTableNodeOf(u64 id) const {
  while (const std::optional<SliceNode> slice = FindSlice(id)) id = slice->parent;
  return id;
}

void NodeStore::ResetSlices() {
  const std::lock_guard lock(slice_mutex_);
  slices_.clear();
  slice_of_node_.clear();
}

Result NodeStore::SplitSlice(u64 id, const NodeRecords& records) {
  const std::optional<SliceNode> slice = FindSlice(id);
  if (!slice) return kNotASlice;
  if (slice->depth >= kMaxDepth) return kSliceTooDeep;
  if (slice->HasChildren()) return kRemark;

  OctantPartition partition;
  NUVPC_TRY(WithReal(cloud_.GetCoordinateSystem(), [&]<class Real>(Real) {
    MortonQuantizer<Real> frame;
    NUVPC_TRY(GetSeedQuantizer(cloud_, frame));
    return partition.Build(frame, slice->depth + 1, records, slice->point_count) ? kOk
                                                                                 : kPartitionFailed;
  }));

  const std::lock_guard lock(slice_mutex_);
  SliceNode& parent = slices_[id - table_.size()];
  // Another thread may have split this slice while the mutex was released.
  if (parent.HasChildren()) return kRemark;
  std::array<u64, 8> children = parent.children;
  for (unsigned octant = 0; octant < 8; ++octant) {
    if (partition.ChildCount(octant) == 0) continue;
    children[octant] = AddSlice({.depth = parent.depth + 1,
                                 .code = ChildCode(parent.code, parent.depth, octant),
                                 .first_point = parent.first_point + partition.ChildBegin(octant),
                                 .point_count = partition.ChildCount(octant),
                                 .parent = id})
                           .id;
  }
  parent.children = children;
  return kRemark;
}

bool NodeStore::MakeDivisible(NUVPointCloudNode& node, const NodeRecords& records) {
  u64 id = node.GetId();
  if (IsTableNode(id)) {
    const NodeEntry& entry = table_[id];
    if (entry.HasChildren() && node.GetClusterPoints() == entry.point_count) return true;

    const std::lock_guard lock(slice_mutex_);
    SliceNode* slice = FindOrCreateSliceForNode(id, true);
    if (!slice) return false;
    // Children cut from another selection of the node's points would point outside these records.
    if (slice->HasChildren() && slice->point_count != node.GetClusterPoints()) return false;
    slice->point_count = node.GetClusterPoints();
    id = slice->id;
  }
  node = NodeAt(id);
  return node.GetClusterPoints() == 0 || Succeeded(SplitSlice(id, records));
}

bool NodeStore::TargetSpaceCode(u64 id, u64 code, i32 depth, const NodeRecords& records,
                                u64 point_count, const char*& part_records,
                                NUVPointCloudNode& part) {
  if (!IsTableNode(id) || !cloud_.HasMortonSeed() || depth < kRootDepth || depth > kMaxDepth) {
    return false;
  }
  const NodeEntry& start = table_[id];
  if (CommonDepth(start.code, code) < std::min(start.depth, depth)) return false;

  NUVPointCloudNode node(&cloud_, id, point_count, start.first_point);
  NodeRecords rest = records;
  for (i32 reached = start.depth; reached < depth; ++reached) {
    if (!MakeDivisible(node, rest)) return false;
    NUVPointCloudNode child;
    if (!GetChildNode(node.GetId(), OctantAt(code, reached + 1), child)) {
      part_records = nullptr;
      part = NUVPointCloudNode(&cloud_, kNoNode, 0, NUVPointCloudNode().GetFirstPoint());
      return true;
    }
    rest.data += (child.GetFirstPoint() - node.GetFirstPoint()) * rest.stride;
    node = child;
  }
  part_records = rest.data;
  part = node;
  return true;
}

}  // namespace nuvpc
