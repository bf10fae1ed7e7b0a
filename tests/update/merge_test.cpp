// The shapes of tree that the merge has to get right, on a few points each.
#include "update/fixture.h"
#include "update/merged_tree.h"

namespace nuvpc {
namespace {

using ::testing::ElementsAre;

NUVPointCloudSettings LeavesOf(u32 points) {
  NUVPointCloudSettings settings = SmallSettings();
  settings.SetMaxBuilderLeafPoints(points);
  return settings;
}

std::vector<u32> Ids(const TestPoints& points) {
  std::vector<u32> ids;
  for (const TestPoint& point : points) ids.push_back(point.id);
  return ids;
}

// Positions 0 and 1.5 cells lie in two neighbouring cells. Once the point at x = 1.5 doubles the
// frame, so does the cell edge, and both fall into the one cell from 0 to 2. Leaves of one point
// can then no longer be kept apart there.
TEST(Merge, JoinsTheNodesThatGrowthSinksBelowTheFinestDepth) {
  constexpr double kCell = 0x1p-20;
  const TestPoints old_points =
      PointsAt({{0, 0, 0}, {0, 0, 1.5 * kCell}, {0, 1.5 * kCell, 0}, {1, 1, 1}});
  // The new points fall far from, beside, into and on top of the joined cell.
  for (const double x : {0.3, 1e-5, kCell, 0.0}) {
    SCOPED_TRACE(x);
    TestCloud cloud(old_points, LeavesOf(1), kNotDurable);
    TestScan scan(PointsAt({{1.5, 0.5, 0.5}, {x, 0, 0}}, 10));
    const UpdateConfig config = OverlapConfig(kCell / 2);
    ASSERT_EQ(UpdateWith(*cloud, scan, config), kOk);
    // Reopening makes the comparison below read the tree as it was written.
    cloud.Reopen();
    EXPECT_EQ(Ids(Contents(*cloud)), Ids(MergeByOverlap(old_points, scan, config)));
  }
}

// In the first case the three new points lie 0.1, 0.1 and about 0.28 from the old one at the
// origin once height is ignored, all under the distance of 0.5. One old leaf thus meets three new
// leaves, more than two pages can hold.
TEST(Merge, TakesACellInPiecesWhereTheCacheCannotHoldItsLeavesAtOnce) {
  constexpr double kCell = 0x1p-20;
  const std::vector<WYNMathPoint> sunk = {
      {0, 0, 0}, {0, 0, 1.5 * kCell}, {0, 1.5 * kCell, 0}, {1, 1, 1}};
  UpdateConfig stations;
  stations.SetVoxelDiagonal(0.01);
  UpdateInput input;
  input.AddViewpoint({.position = {-1, -1, -1}, .angular_step = 2});
  // Each point is a leaf and a page, and the cache holds two pages of each cloud.
  const struct {
    const char* name;
    std::vector<WYNMathPoint> old_points, scanned;
    UpdateConfig config;
    UpdateInput input;
  } cases[] = {
      {"new leaves above an old one",
       {{0, 0, 0}, {8, 8, 8}},
       {{0.1, 0, 5}, {0, 0.1, 6}, {0.2, 0.2, 7}},
       OverlapConfig(0.5),
       {}},
      // The scan grows the frame, which joins the old leaves into one finest cell.
      {"old leaves joined by an overlap scan",
       sunk,
       {{1.5, 0.5, 0.5}, {kCell, 0, 0}},
       OverlapConfig(kCell / 2),
       {}},
      {"old leaves joined by a scan from stations",
       sunk,
       {{1.5, 0.5, 0.5}, {kCell, 0, 0}},
       stations,
       input},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs one case from the start with the given number of pages, or with the default number when
    // there is none.
    const auto updated = [&](std::optional<u32> l1_pages) {
      NUVPointCloudSettings settings = LeavesOf(1);
      settings.SetPointPerPage(1);
      if (l1_pages) settings.SetMaxL1CachePage(*l1_pages);
      TestCloud cloud(PointsAt(c.old_points), settings, kNotDurable);
      TestScan scan(PointsAt(c.scanned, 10));
      EXPECT_EQ(UpdateWith(*cloud, scan, c.config, c.input), kOk);
      return StoredPoints(*cloud);
    };
    // The run with the default cache is the reference. Neither result is sorted, so the order of
    // storage has to agree as well.
    EXPECT_EQ(updated(2), updated(std::nullopt));
  }
}

// An update adds an iteration that holds only the changed leaves and the nodes above them; the
// rest of the tree stays shared with the first build.
TEST(Merge, WritesOnlyTheLeavesThatChange) {
  const TestPoints points = RandomPoints(3000, 1);
  const TestCloud cloud(points, SmallSettings(), kNotDurable);
  const u64 nodes = cloud->GetNodeCount();
  TestScan scan(PointsAt({{5, 5, 5}, {1, 2, 3}}, 5000));
  ASSERT_EQ(UpdateWith(*cloud, scan, OverlapConfig(0)), kOk);

  const auto& added = cloud->GetUpdateIterationCache().GetUpdateIteration(1)->accelerator;
  EXPECT_EQ(cloud->GetPointCount(), 3002u);
  // Two new points touch at most two leaves, and a full leaf of 32 with one more point has 33.
  EXPECT_LE(added.point_count, 2 * 33u);
  EXPECT_LT(added.node_count, nodes / 4);
  // The total over all iterations also counts the old points that were copied into rewritten
  // leaves, so it can exceed the 3002 points of the current state.
  EXPECT_EQ(cloud->GetAllUpdateIterationPointCount(), 3000 + added.point_count);
  EXPECT_EQ(cloud->GetAllUpdateIterationNodeCount(), nodes + added.node_count);
  // The new root has the highest node number of all iterations.
  EXPECT_EQ(cloud->GetRootNode().GetNUVId(), nodes + added.node_count - 1);
}

// Point 10 has the border flag, so the distance 0.25 applies: it removes old point 0 at exactly
// 0.25 and spares 1 at 0.375. Point 11 uses 0.5: it removes 2 at 0.375 and spares 3 at exactly
// 0.5. Point 12 has no flag and gives way to old point 3 in the same place. The heights of -9 and
// 9 make no difference.
TEST(Merge, OverlapDistancesIgnoreHeightAndOnlyTheBorderDistanceIsInclusive) {
  const TestCloud cloud(PointsAt({{0.25, 0, -9}, {0.375, 0, 0}, {4.375, 0, 9}, {4.5, 0, 0}}),
                        SmallSettings(), kNotDurable);
  TestScan scan(PointsAt({{0, 0, 0}, {4, 0, 0}, {4.5, 0, 0}}, 10), TestLayout(),
                {kOverlapExclusive | kOverlapBorder, kOverlapExclusive, 0});
  ASSERT_EQ(UpdateWith(*cloud, scan, OverlapConfig(0.5, 0.25)), kOk);
  EXPECT_THAT(Ids(Contents(*cloud)), ElementsAre(1, 3, 10, 11));
}

TEST(Merge, PutsAnOldPointBeforeANewOneWithTheSameCode) {
  const TestCloud cloud(PointsAt({{0, 0, 0}, {1, 1, 1}}), SmallSettings(), kNotDurable);
  // The scan lists its points in the opposite order to the codes, so the expected sequence cannot
  // come from the order of the scan.
  TestScan scan(PointsAt({{1, 1, 1}, {0, 0, 0}}, 10));
  ASSERT_EQ(UpdateWith(*cloud, scan, OverlapConfig(0)), kOk);
  // Reads the stored order directly, because Contents would sort by id and hide what is tested.
  EXPECT_THAT(Ids(StoredPoints(*cloud)), ElementsAre(0, 11, 1, 10));
}

/// A station at the origin that looks through (2, 0, 0) at a point which the cloud has already.
class RemovalOnly : public ::testing::Test {
 protected:
  // The scanned point coincides with a stored one and so adds nothing; what changes is only what
  // stood in the line of sight. The config comes by value, so setting the voxel size leaves the
  // caller's copy as it was.
  Result Rescan(NUVPointCloudImpl& cloud, const WYNMathPoint& seen, UpdateConfig config = {}) {
    TestScan scan(PointsAt({seen}, 10));
    config.SetVoxelDiagonal(0.01);
    UpdateInput input;
    input.AddViewpoint({.position = {}, .angular_step = 2});
    return UpdateWith(cloud, scan, config, input);
  }
};

TEST_F(RemovalOnly, DropsAWholeLeafWithItsColourAndWritesNoPoint) {
  TestPoints points = PointsAt({{2, 0, 0}, {8, 0, 0}, {8, 8, 8}});
  // Much brighter than the other two, so that a root colour which still counts the dropped leaf is
  // easily noticed.
  points[0].colour = {200, 200, 200, 200};
  points[1].colour = {10, 20, 30, 40};
  points[2].colour = {21, 20, 50, 40};
  TestCloud cloud(points, LeavesOf(1), kNotDurable);
  ASSERT_EQ(Rescan(*cloud, {8, 0, 0}), kOk);
  cloud.Reopen();
  EXPECT_THAT(Ids(Contents(*cloud)), ElementsAre(1, 2));
  // Still the three points of the first build, as the update wrote only nodes.
  EXPECT_EQ(cloud->GetAllUpdateIterationPointCount(), 3u);
  Colour colour{};
  ASSERT_TRUE(cloud->GetClusterColor(cloud->GetRootNode().GetId(), colour));
  // The mean of the two remaining leaves, rounded down: 10 and 21 give 15, and 30 and 50 give 40.
  EXPECT_EQ(colour, (Colour{15, 20, 40, 40}));
  // The same scan again finds nothing to remove or to add, which is reported as its own result and
  // not as an error.
  EXPECT_EQ(Rescan(*cloud, {8, 0, 0}), kUnchanged);
}

TEST_F(RemovalOnly, FilterDistancesOfZeroLetEveryMarkStand) {
  // Point 0 is exactly on the line from the origin to (8, 0, 0) and point 1 only about 0.03
  // degrees beside it, so both are seen through and must go.
  TestCloud cloud(PointsAt({{2, 0, 0}, {2, 0.001, 0}, {8, 0, 0}, {8, 8, 8}}), LeavesOf(1),
                  kNotDurable);
  UpdateConfig config;
  config.SetFiltErosionDistance(0);
  config.SetFiltDilationDistance(0);
  ASSERT_EQ(Rescan(*cloud, {8, 0, 0}, config), kOk);
  EXPECT_THAT(Ids(Contents(*cloud)), ElementsAre(2, 3));
}

TEST(Merge, TellsVoxelsApartInALeafOfMoreThanFourBillion) {
  // The leaf has 2^17 voxels along each axis, so x does not reach the low 32 bits of their index.
  const TestCloud cloud(PointsAt({{0, 0, 0}, {1, 1, 1}}), SmallSettings(), kNotDurable);
  // Points 12 and 13 differ in x alone, so an index cut to 32 bits would take them for one voxel
  // and lose a point.
  TestScan scan(PointsAt({{0, 1, 0}, {1, 0, 1}, {0.25, 0.25, 0.25}, {0.375, 0.25, 0.25}}, 10));
  // An exact copy of point 12 under a later id. The first in the voxel stays, so 20 must not
  // appear in the result.
  scan.points.push_back({.position = {0.25, 0.25, 0.25}, .id = 20});
  UpdateConfig config;
  config.SetVoxelDiagonal(WYNSQRT3 * 0x1p-17);
  ASSERT_EQ(UpdateWith(*cloud, scan, config, LookingAway()), kOk);
  EXPECT_THAT(Ids(Contents(*cloud)), ElementsAre(0, 1, 10, 11, 12, 13));
}

TEST(Merge, KeepsEveryDistinctPointHoweverSmallTheVoxel) {
  // So small that a node holds more voxels along an axis than a 64-bit index can count.
  for (const double diagonal : {1e-19, 1e-300, std::numeric_limits<double>::denorm_min()}) {
    SCOPED_TRACE(diagonal);
    const TestCloud cloud(RandomPoints(500, 1), SmallSettings(), kNotDurable);
    TestScan scan(RandomPoints(600, 2, {{20, 20, 20}, {26, 26, 28}}, 1000));
    scan.points.push_back(scan.points.front());
    scan.points.back().id = 5000;
    UpdateConfig config;
    // With 1e-19 an extent of 6 is already about 10^20 voxels, and with the smallest double the
    // quotient is infinite. Converting such a value to an integer is undefined in C++, so the size
    // has to be dealt with before that.
    config.SetVoxelDiagonal(diagonal);
    ASSERT_EQ(UpdateWith(*cloud, scan, config, LookingAway()), kOk);
    // The copy of the first new point is in its voxel whatever the size.
    EXPECT_EQ(cloud->GetPointCount(), 1100u);
  }
}

TEST(Merge, ThinsAFlatScan) {
  const TestCloud cloud(PointsAt({{0, 0, 0}, {1, 1, 1}}), SmallSettings(), kNotDurable);
  // All three share one height, so their box has no extent in z, yet point 12 must still be
  // recognised as a copy of 11.
  TestScan scan(PointsAt({{0.2, 0.2, 0.5}, {0.8, 0.8, 0.5}, {0.8, 0.8, 0.5}}, 10));
  UpdateConfig config;
  config.SetVoxelDiagonal(0.01);
  ASSERT_EQ(UpdateWith(*cloud, scan, config, LookingAway()), kOk);
  EXPECT_THAT(Ids(Contents(*cloud)), ElementsAre(0, 1, 10, 11));
}

/// The nodes whose colours break the rule that a build keeps: a leaf has the mean colour of its
/// points, an inner node that of its children, each child counting once.
u64 CountNodesOfAnotherColour(const NUVPointCloudImpl& cloud) {
  // Point indices run on over all iterations, so the table needs room for more than the current
  // points. Slots of points that are no longer current stay zero.
  std::vector<Colour> by_index(cloud.GetAllUpdateIterationPointCount());
  for (auto colour = cloud.CBegin(kColourName); colour != cloud.CEnd(kColourName); ++colour) {
    by_index[colour.GetPointIndex()] = LoadUnaligned<Colour>(*colour);
  }
  const auto stored = [&](u64 id) {
    Colour colour{};
    EXPECT_TRUE(cloud.GetClusterColor(id, colour));
    return colour;
  };
  u64 wrong = 0;
  for (u64 id = 0; id < cloud.GetNodeCount(); ++id) {
    std::vector<Colour> colours;
    ChildNodes children;
    if (cloud.GetChildrenNodes(id, children)) {
      for (const NUVPointCloudNode& child : children) {
        // Takes the child's stored colour and not a newly computed one, as the rounding down at
        // each level is part of the rule. A wrong child is thus counted once and does not by
        // itself make its parent wrong.
        if (child.IsValid()) colours.push_back(stored(child.GetId()));
      }
    }
    // No valid child means a leaf, whose colours come from its own range of points. It must have
    // at least one, or the mean below would divide by zero.
    if (colours.empty()) {
      const NUVPointCloudNode node = cloud.GetNode(id);
      const auto own = std::span(by_index).subspan(node.GetFirstPoint(), node.GetClusterPoints());
      colours.assign(own.begin(), own.end());
    }
    Colour mean{};
    for (std::size_t channel = 0; channel < mean.size(); ++channel) {
      u64 sum = 0;
      for (const Colour& colour : colours) sum += colour[channel];
      mean[channel] = static_cast<u8>(sum / colours.size());
    }
    wrong += stored(id) != mean;
  }
  return wrong;
}

TEST(Merge, ColoursTheNodesThatItReshapesAsABuildWould) {
  const TestPoints points = RandomPoints(1500, 3);
  TestPoints again = points;
  // Shifts the ids clear of the first 1500, so that each copy is a point of its own. With a
  // distance of 0 both stay, and a leaf with more than 16 points passes the limit of 32 and has to
  // split.
  for (TestPoint& point : again) point.id += 10'000;
  const struct {
    const char* name;
    u32 leaf_points;
    TestPoints scanned;
    UpdateConfig config;
  } cases[] = {
      {"leaves that split as every point doubles", 32, again, OverlapConfig(0)},
      {"a tree that folds into one leaf", 100'000,
       RandomPoints(500, 4, {{0, 0, 0}, {10, 10, 10}}, 10'000), OverlapConfig(0.15, 0.05)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestCloud cloud(points, LeavesOf(c.leaf_points), kNotDurable);
    TestScan scan(c.scanned);
    ASSERT_EQ(UpdateWith(*cloud, scan, c.config), kOk);
    EXPECT_EQ(CountNodesOfAnotherColour(*cloud), 0u);
  }
}

/// Tags each point of the cloud's current iteration with its id, in a volatile attribute.
void TagWithIds(NUVPointCloudImpl& cloud, u32 unset) {
  ASSERT_EQ(cloud.RegisterVolatileMetaData("HOST_TAG", sizeof unset, &unset), kOk);
  const auto tags = cloud.GetContainer("HOST_TAG")->Clone();
  for (auto id = cloud.CBegin(kIdName); id != cloud.CEnd(kIdName); ++id) {
    // A point has the same index in each attribute, so the index from the id iterator also finds
    // its tag.
    tags->Seek(id.GetPointIndex());
    const u32 value = id.As<u32>();
    ASSERT_OK(tags->Write(&value, 1));
  }
}

TEST(Merge, CarriesAHostsVolatileValuesWithTheOldPointsThatItMoves) {
  // Far above every id in use, so it cannot be mistaken for the tag of an old point.
  constexpr u32 kUnset = 0xDEADBEEF;
  UpdateConfig stations;
  stations.SetVoxelDiagonal(0.01);
  stations.SetInitKeepDistance(0.3);
  UpdateInput from_a_corner;
  from_a_corner.AddViewpoint({.position = {-1, -1, -1}, .angular_step = 2});
  const struct {
    const char* name;
    std::vector<WYNMathPoint> scanned;
    UpdateConfig config;
    UpdateInput input;
  } cases[] = {
      {"overlap", {{5, 5, 5}, {1, 2, 3}, {1.01, 2, 3}}, OverlapConfig(0.2), {}},
      {"growing", {{-30, 5, 5}, {1, 2, 3}}, OverlapConfig(0.2), {}},
      {"stations", {{4, 4, 4}, {4.1, 4, 4}}, stations, from_a_corner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestCloud cloud(RandomPoints(3000, 1), SmallSettings(), kNotDurable);
    ASSERT_NO_FATAL_FAILURE(TagWithIds(*cloud, kUnset));
    TestScan scan(PointsAt(c.scanned, 5000));
    ASSERT_EQ(UpdateWith(*cloud, scan, c.config, c.input), kOk);

    const auto tags = cloud->GetContainer("HOST_TAG")->Clone();
    u64 moved = 0;
    for (auto id = cloud->CBegin(kIdName); id != cloud->CEnd(kIdName); ++id) {
      u32 tag = 0;
      tags->Seek(id.GetPointIndex());
      ASSERT_OK(tags->Read(&tag, 1));
      const bool is_old = id.As<u32>() < 5000;
      // An old point keeps its tag wherever the update has put it, and a new one reads the value
      // given at registration, as the host has not written one for it.
      ASSERT_EQ(tag, is_old ? id.As<u32>() : kUnset) << id.As<u32>();
      // The first build filled indices 0 to 2999, so an old point at 3000 or above was copied by
      // the update. At least one is needed, or the check of the tags would prove nothing about
      // moved values.
      moved += is_old && id.GetPointIndex() >= 3000;
    }
    EXPECT_GT(moved, 0u) << "the update copies no old point";
  }
}

TEST(Merge, TranslatesACellIntoAGrownFrame) {
  // The cell goes two levels deeper, from 17 to 19, so its coordinates are divided by 4 and then
  // shifted by 5: 12 becomes 3 + 5 = 8, 0 becomes 5, and 4 becomes 1 + 5 = 6.
  u64 code = MortonEncode({12, 0, 4});
  i32 depth = 17;
  ASSERT_TRUE(TranslateNodeCode({}, {MortonEncode({5, 5, 5}), 1}, code, depth));
  EXPECT_EQ(code, MortonEncode({8, 5, 6}));
  EXPECT_EQ(depth, 19);
}

}  // namespace
}  // namespace nuvpc
