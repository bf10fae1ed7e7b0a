// What a build stores: which points, and in which order.
#include <cstdlib>
#include <map>

#include "builder/build_plan.h"
#include "builder/fixture.h"
#include "builder/record_sort.h"
#include "hall/scanner.h"

namespace nuvpc {
namespace {

using testing::IsEmpty;
using BuiltPoints = BuildTest;

// Calls `place` with each number from 0 to count - 1 once, but scrambled, so that the points do
// not arrive sorted. That holds while count is no multiple of the prime 37: for 1000 the numbers
// run 0, 37, 74 up to 999, then go on with 36.
template <class Place>
TestPoints Generate(u32 count, Place place) {
  std::vector<WYNMathPoint> positions;
  for (u32 i = 0; i < count; ++i) positions.push_back(place(static_cast<double>(i * 37 % count)));
  return PointsAt(positions);
}

std::map<std::string, TestPoints> AwkwardClouds() {
  // Takes i apart like a number with digits: in the grid, 100 is 1 + 2 * 9 + 1 * 81 and gives the
  // place (1, 2, 1).
  const auto digit = [](double i, double unit, double base) {
    return std::fmod(std::floor(i / unit), base);
  };
  return {
      {"clumps", RandomPoints(1000, 1)},
      {"one point", PointsAt({{2e7, -3, 0}})},
      {"line", Generate(1000,
                        [](double i) {
                          return WYNMathPoint{1, i / 8, 2};
                        })},
      {"plane", Generate(900,
                         [&](double i) {
                           return WYNMathPoint{digit(i, 1, 30), digit(i, 30, 30), -4};
                         })},
      {"grid", Generate(729,
                        [&](double i) {
                          return WYNMathPoint{digit(i, 1, 9), digit(i, 9, 9), digit(i, 81, 9)};
                        })},
      {"duplicates",
       Generate(960,
                [&](double i) {
                  // 960 points share 5 * 3 * 2 = 30 places, 32 on each. That is as many as a
                  // finest cell takes in the capacity test below; with one more on a place the
                  // build would drop a point and not return kOk.
                  return WYNMathPoint{digit(i, 1, 5), digit(i, 5, 3), digit(i, 15, 2)};
                })},
  };
}

TEST_F(BuiltPoints, AreTheAppendedOnesInMortonOrderWhateverTheBudget) {
  for (const auto& [name, points] : AwkwardClouds()) {
    for (const CoordinateSystem system : {CoordinateSystem::kFloat, CoordinateSystem::kDouble}) {
      // The clouds have at most 1000 points, so 5000 keeps each in a single run, 999 leaves one
      // point of the largest for a second run, 480 halves the 960 duplicates exactly and 46 makes
      // up to 22 runs to merge.
      for (const u64 chunk : {5000, 999, 480, 46}) {
        SCOPED_TRACE(name + " in runs of " + std::to_string(chunk));
        // Goes before SetChunkPoints, which takes the size of a record from the coordinate system
        // in the settings.
        settings_ = SmallSettings(system);
        SetChunkPoints(chunk);
        ASSERT_EQ(Build(points), kOk);
        EXPECT_THAT(ListTemporaries(Directory()), IsEmpty());
        ASSERT_OK(Reopen());
        ASSERT_EQ(StoredPoints(*cloud_), InMortonOrder(*cloud_, points));
      }
    }
  }
}

// Wide records make few points fill many tasks. Half of them share one code, so that the cuts
// between tasks fall among equals.
TEST_F(BuiltPoints, KeepTheirOrderWhenManyThreadsSortAndMergeThem) {
  layout_.emplace();
  ASSERT_OK(layout_->RegisterMetaData("EMPTY", 0));
  ASSERT_OK(layout_->RegisterMetaData("WIDE", 4001));
  const NUVPCMetaDataInfo usual = TestLayout();
  for (const auto& attribute : usual.Attributes()) {
    ASSERT_OK(layout_->RegisterMetaData(attribute.name, attribute.size));
  }
  TestPoints points = RandomPoints(4000, 2);
  for (u32 i = 0; i < points.size(); i += 2) points[i].position = {5, 5, 5};
  // The 2000 points at (5, 5, 5) cannot be parted by splitting cells, so a leaf has to hold them
  // all if none is to be dropped.
  settings_.SetMaxBuilderLeafPoints(2000);

  for (const u64 budget : {kGiB, 6 * kMiB}) {
    settings_.SetMaxBuilderBytes(budget);
    ASSERT_EQ(Build(points), kOk);
    ASSERT_EQ(StoredPoints(*cloud_), InMortonOrder(*cloud_, points)) << budget;
  }
}

/// Where the reading process finds the cloud that this one has built.
constexpr const char* kBuiltCloudVariable = "NUVPC_TEST_BUILT_CLOUD";

// The test runs in two roles. The first process finds the variable unset, builds the cloud and
// starts this same test again with the variable set. The second makes the points anew and
// compares, so the scanner has to give the same scan in both. A failure there comes back as a
// nonzero exit status.
TEST_F(BuiltPoints, OfAScanOnAMapComeBackExactlyInAnotherProcess) {
  hall::Scanner scanner(
      {.points = 40'000, .system = CoordinateSystem::kDouble, .offset = {512'000, 5'403'000, 310}});
  TestPoints points;
  for (std::vector<hall::ScanPoint> column; scanner.NextColumn(column);) {
    for (const hall::ScanPoint& point : column) points.push_back({point.position, point.colour});
  }
  settings_ = {};
  settings_.SetCoordinateSystem(CoordinateSystem::kDouble);
  if (const char* built = std::getenv(kBuiltCloudVariable)) {
    cloud_ = NewCloud();
    ASSERT_OK(cloud_->Open(built, settings_));
    EXPECT_EQ(StoredPoints(*cloud_), InMortonOrder(*cloud_, points));
    return;
  }
  layout_ = scanner.Layout();
  ASSERT_EQ(Build(points), kOk);
  cloud_.reset();
  EXPECT_EQ(RunTestInAnotherProcess(kBuiltCloudVariable, Directory().string()), 0);
}

TEST_F(BuiltPoints, AreStoredRelativeToTheCentreWhenAsked) {
  const TestPoints points = RandomPoints(500, 3, {{1000, 2000, -600}, {1010, 2020, -570}});
  WYNMathBox box;
  for (const TestPoint& point : points) box.Add(point.position);
  settings_.SetBuilderTransformOrigin(true);
  SetChunkPoints(200);
  ASSERT_EQ(Build(points), kOk);
  ASSERT_OK(Reopen());

  EXPECT_EQ(cloud_->GetOrigin(), box.Centre().As<float>().As<double>());
  TestPoints stored = StoredPoints(*cloud_);
  // The stored positions are relative to the origin, so their codes are taken before it is added
  // back. The sort is stable, hence a list already in order comes out unchanged.
  EXPECT_EQ(stored, InMortonOrder(*cloud_, stored));
  for (TestPoint& point : stored) point.position = point.position + cloud_->GetOrigin();
  EXPECT_EQ(SortedById(stored), points);
}

TEST_F(BuiltPoints, RelativeToTheCentreTheyAreRightToHalfAUnitInTheLastPlaceOfTheStoredValue) {
  const TestPoints points = RandomPoints(500, 5, {{0.001, 0.001, 0.001}, {1000, 3, 3}});
  settings_.SetBuilderTransformOrigin(true);
  ASSERT_EQ(Build(points), kOk);

  const TestPoints stored = SortedById(StoredPoints(*cloud_));
  ASSERT_EQ(stored.size(), points.size());
  u64 inexact = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      const auto value = static_cast<float>(stored[i].position[axis]);
      const double error = value + cloud_->GetOrigin()[axis] - points[i].position[axis];
      // The distance to the next float, halved: around 300, floats are 2^-15 apart and the bound
      // is 2^-16, about 0.000015. The sum above is done in double.
      const double half_ulp = (std::nextafter(std::abs(value), INFINITY) - std::abs(value)) / 2;
      ASSERT_LE(std::abs(error), half_ulp) << i << " " << axis;
      inexact += error != 0;
    }
  }
  EXPECT_GT(inexact, 0U);  // Else this would not show the bound.
}

TEST_F(BuiltPoints, BeyondTheCapacityOfAFinestCellAreDroppedAndCounted) {
  constexpr u32 kCapacity = 32;
  TestPoints points = RandomPoints(1000, 4, {{1, 1, 1}, {9, 9, 9}});
  // Crowds at the very start, in the middle and at the very end of the order.
  const std::pair<u32, double> crowds[] = {{kCapacity + 1, 0}, {5 * kCapacity, 5}, {70, 10}};
  // Ids are given out in rising order, so this list is sorted, as the binary search below
  // requires. Of each crowd the first 32 appended stay: 1, 128 and 38 points go, 167 in all.
  std::vector<u32> surplus;
  for (const auto& [size, place] : crowds) {
    for (u32 i = 0; i < size; ++i) {
      const auto id = static_cast<u32>(points.size());
      points.push_back({{place, place, place}, kDefaultColour, id});
      if (i >= kCapacity) surplus.push_back(id);
    }
  }
  TestPoints kept = points;
  std::erase_if(kept, [&](const TestPoint& point) {
    return std::binary_search(surplus.begin(), surplus.end(), point.id);
  });

  // Runs of 64 records cut the crowd of 160 apart, so its surplus has to be found across runs.
  for (const u64 chunk : {5000, 64}) {
    SetChunkPoints(chunk);
    ASSERT_EQ(Build(points), kRemark);
    EXPECT_EQ(cloud_->GetPointCount(), kept.size());
    EXPECT_EQ(ReadStream<u32>(kIdName).size(), kept.size());
    EXPECT_EQ(StoredPoints(*cloud_), InMortonOrder(*cloud_, kept));
  }
}

TEST_F(BuiltPoints, LoseOnlyNeighboursOfTheSamePositionAndColourAsDuplicates) {
  TestPoints kept = RandomPoints(300, 5);
  kept.push_back({{0.0, 1, 1}, {1, 2, 3, 4}});
  kept.push_back({{0.0, 1, 1}, {1, 2, 9, 4}});  // Another colour.
  kept.push_back({{0.0, 1, 1}, {1, 2, 3, 4}});  // A repeat, but not of its neighbour.
  TestPoints points;
  // Each point is followed by a copy that counts as its duplicate, and the first of the two is the
  // one to stay.
  for (TestPoint point : kept) {
    points.push_back(point);
    // None of these makes a difference.
    point.id += 1000;
    point.colour[3] ^= 1;
    if (point.position.x == 0) point.position.x = -0.0;
    points.push_back(point);
  }
  settings_.SetRemoveDuplicates(true);
  // An odd length, so that cuts fall inside pairs: the first run of the 606 records ends with
  // index 100, whose copy at index 101 opens the second.
  SetChunkPoints(101);
  ASSERT_EQ(Build(points), kOk);
  EXPECT_EQ(StoredPoints(*cloud_), InMortonOrder(*cloud_, kept));
}

TEST(BuildPlan, SharesTheBudgetOutInChunksOfAtLeast256MiB) {
  constexpr u32 kStride = 16;
  const struct {
    u64 data_bytes, budget;
    u32 processors;
    u64 chunk_bytes, runs, block_bytes;
  } cases[] = {
      {100 * kMiB, kGiB, 16, 100 * kMiB, 1, 100 * kMiB},
      {kGiB, kGiB, 8, 256 * kMiB, 4, 512 * kMiB},
      {kGiB + kStride, kGiB, 8, 256 * kMiB, 5, 512 * kMiB},
      {kGiB, kGiB, 1, 512 * kMiB, 2, 512 * kMiB},
      {10 * kGiB, 4 * kGiB, 8, 512 * kMiB, 20, 2 * kGiB},
      {kMiB, kStride - 1, 8, 0, 0, 0},
  };
  // A chunk is one run: 1 GiB in chunks of 256 MiB makes 4, and a single record more makes a
  // fifth. A budget one byte short of a record yields a plan of zeros.
  for (const auto& row : cases) {
    const auto plan = BuildPlan::For(row.data_bytes / kStride, kStride, row.budget, row.processors);
    EXPECT_EQ(std::tuple(plan.chunk_points * kStride, plan.run_count, plan.block_points * kStride),
              std::tuple(row.chunk_bytes, row.runs, row.block_bytes));
  }
}

// A large budget keeps the buffers that suit the disk and the cores; a small one shrinks them, and
// so do records that fill the budget in memory.
TEST(BuildPlan, SizesTheFixedBuffersFromWhatTheRecordsLeaveOfTheBudget) {
  constexpr u32 kStride = 16;
  constexpr u64 kPoints = 20'000'000;
  const struct {
    u64 budget;
    u64 stream_block_bytes, round_bytes, thread_points;
  } cases[] = {
      {kGiB, 16 * kMiB, 32 * kMiB, kPoints / 256},  // A 256th of the single run.
      // The single run of 305 MiB leaves the buffers a quarter of the budget, of 15 threads a 30th.
      {320 * kMiB, 10 * kMiB, 20 * kMiB, 80 * kMiB / 30 / 96},
      {128 * kMiB, 16 * kMiB, 32 * kMiB, PiecePoints(kStride)},
      // Each of 15 threads gets a 30th of the budget, for a merge's task of twice as many records
      // of 16 bytes, each with two keys of 16.
      {8 * kMiB, kMiB, 2 * kMiB, 8 * kMiB / 30 / 96},
  };
  // Of the memory left for the buffers, a stream block gets an eighth, up to 16 MiB, and a round a
  // quarter, up to 32 MiB: 80 MiB gives 10 and 20, 8 MiB gives 1 and 2.
  for (const auto& row : cases) {
    const auto plan = BuildPlan::For(kPoints, kStride, row.budget, 15);
    EXPECT_EQ(std::tuple(plan.stream_block_bytes, plan.round_bytes,
                         SortTaskPoints(plan.chunk_points, kStride, plan.thread_bytes)),
              std::tuple(row.stream_block_bytes, row.round_bytes, row.thread_points))
        << row.budget;
  }
}

}  // namespace
}  // namespace nuvpc
