#include "core/node_checks.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace nuvpc {
namespace {

/// The points [first, end) of the streams.
struct Run {
  u64 first;
  u64 end;
  // NOLINTNEXTLINE(modernize-use-nullptr): it takes the implied "!= 0" for a pointer test.
  friend auto operator<=>(const Run&, const Run&) = default;
};

bool HoldsChildren(std::span<const NodeEntry> table, const NodeEntry& node) {
  u64 children_points = 0;
  for (unsigned octant = 0; octant < 8; ++octant) {
    if (!node.HasChild(octant)) continue;
    const NodeEntry& child = table[node.Child(octant)];
    if (child.point_count > node.point_count - children_points) return false;
    children_points += child.point_count;
    // A box of points holds the boxes of their parts. A table of an older layout may have left
    // boxes empty.
    if (!child.box.IsEmpty() && !node.box.Contains(child.box)) return false;
  }
  return children_points == node.point_count;
}

// Points lie in the box of their node. Without one, every query would misjudge them.
bool BoxesItsPoints(const NodeEntry& node) { return node.point_count == 0 || !node.box.IsEmpty(); }

/// How far a box may reach beyond its cell, against the grid's reach from the origin: 16 units in
/// the last place of a single-precision coordinate, which is also 4 of the finest cells.
constexpr double kCellMargin = 0x1p-19;

}  // namespace

Result CheckIterationPoints(std::span<const NodeEntry> table, std::span<const u64> origins,
                            const NUVPCUpdateIterationCache& iterations, u64 iteration) {
  std::vector<u64> ends;  // Of the points of each iteration.
  for (u64 i = 0, end = 0; i <= iteration; ++i) {
    const u64 added = iterations.GetUpdateIteration(i)->accelerator.point_count;
    if (added > ~u64{0} - end) return kTreeDamaged;
    ends.push_back(end += added);
  }
  const u64 added_first = iteration > 0 ? ends[iteration - 1] : 0;
  u64 added_taken = 0;
  for (const NodeEntry& node : table) {
    if (node.HasChildren() || node.point_count == 0) continue;
    const u64 end = node.first_point + node.point_count;
    if (end > ends[origins[node.index]]) return kTreeDamaged;
    // A leaf takes new points only, or old ones only.
    if (node.first_point < added_first && end > added_first) return kTreeDamaged;
    if (node.first_point >= added_first) added_taken += node.point_count;
  }
  // The leaves' runs are disjoint, so this leaves no new point out.
  return added_taken == ends[iteration] - added_first ? kOk : kTreeDamaged;
}

Result CheckCells(std::span<const NodeEntry> table, const MortonQuantizer<double>& frame) {
  const WYNMathBox grid = GetNodeCellBox(frame, 0, kRootDepth);
  double reach = 0;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    reach =
        std::max({reach, grid.Extent()[axis], std::abs(grid.min[axis]), std::abs(grid.max[axis])});
  }
  const double margin = reach * kCellMargin;
  for (const NodeEntry& node : table) {
    // Below the finest depth, where updates may sink nodes, there are no cells.
    if (node.box.IsEmpty() || node.code == kNoCode) continue;
    if (!GetNodeCellBox(frame, node.code, node.depth).Grown(margin).Contains(node.box)) {
      return kTreeDamaged;
    }
  }
  return kOk;
}

Result CheckRootRecord(const NodeEntry& root, u64 stored_points) {
  return BoxesItsPoints(root) && root.point_count <= stored_points ? kOk : kTreeDamaged;
}

Result CheckTreeShape(std::span<const NodeEntry> table, u64 stored_points) {
  std::vector<Run> leaves;
  for (const NodeEntry& node : table) {
    if (!BoxesItsPoints(node)) return kTreeDamaged;
    if (node.HasChildren()) {
      if (!HoldsChildren(table, node)) return kTreeDamaged;
      continue;
    }
    if (node.first_point > stored_points || node.point_count > stored_points - node.first_point) {
      return kTreeDamaged;
    }
    if (node.point_count > 0)
      leaves.push_back({node.first_point, node.first_point + node.point_count});
  }
  std::sort(leaves.begin(), leaves.end());
  const auto overlap = [](const Run& a, const Run& b) { return a.end > b.first; };
  return std::adjacent_find(leaves.begin(), leaves.end(), overlap) == leaves.end() ? kOk
                                                                                   : kTreeDamaged;
}

}  // namespace nuvpc
