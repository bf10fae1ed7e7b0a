/*
 * Answers whether any point lies within a radius of a centre. Building reorders the points so that
 * each node owns one contiguous range, and stores the nodes in preorder: a left child directly
 * follows its parent, and only the right child's index is kept. Index 0 is the root and can be no
 * right child, so it marks a leaf.
 */
#include "update/point_kd_tree.h"

#include <algorithm>

namespace nuvpc {
namespace {

constexpr u32 kLeafPoints = 32;
/// Bounds the recursion where points crowd ever closer together.
constexpr u32 kMaxTreeDepth = 48;

u32 LongestAxis(const WYNMathBox& box) {
  const WYNMathVector extent = box.Extent();
  if (extent.z > std::max(extent.x, extent.y)) return 2;
  return extent.y > extent.x ? 1 : 0;
}

}  // namespace

template <class Real>
PointKdTree<Real>::PointKdTree(std::vector<Point> points) : points_(std::move(points)) {
  const auto count = static_cast<u32>(points_.size());
  SplitNode(0, count, BoxOf(0, count), 0);
}

template <class Real>
PointKdTree<Real> PointKdTree<Real>::BuildXY(std::vector<Point> points) {
  for (Point& point : points) point.z = 0;
  return Build(std::move(points));
}

template <class Real>
WYNMathBox PointKdTree<Real>::BoxOf(u32 begin, u32 end) const {
  WYNMathBox box;
  for (u32 i = begin; i < end; ++i) box.Add(points_[i]);
  return box;
}

template <class Real>
void PointKdTree<Real>::SplitNode(u32 begin, u32 end, WYNMathBox box, u32 depth) {
  const std::size_t index = nodes_.size();
  // Starts out as a leaf and stays one if no split is found.
  nodes_.push_back({begin, end});
  if (end - begin <= kLeafPoints || depth == kMaxTreeDepth) return;

  u32 axis = 0;
  Real split = 0;
  u32 middle = 0;
  const auto divides = [&] {
    axis = LongestAxis(box);
    split = static_cast<Real>(box.Centre()[axis]);
    const auto first = points_.begin();
    const auto is_left = [&](const Point& point) { return point[axis] < split; };
    middle = static_cast<u32>(std::partition(first + begin, first + end, is_left) - first);
    return middle != begin && middle != end;
  };
  // The inherited box is only shrunk to its points once its middle misses them.
  if (!divides()) {
    box = BoxOf(begin, end);
    // Points that all coincide cannot be divided, so such a leaf may exceed `kLeafPoints`.
    if (!divides()) return;
  }

  WYNMathBox left = box;
  left.max[axis] = box.min[axis] = split;
  SplitNode(begin, middle, left, depth + 1);
  // The right child's index is known only once the left subtree is stored. The node is reached by
  // index because the vector may have moved meanwhile.
  nodes_[index] = {begin, end, static_cast<u32>(nodes_.size()), axis, split};
  SplitNode(middle, end, box, depth + 1);
}

template <class Real>
bool PointKdTree<Real>::Search(u32 index, const Point& centre, Real square_radius) const {
  while (nodes_[index].right != 0) {
    const Node& node = nodes_[index];
    const Real gap = centre[node.axis] - node.split;
    const u32 near = gap < 0 ? index + 1 : node.right;
    const u32 far = gap < 0 ? node.right : index + 1;
    // Points across the plane are at least `gap` away, and the test is strict. With a split at 2,
    // a centre at 2.5 and a square radius of 0.25, the left side is skipped.
    if (gap * gap >= square_radius) {
      index = near;
    } else {
      if (Search(near, centre, square_radius)) return true;
      index = far;
    }
  }
  const Node& leaf = nodes_[index];
  return std::any_of(points_.begin() + leaf.begin, points_.begin() + leaf.end,
                     [&](const Point& p) { return p.SquareDistanceTo(centre) < square_radius; });
}

template class PointKdTree<float>;
template class PointKdTree<double>;

}  // namespace nuvpc
