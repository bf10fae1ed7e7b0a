/*
 * The tests walk point clouds through caches of a few pages and compare what a client was handed
 * with sets worked out from the points themselves. A walk takes a client, a TraversalConfig and an
 * order; Collector gathers the offered points, and its hooks score nodes, discard them, relabel
 * points or stop the walk. With the default config one call has to hand over all that passes,
 * whereas background walks may return with nodes still out of core and are repeated. Layout and
 * cached pages belong to the cloud, so many tests depend on the order of their walks and on what
 * an earlier client left resident.
 */
#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "access/dispatch_clients.h"
#include "support/faulty_file_system.h"
#include "support/hand_made_cloud.h"
#include "support/lod.h"

namespace nuvpc {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Sets only the mode and the tiers. The other switches keep their defaults, so a test that wants a
// background walk sets use_worker on the result.
TraversalConfig InMode(TraversalMode mode, CacheTiers tiers = CacheTiers::kTwo) {
  TraversalConfig config;
  config.mode = mode;
  config.tiers = tiers;
  return config;
}

class Traverse : public testing::Test {
 protected:
  // Has to stand before cloud_, which is built from it: members are initialised in the order of
  // their declaration.
  const TestPoints points_ = RandomPoints(1500, 1);
  TestCloud cloud_{points_, PagedSettings(2, 2), kNotDurable};
};

TEST_F(Traverse, RefusesWhatItCannotServe) {
  constexpr Algorithm kOrder = Algorithm::kDepthFirst;
  NUVPCTraverser client;
  EXPECT_EQ(NewCloud()->Traverse(&client, {}, kOrder), kWalkNoRepository);
  EXPECT_EQ(cloud_->Traverse(nullptr, {}, kOrder), kNoClient);
  EXPECT_EQ(cloud_->Traverse(&client, {}, kOrder), kNothingRequested);
  // Without a request the next walk would end at kNothingRequested again and never get as far as
  // looking up the name.
  ASSERT_OK(client.RequestData("MISSING", kRead));
  EXPECT_EQ(cloud_->Traverse(&client, {}, kOrder), kUnknownAttribute);
  // Every walk so far was refused, so this cloud has no layout yet that a resident-only walk could
  // reuse.
  EXPECT_EQ(Collector().Walk(*cloud_, InMode(TraversalMode::kResidentOnly)), kLayoutNotReusable);
  EXPECT_EQ(Collector().Walk(*cloud_, {}, Algorithm::kColumns), kBadWalkOrder);

  {
    // This thread holds the lock while the walk runs on another. The walk has to return kLocked
    // instead of waiting: the lock lives until after join, so a walk that waited for it would
    // never end. The block also ends the lock's life before the cloud is reopened below.
    RepoScopedLockable lock(*cloud_->GetDataRepository(), kLabelName, kReadWrite);
    ASSERT_OK(lock.TryLock(false));
    std::thread([&] { EXPECT_EQ(Collector().Walk(*cloud_), kLocked); }).join();
  }
  cloud_.Reopen({.storage_mode = StorageMode::kStreamed});
  EXPECT_EQ(Collector().Walk(*cloud_), kNoLoadableNode);
}

TEST_F(Traverse, KeepsTheLayoutWhileItHoldsWhatIsRequested) {
  NUVPCTraverser by_label;
  // The client makes no request of its own. The label that it is seen to request further down
  // comes from this query alone.
  by_label.AddQuery(LabelBelow(100));
  TraversalConfig config;
  // Returns true when the walk left the dirty time stamp as it was, which is how the test sees
  // that the layout was kept. The config is captured by reference, so each switch set between two
  // calls counts for the next one.
  const auto walk = [&](NUVPCTraverser& client) {
    const u64 stamp = cloud_->GetDirtyTimeStamp();
    EXPECT_OK(cloud_->Traverse(&client, config, Algorithm::kDepthFirst));
    return cloud_->GetDirtyTimeStamp() == stamp;
  };
  EXPECT_FALSE(walk(by_label));
  EXPECT_THAT(by_label.GetRequestedData(), ElementsAre(testing::Pair(kLabelName, kRead)));

  Collector all;
  config.keep_layout = true;
  // The label from the first walk stays in front and the other three attributes join behind it,
  // without a new stamp.
  EXPECT_TRUE(walk(all));
  EXPECT_THAT(cloud_->GetCacheMetaDataNames(),
              ElementsAre(kLabelName, kPositionName, kColourName, kIdName));
  config.keep_layout = false;
  EXPECT_TRUE(walk(all));
  EXPECT_EQ(all.cache_initialisations, 1U);
  // The wider layout already holds the label, so it serves this client unchanged. The other client
  // is still initialised afresh on its next walk, because someone else has walked in between: its
  // count goes from 1 to 2, while its two walks in a row needed just one.
  EXPECT_TRUE(walk(by_label));
  EXPECT_TRUE(walk(all));
  EXPECT_EQ(all.cache_initialisations, 2U);

  config.widen_attributes = true;
  // Widened, the one-byte label takes four bytes, which the layout in place does not offer, so the
  // stamp has to move. It moves once more when the next client walks without widening.
  EXPECT_FALSE(walk(by_label));
  EXPECT_EQ(by_label.GetTotalMetaDataSize(), 4U);
  config.widen_attributes = false;
  EXPECT_FALSE(walk(all));
  config.keep_worker = true;
  // The same client was content with the four-attribute layout earlier on. With keep_worker set
  // the stamp moves all the same, and the label is back to its single byte.
  EXPECT_FALSE(walk(by_label));
  EXPECT_EQ(by_label.GetTotalMetaDataSize(), 1U);
}

// The favoured nodes outbid the rest for the two pages by a million to one, but none of their
// points is wanted in the end. In the first round only the discard hook turns them down; in the
// second, loadable also withdraws them when it is asked again. Either way the nodes with score 1
// must still get their turn.
TEST_F(Traverse, NodesThatAreGivenUpDoNotKeepOthersOutOfTheCache) {
  for (const bool discarding : {true, false}) {
    Collector client;
    std::set<u64> asked;
    const auto favoured = [](const NUVPointCloudNode& node) { return node.GetFirstPoint() > 700; };
    client.loadable = [&](const NUVPointCloudNode& node, int& score) {
      if (!node.IsLoadable()) return kDescend;
      score = favoured(node) ? 1'000'000 : 1;
      // insert reports false for an id that is already there, so this is true from the second
      // question about a node onwards.
      const bool again = !asked.insert(node.GetId()).second;
      return !discarding && favoured(node) && again ? kRemark : kOk;
    };
    client.discard = favoured;
    ASSERT_OK(client.Walk(*cloud_, InMode(TraversalMode::kClock)));

    u64 wanted = 0;
    for (const auto& leaf : Leaves(*cloud_)) wanted += favoured(leaf) ? 0 : leaf.GetClusterPoints();
    EXPECT_EQ(client.offered.size(), wanted) << discarding;
  }
}

TEST_F(Traverse, DescendsAWantedNodeThatNoPageHolds) {
  Collector client;
  // Says kOk even for nodes that are not loadable, where other tests answer kDescend. The walk has
  // to go down to the loadable nodes by itself, or points would be missing.
  client.loadable = [](const NUVPointCloudNode&, int&) { return kOk; };
  ASSERT_OK(client.Walk(*cloud_));
  EXPECT_EQ(client.Offered(), points_);
}

TEST_F(Traverse, AViewGetsItsBestPagesAndAResidentWalkMovesNone) {
  Collector client;
  client.loadable = [](const NUVPointCloudNode& node, int& score) {
    // The score grows with the position in storage, so the pages at the end of the cloud are the
    // best ones.
    score = static_cast<int>(node.GetFirstPoint());
    return node.IsLoadable() ? kOk : kDescend;
  };
  // Offers nothing yet, but it has to come first: it sets up the layout and brings in the pages
  // that the resident-only walks then find.
  ASSERT_OK(client.Walk(*cloud_, InMode(TraversalMode::kSetScores)));
  EXPECT_THAT(client.offered, IsEmpty());

  const TestPoints stored = StoredPoints(*cloud_);
  for (int repeat = 0; repeat < 2; ++repeat) {
    ASSERT_OK(client.Walk(*cloud_, InMode(TraversalMode::kResidentOnly)));
    const auto count = static_cast<i64>(client.offered.size());
    // More than one page of 128 points and at most two, since the last page of the cloud may be
    // partly filled. The offered points must be exactly the tail of the stored order, and the
    // second repeat shows that the first one moved no page.
    EXPECT_THAT(count, testing::AllOf(testing::Gt(128), testing::Le(2 * 128)));
    EXPECT_EQ(client.offered, TestPoints(stored.end() - count, stored.end()));
  }
}

TEST_F(Traverse, StopsWhenInterruptedOrRefusedAndStoresTheEditsSoFar) {
  // Each entry pairs the result expected from the walk with what the client does at its third
  // node. The first one returns kUnchanged, which by itself would let the walk go on, so it is the
  // toggled interruption that ends it. The last one throws, and the walk has to turn that into a
  // result.
  const std::pair<Result, std::function<Result()>> endings[] = {
      {kInterrupted, [&] { return cloud_->ToggleOperatorsInterrupted(), kUnchanged; }},
      {kAborted, [] { return kAborted; }},
      {kUnexpected, []() -> Result { throw std::runtime_error("client"); }}};
  ASSERT_OK(cloud_->BuildLOD());
  u8 label = 0;
  for (const auto& ending : endings) {
    // Sorted by id, so that a point's id is also its index when the expected labels are filled in
    // below.
    TestPoints expected = SortedById(StoredPoints(*cloud_));
    Collector client(kReadWrite);
    ++label;
    client.relabel = [&](const TestPoint&) { return label; };
    int nodes = 0;
    client.in_core = [&](const NUVPointCloudNode&) {
      // Returns before the expected labels are touched, so they cover what had been offered by the
      // second node. Those edits must be stored although the walk fails; the third node's must not
      // be.
      if (++nodes == 3) return ending.second();
      for (const TestPoint& point : client.offered) expected[point.id].label = label;
      return kOk;
    };
    EXPECT_EQ(client.Walk(*cloud_), ending.first);
    EXPECT_EQ(nodes, 3);
    // The walk has to clear the interruption itself, otherwise the next ending would be stopped
    // before its third node.
    EXPECT_FALSE(cloud_->GetOperatorsInterruption());
    EXPECT_EQ(SortedById(StoredPoints(*cloud_)), expected);
    ExpectSoundLOD(*cloud_);
  }
}

TEST_F(Traverse, TellsOfADirtyNodeUntilTheClientHasDealtWithIt) {
  // Counts the calls about dirty nodes and gives a settable answer to them. With unfiltered set it
  // has the walk hand over whole nodes, whatever the query says.
  struct Viewer : Collector {
    bool DiscardFiltering(const NUVPointCloudNode&, bool) override { return unfiltered; }
    Result OnDirtyNode(const char*, const NUVPointCloudNode&) override { return ++told, answer; }
    bool unfiltered = false;
    Result answer = kOk;
    u64 told = 0;
  } viewer;
  TraversalConfig config;
  config.dirty_callback = true;
  ASSERT_OK(viewer.Walk(*cloud_, config));
  // The second argument marks the nodes dirty, which sets the stage for the steps below. They
  // build on one another and cannot be reordered.
  ASSERT_OK(cloud_->AddQuery(LabelBelow(128), true));

  const u64 leaves = Leaves(*cloud_).size();
  const TestPoints passing = Passing(points_, [](auto& point) { return point.label < 128; });
  struct Step {
    bool unfiltered;
    Result answer;
    u64 told;
  };
  // An unfiltered walk tells nothing and leaves the nodes dirty. kPending and kRemark both keep
  // them dirty, so every leaf is told again on the next walk, but only kPending makes the cloud
  // count as loading. After kOk the last step hears nothing more. The points offered depend on the
  // filter alone, not on the answer.
  for (const Step step :
       {Step{true, kOk, 0}, Step{false, kPending, leaves}, Step{false, kRemark, leaves},
        Step{false, kOk, leaves}, Step{false, kOk, 0}}) {
    viewer.unfiltered = step.unfiltered;
    viewer.answer = step.answer;
    viewer.told = 0;
    ASSERT_OK(viewer.Walk(*cloud_, config));
    EXPECT_EQ(viewer.told, step.told);
    EXPECT_EQ(cloud_->Loading(), step.answer == kPending);
    EXPECT_EQ(viewer.Offered(), step.unfiltered ? points_ : passing);
  }

  Collector editor(kReadWrite);
  // Writes back the label that is already there. The viewer must hear of the two nodes reported as
  // kEdited, although no value in them differs.
  editor.relabel = [](const TestPoint& point) { return point.label; };
  int edits = 0;
  editor.accept_edit = [&](const NUVPointCloudNode&) {
    return ++edits <= 2 ? kEdited : kUnchanged;
  };
  ASSERT_OK(editor.Walk(*cloud_));
  ASSERT_OK(viewer.Walk(*cloud_, config));
  EXPECT_EQ(viewer.told, 2U);
}

TEST_F(Traverse, TheSlicingPlaneFiltersOnlyTheWalksThatAskForIt) {
  // The plane lies at z = 5 and the last argument is its full thickness: 2 lets points pass from z
  // = 4 to z = 6.
  ASSERT_OK(cloud_->SetSlicingPlane({0, 0, 1}, 5, 100, 100, 2));
  Collector client;
  TraversalConfig config;
  ASSERT_OK(client.Walk(*cloud_, config));
  EXPECT_EQ(client.Offered(), points_);
  config.use_slicing_plane = true;
  ASSERT_OK(client.Walk(*cloud_, config));
  EXPECT_EQ(client.Offered(),
            Passing(points_, [](auto& point) { return std::abs(point.position[2] - 5) <= 1; }));
}

TEST_F(Traverse, AVolatileAttributeKeepsItsEditsThroughEvictionAndANewLayout) {
  // Adds up the marks as it finds them and raises each by one, so the sum reveals whether an
  // earlier walk's edits survived.
  struct Marker : NUVPCTraverser {
    Result OnInCoreNodeEdit(char* records, const NUVPointCloudNode& node) override {
      for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
        char& mark = GetRecordLayout().Record(records, i)[GetMetaDataOffset("MARK")];
        sum += mark++;
      }
      return kEdited;
    }
    u64 sum = 0;
  } marker;
  const u8 initial = 7;
  ASSERT_OK(cloud_->RegisterVolatileMetaData("MARK", sizeof initial, &initial));
  ASSERT_OK(marker.RequestData("MARK", kReadWrite));
  ASSERT_OK(cloud_->Traverse(&marker, {}, Algorithm::kDepthFirst));
  // A further attribute calls for a new layout, and the two-page cache has meanwhile evicted most
  // of the cloud. The second walk must still find 8 where the first found 7, so each point adds 7
  // + 8 = 15 and 1500 points give 22500. Marks reset to their initial value would give 21000.
  ASSERT_OK(marker.RequestData(kIdName, kRead));
  ASSERT_OK(cloud_->Traverse(&marker, {}, Algorithm::kDepthFirst));
  EXPECT_EQ(marker.sum, (7 + 8) * points_.size());
}

TEST_F(Traverse, TheLevelOfDetailModeReportsTheUpperNodesWithoutPoints) {
  struct Lister : NUVPCTraverser {
    Result OnOutOfCoreNode(const NUVPointCloudNode& node) override {
      // A repeated id ends the walk with kUnexpected, so the check on the walk's result also
      // proves that no node is reported twice.
      return ids.insert(node.GetId()).second ? kOk : kUnexpected;
    }
    std::set<u64> ids;
  } lister;
  cloud_->GetSettings().SetMaxLODRootPoints(0);
  cloud_->GetSettings().SetMaxLODLevel(3);
  ASSERT_OK(cloud_->BuildLOD());
  // The client requests no attribute, which other modes refuse with kNothingRequested. Here that
  // is allowed, and the cache stays without attributes.
  ASSERT_OK(
      cloud_->Traverse(&lister, InMode(TraversalMode::kLevelOfDetail), Algorithm::kBreadthFirst));
  std::set<u64> upper;
  for (u64 id = 0; id < cloud_->GetNodeCount(); ++id) {
    if (cloud_->GetNodeDepth(id) <= 1) upper.insert(id);
  }
  EXPECT_EQ(lister.ids, upper);
  EXPECT_THAT(cloud_->GetCacheMetaDataNames(), IsEmpty());
}

TEST(TraverseIterations, FollowsASwitchAndNeverJoinsRunsAcrossAGap) {
  HandMadeCloud made(RandomPoints(400, 1, HandMadeCloud::kCube), 8);
  HandMadeNode root = made.nodes.back();
  // Takes the child out of the copied root and keeps its index. The old root stays in the node
  // list unchanged, so the first iteration still has all points, while the new root counts only
  // what is left.
  const u64 dropped = *std::exchange(root.children[3], std::nullopt);
  const HandMadeNode gap = made.nodes[dropped];
  root.point_count -= gap.point_count;
  made.nodes.push_back(root);
  // After the push, size - 1 equals the old number of nodes. The distance between the ids of
  // children 2 and 3 is then taken off: with 40 old nodes and the children at 20 and 27, the
  // argument is 40 - 7 = 33.
  made.EndIteration(made.nodes.size() - 1 - (dropped - *root.children[2]));
  TestPoints expected[] = {made.points, made.points};
  const auto first = expected[1].begin() + static_cast<i64>(gap.first_point);
  // The dropped points form one run in storage, with points of other nodes around it. Reading
  // across the gap as a single run would bring them back.
  expected[1].erase(first, first + static_cast<i64>(gap.point_count));
  const TempDirectory directory;
  made.Write(directory.Path());

  // With 16 points a page the runs are split over many pages; with 1000 all 400 points fit into
  // one.
  for (const u32 page_size : {16, 1000}) {
    NUVPointCloudSettings settings = PagedSettings(2, 1);
    settings.SetPointPerPage(page_size);
    settings.SetLoadableNode(1000);
    const auto cloud = NewCloud();
    ASSERT_OK(cloud->Open(directory.Path(), settings));
    Collector client;
    TraversalConfig background;
    background.use_worker = true;
    // Each background walk runs under the iteration that was set before, so the switch finds pages
    // and perhaps pending work of the other one. The walk after it must show none of that, and all
    // the switches together must not initialise the client again.
    for (const u64 iteration : {1, 0, 1}) {
      ASSERT_OK(client.Walk(*cloud, background));
      ASSERT_OK(cloud->SetUpdateIteration(iteration));
      ASSERT_OK(client.Walk(*cloud));
      EXPECT_EQ(client.Offered(), SortedById(expected[iteration]));
    }
    EXPECT_EQ(client.cache_initialisations, 1U);
  }
}

TEST(TraverseConversions, QueriesSeeStoredPositionsWhateverThePagesHold) {
  // A float cannot tell these apart.
  TestPoints points = RandomPoints(600, 2);
  // Floats near 4e6 are 0.25 apart, while the 600 points spread over less than 0.006, so each x
  // becomes exactly 4e6 when narrowed.
  for (TestPoint& point : points) point.position[0] = 4e6 + point.id * 1e-5;
  NUVPointCloudSettings settings = PagedSettings(1, 1, CoordinateSystem::kDouble);
  TestCloud cloud(points, settings, kNotDurable);
  // The limit is the x of point 250 itself and is exclusive, so ids 0 to 249 pass. Compared as
  // floats, all positions would equal the limit.
  ASSERT_OK(cloud->AddQuery(Below(0, points[250].position[0]), false));

  Collector client;
  TraversalConfig config;
  config.narrow_positions = true;
  ASSERT_OK(client.Walk(*cloud, config));
  ASSERT_EQ(client.offered.size(), 250U);
  EXPECT_EQ(client.Offered().back().id, 249U);
  EXPECT_EQ(client.Offered().back().position[0], 4e6);
  // The stored positions must have kept their full precision, as narrowing concerns only what the
  // client is handed.
  points.resize(250);
  EXPECT_EQ(SortedById(StoredPoints(*cloud)), points);
}

TEST(TraverseConversions, RelativePositionsAreTheAppendedOnesLessTheOrigin) {
  const WYNMathVector map_offset{1.06e6, 2.2e6, 310};
  for (const CoordinateSystem system : {CoordinateSystem::kFloat, CoordinateSystem::kDouble}) {
    TestPoints points = RandomPoints(600, 2);
    for (TestPoint& point : points) point.position = point.position + map_offset;
    NUVPointCloudSettings settings = PagedSettings(1, 1, system);
    settings.SetBuilderTransformOrigin(true);
    const TestCloud cloud(points, settings, kNotDurable);
    const WYNMathPoint origin = cloud->GetOrigin();
    // With an origin of zero, relative and absolute positions would be the same and the comparison
    // below would prove nothing.
    ASSERT_GT(origin[0], 1e6);
    // A float at two million is good to an eighth; the rest of the way is exact.
    const double tolerance = system == CoordinateSystem::kFloat ? 0.13 : 1e-5;
    for (const bool narrow : {false, true}) {
      TraversalConfig config;
      config.relative_positions = true;
      config.narrow_positions = narrow;
      Collector client;
      ASSERT_OK(client.Walk(*cloud, config));
      const TestPoints offered = client.Offered();
      ASSERT_EQ(offered.size(), points.size());
      for (const TestPoint& point : offered) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
          ASSERT_NEAR(point.position[axis], points[point.id].position[axis] - origin[axis],
                      tolerance)
              << static_cast<int>(system) << narrow << axis;
        }
      }
    }
  }
}

/// The cache has room for the pages of the points that pass, but not for all.
class BackgroundTraverse : public testing::TestWithParam<TraversalConfig> {
 protected:
  TestPoints LowInX(double limit) const {
    return Passing(points_, [&](auto& point) { return point.position[0] < limit; });
  }

  TestPoints points_ = RandomPoints(3000, 3);
  // The x at index 3000 / 6 = 500 of the sorted values. As LowInX compares with less-than, about a
  // sixth of the points passes. It reads points_ and so must be declared after it.
  double limit_ = [this] {
    std::vector<double> x;
    for (const TestPoint& point : points_) x.push_back(point.position[0]);
    std::sort(x.begin(), x.end());
    return x[x.size() / 6];
  }();
  TestCloud cloud_{points_, PagedSettings(GetParam().tiers == CacheTiers::kTwo ? 20 : 18, 2),
                   kNotDurable};
  Collector client_;
};

TEST_P(BackgroundTraverse, BringsInEveryPassingNodeAlsoAfterTheQueryHasChanged) {
  const QueryPtr low = Below(0, limit_);
  // Begins with the exact complement, so that the cache fills with pages chosen for points that
  // the next filter rejects.
  ASSERT_OK(cloud_->SetQueryExpression(Not(Where(low)), true));
  // Whether the first filter's pages have all had their turn by now depends on the mode.
  ASSERT_THAT(client_.WalkUntilLoaded(*cloud_, GetParam()), testing::AnyOf(kOk, kPending));
  // Setting an equal query again, with its nodes marked dirty once more, must not keep the pages
  // from coming in.
  for (int repeat = 0; repeat < 2; ++repeat) {
    ASSERT_OK(cloud_->SetQueryExpression(Where(low), true));
  }
  ASSERT_EQ(client_.WalkUntilLoaded(*cloud_, GetParam()), kOk);
  EXPECT_EQ(client_.Offered(), LowInX(limit_));
}

TEST_P(BackgroundTraverse, AsksAgainForAPageThatAnotherFilterFoundEmpty) {
  // Labels are unsigned, so none is below 0 and each page that comes in turns out empty. That
  // finding holds for this filter only: once the client's expression is replaced, the same pages
  // have to be asked for again.
  client_.AddQuery(LabelBelow(0));
  ASSERT_THAT(client_.WalkUntilLoaded(*cloud_, GetParam()), testing::AnyOf(kOk, kPending));
  client_.SetQueryExpression(Where(Below(0, limit_)));
  ASSERT_EQ(client_.WalkUntilLoaded(*cloud_, GetParam()), kOk);
  EXPECT_EQ(client_.Offered(), LowInX(limit_));
}

TEST_P(BackgroundTraverse, AHostThatWalksWithoutPauseDoesNotStarveTheWorker) {
  client_.AddQuery(Below(0, limit_));
  TraversalConfig config = GetParam();
  config.use_worker = true;
  // No pause between the walks, so the loop ends only if the worker gets its turn while the host
  // keeps calling.
  do {
    ASSERT_OK(client_.Walk(*cloud_, config));
  } while (client_.out_of_core > 0);
  EXPECT_EQ(client_.Offered(), LowInX(limit_));
}

INSTANTIATE_TEST_SUITE_P(Modes, BackgroundTraverse,
                         testing::Values(InMode(TraversalMode::kAddScores),
                                         InMode(TraversalMode::kSetScores),
                                         InMode(TraversalMode::kSetScores, CacheTiers::kOne),
                                         InMode(TraversalMode::kClock, CacheTiers::kOne)));

// A cache of two pages a tier holds a fraction of the cloud. A host that walks again while the
// cloud is loading or a node was out of core, whether it waits for the worker or not, must come to
// an end, and by then it must have been offered every point, though no single walk can hold them
// all.
TEST_F(Traverse, BackgroundWalksOnATinyCacheEndAfterTheyHaveOfferedEveryPoint) {
  struct Case {
    TraversalMode mode;
    CacheTiers tiers;
    Algorithm order;
    bool pause;
  };
  for (const Case row :
       {Case{TraversalMode::kAddScores, CacheTiers::kOne, Algorithm::kDepthFirst, true},
        Case{TraversalMode::kAddScores, CacheTiers::kTwo, Algorithm::kBreadthFirst, false},
        Case{TraversalMode::kClock, CacheTiers::kOne, Algorithm::kNearToFar, false},
        Case{TraversalMode::kClock, CacheTiers::kTwo, Algorithm::kDepthFirst, true}}) {
    // Puts both values into one number for the failure message: mode 1 with tiers 2 would print
    // 12.
    SCOPED_TRACE(static_cast<int>(row.mode) * 10 + static_cast<int>(row.tiers));
    TraversalConfig config = InMode(row.mode, row.tiers);
    config.use_worker = true;
    Collector client;
    std::set<u32> seen;
    // Far more walks than it takes to bring in every page once, yet no hang when it never ends.
    constexpr int kManyWalks = 1000;
    int walks = 0;
    // The offered points are gathered over all walks, since two pages never hold the whole cloud.
    // The counter goes up only when another walk is due, so it reaches kManyWalks just when the
    // walks did not end by themselves.
    do {
      ASSERT_OK(client.Walk(*cloud_, config, row.order));
      for (const TestPoint& point : client.offered) seen.insert(point.id);
      while (row.pause && cloud_->Loading()) std::this_thread::yield();
    } while ((cloud_->Loading() || client.out_of_core > 0) && ++walks < kManyWalks);
    EXPECT_LT(walks, kManyWalks);
    EXPECT_EQ(seen.size(), points_.size());
  }
}

std::set<u32> IdsOf(const TestPoints& points) {
  std::set<u32> ids;
  for (const TestPoint& point : points) ids.insert(point.id);
  return ids;
}

// A page in which no point passes, and one whose points the client was handed whole before a query
// change with `dirtify` that leaves them passing, have nothing new for the client and are not asked
// for again. Nor may they keep the host's next round from coming to an end.
TEST(TraverseRounds, EndWherePagesHaveNothingNewAndOfferWhatIsNew) {
  const TestPoints points = RandomPoints(1500, 4);
  const auto low = [](double limit) {
    return [=](const TestPoint& point) { return point.position[0] < limit; };
  };
  struct Case {
    const char* name;
    Expression first;
    std::function<Result(NUVPointCloudImpl&)> change;
    // Must describe the points that pass once change has run. The changes leave the filter alone
    // or widen it; a narrowing one would break the final comparison, because the first round would
    // then have offered points that are no longer wanted.
    std::function<bool(const TestPoint&)> passes_after;
    bool kept_nothing;  // So the second round offers every point that passes.
  };
  const Case cases[] = {
      {"the same query again", Where(Below(0, 5)),
       [](auto& cloud) { return cloud.SetQueryExpression(cloud.GetQueryExpression(), true); },
       low(5), false},
      {"a wider query", Where(Below(0, 5)),
       [](auto& cloud) { return cloud.SetQueryExpression(Where(Below(0, 7)), true); }, low(7),
       false},
      {"no query", Where(Below(0, 5)), [](auto& cloud) { return cloud.ClearQueries(true); },
       [](const TestPoint&) { return true; }, false},
      {"a plane around the whole cloud", Where(Below(0, 5)),
       [](auto& cloud) {
         // The plane is thick enough to enclose every point and the config does not ask for it, so
         // nothing new passes. Setting it must not stop the second round from ending.
         return cloud.SetSlicingPlane({0, 0, 1}, 5, 1000, 1000, 1000);
       },
       low(5), false},
      {"a wider query without dirtify", Where(Below(0, 5)),
       [](auto& cloud) { return cloud.SetQueryExpression(Where(Below(0, 7)), false); }, low(7),
       true},
      {"nothing, under a query that most pages fail", Where(LabelBelow(2)),
       [](auto&) { return kOk; }, [](const TestPoint& point) { return point.label < 2; }, true},
  };
  for (const TraversalMode mode : {TraversalMode::kAddScores, TraversalMode::kClock}) {
    for (const Case& row : cases) {
      SCOPED_TRACE(testing::Message() << row.name << ", mode " << static_cast<int>(mode));
      const TestCloud cloud(points, PagedSettings(2, 2), kNotDurable);
      ASSERT_OK(cloud->SetQueryExpression(row.first, false));
      const TraversalConfig config =
          InMode(mode, mode == TraversalMode::kClock ? CacheTiers::kOne : CacheTiers::kTwo);
      Collector client;
      // An empty optional stands for a round that did not come to an end, which is a failure in
      // itself.
      const std::optional<std::set<u32>> first = client.WalkRound(*cloud, config);
      ASSERT_TRUE(first);
      ASSERT_OK(row.change(*cloud));
      const std::optional<std::set<u32>> second = client.WalkRound(*cloud, config);
      ASSERT_TRUE(second) << "the second round never ends";

      const std::set<u32> wanted = IdsOf(Passing(points, row.passes_after));
      std::set<u32> new_ones;
      // The ids that pass now but were not offered in the first round. When the limit goes from 5
      // to 7, these are the points with x from 5 up to 7. The second round may offer more than
      // these, but no fewer. Both ranges are sets and thus sorted, as the algorithm requires.
      std::ranges::set_difference(wanted, *first, std::inserter(new_ones, new_ones.end()));
      EXPECT_TRUE(std::ranges::includes(*second, new_ones));
      std::set<u32> both = *first;
      both.insert(second->begin(), second->end());
      // Both rounds together give exactly the passing points: none missing, and none that fails
      // the filter.
      EXPECT_EQ(both, wanted);
      if (row.kept_nothing) {
        EXPECT_EQ(*second, wanted);
      }
    }
  }
}

// Which pages have had their turn is each client's own. Were it forgotten whenever another client
// walked in between, a view would be shown its first pages again and again, and never the rest.
// The other walks here leave the view time to take in what the worker brings: with two tiers, a
// page that is asked for comes into L2 after one call and into L1 after the next.
TEST(TraverseRounds, AClientsRoundIsNotUndoneByTheWalksOfOthers) {
  const TestPoints points = RandomPoints(5000, 9);
  TraversalConfig background;
  background.use_worker = true;
  Collector other_view;
  std::set<u32> other_seen;
  // A failed ASSERT_OK leaves only this lambda, not the test. The ids go into a set shared by all
  // rows, but only the last row calls it, so they belong to a single cloud.
  const auto walk_other_view = [&](NUVPointCloudImpl& cloud) {
    ASSERT_OK(other_view.Walk(cloud, background));
    for (const TestPoint& point : other_view.offered) other_seen.insert(point.id);
    while (cloud.Loading()) std::this_thread::yield();
  };
  struct Case {
    const char* name;
    std::function<void(NUVPointCloudImpl&, int call)> between;
  };
  const Case cases[] = {
      {"a dispatch after every third call",
       [](NUVPointCloudImpl& cloud, int call) {
         SingleClient dispatcher;
         // True after calls 2, 5, 8 and so on, counting from 0.
         if (call % 3 == 2) {
           ASSERT_OK(cloud.Dispatch(&dispatcher, {}, Algorithm::kDepthFirst));
         }
       }},
      {"a traversal after every third call",
       [](NUVPointCloudImpl& cloud, int call) {
         // A new client each time, so the view's progress must also survive walks by clients that
         // the cloud has not met before.
         Collector analysis;
         if (call % 3 == 2) {
           ASSERT_OK(analysis.Walk(cloud));
         }
       }},
      {"another view that takes two calls after every two",
       [&](NUVPointCloudImpl& cloud, int call) {
         // Two walks after every second call make 150 in all, as many as the view itself gets.
         // Hence the other view too must have seen every point at the end.
         if (call % 2 == 1) {
           walk_other_view(cloud);
           walk_other_view(cloud);
         }
       }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const TestCloud cloud(points, PagedSettings(3, 4), kNotDurable);
    Collector view;
    std::set<u32> seen;
    // Several times the calls that it takes alone.
    for (int call = 0; call < 150; ++call) {
      ASSERT_OK(view.Walk(*cloud, background));
      for (const TestPoint& point : view.offered) seen.insert(point.id);
      while (cloud->Loading()) std::this_thread::yield();
      row.between(*cloud, call);
    }
    EXPECT_EQ(seen.size(), points.size());
  }
  EXPECT_EQ(other_seen.size(), points.size());
}

// Else a host that walks while the cloud is loading would walk for as long as the worker is slower.
TEST_F(Traverse, AViewWhosePagesStayPutIsNotLoadingWhenItsWalkReturns) {
  Collector client;
  TraversalConfig config = InMode(TraversalMode::kSetScores);
  // The two pages cannot hold all that the view wants, so kPending is the expected outcome. By now
  // the best pages are in and have no reason to move.
  ASSERT_EQ(client.WalkUntilLoaded(*cloud_, config), kPending);
  config.use_worker = true;
  for (int walk = 0; walk < 20; ++walk) {
    ASSERT_OK(client.Walk(*cloud_, config));
    ASSERT_FALSE(cloud_->Loading()) << walk;
  }
}

TEST_F(Traverse, ABackgroundWalkGivesUpThePagesInWhichNothingPasses) {
  const u32 last = StoredPoints(*cloud_).back().id;
  Collector client(kReadWrite);
  // The bool becomes the label: 0 for the last stored point and 1 for all others. LabelBelow(1)
  // then passes that single point, and the pages without it must give up their room for its page
  // to get in.
  client.relabel = [&](const TestPoint& point) { return point.id != last; };
  ASSERT_OK(client.Walk(*cloud_));
  cloud_.Reopen();

  Collector viewer;
  viewer.AddQuery(LabelBelow(1));
  // Other pages stay out of core for good, so each call makes its full number of walks.
  for (int call = 0; call < 3; ++call) {
    ASSERT_EQ(viewer.WalkUntilLoaded(*cloud_, InMode(TraversalMode::kSetScores)), kPending);
  }
  EXPECT_THAT(viewer.offered, ElementsAre(testing::Field(&TestPoint::id, last)));
}

TEST_F(Traverse, QueryCountsAndYieldsThePassingPoints) {
  std::unique_ptr<NUVPointSet> set;
  EXPECT_EQ(NewCloud()->Query(set), kQueryNoPageCache);
  ASSERT_OK(cloud_->Query(set));
  EXPECT_EQ(set->GetPointCount(), points_.size());

  ASSERT_OK(cloud_->SetQueryExpression(And(Where(Below(1, 6)), Where(LabelBelow(99))), false));
  ASSERT_OK(cloud_->Query(set));
  // Only what the query compares is loaded. The ids are read further down through the set,
  // although the cache does not hold them.
  EXPECT_THAT(cloud_->GetCacheMetaDataNames(), ElementsAre(kPositionName, kLabelName));
  std::vector<u32> expected;
  for (const TestPoint& point : points_) {
    if (point.position[1] < 6 && point.label < 99) expected.push_back(point.id);
  }
  std::vector<u32> ids;
  for (auto id = set->CBegin(kIdName); id != set->CEnd(kIdName); ++id) ids.push_back(id.As<u32>());
  // The set yields ids in storage order, whereas the expected ones were collected in the order of
  // points_, which ascends by id.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(set->GetPointCount(), expected.size());

  // Adding a query on an unknown attribute succeeds; the error comes up when the query is run.
  ASSERT_OK(cloud_->AddQuery(std::make_shared<NUVPCIQuery>(std::vector<std::string>{"NO"}), false));
  EXPECT_TRUE(Failed(cloud_->Query(set)));
}

TEST(TraverseOnAFailingDisk, TheWorkersFailureReachesTheNextWalkAndAHealedDiskServesAgain) {
  const auto disk = FaultyFileSystem::Make();
  const TestPoints points = RandomPoints(1500, 1);
  const TestCloud cloud(points, PagedSettings(2, 2), disk->Options(kNotDurable));
  Collector client;
  TraversalConfig background;
  background.use_worker = true;
  background.tiers = CacheTiers::kOne;  // So that every move reads.
  // Returns what the walk said, not how the worker's reading went after it. A failure during the
  // wait can therefore show only in a later walk.
  const auto walk_and_wait = [&] {
    const Result walked = client.Walk(*cloud, background);
    while (cloud->Loading()) std::this_thread::yield();
    return walked;
  };
  ASSERT_OK(walk_and_wait());

  for (const auto fault :
       {FaultyFileSystem::Fault::kFailOnce, FaultyFileSystem::Fault::kFailForGood}) {
    disk->Arm(fault, 1);
    Result walked = kOk;
    // One walk is not enough, as it may return before the worker meets the fault. Ten bound the
    // loop in case the failure is never passed on.
    for (int walk = 0; walk < 10 && Succeeded(walked); ++walk) walked = walk_and_wait();
    EXPECT_TRUE(Failed(walked)) << static_cast<int>(fault);
    EXPECT_FALSE(cloud->Loading());
    disk->Disarm();
    // Once the disk reads again, a plain walk must deliver everything and the worker must accept
    // new work, with no trace of the old error.
    ASSERT_OK(client.Walk(*cloud));
    EXPECT_EQ(client.Offered(), points);
    ASSERT_OK(walk_and_wait());
  }
}

// Leaves fall into three groups by their first point modulo 3. One starting at 300 is turned down
// by loadable, one at 301 by discard, and one at 302 is handed over. The outcome must be the same
// with two pages as with room for the whole cloud.
TEST(TraverseCacheSizes, WhatIsHandedOverDoesNotDependOnTheCacheSize) {
  const TestPoints points = RandomPoints(1500, 1);
  const auto skipped = [](const NUVPointCloudNode& node) { return node.GetFirstPoint() % 3 == 0; };
  const auto discarded = [](const NUVPointCloudNode& node) {
    return node.GetFirstPoint() % 3 == 1;
  };
  for (const u32 l1_pages : {2U, 1000U}) {
    const TestCloud cloud(points, PagedSettings(l1_pages, 2), kNotDurable);
    Collector client;
    u32 discard_questions = 0;
    client.loadable = [&](const NUVPointCloudNode& node, int& score) {
      if (!node.IsLoadable()) return kDescend;
      score = 1;
      return skipped(node) ? kRemark : kOk;
    };
    client.discard = [&](const NUVPointCloudNode& node) {
      ++discard_questions;
      return discarded(node);
    };
    ASSERT_OK(client.Walk(*cloud));

    const TestPoints stored = StoredPoints(*cloud);
    TestPoints expected;
    for (const NUVPointCloudNode& leaf : Leaves(*cloud)) {
      if (skipped(leaf) || discarded(leaf)) continue;
      const auto first = stored.begin() + static_cast<i64>(leaf.GetFirstPoint());
      expected.insert(expected.end(), first, first + static_cast<i64>(leaf.GetClusterPoints()));
    }
    // Guards against a cloud in which no leaf falls into the first two groups, where the
    // comparison would say nothing about them.
    ASSERT_LT(expected.size(), points.size());
    EXPECT_EQ(client.Offered(), SortedById(expected)) << l1_pages;
    EXPECT_GT(discard_questions, 0U) << l1_pages;
  }
}

TEST(TraverseLoadableNodes, AnInnerNodeHearsOnceOfTheDirtyNodesBelowIt) {
  struct Viewer : Collector {
    Result OnDirtyNode(const char*, const NUVPointCloudNode& node) override {
      // The node that the walk hands over counts only the points that pass.
      const NUVPointCloudNode whole = node.GetCloud()->GetNode(node.GetId());
      told.emplace_back(whole.GetFirstPoint(), whole.GetFirstPoint() + whole.GetClusterPoints());
      return kOk;
    }
    std::vector<std::pair<u64, u64>> told;  // Point ranges.
  };
  const TestPoints points = RandomPoints(1500, 1);
  TraversalConfig config;
  config.dirty_callback = true;
  std::map<u32, std::vector<std::pair<u64, u64>>> told;
  // With 0 the leaves are what gets loaded; with 200 it is inner nodes, so fewer and larger ranges
  // are expected.
  for (const u32 loadable_points : {0U, 200U}) {
    NUVPointCloudSettings settings = PagedSettings(2, 2);
    settings.SetLoadableNode(loadable_points);
    const TestCloud cloud(points, settings, kNotDurable);
    Viewer viewer;
    ASSERT_OK(viewer.Walk(*cloud, config));
    ASSERT_OK(cloud->AddQuery(LabelBelow(128), true));
    // Forgets whatever the first walk told, so that only the nodes made dirty by the query are
    // recorded.
    viewer.told.clear();
    ASSERT_OK(viewer.Walk(*cloud, config));
    told[loadable_points] = viewer.told;
    viewer.told.clear();
    ASSERT_OK(viewer.Walk(*cloud, config));
    EXPECT_THAT(viewer.told, IsEmpty()) << loadable_points;
  }

  const auto& leaves = told[0];
  const auto& inner = told[200];

  ASSERT_FALSE(leaves.empty());
  ASSERT_LT(inner.size(), leaves.size());
  EXPECT_EQ(std::set(inner.begin(), inner.end()).size(), inner.size());
  // Ranges are half open, so a leaf of points 100 to 149, kept as (100, 150), lies within an inner
  // node kept as (0, 200).
  const auto within = [](std::pair<u64, u64> part, std::pair<u64, u64> whole) {
    return whole.first <= part.first && part.second <= whole.second;
  };
  // Checked in both directions: no inner node is told of without a dirty leaf below it, and no
  // dirty leaf goes without an inner node that covers it.
  for (const auto& node : inner) {
    EXPECT_TRUE(
        std::any_of(leaves.begin(), leaves.end(), [&](auto leaf) { return within(leaf, node); }));
  }
  for (const auto& leaf : leaves) {
    EXPECT_TRUE(
        std::any_of(inner.begin(), inner.end(), [&](auto node) { return within(leaf, node); }));
  }
}

}  // namespace
}  // namespace nuvpc
