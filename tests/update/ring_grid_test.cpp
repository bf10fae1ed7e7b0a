/*
 * Checks how many cells a grid of rings on the sphere holds and which of them a disc query visits.
 * A helper runs the query and rebuilds each visited cell's centre from the run it came in. The
 * tests compare those centres with a separately computed list for the whole sphere.
 */
#include "update/ring_grid.h"

#include <algorithm>
#include <map>
#include <random>

#include "support/testing.h"
#include "update/cell_centres.h"

namespace nuvpc {
namespace {

/// The centre of each cell that a disc visits, by the cell's number.
std::map<u64, WYNMathVector> Visited(const RingGrid& grid, const WYNMathVector& direction,
                                     double radius) {
  std::map<u64, WYNMathVector> cells;
  const Bearing bearing = Bearing::Of(direction);
  grid.QueryDisc(bearing, Angle::Of(radius), Angle::Of(radius), [&](const RingGrid::Run& run) {
    for (u64 i = 0; i < run.count; ++i) {
      // The offset is counted in cells from the bearing's azimuth. At 10 cells per radian, an
      // offset of -1.5 puts the run's first cell 0.15 radians before the bearing and the next 0.05
      // before it.
      const double turn = (run.offset + static_cast<double>(i)) / run.ring.pixels_per_radian;
      const WYNMathVector centre = Direction(run.ring.colatitude.cosine, bearing.azimuth + turn);
      EXPECT_TRUE(cells.emplace(run.first_cell + i, centre).second) << "visited twice";
    }
  });
  return cells;
}

TEST(RingGrid, HasTwelveSquaredCellsForAnyRangeThatCoversTheSphere) {
  for (const double half_range : {WYNPI, WYN2PI, 100.0}) {
    EXPECT_EQ(RingGrid(11, half_range, half_range).GetCellCount(), 1452u);
  }
  // The whole sphere would take 12 * 100 * 100 = 120000 cells, so a narrow view must not number
  // the cells far outside it.
  EXPECT_LT(RingGrid(100, 0.1, 0.1).GetCellCount(), 600u);
}

TEST(RingGrid, ADiscVisitsTheCellsInViewWhoseCentresItHolds) {
  constexpr int kResolution = 11;
  const std::vector<WYNMathVector> centres = CellCentres(kResolution);
  std::mt19937 random(1);
  std::uniform_real_distribution<double> unit(-1, 1);

  for (const auto& [elevation, azimuth] : {std::pair{WYNPIBY2, WYNPI}, {0.9, 0.7}, {1.5, 3.0}}) {
    const RingGrid grid(kResolution, elevation, azimuth);
    // Kept across the trials of one grid, so that a number must mean the same centre in every
    // query.
    std::map<u64, WYNMathVector> numbered;
    for (int trial = 0; trial < 400; ++trial) {
      // The first eight discs are centred on the poles, in turn. Every fourth radius lies between
      // 0.5 and 2.5, so it can pass a hemisphere; the others stay between 0.02 and 0.22.
      const double z = trial < 8 ? (trial % 2 ? 1 : -1) : unit(random);
      const WYNMathVector direction = Direction(z, WYNPI * unit(random));
      const double radius = trial % 4 ? 0.12 + 0.1 * unit(random) : 1.5 + unit(random);
      const std::map<u64, WYNMathVector> cells = Visited(grid, direction, radius);

      for (const auto& [number, centre] : cells) {
        ASSERT_LT(number, grid.GetCellCount());
        ASSERT_LT((numbered.emplace(number, centre).first->second - centre).Length(), 1e-9);
      }
      std::size_t matched = 0;
      for (const WYNMathVector& centre : centres) {
        // Radii stay below pi, where the cosine only falls, so a smaller cosine means a centre
        // outside the disc.
        if (Dot(centre, direction) < std::cos(radius)) continue;
        const bool visited = std::any_of(cells.begin(), cells.end(), [&](const auto& cell) {
          return cell.second.SquareDistanceTo(centre) < 1e-18;
        });
        const bool in_view = std::abs(centre.z) <= std::sin(elevation) &&
                             std::abs(std::atan2(centre.y, centre.x)) <= azimuth;
        // This holds one way only: a cell out of view may still be visited.
        ASSERT_TRUE(visited || !in_view) << centre << " from " << direction;
        matched += visited;
      }
      // Equal counts mean that no visited cell has its centre outside the disc.
      ASSERT_EQ(matched, cells.size()) << direction;
    }
  }
}

}  // namespace
}  // namespace nuvpc
