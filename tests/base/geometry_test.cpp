/*
 * Checks planes, oriented boxes and eigenvectors against results that can be worked out by hand,
 * including degenerate input.
 */
#include "support/testing.h"

namespace nuvpc {
namespace {

TEST(Geometry, APlaneMakesAnyTwoDirectionsOrthonormal) {
  // The second direction is skew, parallel to the first, or zero; the last two leave the plane to
  // find one itself.
  for (const WYNMathVector& second : {WYNMathVector{1, 5, 0}, {3, 0, 3}, {0, 0, 0}}) {
    const WYNMathPlane plane({1, 2, 3}, {2, 0, 2}, second);
    EXPECT_NEAR(Dot(plane.GetFirstDirection(), {1, 0, 1}), std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(Dot(plane.GetFirstDirection(), plane.GetSecondDirection()), 0, 1e-12);
    EXPECT_NEAR(plane.DistanceTo(plane.GetOrigin() + plane.GetNormal() * 4), 4, 1e-12);
  }
}

TEST(Geometry, OrientedBoxesMeetUnlessAFaceOrAPairOfEdgesSeparatesThem) {
  const double s = std::sqrt(0.5);
  const WYNMathOBB about_z{{}, {1, 1, 1}, {{{s, s, 0}, {-s, s, 0}, {0, 0, 1}}}};
  const auto about_y = [&](double x) {
    return WYNMathOBB{{x, 0, 0}, {1, 1, 1}, {{{s, 0, s}, {0, 1, 0}, {-s, 0, s}}}};
  };
  // Each reaches the root of 2 along x with an edge, and the two edges cross.
  EXPECT_TRUE(about_z.IsIntersecting(about_y(2.82)));
  EXPECT_FALSE(about_z.IsIntersecting(about_y(2.84)));
  const auto unit_at = [](double x) { return WYNMathOBB::FromBox({{x, 0, 0}, {x + 1, 1, 1}}); };
  // Both boxes have a face at x = 1.1, and touching counts as meeting.
  EXPECT_TRUE(unit_at(0.1).IsIntersecting(unit_at(1.1)));
  EXPECT_FALSE(unit_at(0.1).IsIntersecting(unit_at(1.11)));
}

TEST(Geometry, EigenvaluesComeLargestFirst) {
  std::array<double, 3> values{};
  std::array<WYNMathVector, 3> vectors;
  // The xy block has eigenvalues 2 + 1 and 2 - 1, and zz adds 5. The vector for 1 may point either
  // way, hence the absolute value. A NaN must be refused.
  ASSERT_TRUE((WYNMath3x3Matrix{.xx = 2, .xy = 1, .yy = 2, .zz = 5}.EigenVectors(values, vectors)));
  EXPECT_THAT(values, testing::Pointwise(testing::DoubleNear(1e-9), {5.0, 3.0, 1.0}));
  EXPECT_NEAR(std::abs(Dot(vectors[2], {1, -1, 0})), std::sqrt(2.0), 1e-9);
  EXPECT_FALSE(WYNMath3x3Matrix{.xx = std::nan("")}.EigenVectors(values, vectors));
}

}  // namespace
}  // namespace nuvpc
