/*
 * Runs Dispatch and DoubleDispatch over small generated clouds and checks the result code, the
 * points that reached the client and the labels stored afterwards. A test sets the client's work
 * callback, which answers kEdited, kUnchanged or a failure for each cluster. Where every point is
 * expected once, ids are gathered from the first tuple alone, the main node, since neighbours come
 * again with other clusters. Callbacks that gather into a shared container take client.mutex,
 * except where max_threads is 1. Edits are checked by reading the cloud back through StoredPoints,
 * in one test after a reopen.
 */
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "access/dispatch_clients.h"
#include "support/faulty_file_system.h"
#include "support/hand_made_cloud.h"

namespace nuvpc {
namespace {

constexpr Algorithm kDepthFirst = Algorithm::kDepthFirst;
// Returned by the clients themselves, so a test can tell that the client's own code comes back
// from the call and is not replaced by another failure.
constexpr Result kHostFailure = static_cast<Result>(-77);

// A multiset keeps repeats, so comparing two of them fails for a point handed out twice as well as
// for one left out.
std::multiset<u32> Ids(const TestPoints& points) {
  std::multiset<u32> ids;
  for (const TestPoint& point : points) ids.insert(point.id);
  return ids;
}

class DispatchTest : public testing::Test {
 protected:
  TestPoints points_ = RandomPoints(2000, 1);
  // Must stay below points_: members are initialised in the order of declaration, and the cloud is
  // built from the points.
  TestCloud cloud_{points_, PagedSettings(8, 2), kNotDurable};
};

TEST_F(DispatchTest, RefusesWhatItCannotWalk) {
  SingleClient single;
  // A cloud that was never opened has no repository. As the second cloud of a DoubleDispatch it is
  // refused with another code, kWalkNoPageCache.
  EXPECT_EQ(NewCloud()->Dispatch(&single, {}, kDepthFirst), kWalkNoRepository);
  EXPECT_EQ(cloud_->Dispatch(nullptr, {}, kDepthFirst), kNoClient);
  EXPECT_EQ(cloud_->Dispatch(&single, {}, static_cast<Algorithm>(5)), kBadWalkOrder);

  const TestCloud other(points_, PagedSettings(8, 2), kNotDurable);
  DoubleClient twin;
  // One cloud cannot play both roles, so the other tests make a second cloud, even if from the
  // same points.
  EXPECT_EQ(cloud_->DoubleDispatch(*cloud_, &twin, {}, kDepthFirst), kBadOtherCloud);
  EXPECT_EQ(cloud_->DoubleDispatch(*NewCloud(), &twin, {}, kDepthFirst), kWalkNoPageCache);
  EXPECT_EQ(cloud_->DoubleDispatch(*other, &twin, {}, Algorithm::kColumns), kBadWalkOrder);
  DoubleDispatcherConfig reserving;
  // Reserving 8 for each thread asks for more than a cloud with PagedSettings(8, 2) can plan for.
  reserving.other_reserve_per_thread = 8;
  EXPECT_EQ(cloud_->DoubleDispatch(*other, &twin, reserving, kDepthFirst), kPlanExceedsCache);
  // The request itself is accepted, and the write access is refused only by the dispatch. This
  // comes last because the request stays with twin and would go into any later call.
  ASSERT_OK(twin.RequestOtherData(kLabelName, kReadWrite));
  EXPECT_EQ(cloud_->DoubleDispatch(*other, &twin, {}, kDepthFirst), kNoWriteAccess);
}

TEST_F(DispatchTest, AnEditWithoutWriteAccessFailsAndIsNotSeenAgain) {
  cloud_->GetSettings().SetMaxL1CachePage(1000);  // So that the spoilt pages would stay.
  Collector reader;
  ASSERT_OK(reader.Walk(*cloud_));
  SingleClient client;
  client.work = [&](const NodeTuples& tuples) {
    // The label is changed in the records handed out before the result is judged. The refusal
    // therefore has to undo the effect too: the walk below must offer the old labels although the
    // cache has room to keep the pages.
    ++client.Label(tuples[0], 0);
    return kEdited;
  };
  EXPECT_EQ(cloud_->Dispatch(&client, {}, kDepthFirst), kNoWriteAccess);
  ASSERT_OK(reader.Walk(*cloud_));
  EXPECT_EQ(reader.Offered(), points_);
}

TEST_F(DispatchTest, EditsAfterAFailedClusterAreStillStored) {
  SingleClient client(kReadWrite);
  bool failed = false;
  client.work = [&](const NodeTuples& tuples) {
    // The exchange yields false on the first call only, so just the first cluster fails and the
    // later ones are edited.
    if (!std::exchange(failed, true)) return kHostFailure;
    // Raises the expected label and writes the same value to the cloud, so both go from, say, 41
    // to 42. This relies on a point's id being its index in points_.
    client.Label(tuples[0], 0) = static_cast<char>(++points_[client.Points(tuples)[0].id].label);
    return kEdited;
  };
  const TestPoints before = points_;
  // With one thread, failed and points_ can be changed from the callback without a lock.
  EXPECT_EQ(cloud_->Dispatch(&client, {.max_threads = 1}, kDepthFirst), kHostFailure);
  // Shows that clusters still came after the failed one; otherwise the comparison below would hold
  // with no edit made.
  ASSERT_NE(points_, before);
  // After reopening, the points are read from what was stored and not from pages left in memory.
  cloud_.Reopen();
  EXPECT_EQ(SortedById(StoredPoints(*cloud_)), points_);
}

TEST_F(DispatchTest, AnInterruptionOrAThrowEndsOnlyThatCall) {
  SingleClient client;
  u32 calls = 0;
  client.work = [&](const NodeTuples&) {
    // Interrupts from inside the third call. That call still returns normally, and with one thread
    // no fourth may follow, which makes the count exact.
    if (++calls == 3) cloud_->ToggleOperatorsInterrupted();
    return kUnchanged;
  };
  EXPECT_EQ(cloud_->Dispatch(&client, {.max_threads = 1}, kDepthFirst), kInterrupted);
  EXPECT_EQ(calls, 3U);
  client.work = [](const NodeTuples&) -> Result { throw std::bad_alloc(); };
  // The exception is turned into a result code. Getting this code instead of kInterrupted also
  // shows that the earlier interruption has not carried over.
  EXPECT_EQ(cloud_->Dispatch(&client, {}, kDepthFirst), kOutOfMemory);
  client.work = nullptr;
  EXPECT_OK(cloud_->Dispatch(&client, {}, kDepthFirst));
}

TEST(Dispatch, APassThatIsCutShortLosesNoCluster) {
  const TestPoints points = RandomPoints(20'000, 2);
  const TestCloud cloud(points, PagedSettings(12, 3), kNotDurable);
  // Makes sure that the cloud is large against the 12 and 3 pages allowed, so that the walk cannot
  // keep all of it loaded.
  ASSERT_GT(Leaves(*cloud).size(), 1000U);
  for (const Algorithm order : {kDepthFirst, Algorithm::kBreadthFirst}) {
    SingleClient client;
    std::multiset<u32> ids;
    client.work = [&](const NodeTuples& tuples) {
      const std::lock_guard lock(client.mutex);
      // Takes the main node only. With kAllNeighbours a leaf also comes as the neighbour of
      // others, and counting those would repeat its points.
      ids.merge(Ids(client.Points({tuples.data(), 1})));
      return kUnchanged;
    };
    ASSERT_OK(cloud->Dispatch(&client, {.neighbours = kAllNeighbours}, order));
    EXPECT_EQ(ids, Ids(points));
  }
}

TEST(Dispatch, SlicesAreCutByTheStoredPositionsWhenTheCacheHasNone) {
  // A corner is shared by eight leaves at most, so slices always come to fit.
  NUVPointCloudSettings settings = PagedSettings(8, 2);
  settings.SetPointPerPage(32);
  const TestCloud cloud(RandomPoints(1000, 3), settings, kNotDurable);
  // In stored order, so that a node's first point plus i indexes it directly.
  const TestPoints stored = StoredPoints(*cloud);
  SingleClient client;
  // Asks for the ids alone, so the cached records carry no positions by which a leaf could be cut.
  client.SetRequestedData({{std::string(kIdName), kRead}});
  // Atomic because several threads may add to it and the callback takes no lock.
  std::atomic<u32> slices = 0;
  client.work = [&](const NodeTuples& tuples) {
    const auto& node = std::get<NUVPointCloudNode>(tuples[0]);
    WYNMathBox cell;
    EXPECT_TRUE(node.GetSpaceBoundingBox(cell));
    for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
      // The box is widened by 1e-5 on account of rounding, so that a point on the border of its
      // slice does not fail the test.
      EXPECT_TRUE(cell.Grown(1e-5).Contains(stored[node.GetFirstPoint() + i].position));
    }
    slices += node.IsSlice();
    return kUnchanged;
  };
  ASSERT_OK(cloud->Dispatch(&client, {.neighbours = kAllNeighbours}, kDepthFirst));
  // Without a single slice the checks above would only have looked at whole leaves.
  EXPECT_GT(slices, 0U);
}

/// Adds 1 to the labels of the points in its column. Under a query it also spoils the others.
class Sampler final : public Client<NUVPCSampleDispatcher> {
 public:
  Sampler() : Client(kReadWrite) {}

  // Adds one mask to keep for each tuple, in the same order, with one entry for each point. The
  // rectangle is read as min x, max x, min y, max y. Its upper bounds are excluded, so with {0, 2,
  // 0, 2} a point at x = 2 is left to the next column and neighbouring columns never both claim
  // it.
  Result SampleDispatch(const NodeTuples& tuples, const double rectangle[4],
                        std::vector<std::vector<bool>>& keep) override {
    if (hook) {
      hook(tuples);
      // One empty mask for each node keeps the number of masks right, though nothing was edited.
      keep.resize(tuples.size());
      return kUnchanged;
    }
    for (const NodeTuple& tuple : tuples) {
      std::vector<bool>& mask = keep.emplace_back();
      for (const TestPoint& point : Points({&tuple, 1})) {
        const WYNMathPoint& at = point.position;
        mask.push_back(at.x >= rectangle[0] && at.x < rectangle[1] && at.y >= rectangle[2] &&
                       at.y < rectangle[3]);
        // The entry for this point has just been pushed, so its index is the size less one. Points
        // outside the mask are changed on purpose under a query: they must not be stored.
        if (mask.back() || GetQueryExpression()) ++Label(tuple, mask.size() - 1);
      }
    }
    if (forgets_a_mask) keep.pop_back();
    return kEdited;
  }
  bool DispatchEmptyMainNodes() override { return true; }

  // Leaves keep one mask short of the tuples, which the dispatch has to refuse.
  bool forgets_a_mask = false;
  // If set, it sees the tuples in place of the counting, and no label is changed.
  std::function<void(const NodeTuples&)> hook;
};

TEST(Dispatch, ColumnsEditEachPointOnceThoughTheyShareNodes) {
  TestPoints points = RandomPoints(3000, 4, {{0, 0, 0}, {16, 16, 16}});
  const TempDirectory directory;
  HandMadeCloud(points, 32).Write(directory / "cloud");
  const DispatcherConfig columns{.neighbours = kColumnNeighbours};
  const auto cloud = NewCloud();
  ASSERT_OK(cloud->Open(directory / "cloud", PagedSettings(12, 2), kNotDurable));

  Sampler sampler;
  ASSERT_OK(cloud->Dispatch(&sampler, columns, Algorithm::kColumns));
  // The query stays with the sampler, so it also holds for the refused calls further down.
  sampler.AddQuery(Below(2, 9));
  ASSERT_OK(cloud->Dispatch(&sampler, columns, Algorithm::kColumns));
  // The first pass adds 1 to every point and the second only to those below z = 9. A label of 10
  // becomes 12 at z = 5 and 11 at z = 12; any other value means that a point was edited in two
  // columns or that a spoilt label was stored.
  for (TestPoint& point : points) point.label += point.position.z < 9 ? 2 : 1;
  EXPECT_EQ(SortedById(StoredPoints(*cloud)), points);

  EXPECT_EQ(cloud->Dispatch(&sampler, columns, kDepthFirst), kBadWalkOrder);
  sampler.forgets_a_mask = true;
  EXPECT_EQ(cloud->Dispatch(&sampler, columns, Algorithm::kColumns), kInvalidArgument);

  // A column with its neighbours needs more than the one page allowed here, and it cannot be
  // handed out in parts.
  const TestCloud cramped(points, PagedSettings(1, 1), kNotDurable);
  SingleClient reader;
  EXPECT_EQ(cramped->Dispatch(&reader, columns, Algorithm::kColumns), kClusterTooLarge);
}

// In the column order a leaf comes in every column that it covers, and the first node of a column
// is the one that a plain dispatcher may edit. Two columns must then not edit one leaf at once.
TEST(Dispatch, ColumnsThatShareTheirFirstLeafKeepEachOthersEdits) {
  const TempDirectory directory;
  HandMadeCloud(RandomPoints(3000, 5, {{0, 0, 0}, {16, 16, 16}}), 32).Write(directory / "cloud");
  for (const bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    const auto cloud = NewCloud();
    ASSERT_OK(cloud->Open(directory / "cloud", PagedSettings(12, 64), kNotDurable));
    // Read anew in each round, because the second round opens the directory that the first has
    // already edited. Sorting by id makes the id the index.
    const TestPoints before = SortedById(StoredPoints(*cloud));
    SingleClient counter(kReadWrite);
    // The cube ends at 16, so every point passes. The query changes the way the walk goes, not the
    // points it hands out.
    if (filtered) counter.AddQuery(Below(2, 100));
    // Counts for each id how many columns had its leaf as their first node.
    std::map<u32, u8> handed;
    counter.work = [&](const NodeTuples& tuples) {
      const TestPoints main = counter.Points({&tuples.front(), 1});
      for (u64 i = 0; i < main.size(); ++i) {
        // Reading, waiting and writing back makes a lost edit likely if two threads hold the leaf
        // together: both would read 7 and write 8, while handed counts 2 and asks for 9.
        const char label = counter.Label(tuples.front(), i);
        std::this_thread::sleep_for(std::chrono::microseconds(20));  // Another may edit meanwhile.
        counter.Label(tuples.front(), i) = static_cast<char>(label + 1);
      }
      // Locked only after the edit. A lock around the loop above would itself keep the edits
      // apart, and the test would prove nothing.
      const std::lock_guard lock(counter.mutex);
      for (const TestPoint& point : main) ++handed[point.id];
      return kEdited;
    };
    ASSERT_OK(cloud->Dispatch(&counter, {.max_threads = 4, .neighbours = kColumnNeighbours},
                              Algorithm::kColumns));
    u64 repeated = 0;
    for (const TestPoint& point : StoredPoints(*cloud)) {
      const u8 label = before[point.id].label;
      ASSERT_EQ(point.label, static_cast<u8>(label + handed[point.id])) << point.id;
      repeated += handed[point.id] > 1;
    }
    // Unless some leaf came in two columns, there was nothing that could collide.
    EXPECT_GT(repeated, 0U) << "no leaf came in two columns";
  }
}

/// Walks a list of clusters.
class Leader final : public SingleClient {
 public:
  // Has to be asked before GetCurrentNodeCluster, since taking the front of an empty queue is
  // undefined.
  bool TraversalEnd() override { return queue.empty(); }
  NUVPCNodeCluster GetCurrentNodeCluster() override { return queue.front(); }
  void Pop() override { queue.pop_front(); }
  // Copies the cluster at the front, so it must be called before Pop removes it.
  void RequeueCurrentNodeCluster() override {
    if (!forgetful) requeued.push_back(queue.front());
  }
  // Takes over what was requeued and leaves that list empty. If nothing was requeued, the new pass
  // is over at once.
  void RestartTraversal() override { queue = std::exchange(requeued, {}); }

  std::deque<NUVPCNodeCluster> queue;
  std::deque<NUVPCNodeCluster> requeued;
  // Drops the clusters that should come again, so that one of them is never handed out.
  bool forgetful = false;
};

TEST_F(DispatchTest, AClientsOwnClusterComesWholeOrTheCallFails) {
  const std::vector<NUVPointCloudNode> leaves = Leaves(*cloud_);
  const NUVPointCloudNode& last = leaves.back();
  // The second case lists three neighbours but hands out two nodes: the main leaf and last, since
  // the repeat and the main leaf itself are left out. An invalid node or a cluster of all leaves
  // fails the whole call, and no part of it is handed out.
  const struct {
    std::vector<NUVPointCloudNode> neighbours;
    bool forgetful;
    Result result;
  } cases[] = {{{last}, true, kNotDispatched},
               {{last, last, leaves[0]}, false, kOk},
               {{last, {}}, false, kNeighbourNotLoadable},
               {leaves, false, kClusterTooLarge}};
  for (const auto& [neighbours, forgetful, result] : cases) {
    Leader leader;
    leader.forgetful = forgetful;
    leader.queue.emplace_back(leaves[0]).Neighbours() = neighbours;
    std::size_t handed = 0;
    leader.work = [&](const NodeTuples& tuples) {
      handed += tuples.size();
      return kUnchanged;
    };
    EXPECT_EQ(cloud_->Dispatch(&leader, {}, Algorithm::kClientOrder), result);
    EXPECT_EQ(handed, result == kOk ? 2U : 0U);
  }
}

TEST(DoubleDispatch, PhantomsReachTheOtherCloudWhereTheMainCloudIsEmpty) {
  // Two opposite corners of the cube, and another cloud that fills the space between them.
  TestPoints corners = RandomPoints(300, 5, {{0, 0, 0}, {2, 2, 2}});
  for (const TestPoint& point : RandomPoints(300, 6, {{8, 8, 8}, {10, 10, 10}}, 300)) {
    corners.push_back(point);
  }
  const TestPoints between = RandomPoints(1000, 7, {{1, 1, 1}, {9, 9, 9}});
  const TestCloud main(corners, PagedSettings(2, 1), kNotDurable);
  const TestCloud other(between, PagedSettings(8, 1), kNotDurable);

  DoubleClient client;
  std::multiset<u32> met;
  client.work = [&](const NUVPCNodeCluster& cluster, const NodeTuples& own, auto& others) {
    const bool phantom = !cluster.GetMainNode().IsValid();
    // A cluster without a valid main node brings no tuples of the main cloud, and any other brings
    // some.
    EXPECT_EQ(own.empty(), phantom);
    const std::lock_guard lock(client.mutex);
    for (const TestPoint& point : client.OtherPoints(others)) {
      // Nodes of the other cloud come with many clusters, so an id is entered once. That lets met
      // be compared with the ids of the cloud.
      if (!met.contains(point.id)) met.insert(point.id);
    }
    return phantom ? kEdited : kUnchanged;  // There is nothing to edit, so no right is needed.
  };
  DoubleDispatcherConfig config;
  config.other_neighbours = kAllNeighbours;
  ASSERT_OK(main->DoubleDispatch(*other, &client, config, kDepthFirst));
  // Clusters around real leaves do not reach all of the space between the corners, so some points
  // are still unmet here.
  EXPECT_LT(met.size(), between.size());
  // met is not cleared, so what this call adds must be the points that the first one did not
  // reach.
  config.phantom_other_neighbours = kWithinDistance;
  ASSERT_OK(main->DoubleDispatch(*other, &client, config, kDepthFirst));
  EXPECT_EQ(met, Ids(between));
}

TEST_F(DispatchTest, TwoCloudsInOppositeRolesDoNotDeadlock) {
  const TestCloud other(points_, PagedSettings(8, 2), kNotDurable);
  // Each thread gets a client of its own, so the two calls share nothing but the clouds. Each
  // cloud is first in one thread and second in the other; a deadlock would show as a test that
  // does not end.
  const auto run = [](NUVPointCloudImpl& first, NUVPointCloudImpl& second) {
    DoubleClient client;
    for (int i = 0; i < 10; ++i) EXPECT_OK(first.DoubleDispatch(second, &client, {}, kDepthFirst));
  };
  std::thread opposite([&] { run(*other, *cloud_); });
  run(*cloud_, *other);
  opposite.join();
}

TEST(Dispatch, AFailedReadFailsTheCallAndSpoilsNoLaterOne) {
  const auto disk = FaultyFileSystem::Make();
  const TestPoints points = RandomPoints(1000, 8);
  const TestCloud cloud(points, PagedSettings(6, 1), disk->Options());
  SingleClient client;
  std::multiset<u32> ids;
  client.work = [&](const NodeTuples& tuples) {
    ids.merge(Ids(client.Points({tuples.data(), 1})));
    return kUnchanged;
  };
  const DispatcherConfig config{.max_threads = 1, .neighbours = kFaceNeighbours};
  // Moves the fault on by one file operation each round. The cloud stays open, so a round also
  // starts with whatever the last one left in the cache.
  for (u64 operation = 1; operation < 12; ++operation) {
    disk->Arm(FaultyFileSystem::Fault::kFailOnce, operation);
    const Result result = cloud->Dispatch(&client, config, kDepthFirst);
    // Holds both ways: a fault that struck must be reported, and a call that did not get as far as
    // this operation must succeed.
    EXPECT_EQ(Failed(result), disk->Struck());
    disk->Disarm();
    // The failed call may have handed out some clusters already.
    ids.clear();
    ASSERT_OK(cloud->Dispatch(&client, config, kDepthFirst));
    ASSERT_EQ(ids, Ids(points));
  }
}

TEST(MortonSeed, IsMadeFromAllPointsOfTheFirstIterationAndHasAThickness) {
  TestPoints flat = RandomPoints(500, 9);
  WYNMathBox box;
  for (TestPoint& point : flat) {
    point.position.z = 3;
    box.Add(point.position);
  }
  const TempDirectory directory;
  HandMadeCloud made(flat, 32);
  // Written without a seed, so that a dispatch has to make one.
  made.has_seed = false;
  // A second iteration, which keeps only the first leaf.
  HandMadeNode root = made.nodes.front();
  root.code = 0;
  root.depth = kRootDepth;
  made.nodes.push_back(root);
  made.EndIteration(1);
  made.Write(directory / "cloud");
  auto cloud = NewCloud();
  ASSERT_OK(cloud->Open(directory / "cloud", SmallSettings(), kNotDurable));
  ASSERT_OK(cloud->AddQuery(Below(0, 4), true));
  // Opened before the seed exists, to hold an outdated version of the cloud later on.
  const auto opened_before = NewCloud();
  ASSERT_OK(opened_before->Open(directory / "cloud", SmallSettings(), kNotDurable));

  SingleClient client;
  ASSERT_OK(cloud->Dispatch(&client, {}, kDepthFirst));
  EXPECT_FALSE(cloud->HasMortonSeed());
  // Asking for neighbours is what brings the seed about; the call before it had none and left the
  // cloud as it was.
  ASSERT_OK(cloud->Dispatch(&client, {.neighbours = kAllNeighbours}, kDepthFirst));
  // Neither the query nor the iteration in use may be changed by making the seed, although the
  // seed covers points that both leave out.
  EXPECT_NE(cloud->GetQueryExpression(), nullptr);
  EXPECT_EQ(cloud->GetPointCount(), root.point_count);

  cloud = NewCloud();
  ASSERT_OK(cloud->Open(directory / "cloud"));
  ASSERT_TRUE(cloud->HasMortonSeed());
  // One that read the cloud before the seed was committed does not take that version over.
  EXPECT_EQ(opened_before->Dispatch(&client, {.neighbours = kAllNeighbours}, kDepthFirst),
            kCloudChanged);
  const WYNMathBox& seed = *cloud->GetMortonSeed();
  // All points lie at z = 3, so their plain bounds would have no height.
  EXPECT_GT(seed.max.z, seed.min.z);
  // Takes over the seed's upper z, which leaves the amount of thickness open while the other five
  // bounds must match exactly.
  box.max.z = seed.max.z;
  EXPECT_EQ(seed, box);
}

TEST_F(DispatchTest, AFailingAnswerForAClusterEndsTheCallAndAPositiveOneSkipsIt) {
  const NUVPointCloudNode chosen = Leaves(*cloud_)[3];
  const TestPoints stored = StoredPoints(*cloud_);
  TestPoints without_chosen = stored;
  // Stored points are in the order of the leaves, so a leaf is one run: with first point 40 and 20
  // points, 40 to 59 are erased.
  const auto first = without_chosen.begin() + static_cast<i64>(chosen.GetFirstPoint());
  without_chosen.erase(first, first + static_cast<i64>(chosen.GetClusterPoints()));
  const struct {
    Result answer;
    Result result;
  } rows[] = {{kOutOfMemory, kOutOfMemory}, {kHostFailure, kHostFailure}, {kRemark, kOk}};
  for (const auto& row : rows) {
    const Result result = row.result;
    for (const eNeighbours neighbours : {kNoNeighbours, kFaceNeighbours}) {
      SingleClient client;
      client.answer = [&](const NUVPCNodeCluster& cluster) {
        return cluster.GetMainNode().GetId() == chosen.GetId() ? row.answer : kOk;
      };
      std::multiset<u32> ids;
      client.work = [&](const NodeTuples& tuples) {
        const std::lock_guard lock(client.mutex);
        ids.merge(Ids(client.Points({tuples.data(), 1})));
        return kUnchanged;
      };
      EXPECT_EQ(cloud_->Dispatch(&client, {.neighbours = neighbours}, kDepthFirst), result);
      // A failed call may have handed out any part of the cloud, so the ids tell something only
      // after success.
      if (result == kOk) {
        EXPECT_EQ(ids, Ids(without_chosen));
      }
    }
  }

  const TestCloud other(points_, PagedSettings(8, 2), kNotDurable);
  DoubleClient twin;
  twin.answer = [&](const NUVPCNodeCluster& cluster) {
    return cluster.GetMainNode().GetId() == chosen.GetId() ? kHostFailure : kOk;
  };
  EXPECT_EQ(cloud_->DoubleDispatch(*other, &twin, {}, kDepthFirst), kHostFailure);
}

TEST_F(DispatchTest, AColumnWalkHandsEveryPointOfAColumnOnceOrNothing) {
  // The same points as the query Below(2, 3) lets through, picked by hand.
  const TestPoints low =
      Passing(points_, [](const TestPoint& point) { return point.position.z < 3; });
  for (const bool sampler : {false, true}) {
    for (const eNeighbours neighbours : {kNoNeighbours, kFaceNeighbours, kColumnNeighbours}) {
      // Under a query, the first node of many a column has nothing that passes.
      const bool queried = neighbours == kColumnNeighbours && !sampler;
      if (queried) {
        ASSERT_OK(cloud_->AddQuery(Below(2, 3), false));
      }
      SCOPED_TRACE(testing::Message() << sampler << " " << neighbours);
      std::multiset<u32> ids;
      u32 columns = 0;
      const auto note = [&](const NodeTuples& tuples, std::mutex& mutex, const auto& client) {
        const std::lock_guard lock(mutex);
        ++columns;
        // Within a column, every point once.
        const std::multiset<u32> column = Ids(client.Points(tuples));
        // A set drops repeats, so the sizes differ as soon as one column holds a point twice.
        EXPECT_EQ(std::set(column.begin(), column.end()).size(), column.size());
        ids.insert(column.begin(), column.end());
      };
      Result result = kOk;
      if (sampler) {
        Sampler client;
        client.hook = [&](const NodeTuples& tuples) { note(tuples, client.mutex, client); };
        result = cloud_->Dispatch(&client, {.neighbours = neighbours}, Algorithm::kColumns);
      } else {
        SingleClient client;
        client.work = [&](const NodeTuples& tuples) {
          note(tuples, client.mutex, client);
          return kUnchanged;
        };
        result = cloud_->Dispatch(&client, {.neighbours = neighbours}, Algorithm::kColumns);
      }
      if (Failed(result)) {
        // A setting may be refused, but then before the first column is handed out.
        EXPECT_EQ(columns, 0U);
      } else {
        const std::multiset<u32> all = Ids(queried ? low : points_);
        // Compared as sets, because a leaf that covers several columns comes in each of them.
        EXPECT_EQ(std::set(ids.begin(), ids.end()), std::set(all.begin(), all.end()));
      }
      if (queried) {
        // The query belongs to the cloud and not to the client, so it would otherwise stay for the
        // rounds that follow.
        ASSERT_OK(cloud_->ClearQueries(false));
      }
    }
  }
}

TEST_F(DispatchTest, WritesToAttributesThatAreOnlyReadDoNotOutliveTheWalk) {
  cloud_->GetSettings().SetMaxL1CachePage(1000);  // So that spoilt pages would stay.
  for (const bool answer_edited : {true, false}) {
    SingleClient writer(kReadWrite);
    writer.work = [&](const NodeTuples& tuples) {
      const auto& node = std::get<NUVPointCloudNode>(tuples[0]);
      char* records = EditableRecords(tuples[0]);
      for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
        char* record = records + i * writer.GetTotalMetaDataSize();
        // Overwrites the id of every point, which must not be stored whatever the callback
        // answers. The offset within the record need not be aligned for a u32.
        StoreUnaligned(record + writer.GetMetaDataOffset(kIdName), u32{0xDEAD});
        ++writer.Label(tuples[0], i);
      }
      // With kEdited the labels are stored and the ids are not; with kUnchanged neither may be
      // seen again.
      return answer_edited ? kEdited : kUnchanged;
    };
    ASSERT_OK(cloud_->Dispatch(&writer, {}, kDepthFirst));
    if (answer_edited) {
      for (TestPoint& point : points_) ++point.label;
    }
    // The same layout, so that the next walk reads the same pages.
    SingleClient reader(kReadWrite);
    std::multiset<u32> ids;
    reader.work = [&](const NodeTuples& tuples) {
      const std::lock_guard lock(reader.mutex);
      ids.merge(Ids(reader.Points({tuples.data(), 1})));
      return kUnchanged;
    };
    ASSERT_OK(cloud_->Dispatch(&reader, {}, kDepthFirst));
    EXPECT_EQ(ids, Ids(points_)) << answer_edited;
    EXPECT_EQ(SortedById(StoredPoints(*cloud_)), points_) << answer_edited;
  }
}

}  // namespace
}  // namespace nuvpc
