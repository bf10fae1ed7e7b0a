// A rescan of the simulated hall, in which one crate has gone and another has come.
#include <algorithm>
#include <map>

#include "hall/scanner.h"
#include "update/fixture.h"

namespace nuvpc {
namespace {

/// Without colours, which a cloud need not have.
NUVPCMetaDataInfo PositionAndId() {
  NUVPCMetaDataInfo layout;
  EXPECT_OK(layout.RegisterMetaData(kPositionName, PositionSize(CoordinateSystem::kFloat)));
  EXPECT_OK(layout.RegisterMetaData(kIdName, sizeof(u32)));
  return layout;
}

// The scanner comes by value, so reading it to its end does not move the caller's own. The ids
// follow the order of the scan without gaps.
TestPoints PointsOf(hall::Scanner scanner, u32 first_id) {
  TestPoints points;
  for (std::vector<hall::ScanPoint> column; scanner.NextColumn(column);) {
    for (const hall::ScanPoint& point : column) {
      points.push_back({.position = point.position, .id = first_id++});
    }
  }
  return points;
}

/// Finds whether a point lies within a fixed distance of any of a set, by cubes of that edge.
class NearnessGrid {
 public:
  NearnessGrid(const TestPoints& points, double distance) : distance_(distance) {
    for (const TestPoint& point : points) cubes_[CubeOf(point.position)].push_back(point.position);
  }

  // A point nearer than one cube edge is at most one cube away on each axis, so the 27 cubes
  // around the centre are enough. With a distance of 0.025, x = 0.03 is in cube 1 and its reach of
  // 0.005 to 0.055 touches cubes 0 to 2. A point at exactly the distance does not count.
  bool AnyWithin(const WYNMathPoint& centre) const {
    const std::array<i64, 3> cube = CubeOf(centre);
    for (i64 dx = -1; dx <= 1; ++dx) {
      for (i64 dy = -1; dy <= 1; ++dy) {
        for (i64 dz = -1; dz <= 1; ++dz) {
          const auto found = cubes_.find({cube[0] + dx, cube[1] + dy, cube[2] + dz});
          if (found == cubes_.end()) continue;
          for (const WYNMathPoint& point : found->second) {
            if (point.SquareDistanceTo(centre) < distance_ * distance_) return true;
          }
        }
      }
    }
    return false;
  }

 private:
  std::array<i64, 3> CubeOf(const WYNMathPoint& point) const {
    // Rounding down keeps the cubes equally wide across zero: with an edge of 0.025, x = -0.01
    // falls in cube -1, where a bare cast would put it in cube 0.
    return {static_cast<i64>(std::floor(point.x / distance_)),
            static_cast<i64>(std::floor(point.y / distance_)),
            static_cast<i64>(std::floor(point.z / distance_))};
  }

  double distance_;
  std::map<std::array<i64, 3>, std::vector<WYNMathPoint>> cubes_;
};

double CountOn(const WYNMathBox& crate, const TestPoints& points) {
  const WYNMathBox box = hall::AboveFloor(crate);
  return static_cast<double>(std::count_if(
      points.begin(), points.end(), [&](const TestPoint& p) { return box.Contains(p.position); }));
}

TEST(HallUpdate, LosesTheGoneCrateGainsTheNewOneAndKeepsTheRestCovered) {
  constexpr u64 kPoints = 500'000;
  const hall::Scanner rescanner({.points = kPoints, .state = hall::State::kAfter});
  const TestPoints before = PointsOf(hall::Scanner({.points = kPoints}), 0);
  // The new ids start where the old ones end, so no id occurs in both scans.
  TestScan rescan(PointsOf(rescanner, before.size()), PositionAndId());

  const TempDirectory directory;
  const std::unique_ptr<NUVPointCloudImpl> cloud = NewCloud();
  ASSERT_OK(cloud->Create(directory / "hall", PositionAndId(), {}, kNotDurable));
  ASSERT_OK(FillCloud(*cloud, before));
  UpdateConfig config;
  config.SetVoxelDiagonal(0.005);
  ASSERT_EQ(UpdateWith(*cloud, rescan, config, rescanner.Viewpoints()), kOk);

  const TestPoints after = StoredPoints(*cloud);
  // Without enough old points on the crate, the limit of 5 % below could hold for a crate that was
  // never scanned.
  ASSERT_GT(CountOn(hall::kGoneCrate, before), 500);
  EXPECT_LE(CountOn(hall::kGoneCrate, after), 0.05 * CountOn(hall::kGoneCrate, before));
  EXPECT_EQ(CountOn(hall::kNewCrate, after), CountOn(hall::kNewCrate, rescan.points));

  // This is five voxel diagonals, so a scanned point that was thinned away still counts as covered
  // by the one kept in its voxel.
  const NearnessGrid stored(after, 0.025);
  const auto uncovered = [&](const TestPoint& point) { return !stored.AnyWithin(point.position); };
  EXPECT_EQ(std::count_if(rescan.points.begin(), rescan.points.end(), uncovered), 0);
  // An old point that the new crate hides from its own station has nothing to replace it.
  const auto holes = std::count_if(before.begin(), before.end(), [&](const TestPoint& point) {
    // The points of the gone crate are meant to vanish and are no holes; the margin of 0.01 takes
    // in those just outside its faces.
    return !hall::kGoneCrate.Grown(0.01).Contains(point.position) && uncovered(point);
  });
  EXPECT_LT(holes, std::ssize(before) / 2000);
}

}  // namespace
}  // namespace nuvpc
