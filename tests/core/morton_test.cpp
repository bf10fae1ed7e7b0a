/*
 * Checks the grid of 2^20 cells per axis that turns positions into Morton codes, and how that grid
 * grows. Codes are compared with those of HandMadeCloud and decoded back to cells. Growth is
 * checked step by step: each new frame is built from the original cube and a seed placement, must
 * hold the box and the old grid, and becomes the start of the next step. A last test covers the
 * matching of attributes between two layouts.
 */
#include "core/morton.h"

#include <random>

#include "core/meta_data_mapping.h"
#include "support/hand_made_cloud.h"

namespace nuvpc {
namespace {

TEST(Morton, CodesInterleaveTheBitsOfTheCell) {
  const auto frame = InitMortonQuantizer<float>(HandMadeCloud::kCube, {});
  for (const TestPoint& point : RandomPoints(500, 1, HandMadeCloud::kCube)) {
    const u64 code = ComputeMortonCode(frame, point.position.As<float>());
    ASSERT_EQ(code, HandMadeCloud::CodeOf(point.position));
    ASSERT_EQ(MortonDecode(code), (point.position * 65536).As<u32>());
    // The mask counts octal digits and the root has depth -1, so six digits lead to a cell of
    // depth 5.
    ASSERT_TRUE(GetNodeCellBox(frame, code & MortonPrefixMask(6), 5).Contains(point.position));
  }
  EXPECT_EQ(GetNodeCellBox(frame, 0, kRootDepth), HandMadeCloud::kCube);
  EXPECT_EQ(ChildCode(0, kRootDepth, 7), 0x0E00000000000000U);
  EXPECT_EQ(ChildCode(0, kMaxDepth, 0), kNoCode);
  EXPECT_EQ(MortonPrefixMask(1), 0x7E00000000000000U);
  // Equal codes share all 20 digits, down to depth 19; 0 and 7 differ in the last digit, 0 and 8
  // in the one before.
  EXPECT_THAT((std::array{CommonDepth(5, 5), CommonDepth(0, 7), CommonDepth(0, 8)}),
              testing::ElementsAre(19, 18, 17));
}

TEST(Morton, APositionOutsideTheGridOrNotFiniteGetsTheLastCell) {
  const auto frame = InitMortonQuantizer<float>(HandMadeCloud::kCube, {});
  // The cube is 16 wide and half open, so 16 itself is already outside. Only the axis at fault
  // gets the last cell.
  for (const float x : {-1e-3F, 16.0F, 65536.0F, 1e38F, -1e38F, INFINITY, -INFINITY, NAN}) {
    EXPECT_EQ(MortonDecode(ComputeMortonCode(frame, {x, 0, 0})), (Cell{0xFFFFF, 0, 0})) << x;
  }
}

/// Grows the frame for `box`, and checks what every update relies on.
template <class Real>
void GrowAndCheck(const WYNMathBox& cube, MortonQuantizer<Real>& frame, const WYNMathBox& box) {
  Cell seed;
  i32 level = 0;
  ASSERT_TRUE(ComputeSeedLevel(frame, box, seed, level));
  PlaceSeed(frame, box, seed, level);
  const auto grown = InitMortonQuantizer<Real>(cube, {MortonEncode(seed), level});
  const i32 doublings = level - frame.level;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    // Uses unclamped cells, as clamping would hide a box that sticks out.
    ASSERT_GE(grown.UnclampedCell(box.min.As<Real>(), axis), 0);
    ASSERT_LT(grown.UnclampedCell(box.max.As<Real>(), axis), 1 << 20);
    // The old grid's low corner in new cells. After one doubling the old grid is 524288 new cells
    // wide, so only 0 and 524288 are allowed; a negative difference wraps and fails the bound
    // below.
    const u32 old_grid = seed[axis] - (frame.seed[axis] >> doublings);
    ASSERT_EQ(old_grid % (kGridCells >> doublings), 0U);
    ASSERT_LT(old_grid, kGridCells);
  }
  frame = grown;
}

template <class Real>
void GrowAtRandom() {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> spread(-1, 1);
  const auto draw = [&] { return WYNMathVector{spread(random), spread(random), spread(random)}; };
  for (int round = 0; round < 2000; ++round) {
    // Multiples of 1/16 up to 100 are exact in float as well as in double.
    const WYNMathPoint low = (draw() * 1600).template As<int>().template As<double>() / 16;
    const WYNMathBox cube{low, low + WYNMathVector{2, 3, 5} + draw()};
    auto frame = InitMortonQuantizer<Real>(cube, {});
    for (const double reach : {1, 5, 5, 40, 300}) {
      WYNMathBox box{cube.min, cube.min};
      box.Add(cube.Centre() + draw() * reach);
      box.Add(cube.Centre() + draw() * reach);
      ASSERT_NO_FATAL_FAILURE(GrowAndCheck(cube, frame, box));
    }
  }
}

TEST(Morton, AGrownGridHoldsTheBoxAndTheOldGridAsOneOfItsCells) {
  GrowAtRandom<float>();
  GrowAtRandom<double>();
}

TEST(Morton, TheGridGrowsNoMoreThanItMustAndNotWithoutEnd) {
  const WYNMathBox cube{{0, 0, 0}, {1, 1, 1}};
  // The unit cube is half open, so a box that reaches 1 needs one doubling. From -0.25 to 1.25
  // needs two: the grid then runs from -1 to 3, and the seed is cell 262144 on each axis.
  const struct {
    double low, high;
    SeedPlacement expected;
  } cases[] = {{0, 0.99, {0, -1}},
               {0, 1, {0, 0}},
               {-0.25, 0.5, {7ULL << 57, 0}},
               {-0.25, 1.25, {7ULL << 54, 1}}};
  for (const auto& [low, high, expected] : cases) {
    auto frame = InitMortonQuantizer<double>(cube, {});
    GrowAndCheck(cube, frame, {{low, low, low}, {high, high, high}});
    EXPECT_EQ(frame.Placement(), expected) << low << " to " << high;
  }
  Cell seed;
  i32 level = 0;
  // Twenty doublings reach 1048576, short of 2e6, and one more would make the cube smaller than a
  // cell.
  EXPECT_FALSE(
      ComputeSeedLevel(InitMortonQuantizer<float>(cube, {}), {{}, {2e6, 1, 1}}, seed, level));
}

TEST(MetaDataMapping, MatchesByNameAndSize) {
  NUVPCMetaDataInfo destination;
  ASSERT_OK(destination.RegisterMetaData(kIdName, 2));
  ASSERT_OK(destination.RegisterMetaData(kLabelName, 1));
  ASSERT_OK(destination.RegisterMetaData(kPositionName, 12));
  MetaDataMapping mapping;
  EXPECT_EQ(mapping.Build(TestLayout(), destination), 2U);
  // Offsets add up in order of registration: 2 bytes, then 1, put the label at 2 and the position
  // at 3. The 2-byte id finds no partner.
  const std::optional<u32> expected[] = {3, std::nullopt, std::nullopt, 2};
  for (u32 id = 0; id < 4; ++id) EXPECT_EQ(mapping.DestinationOffset(id), expected[id]);
}

}  // namespace
}  // namespace nuvpc
