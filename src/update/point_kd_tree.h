// Finding out whether a point of one set lies near a point of another, within one cluster.
#pragma once

#include <vector>

#include "nuvpc/dispatcher.h"

namespace nuvpc {

/// A tree over its own copy of some positions. Const, so threads may share it.
template <class Real>
class PointKdTree {
 public:
  using Point = Vec3<Real>;

  static PointKdTree Build(std::vector<Point> points) { return PointKdTree(std::move(points)); }
  /// A tree for `RadiusSearchXY`.
  static PointKdTree BuildXY(std::vector<Point> points);

  /// Whether the squared distance to some point, computed in `Real`, is below `square_radius`.
  bool RadiusSearch(const Point& centre, Real square_radius) const {
    return Search(0, centre, square_radius);
  }
  /// The same as seen from above.
  bool RadiusSearchXY(const Point& centre, Real square_radius) const {
    return Search(0, {centre.x, centre.y, 0}, square_radius);
  }

 private:
  struct Node {
    u32 begin = 0;
    u32 end = 0;
    u32 right = 0;  // 0 in a leaf. The left child follows its parent.
    u32 axis = 0;
    Real split = 0;  // The points on it go right.
  };

  explicit PointKdTree(std::vector<Point> points);

  WYNMathBox BoxOf(u32 begin, u32 end) const;
  void SplitNode(u32 begin, u32 end, WYNMathBox box, u32 depth);
  bool Search(u32 index, const Point& centre, Real square_radius) const;

  std::vector<Point> points_;
  std::vector<Node> nodes_;
};

/// The squared radius of a search that also finds what lies exactly at the squared distance.
template <class Real>
Real Inclusive(double square_distance) {
  const auto rounded = static_cast<Real>(square_distance);
  if (rounded > square_distance) return rounded;
  return std::nextafter(rounded, std::numeric_limits<Real>::infinity());
}

/// A margin that holds every point which a search of this radius can find, whatever it rounds.
constexpr double ReachOf(double radius) { return radius * (1 + 1e-5); }

/// The positions inside `box` of the records for which `wanted` holds.
template <class Real, class Wanted>
std::vector<Vec3<Real>> GatherPointsInBox(const NodeTuples& tuples, const RecordLayout& layout,
                                          const WYNMathBox& box, Wanted&& wanted) {
  std::vector<Vec3<Real>> points;
  for (const auto& [records, node] : tuples) {
    for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
      const char* record = layout.Record(records, i);
      const Vec3<Real> position = layout.Position<Real>(record);
      if (box.Contains(position) && wanted(record)) points.push_back(position);
    }
  }
  return points;
}

}  // namespace nuvpc
