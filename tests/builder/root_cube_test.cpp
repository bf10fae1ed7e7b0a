/*
 * Fits a root cube around boxes of data and checks, in float and in double, that the grid laid
 * over it holds both corners of the data. The cube goes into the Morton quantizer as its seed, and
 * the cells are looked at before any clamping could hide a corner outside. Two more tests pin down
 * the padding of flat axes and the failure on overflow.
 */
#include "builder/root_cube.h"

#include <random>

#include "core/morton.h"
#include "support/testing.h"

namespace nuvpc {
namespace {

template <class Real>
void ExpectGridHolds(const WYNMathBox& data) {
  SCOPED_TRACE(testing::Message() << data);
  WYNMathBox cube;
  ASSERT_OK(FitRootCube<Real>(data, cube));
  EXPECT_EQ(cube.max.As<Real>().template As<double>(), cube.max);
  const auto frame = InitMortonQuantizer<Real>(cube, {});
  ASSERT_TRUE(frame.inverse.IsFinite());
  for (std::size_t axis = 0; axis < 3; ++axis) {
    EXPECT_GE(frame.UnclampedCell(data.min.As<Real>(), axis), 0);
    EXPECT_LT(frame.UnclampedCell(data.max.As<Real>(), axis), static_cast<i32>(kGridCells));
  }
}

TEST(RootCube, NoCornerOfTheDataFallsOutOfTheGrid) {
  std::vector<WYNMathBox> boxes{{{17.1F, 0, 0}, {113.6F, 1, 1}},
                                {{2e7, 2e7, -2e7}, {2e7, 2e7, -2e7}},
                                {{0, 0, 3e7}, {1e-3F, 1, 3e7}},
                                {{-100, -1e30F, 0}, {0, 1e30F, 1e-30F}}};
  std::mt19937 random(1);
  std::uniform_real_distribution<float> coordinate(-200, 200);
  for (int i = 0; i < 1000; ++i) {
    WYNMathBox& box = boxes.emplace_back();
    for (int corner = 0; corner < 2; ++corner) {
      box.Add(Vec3<float>{coordinate(random), coordinate(random), coordinate(random)});
    }
  }
  for (const WYNMathBox& box : boxes) {
    ExpectGridHolds<float>(box);
    ExpectGridHolds<double>(box);
  }
}

TEST(RootCube, PadsOnlyFlatAxes) {
  // The padding on each side fits a quarter of the shortest extent that is not flat: 2 / 4 = 0.5
  // in the second row, 12 / 4 = 3 in the third. With no extent at all it is 0.5.
  const std::pair<WYNMathBox, WYNMathBox> cases[] = {
      {{{1, 2, 3}, {1, 2, 3}}, {{0.5, 1.5, 2.5}, {1.5, 2.5, 3.5}}},
      {{{0, 0, 7}, {8, 2, 7}}, {{0, 0, 6.5}, {8, 2, 7.5}}},
      {{{5, 0, 5}, {5, 12, 5}}, {{2, 0, 2}, {8, 12, 8}}}};
  for (const auto& [data, expected] : cases) {
    WYNMathBox cube;
    ASSERT_OK(FitRootCube<float>(data, cube));
    EXPECT_EQ(cube.min, expected.min);
    EXPECT_LT((cube.max - expected.max).Length(), 1e-5) << cube;
  }
}

TEST(RootCube, FailsWhereTheExtentOverflows) {
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  WYNMathBox cube;
  // An extent of 6e38 is beyond the largest float, about 3.4e38. The next two boxes have extents
  // that a float can hold, but reach the end of its range.
  EXPECT_EQ(FitRootCube<float>({{-3e38, 0, 0}, {3e38, 1, 1}}, cube), kFail);
  EXPECT_EQ(FitRootCube<float>({{0, 0, 0}, {kFloatMax, 1, 1}}, cube), kFail);
  EXPECT_EQ(FitRootCube<float>({{kFloatMax, 0, 0}, {kFloatMax, 1, 1}}, cube), kFail);
  EXPECT_EQ(FitRootCube<double>({{-1e308, 0, 0}, {1e308, 1, 1}}, cube), kFail);
}

}  // namespace
}  // namespace nuvpc
