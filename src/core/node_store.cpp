// Questions about nodes, by identifier and by code.
#include "core/node_store.h"

#include <algorithm>

#include "core/morton.h"

namespace nuvpc {

bool SliceNode::HasChildren() const {
  // `AddSlice` fills all eight entries with the slice's own identifier, so one that differs is a
  // real child.
  return std::any_of(children.begin(), children.end(), [this](u64 child) { return child != id; });
}

bool NodeStore::IsLoadableEntry(const NodeEntry& entry, u32 threshold) {
  // With a threshold of 1000, an inner node of 1000 points passes and one of 1001 does not. With 0
  // only leaves pass.
  return !entry.HasChildren() || (threshold != 0 && entry.point_count <= threshold);
}

u64 NodeStore::GetAllUpdateIterationNodeCount() const {
  return container_ ? container_->GetRecordCount() : table_.size();
}

NUVPointCloudNode NodeStore::Handle(const NodeEntry& entry) const {
  return {&cloud_, entry.index, entry.point_count, entry.first_point};
}

// The questions below reach table nodes through this virtual method, so a store without a table
// can answer them by overriding it. `identity` is written only when the node is found.
const NodeEntry* NodeStore::FindTableEntry(u64 id, Identity* identity) const {
  if (!IsTableNode(id)) return nullptr;
  if (identity) *identity = identities_[id];
  return &table_[id];
}

bool NodeStore::GetNodeEntry(u64 id, NodeEntry& entry) const {
  const NodeEntry* found = TableEntry(id);
  if (found) entry = *found;
  return found != nullptr;
}

bool NodeStore::GetNode(u64 id, NUVPointCloudNode& node) const {
  if (const NodeEntry* entry = TableEntry(id)) {
    node = Handle(*entry);
    return true;
  }
  // `FindSlice` takes the slice mutex and returns a copy, so the handle is built without holding
  // the lock. An unknown identifier leaves `node` as it was.
  const std::optional<SliceNode> slice = FindSlice(id);
  if (slice) node = {&cloud_, id, slice->point_count, slice->first_point};
  return slice.has_value();
}

NUVPointCloudNode NodeStore::NodeAt(u64 id) const {
  NUVPointCloudNode node;
  GetNode(id, node);
  return node;
}

u64 NodeStore::PlaceOf(u64 id) const {
  if (TableEntry(id)) return id;
  const std::optional<SliceNode> slice = FindSlice(id);
  // Suppose slice 10 stands for table node 4 and slice 11 is a child of slice 10. Then 10 gives 4,
  // but 11 stays 11, as its parent is no table node.
  return slice && IsTableNode(slice->parent) ? slice->parent : id;
}

bool NodeStore::GetParentNode(u64 id, NUVPointCloudNode& parent) const {
  // A slice that stands for a table node records that node as its parent, though both have the
  // same cell. Without this step the node would pass for its own parent.
  id = PlaceOf(id);
  if (const NodeEntry* entry = TableEntry(id)) return GetNode(entry->parent, parent);
  const std::optional<SliceNode> slice = FindSlice(id);
  return slice && GetNode(slice->parent, parent);
}

bool NodeStore::GetChildNode(u64 id, unsigned octant, NUVPointCloudNode& child) const {
  if (octant >= 8) return false;
  // A table node answers only from the table, even when slices have been cut from it.
  if (const NodeEntry* entry = TableEntry(id)) {
    return entry->HasChild(octant) && GetNode(entry->Child(octant), child);
  }
  const std::optional<SliceNode> slice = FindSlice(id);
  return slice && slice->children[octant] != id && GetNode(slice->children[octant], child);
}

bool NodeStore::GetChildrenNodes(u64 id, ChildNodes& children) const {
  if (!TableEntry(id) && !IsNodeSlice(id)) return false;
  children = {};
  bool any = false;
  // `|=` does not short-circuit, so all eight octants are filled in. Octants without a child keep
  // an invalid handle at their own position.
  for (unsigned octant = 0; octant < 8; ++octant) any |= GetChildNode(id, octant, children[octant]);
  return any;
}

bool NodeStore::GetSiblingNodes(u64 id, SiblingNodes& siblings) const {
  NUVPointCloudNode parent;
  ChildNodes children;
  if (!GetParentNode(id, parent) || !GetChildrenNodes(parent.GetId(), children)) return false;
  // The parent was found from `PlaceOf(id)`, so the same identifier must be left out here. A
  // slice's own identifier would not match its table node among the children.
  const auto is_sibling = [self = PlaceOf(id)](const NUVPointCloudNode& child) {
    return child.IsValid() && child.GetId() != self;
  };
  // Siblings are packed at the front, so their position does not tell the octant, and entries
  // after them are not written.
  return std::copy_if(children.begin(), children.end(), siblings.begin(), is_sibling) !=
         siblings.begin();
}

bool NodeStore::HasChildren(u64 id) const {
  if (const NodeEntry* entry = TableEntry(id)) return entry->HasChildren();
  const std::optional<SliceNode> slice = FindSlice(id);
  return slice && slice->HasChildren();
}

bool NodeStore::GetNodeBoundingBox(u64 id, WYNMathBox& box) const {
  const NodeEntry* entry = TableEntry(id);
  // A slice has no box of its points, so it gets the box of its cell, which may be larger.
  if (!entry) return GetSpaceBoundingBox(id, box);
  box = entry->box;
  return true;
}

bool NodeStore::GetSpaceBoundingBox(u64 id, WYNMathBox& box) const {
  const u64 code = GetCode(id);
  MortonQuantizer<double> frame;
  // A node below the finest depth has no code, and therefore no cell box either.
  if (code == kNoCode || Failed(GetSeedQuantizer(cloud_, frame))) return false;
  box = GetNodeCellBox(frame, code, GetNodeDepth(id));
  return true;
}

i32 NodeStore::GetNodeDepth(u64 id) const {
  if (const NodeEntry* entry = TableEntry(id)) return entry->depth;
  const std::optional<SliceNode> slice = FindSlice(id);
  return slice ? slice->depth : kNoDepth;
}

u64 NodeStore::GetCode(u64 id) const {
  // `kNoCode` may come from a table node below the finest depth as well as from an unknown
  // identifier.
  if (const NodeEntry* entry = TableEntry(id)) return entry->code;
  const std::optional<SliceNode> slice = FindSlice(id);
  return slice ? slice->code : kNoCode;
}

bool NodeStore::GetClusterColor(u64 id, Colour& colour) const {
  const NodeEntry* entry = TableEntry(id);
  if (entry) colour = entry->colour;
  return entry != nullptr;
}

u64 NodeStore::GetNodeNUVId(u64 id) const {
  Identity identity;
  return FindTableEntry(id, &identity) ? identity.record : kNoNode;
}

bool NodeStore::IsContiguousNode(u64 id) const {
  Identity identity;
  return FindTableEntry(id, &identity) && identity.contiguous;
}

bool NodeStore::IsLoadableNode(u64 id) const {
  Identity identity;
  const NodeEntry* entry = FindTableEntry(id, &identity);
  // Every slice is loadable. A table node must also be contiguous, which `IsLoadableEntry` alone
  // does not test, because a slice made for it describes its points as one run from `first_point`.
  if (!entry) return IsNodeSlice(id);
  return identity.contiguous && IsLoadableEntry(*entry, cloud_.GetSettings().GetLoadableNode());
}

bool NodeStore::IsNodeSlice(u64 id) const { return FindSlice(id).has_value(); }

const NodeEntry* NodeStore::FindEntry(u64 code, i32 depth) const {
  // The index is sorted by code, then depth, then number. Searching with number 0 therefore lands
  // on the first entry of this code and depth, if there is one.
  const auto found = std::lower_bound(index_.begin(), index_.end(), IndexEntry{code, depth, 0});
  const bool exact = found != index_.end() && found->code == code && found->depth == depth;
  return exact ? &table_[found->number] : nullptr;
}

NUVPointCloudNode NodeStore::FindNodeByCodeDepth(u64 code, i32 depth) const {
  const NodeEntry* entry = FindEntry(code, depth);
  return entry ? Handle(*entry) : NUVPointCloudNode();
}

NUVPointCloudNode NodeStore::FindNearestNodeByCode(u64 code) const {
  const auto after = std::partition_point(index_.begin(), index_.end(),
                                          [code](const auto& entry) { return entry.code <= code; });
  // Among equal codes the deepest comes last, just before `after`. With entries (8, depth 1), (8,
  // depth 2) and (16, depth 2), code 10 gives the second. Its cell need not contain `code`.
  return after == index_.begin() ? NUVPointCloudNode() : Handle(table_[after[-1].number]);
}

const NodeEntry* NodeStore::FindContainingNode(u64 code, i32 depth) const {
  // `GetNeighbours` relies on this test to drop steps that leave the grid.
  if (code >= kCodeLimit || depth > kMaxDepth) return nullptr;
  for (; depth >= kRootDepth; --depth) {
    // Each round masks the code to the prefix of a shallower cell, so the first hit is the deepest
    // node that holds the cell.
    if (const NodeEntry* entry = FindEntry(code & MortonPrefixMask(depth + 1), depth)) return entry;
  }
  return nullptr;
}

const NodeEntry* RootOnlyNodeStore::FindTableEntry(u64 id, Identity* identity) const {
  // Before a root is known `root_` is `kNoNode`, and `GetRootNode` asks for just that identifier.
  // The second test keeps the empty entry from answering.
  if (id != root_ || root_ == kNoNode) return nullptr;
  // Its node number is its record index. Contiguity takes the whole tree to tell, and without it
  // no walk could hand the root over whole.
  if (identity) *identity = {.record = root_entry_.index, .contiguous = false};
  return &root_entry_;
}

bool RootOnlyNodeStore::GetNode(u64 id, NUVPointCloudNode& node) const {
  const NodeEntry* entry = TableEntry(id);
  // Unlike the base method, this resets `node` on failure and looks for no slice.
  node = entry ? Handle(*entry) : NUVPointCloudNode();
  return entry != nullptr;
}

}  // namespace nuvpc
