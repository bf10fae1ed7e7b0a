// Turning samples into nodes. A sample's point goes to its leaf's ancestor at its level; its id
// goes to the leaf's deepest ancestor that the set can have.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/parallel.h"
#include "lod/builder/selection.h"

namespace nuvpc {
namespace {

/// Where the samples of one leaf go.
struct LeafPlan {
  std::size_t leaf = 0;
  u64 first_point = 0;
  const NodeEntry* id_node = nullptr;
  u64 first_id = 0;
  std::array<u32, kMaxLODDepth - kRootDepth + 1> points_by_level{};
};

LODKey KeyOf(const NodeEntry& node) { return LODKey::Of(node.code, node.depth); }

constexpr float kInfinity = std::numeric_limits<float>::infinity();

/// A node's box is stored in floats. Each corner is rounded away from the cell, so that the box
/// still holds every point of the cell: far from the origin, the nearest float would cut off up to
/// half a float's step of it.
WYNMathPoint RoundedOutward(const WYNMathPoint& corner, float toward) {
  WYNMathPoint rounded;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const auto nearest = static_cast<float>(corner[axis]);
    const bool inward = toward < 0 ? nearest > corner[axis] : nearest < corner[axis];
    rounded[axis] = inward ? std::nextafter(nearest, toward) : nearest;
  }
  return rounded;
}

/// In the order of the ids: by id node in set order, then by place in the attribute streams.
template <class Real>
std::vector<LeafPlan> PlanLeaves(const LODSelection<Real>& selection, i32 deepest) {
  std::vector<LeafPlan> plans;
  for (std::size_t i = 0; i < selection.leaves.size(); ++i) {
    const LODLeaf<Real>& leaf = selection.leaves[i];
    if (leaf.samples.empty()) continue;
    const NodeEntry* id_node = leaf.node;
    while (id_node->depth > deepest) id_node = &selection.tree[id_node->parent];
    plans.push_back({i, leaf.node->first_point, id_node});
  }
  std::sort(plans.begin(), plans.end(), [](const LeafPlan& a, const LeafPlan& b) {
    return a.id_node == b.id_node ? a.first_point < b.first_point
                                  : PrecedesInSet(KeyOf(*a.id_node), KeyOf(*b.id_node));
  });
  u64 next_id = 0;
  for (LeafPlan& plan : plans) {
    plan.first_id = next_id;
    next_id += selection.leaves[plan.leaf].samples.size();
  }
  return plans;
}

template <class Real>
void EmitLeafNodePoints(const LODLeaf<Real>& leaf, LeafPlan& plan, LODPointIdEntry* ids) {
  constexpr i8 kNotSelected = kNoDepth;
  std::vector<i8> levels(leaf.node->point_count, kNotSelected);
  for (std::size_t i = 0; i < leaf.samples.size(); ++i) {
    const i32 level = std::min<i32>(leaf.levels[i], plan.id_node->depth);
    levels[leaf.samples[i].index] = static_cast<i8>(level);
    ++plan.points_by_level[level - kRootDepth];
  }
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] != kNotSelected) *ids++ = {plan.first_point + i, levels[i]};
  }
}

/// The nodes that got a point or an id, in set order.
std::vector<LODNodeEntry> CollectNodes(std::span<const NodeEntry> tree,
                                       std::span<const LeafPlan> plans,
                                       const std::function<WYNMathBox(const NodeEntry&)>& cell_of) {
  std::vector<u32> points(tree.size());
  std::vector<u32> ids(tree.size());
  for (const LeafPlan& plan : plans) {
    for (u64 node = plan.id_node->index; node != kNoNode; node = tree[node].parent) {
      const u32 count = plan.points_by_level[tree[node].depth - kRootDepth];
      points[node] += count;
      ids[plan.id_node->index] += count;
    }
  }
  std::vector<LODNodeEntry> nodes;
  for (const NodeEntry& node : tree) {
    if (points[node.index] == 0 && ids[node.index] == 0) continue;
    const WYNMathBox cell = cell_of(node);
    nodes.push_back(
        {.key = KeyOf(node),
         .point_count = points[node.index],
         .id_count = ids[node.index],
         .box = {RoundedOutward(cell.min, -kInfinity), RoundedOutward(cell.max, kInfinity)}});
  }
  std::sort(nodes.begin(), nodes.end(), [](const LODNodeEntry& a, const LODNodeEntry& b) {
    return PrecedesInSet(a.key, b.key);
  });
  return nodes;
}

}  // namespace

template <class Real>
Result EmitLODNodes(const LODSelection<Real>& selection, i32 level_count,
                    const std::function<WYNMathBox(const NodeEntry&)>& cell_of, LODSet& set) {
  const i32 deepest = std::min(kRootDepth + level_count - 1, kMaxLODDepth);
  std::vector<LeafPlan> plans = PlanLeaves(selection, deepest);
  set.ids = LargeBuffer(selection.SampleCount() * sizeof(LODPointIdEntry));
  NUVPC_TRY(ParallelFor(plans.size(), [&](u64 i) {
    EmitLeafNodePoints(selection.leaves[plans[i].leaf], plans[i],
                       set.ids.As<LODPointIdEntry>() + plans[i].first_id);
    return kOk;
  }));
  set.nodes = CollectNodes(selection.tree, plans, cell_of);
  set.LinkNodes();
  return kOk;
}

template Result EmitLODNodes(const LODSelection<float>&, i32,
                             const std::function<WYNMathBox(const NodeEntry&)>&, LODSet&);
template Result EmitLODNodes(const LODSelection<double>&, i32,
                             const std::function<WYNMathBox(const NodeEntry&)>&, LODSet&);

}  // namespace nuvpc
