// Walks, switches, updates and pops on one cloud from several threads at once. Each call either
// succeeds with the points of one whole iteration or fails with a code.
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "access/collector.h"
#include "base/util/guard.h"
#include "support/lod.h"
#include "support/scans.h"

namespace nuvpc {
namespace {

constexpr int kRounds = 4;

class PointCounter final : public NUVPCDoubleDispatcher {
 public:
  PointCounter() {
    EXPECT_OK(RequestData(kIdName, kRead));
    EXPECT_OK(RequestOtherData(kIdName, kRead));
  }

  Result InitDoubleDispatch(const DoubleDispatcherConfig&, const TraversalConfig&) override {
    return kOk;
  }
  Result ClusterDoubleDispatch(const NUVPCNodeCluster&, const NodeTuples& main,
                               const NodeTuples&) override {
    for (const NodeTuple& tuple : main)
      points += std::get<NUVPointCloudNode>(tuple).GetClusterPoints();
    return kUnchanged;
  }

  Result OnInCoreNode(const char*, const NUVPointCloudNode& node) override {
    points += node.GetClusterPoints();
    return kOk;
  }
  Result Dispatch(const NodeTuples& tuples) override {
    points += std::get<NUVPointCloudNode>(tuples.front()).GetClusterPoints();
    return kUnchanged;
  }
  Result OnOutOfCoreNode(const NUVPointCloudNode&) override {
    ++nodes;
    return kOk;
  }

  std::atomic<u64> points = 0;
  std::atomic<u64> nodes = 0;
};

TEST(ConcurrentCalls, WalksBesideSwitchesUpdatesAndPopsSeeWholeIterations) {
  const TestCloud cloud(RandomPoints(3000, 30), SmallLODSettings(), {.durable = false});
  const TestCloud other(RandomPoints(500, 33), SmallLODSettings(), {.durable = false});
  const TestScan first(RandomPoints(200, 31, {{0, 0, 0}, {3, 3, 3}}, 10'000));
  const TestScan second(RandomPoints(300, 32, {{5, 5, 5}, {9, 9, 9}}, 20'000));
  const UpdateConfig config = OverlapConfig(0.2);
  // A scan from a station registers the marks of its passes on the cloud while walks check what
  // they ask for.
  UpdateConfig from_station;
  from_station.SetVoxelDiagonal(0.05);
  UpdateInput station;
  station.AddViewpoint({.position = {7, 7, 7}, .angular_step = 2});
  const auto update = [&](const TestScan& scan, bool stations) {
    TestScan copy = scan;
    return cloud->Update(cloud->GetUpdateIterationCount(), copy, stations ? station : UpdateInput{},
                         stations ? from_station : config, nullptr, nullptr);
  };
  std::set<u64> counts{cloud->GetPointCount()};
  for (const TestScan& scan : {first, second}) {
    ASSERT_OK(update(scan, false));
    counts.insert(cloud->GetPointCount());
  }
  ASSERT_OK(cloud->PopLastUpdateIteration());
  ASSERT_OK(update(second, true));
  counts.insert(cloud->GetPointCount());
  ASSERT_OK(cloud->PopLastUpdateIteration());

  std::atomic<bool> done = false;
  std::atomic<u32> successes = 0;
  const auto expect_whole = [&](Result result, u64 points, int walk) {
    if (Failed(result)) return;
    ++successes;
    EXPECT_TRUE(counts.contains(points)) << points << " by walk " << walk;
  };
  const std::vector<std::function<void()>> walks{
      [&] {
        PointCounter counter;
        const Result walked = cloud->Traverse(&counter, {}, Algorithm::kDepthFirst);
        expect_whole(walked, counter.points, 0);
      },
      [&] {
        PointCounter counter;
        const Result walked = cloud->Dispatch(&counter, {}, Algorithm::kBreadthFirst);
        expect_whole(walked, counter.points, 1);
      },
      [&] {
        PointCounter counter;
        TraversalConfig lod;
        lod.mode = TraversalMode::kLevelOfDetail;
        const Result walked = cloud->Traverse(&counter, lod, Algorithm::kDepthFirst);
        if (Succeeded(walked)) {
          EXPECT_GT(counter.nodes, 0U);
        }
      },
      [&] {
        // The other cloud's tuples are left uncounted, and every main node comes once.
        PointCounter counter;
        const Result walked = cloud->DoubleDispatch(*other, &counter, {}, Algorithm::kDepthFirst);
        if (Succeeded(walked)) {
          EXPECT_LE(counter.points, *counts.rbegin());
        }
      },
      [&] {
        // A view that another thread uses takes the lock around its calls.
        NUVPCLODCache* view = nullptr;
        if (Failed(cloud->GetLODCache(view))) return;
        view->Lock();
        if (Succeeded(view->Request({std::string(kPositionName)})) && Succeeded(view->WaitLoad())) {
          LODPoints points;
          for (u32 i = 0; view->GetEntry(i, points) == kOk; ++i) EXPECT_LE(points.count, 3000U);
        }
        view->Unlock();
      },
      [&] {
        std::unique_ptr<NUVPointSet> set;
        const Result queried = cloud->Query(set);
        expect_whole(queried, Succeeded(queried) ? set->GetPointCount() : 0, 2);
      },
  };
  std::vector<std::thread> walkers;
  for (const auto& walk : walks) {
    walkers.emplace_back([&] {
      while (!done) walk();
    });
  }
  std::thread switcher([&] {
    for (u64 round = 0; !done; ++round) BestEffort(cloud->SetUpdateIteration(round % 2));
  });
  for (int round = 0; round < kRounds; ++round) {
    const Result updated = update(second, round % 2 == 1);
    if (Succeeded(updated)) {
      EXPECT_TRUE(Succeeded(cloud->PopLastUpdateIteration()));
    }
  }
  done = true;
  switcher.join();
  for (std::thread& walker : walkers) walker.join();
  EXPECT_GT(successes, 0U);
  EXPECT_EQ(cloud->GetUpdateIterationCount(), 2U);
}

// Threads that ask for the view at once, each for the first time, all get the cloud's one view.
TEST(ConcurrentCalls, FirstRequestsForTheViewGetTheSameOne) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const TestCloud cloud(RandomPoints(300, 34), SmallLODSettings(), {.durable = false});
    std::atomic<int> ready = 0;
    std::vector<NUVPCLODCache*> views(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back([&, thread] {
        for (++ready; ready < kThreads;) std::this_thread::yield();
        EXPECT_OK(cloud->GetLODCache(views[thread]));
      });
    }
    for (std::thread& thread : threads) thread.join();
    NUVPCLODCache* kept = nullptr;
    ASSERT_OK(cloud->GetLODCache(kept));
    EXPECT_THAT(views, testing::Each(kept));
  }
}

// A host thread asks for the level of detail while another rebuilds it. The thread sanitizer tells
// whether the asking reads what the rebuild replaces.
TEST(ConcurrentCalls, RequestsForTheLevelOfDetailBesideItsRebuilds) {
  const TestCloud cloud(RandomPoints(3000, 35), SmallLODSettings(), {.durable = false});
  std::atomic<bool> done = false;
  std::atomic<u32> answered = 0;
  std::thread asker([&] {
    while (!done) {
      NUVPCLODNodeCache* cache = nullptr;
      if (Succeeded(cloud->GetLODNodeCache(cache, false))) {
        ++answered;
        EXPECT_NE(cache, nullptr);
      }
    }
  });
  for (int round = 0; round < 20; ++round) EXPECT_OK(cloud->BuildLOD());
  done = true;
  asker.join();
  EXPECT_GT(answered, 0U);
}

// A const call beside walks that lay the cache out anew, each for the attributes that it asks for.
// The thread sanitizer tells whether the call reads the layout that a walk replaces.
TEST(ConcurrentCalls, TheCachesAttributesBesideWalksThatChangeThem) {
  const TestCloud cloud(RandomPoints(3000, 37), SmallLODSettings(), {.durable = false});
  std::atomic<bool> done = false;
  std::thread asker([&] {
    while (!done) {
      const std::vector<std::string> names = cloud->GetCacheMetaDataNames();
      EXPECT_LE(names.size(), 3U);
    }
  });
  for (int walk = 0; walk < 200; ++walk) {
    PointCounter counter;
    if (walk % 2 == 0) {
      EXPECT_OK(counter.RequestData(kColourName, kRead));
    }
    EXPECT_OK(cloud->Traverse(&counter, {}, Algorithm::kDepthFirst));
  }
  done = true;
  asker.join();
}

// A host thread that commits, and asks whether a cache is loading, beside walks that edit and lay
// the cache out anew. The thread sanitizer tells whether the commit writes back pages that a walk
// replaces, or takes the attributes that the level of detail must follow from under it.
TEST(ConcurrentCalls, CommitsAndPollsBesideWalksThatEditAndLayTheCacheOut) {
  const TestCloud cloud(RandomPoints(3000, 38), SmallLODSettings(), {.durable = false});
  std::atomic<bool> done = false;
  std::thread committer([&] {
    while (!done) {
      EXPECT_OK(cloud->Commit());
      (void)cloud->Loading();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  u32 edited = 0;
  for (int walk = 0; walk < 100; ++walk) {
    Collector collector(walk % 2 == 0 ? kReadWrite : kRead);
    collector.relabel = [walk](const TestPoint& point) { return static_cast<u8>(point.id + walk); };
    TraversalConfig config;
    config.use_worker = walk % 3 == 0;
    config.point_major = walk % 4 < 2;
    // A walk that would edit does not wait for a commit.
    const Result walked = collector.Walk(*cloud, config);
    if (walked != kLocked || walk % 2 != 0) {
      EXPECT_OK(walked);
    }
    edited += walk % 2 == 0 && Succeeded(walked);
  }
  done = true;
  committer.join();
  EXPECT_GT(edited, 0U);
}

}  // namespace
}  // namespace nuvpc
