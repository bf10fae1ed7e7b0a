// The octree folded along z into a quadtree, whose finest cells are the columns of a cloud.
#pragma once

#include <array>
#include <vector>

#include "nuvpc/node.h"

namespace nuvpc {

/// Minimum x, maximum x, minimum y, maximum y.
using ColumnRectangle = std::array<double, 4>;

struct ColumnRecord {
  /// The leaves whose cells cover the rectangle, at any height; the coarser ones first.
  std::vector<NUVPointCloudNode> nodes;
  ColumnRectangle rectangle{};
};

class ColumnQuadtree {
 public:
  /// The columns that hold a leaf, depth first and with y changing faster than x. A leaf is in
  /// several columns where the tree is finer above or below it.
  static std::vector<ColumnRecord> Build(const NUVPointCloudNode& root);

 private:
  /// `nodes` are those whose footprint is exactly the rectangle.
  void NodeStep(const std::vector<NUVPointCloudNode>& nodes, const ColumnRectangle& rectangle);

  std::vector<NUVPointCloudNode> leaves_;  // Those on the way from the root to the present cell.
  std::vector<ColumnRecord> columns_;
};

}  // namespace nuvpc
