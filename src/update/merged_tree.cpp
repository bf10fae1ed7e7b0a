/*
 * Lays one octree over the node tables of two clouds, so that a merge can go through both cell by
 * cell. `Build` carries the old root into the new frame and descends from the root cell; the two
 * links of a cell decide which octants it needs, and its children's links follow from its own. A
 * cell that coincides with an old node starts with that node's values, any other as rewritten.
 * Points, boxes and colours can be filled in afterwards, and a cell exported once the indices are
 * set.
 */
#include "update/merged_tree.h"

#include <bitset>

namespace nuvpc {

using Relation = TableLink::Relation;

bool TranslateNodeCode(const SeedPlacement& from, const SeedPlacement& to, u64& code, i32& depth) {
  const i32 growth = to.level - from.level;
  if (growth < 0) return false;
  if (growth == 0) return true;
  const Vec3<i32> offset = MortonDecode(code).As<i32>() - MortonDecode(from.code).As<i32>();
  // The shift rounds down for negative offsets too: with a growth of 1, offset -1 stays -1, while
  // a division would give 0, the cell that holds the seed.
  const Vec3<i32> shrunk{offset.x >> growth, offset.y >> growth, offset.z >> growth};
  code = MortonEncode(shrunk.As<u32>() + MortonDecode(to.code));
  depth += growth;
  return true;
}

Colour PointSummary::GetMeanColour() const {
  Colour mean{};
  if (count_ == 0) return mean;
  for (std::size_t i = 0; i < mean.size(); ++i) mean[i] = static_cast<u8>(colour_sums_[i] / count_);
  return mean;
}

void MergedNode::SetPoints(u64 first, const PointSummary& points) {
  first_point = first;
  point_count = points.GetCount();
  box = points.GetBox();
  colour = points.GetMeanColour();
}

// Each child counts once for the colour, whatever its size: a channel of 200 from 1000 points and
// of 100 from one point gives 150. That is why `point_count` is summed apart from the summary.
void MergedNode::AggregateChildren() {
  PointSummary summary;
  point_count = 0;
  for (const MergedNode* child : children) {
    if (!child || child->point_count == 0) continue;
    summary.Add(child->box, child->colour);
    point_count += child->point_count;
  }
  box = summary.GetBox();
  colour = summary.GetMeanColour();
}

AcceleratorNodeRecord5 MergedNode::ExportNodeRecord() const {
  AcceleratorNodeRecord5 record{.index = index,
                                .parent = parent ? parent->index : kNoNode,
                                .first_point = first_point,
                                .point_count = point_count,
                                .code = code,
                                .depth = depth,
                                .colour = colour,
                                .box = box};
  for (unsigned octant = 0; octant < 8; ++octant) {
    // A missing child is written as the node's own index, not as `kNoNode`.
    record.children[octant] = children[octant] ? children[octant]->index : index;
  }
  return record;
}

TableLink MergedTree::Table::LinkRoot(i32 cell_depth) const {
  return {&store->Entries().back(),
          cell_depth == root_depth ? Relation::kIsCell : Relation::kInsideCell};
}

bool MergedTree::Table::Enters(const TableLink& link, i32 depth, unsigned octant) const {
  if (link.relation == Relation::kInsideCell) return OctantAt(root_code, depth + 1) == octant;
  return link.IsCell() && link.entry->HasChild(octant);
}

// Below a covering leaf the same entry is handed down at every level. Where the frame has grown by
// 2, the old root lies inside the top cell and one child of it, and is the cell itself one level
// further down.
TableLink MergedTree::Table::LinkChild(const TableLink& link, i32 depth, unsigned octant) const {
  if (link.CoversWithLeaf()) return {link.entry, Relation::kHoldsCell};
  if (!Enters(link, depth, octant)) return {};
  if (link.relation == Relation::kInsideCell) return LinkRoot(depth + 1);
  return {&store->Entries()[link.entry->Child(octant)], Relation::kIsCell};
}

Result MergedTree::Build(const NodeStore& old_store, const SeedPlacement& old_seed,
                         const NodeStore& new_store, const SeedPlacement& new_seed) {
  old_ = {&old_store};
  new_ = {&new_store};
  if (!TranslateNodeCode(old_seed, new_seed, old_.root_code, old_.root_depth)) {
    return kInvalidArgument;
  }
  // `LinkRoot` takes the last entry as the root, so empty tables must be turned away first.
  if (old_store.Entries().empty() || new_store.Entries().empty()) return kFail;

  MergedNode& root = nodes_.emplace_back();
  root.old_node = old_.LinkRoot(kRootDepth);
  root.new_node = new_.LinkRoot(kRootDepth);
  BuildNode(root);
  return kOk;
}

MergedNode& MergedTree::AddChild(MergedNode& parent, unsigned octant) {
  // Growth at the end of a deque moves no element, so `parent` and all stored pointers stay valid.
  MergedNode& child = nodes_.emplace_back();
  child.code = ChildCode(parent.code, parent.depth, octant);
  child.depth = parent.depth + 1;
  child.parent = &parent;
  parent.children[octant] = &child;
  return child;
}

void MergedTree::BuildNode(MergedNode& node) {
  if (node.old_node.IsCell()) {
    const NodeEntry& entry = *node.old_node.entry;
    node.rewritten = false;
    node.index = old_.store->GetNodeNUVId(entry.index);
    node.first_point = entry.first_point;
    node.point_count = entry.point_count;
    node.box = entry.box;
    node.colour = entry.colour;
  }

  std::bitset<8> octants;
  for (unsigned octant = 0; octant < 8 && node.depth < kMaxDepth; ++octant) {
    octants[octant] = old_.Enters(node.old_node, node.depth, octant) ||
                      new_.Enters(node.new_node, node.depth, octant);
  }
  // Asked before a covering leaf's octants are filled in; otherwise every leaf would be split on
  // down to `kMaxDepth`.
  if (octants.none()) {
    leaves_.push_back(&node);
    return;
  }
  // A leaf that the other table splits may have points in any octant.
  if (node.old_node.CoversWithLeaf() || node.new_node.CoversWithLeaf()) octants.set();

  // Descending depth first in octant order is what puts `leaves_` in Morton order.
  for (unsigned octant = 0; octant < 8; ++octant) {
    if (!octants[octant]) continue;
    MergedNode& child = AddChild(node, octant);
    child.old_node = old_.LinkChild(node.old_node, node.depth, octant);
    child.new_node = new_.LinkChild(node.new_node, node.depth, octant);
    BuildNode(child);
  }
}

}  // namespace nuvpc
