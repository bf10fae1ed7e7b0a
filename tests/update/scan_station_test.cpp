/*
 * Checks the signed distance that a scan station reports for a probe: positive beyond the surface
 * it saw, negative in front of it, and empty where it has no answer. One test compares it with a
 * simple model over random viewpoints, others with a flat wall and single points whose distances
 * are known. The last covers the plane fit by itself. Points are added before the station is
 * asked.
 */
#include "update/scan_station.h"

#include <random>

#include "support/clouds.h"
#include "support/model_station.h"

namespace nuvpc {
namespace {

using ::testing::DoubleNear;
using ::testing::Optional;

constexpr WYNMathPoint kStation{100, 200, 3};

/// A wall 5 m from the station along x, 10 m wide and high.
void ScanWall(ScanStation& station) {
  // Neighbouring points are 0.05 m apart at 5 m or more, at most about 0.57 degrees, which is
  // finer than the 1 degree step used with this wall.
  for (int y = -100; y <= 100; ++y) {
    for (int z = -100; z <= 100; ++z) {
      station.AddPoint(kStation + WYNMathVector{5, y * 0.05, z * 0.05});
    }
  }
}

WYNMathVector RandomDirection(std::mt19937& random) {
  // Three independent normal values favour no direction. The result is not of unit length, and two
  // of them are rarely perpendicular.
  std::normal_distribution<double> normal;
  return {normal(random), normal(random), normal(random)};
}

TEST(ScanStation, AgreesWithAModelThatAsksEveryCellOverPartialFieldsOfView) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> share;
  u64 answered = 0;
  for (u32 viewpoint = 0; viewpoint < 40; ++viewpoint) {
    SCOPED_TRACE(viewpoint);
    // One viewpoint in four has the full elevation range and another the full azimuth range; the
    // rest are usually partial in both, though a random azimuth half range can reach past 180.
    const UpdateInput::Viewpoint seen_from{
        .position = {share(random) * 2 - 1, share(random) * 2 - 1, share(random) * 2 - 1},
        .direction = RandomDirection(random),
        .second_direction = RandomDirection(random),
        .angular_step = 4 + 8 * share(random),
        .elevation_half_range = viewpoint % 4 == 0 ? 90 : 5 + 80 * share(random),
        .azimuth_half_range = viewpoint % 4 == 1 ? 180 : 5 + 190 * share(random)};
    ScanStation station(seen_from);
    ModelStation model(seen_from);
    for (const TestPoint& point : RandomPoints(300, viewpoint, {{-5, -5, -5}, {5, 5, 5}})) {
      station.AddPoint(point.position);
      model.AddPoint(point.position);
    }
    for (const TestPoint& probe : RandomPoints(300, viewpoint + 100, {{-4, -4, -4}, {4, 4, 4}})) {
      const std::optional<double> expected = model.SignedDistance(probe.position);
      const std::optional<double> actual = station.SignedDistance(probe.position);
      // Both must agree on whether there is an answer before the values can be compared.
      ASSERT_EQ(actual.has_value(), expected.has_value()) << probe;
      if (!expected) continue;
      ASSERT_NEAR(*actual, *expected, 1e-6) << probe;
      ++answered;
    }
  }
  // More than 3000 of the 12000 probes need an answer, or the test could pass on empty results
  // alone.
  EXPECT_GT(answered, 40 * 300 / 4);
}

TEST(ScanStation, MeasuresFromTheWallItSawHoweverTheViewpointIsGiven) {
  // The last two rows give parallel and zero directions, which fix no frame. They ask for the
  // whole sphere, so the wall is in view whichever frame is chosen.
  const UpdateInput::Viewpoint viewpoints[] = {
      {kStation, {1, 0, 0}, {0, 0, 1}, 1, 90, 180},   {kStation, {1, 0, 0}, {0, 0, 1}, 1, 50, 50},
      {kStation, {-1, 0, 0}, {0, 0, 1}, 1, 180, 360},  // The wall lies across the seam.
      {kStation, {0, 1, 0}, {1, 0, 0}, 1, 90, 180},    // It lies around the pole.
      {kStation, {7, 0, 3}, {0, 0, 0.01}, 1, 50, 50},  // Neither unit length nor perpendicular.
      {kStation, {0, 0, 1}, {0, 0, 1}, 1, 90, 180},   {kStation, {}, {}, 1, 90, 180},
  };
  for (const UpdateInput::Viewpoint& viewpoint : viewpoints) {
    SCOPED_TRACE(&viewpoint - viewpoints);
    ScanStation station(viewpoint);
    // A point at the station itself has no direction, and adding it must not disturb the answers
    // below.
    station.AddPoint(kStation);
    ScanWall(station);
    EXPECT_EQ(station.SignedDistance(kStation), std::nullopt);
    EXPECT_EQ(station.SignedDistance(kStation + WYNMathVector{-5, 0, 1}), std::nullopt);

    // Both rays end on the wall, at x = 5, but between its grid points, so a distance of 0 there
    // needs the fitted plane.
    for (const WYNMathVector& ray : {WYNMathVector{5, 0.61, -2.02}, {5, -0.51, 3.33}}) {
      const auto at = [&](double share) { return station.SignedDistance(kStation + ray * share); };
      // Among the seen points the distance is that to their plane, elsewhere along the ray.
      EXPECT_THAT(at(1), Optional(DoubleNear(0, 1e-6)));
      // The probe is at x = 5.01, which is 0.01 behind the wall.
      EXPECT_THAT(at(1.002), Optional(DoubleNear(0.01, 1e-6)));
      EXPECT_THAT(at(0.998), Optional(DoubleNear(-0.01, 1e-6)));
      // The second ray is about 6.03 long, so half of it is 3.01, while the wall is only 2.5 away
      // at right angles. The tolerance of 0.25 tells the two apart.
      EXPECT_THAT(at(1.5), Optional(DoubleNear(ray.Length() / 2, 0.25)));
      EXPECT_THAT(at(0.5), Optional(DoubleNear(-ray.Length() / 2, 0.25)));
    }
  }
}

TEST(ScanStation, KeepsTheNearestPointOfADirectionAndNothingOutOfView) {
  // Both orders of arrival must keep the point at 2, so the probe at 5 gives 3; keeping the one at
  // 9 would give -4.
  for (const auto& [first, second] : {std::pair{2.0, 9.0}, {9.0, 2.0}}) {
    ScanStation station({{}, {1, 0, 0}, {0, 0, 1}, 2, 20, 20});
    station.AddPoint({first, 0, 0});
    station.AddPoint({second, 0, 0});
    EXPECT_THAT(station.SignedDistance({5, 0, 0}), Optional(DoubleNear(3, 1e-12)));
    // These lie 45 degrees off in azimuth and in elevation, beyond the half range of 20.
    for (const WYNMathPoint& aside : {WYNMathPoint{2, 2, 0}, {2, 0, 2}}) {
      station.AddPoint(aside);
      EXPECT_EQ(station.SignedDistance(aside), std::nullopt);
    }
  }
}

TEST(ScanStation, FitsNoPlaneThroughALine) {
  PointMoments points;
  WYNMathPlane plane;
  for (const double t : {0.1, 0.2, 0.7, 1.3}) points.Add({t, 2 * t, 1});
  EXPECT_EQ(FitPlaneByCovariance(points, plane), kFail);
  // This point leaves the line but shares its z, so the plane is z = 1 and the probe at z = 4 is 3
  // away. The sign depends on which way the normal points, hence the absolute value.
  points.Add({1, 0, 1});
  ASSERT_OK(FitPlaneByCovariance(points, plane));
  EXPECT_NEAR(std::abs(plane.DistanceTo({5, 5, 4})), 3, 1e-9);
}

}  // namespace
}  // namespace nuvpc
