#include "access/dispatch/column_quadtree.h"

#include <numeric>

namespace nuvpc {
namespace {

constexpr unsigned kQuadrants = 4;

/// Bit 1 of a quadrant is the upper half in x, and bit 0 in y.
ColumnRectangle Quadrant(ColumnRectangle rectangle, unsigned quadrant) {
  rectangle[quadrant & 2 ? 0 : 1] = std::midpoint(rectangle[0], rectangle[1]);
  rectangle[quadrant & 1 ? 2 : 3] = std::midpoint(rectangle[2], rectangle[3]);
  return rectangle;
}

}  // namespace

std::vector<ColumnRecord> ColumnQuadtree::Build(const NUVPointCloudNode& root) {
  // The octree halves the root's cell, not the box of its points; that only serves without a frame.
  WYNMathBox box;
  if (!root.GetSpaceBoundingBox(box) && !root.GetBoundingBox(box)) return {};
  ColumnQuadtree quadtree;
  quadtree.NodeStep({root}, {box.min.x, box.max.x, box.min.y, box.max.y});
  return std::move(quadtree.columns_);
}

void ColumnQuadtree::NodeStep(const std::vector<NUVPointCloudNode>& nodes,
                              const ColumnRectangle& rectangle) {
  const std::size_t leaves_above = leaves_.size();
  std::array<std::vector<NUVPointCloudNode>, kQuadrants> below;
  bool divided = false;
  for (const NUVPointCloudNode& node : nodes) {
    ChildNodes children;
    if (!node.GetChildren(children)) {
      leaves_.push_back(node);
      continue;
    }
    divided = true;
    for (unsigned octant = 0; octant < children.size(); ++octant) {
      if (children[octant].IsValid()) below[octant >> 1].push_back(children[octant]);
    }
  }

  if (divided) {
    for (unsigned quadrant = 0; quadrant < kQuadrants; ++quadrant) {
      NodeStep(below[quadrant], Quadrant(rectangle, quadrant));
    }
  } else if (!leaves_.empty()) {
    columns_.push_back({leaves_, rectangle});
  }
  leaves_.resize(leaves_above);
}

}  // namespace nuvpc
