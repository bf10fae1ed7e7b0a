/*
 * Checks radius searches of a tree, in space and in plan, against a linear scan that finds each
 * probe's nearest point.
 */
#include "update/point_kd_tree.h"

#include <algorithm>

#include "support/clouds.h"

namespace nuvpc {
namespace {

using Tree = PointKdTree<float>;

TEST(PointKdTree, FindsAPointJustWhenItIsNearerThanTheRadius) {
  std::vector<Tree::Point> points(600, {1, 2, 3});  // No split can part these.
  for (const TestPoint& point : RandomPoints(3000, 1)) points.push_back(point.position.As<float>());
  const Tree tree = Tree::Build(points);
  const Tree plan = Tree::BuildXY(points);

  for (const TestPoint& probe : RandomPoints(300, 2, {{-1, -1, -1}, {11, 11, 11}})) {
    const Tree::Point centre = probe.position.As<float>();
    float nearest = INFINITY;
    float nearest_in_plan = INFINITY;
    for (const Tree::Point& point : points) {
      const Tree::Point d = point - centre;
      nearest = std::min(nearest, point.SquareDistanceTo(centre));
      nearest_in_plan = std::min(nearest_in_plan, d.x * d.x + d.y * d.y);
    }
    // The scan's own minimum, a squared distance, serves as the bound. With the nearest point at
    // squared distance 4, a search with 4 must miss it and one with Inclusive(4) must find it, so
    // the bound is strict to the last bit.
    EXPECT_FALSE(tree.RadiusSearch(centre, nearest));
    EXPECT_TRUE(tree.RadiusSearch(centre, Inclusive<float>(nearest)));
    EXPECT_FALSE(plan.RadiusSearchXY(centre, nearest_in_plan));
    EXPECT_TRUE(plan.RadiusSearchXY(centre, Inclusive<float>(nearest_in_plan)));
  }
  // No radius, not even an infinite one, finds a point in an empty tree.
  EXPECT_FALSE(Tree::Build({}).RadiusSearch({}, INFINITY));
}

}  // namespace
}  // namespace nuvpc
