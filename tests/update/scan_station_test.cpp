#include "update/scan_station.h"

#include "support/clouds.h"
#include "update/cell_centres.h"

namespace nuvpc {
namespace {

using ::testing::DoubleNear;
using ::testing::Optional;

constexpr WYNMathPoint kStation{100, 200, 3};

/// A wall 5 m from the station along x, 10 m wide and high.
void ScanWall(ScanStation& station) {
  for (int y = -100; y <= 100; ++y) {
    for (int z = -100; z <= 100; ++z) {
      station.AddPoint(kStation + WYNMathVector{5, y * 0.05, z * 0.05});
    }
  }
}

/// A station at the origin with a step of 10 degrees that asks every cell about every point.
class PlainStation {
 public:
  void AddPoint(const WYNMathPoint& point) {
    const WYNMathVector ray = MakeUnitDirection(point);
    for (std::size_t i = 0; i < centres_.size(); ++i) {
      const bool covers = std::abs(std::acos(centres_[i].z) - std::acos(ray.z)) <= disc_ &&
                          Dot(centres_[i], ray) >= std::cos(2 * disc_);
      if (covers && (!cells_[i] || point.Length() < cells_[i]->Length())) cells_[i] = point;
    }
  }

  std::optional<double> SignedDistance(const WYNMathPoint& point) const {
    PointMoments around;
    u64 nearer = 0;
    std::optional<WYNMathPoint> best;
    double best_alignment = std::cos(disc_);
    for (std::size_t i = 0; i < centres_.size(); ++i) {
      const double alignment = Dot(centres_[i], MakeUnitDirection(point));
      if (!cells_[i] || alignment < std::cos(2 * disc_)) continue;
      around.Add(*cells_[i]);
      nearer += cells_[i]->Length() < point.Length();
      if (alignment > best_alignment)
        std::tie(best_alignment, best) = std::tie(alignment, cells_[i]);
    }
    if (!best) return std::nullopt;
    WYNMathPlane plane;
    if (nearer == 0 || nearer == around.count || Failed(FitPlaneByCovariance(around, plane))) {
      return point.Length() - best->Length();
    }
    return std::copysign(plane.DistanceTo(point), -plane.DistanceTo({}) * plane.DistanceTo(point));
  }

 private:
  const std::vector<WYNMathVector> centres_ = CellCentres(11);
  const double disc_ = 10 * WYNDegreeToRadian + std::acos(1 - 1.0 / (6 * 11 * 11));
  std::vector<std::optional<WYNMathPoint>> cells_{centres_.size()};
};

TEST(ScanStation, AgreesWithAStationThatAsksEveryCell) {
  ScanStation station({.position = {}, .angular_step = 10});
  PlainStation plain;
  for (const TestPoint& point : RandomPoints(300, 1, {{-5, -1, -5}, {5, 5, 5}})) {
    station.AddPoint(point.position);
    plain.AddPoint(point.position);
  }
  for (const TestPoint& probe : RandomPoints(1000, 2, {{-4, -4, -4}, {4, 4, 4}})) {
    const std::optional<double> expected = plain.SignedDistance(probe.position);
    ASSERT_NEAR(station.SignedDistance(probe.position).value_or(99), expected.value_or(99), 1e-6);
  }
}

TEST(ScanStation, MeasuresFromTheWallItSawHoweverTheViewpointIsGiven) {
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
    station.AddPoint(kStation);
    ScanWall(station);
    EXPECT_EQ(station.SignedDistance(kStation), std::nullopt);
    EXPECT_EQ(station.SignedDistance(kStation + WYNMathVector{-5, 0, 1}), std::nullopt);

    for (const WYNMathVector& ray : {WYNMathVector{5, 0.61, -2.02}, {5, -0.51, 3.33}}) {
      const auto at = [&](double share) { return station.SignedDistance(kStation + ray * share); };
      // Among the seen points the distance is that to their plane, elsewhere along the ray.
      EXPECT_THAT(at(1), Optional(DoubleNear(0, 1e-6)));
      EXPECT_THAT(at(1.002), Optional(DoubleNear(0.01, 1e-6)));
      EXPECT_THAT(at(0.998), Optional(DoubleNear(-0.01, 1e-6)));
      EXPECT_THAT(at(1.5), Optional(DoubleNear(ray.Length() / 2, 0.25)));
      EXPECT_THAT(at(0.5), Optional(DoubleNear(-ray.Length() / 2, 0.25)));
    }
  }
}

TEST(ScanStation, KeepsTheNearestPointOfADirectionAndNothingOutOfView) {
  for (const auto& [first, second] : {std::pair{2.0, 9.0}, {9.0, 2.0}}) {
    ScanStation station({{}, {1, 0, 0}, {0, 0, 1}, 2, 20, 20});
    station.AddPoint({first, 0, 0});
    station.AddPoint({second, 0, 0});
    EXPECT_THAT(station.SignedDistance({5, 0, 0}), Optional(DoubleNear(3, 1e-12)));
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
  points.Add({1, 0, 1});
  ASSERT_OK(FitPlaneByCovariance(points, plane));
  EXPECT_NEAR(std::abs(plane.DistanceTo({5, 5, 4})), 3, 1e-9);
}

}  // namespace
}  // namespace nuvpc
