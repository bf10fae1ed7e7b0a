// A dispatch that succeeds has handed over everything, once; one that cannot says so. Each round
// draws a cache, a thread count, an order and the queries, and compares with brute force.
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "access/dispatch_clients.h"

namespace nuvpc {
namespace {

constexpr u32 kRounds = 40;
constexpr float kRadius = 0.1F;
constexpr u32 kEveryPage = 1000;
constexpr u32 kPoints = 1000;

/// For each id, one entry per time that the point was handed over.
using Counts = std::multimap<u32, u32>;

u32 CountNear(const TestPoint& point, const TestPoints& candidates) {
  return static_cast<u32>(std::count_if(candidates.begin(), candidates.end(), [&](auto& other) {
    const WYNMathVector gap = other.position - point.position;
    return Dot(gap, gap) <= double{kRadius} * kRadius;
  }));
}

Counts CountAll(const TestPoints& points, const TestPoints& candidates) {
  Counts counts;
  for (const TestPoint& point : points) counts.emplace(point.id, CountNear(point, candidates));
  return counts;
}

double BoxGap(const WYNMathBox& a, const WYNMathBox& b) {
  double squared = 0;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double gap = std::max({0.0, a.min[axis] - b.max[axis], b.min[axis] - a.max[axis]});
    squared += gap * gap;
  }
  return std::sqrt(squared);
}

/// For each leaf, itself and then the leaves whose boxes are within the radius of its own.
std::vector<std::vector<NUVPointCloudNode>> LeavesNear(const NUVPointCloudImpl& cloud) {
  // Rounding may make the engine take a leaf more, never one less.
  constexpr double kSlack = 1e-4;
  const std::vector<NUVPointCloudNode> leaves = Leaves(cloud);
  std::vector<WYNMathBox> boxes(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) EXPECT_TRUE(leaves[i].GetBoundingBox(boxes[i]));
  std::vector<std::vector<NUVPointCloudNode>> near(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    near[i].push_back(leaves[i]);
    for (std::size_t j = 0; j < leaves.size(); ++j) {
      if (j != i && BoxGap(boxes[i], boxes[j]) <= kRadius + kSlack) near[i].push_back(leaves[j]);
    }
  }
  return near;
}

/// Walks the leaves in its own order, each with the leaves near it as neighbours.
template <class Base>
class Leader final : public Base {
 public:
  using Base::Base;

  bool TraversalEnd() override { return leading && queue.empty(); }
  NUVPCNodeCluster GetCurrentNodeCluster() override { return queue.front(); }
  void Pop() override { queue.pop_front(); }
  void RequeueCurrentNodeCluster() override { requeued.push_back(queue.front()); }
  void RestartTraversal() override { queue = std::exchange(requeued, {}); }

  void Lead(const std::vector<std::vector<NUVPointCloudNode>>& near, bool with_neighbours) {
    leading = true;
    queue.clear();
    for (const auto& leaves : near) {
      NUVPCNodeCluster& cluster = queue.emplace_back(leaves.front());
      if (with_neighbours) cluster.Neighbours().assign(leaves.begin() + 1, leaves.end());
    }
  }

  bool leading = false;
  std::deque<NUVPCNodeCluster> queue;
  std::deque<NUVPCNodeCluster> requeued;
};

std::set<u32> IdsOf(const Counts& counts) {
  std::set<u32> ids;
  for (const auto& entry : counts) ids.insert(entry.first);
  return ids;
}

class DispatchPromise : public testing::Test {
 protected:
  /// A cloud with a random cache and query, and the points that pass that.
  struct Scene {
    TestPoints passing;
    std::unique_ptr<TestCloud> cloud;
    u32 l1_pages = 0;
    bool all_cached = false;

    /// A cache with room for the largest cluster of a leaf and its neighbours must not give up.
    bool HoldsEveryCluster() const {
      std::size_t largest = 0;
      for (const auto& leaves : LeavesNear(**cloud)) largest = std::max(largest, leaves.size());
      return all_cached || l1_pages >= largest;
    }
  };

  template <class T>
  T Pick(std::initializer_list<T> values) {
    return values.begin()[random_() % values.size()];
  }

  Scene DrawScene(const WYNMathBox& box = {{0, 0, 0}, {10, 10, 10}}) {
    const u32 l1 = Pick<u32>({1, 2, 4, 6, 8, 10, 12, 16, 24, kEveryPage});
    NUVPointCloudSettings settings = PagedSettings(
        l1, Pick({1, 2, 9}), Pick({CoordinateSystem::kFloat, CoordinateSystem::kDouble}));
    settings.SetPointPerPage(Pick({32, 64}));
    settings.SetLoadableNode(Pick({0, 0, 60, 400}));
    Scene scene{RandomPoints(kPoints, random_(), box), nullptr, l1, l1 == kEveryPage};
    scene.cloud = std::make_unique<TestCloud>(scene.passing, settings, kNotDurable);
    if (Pick({false, true})) {
      EXPECT_OK((*scene.cloud)->AddQuery(Below(0, 7), true));
      std::erase_if(scene.passing, [](const TestPoint& point) { return point.position.x >= 7; });
    }
    return scene;
  }

  /// Null half of the time.
  QueryPtr DrawClientQuery(Scene& scene) {
    if (Pick({false, true})) return nullptr;
    std::erase_if(scene.passing, [](const TestPoint& point) { return point.label >= 200; });
    return LabelBelow(200);
  }

  /// The orders that follow the tree, and the client's own.
  Algorithm DrawOrder() {
    return Pick({Algorithm::kDepthFirst, Algorithm::kBreadthFirst, Algorithm::kNearToFar,
                 Algorithm::kClientOrder});
  }
  u32 DrawThreads() { return Pick({0, 1, 2, 8}); }

  /// Whether there is an outcome to compare. Only a cache too small for some cluster may give up.
  bool Completed(Result result, const Scene& scene) {
    if (result == kClusterTooLarge && !scene.HoldsEveryCluster()) return false;
    EXPECT_OK(result);
    paged_successes_ += !scene.all_cached;
    return true;
  }

  // A dispatch that always gave up would keep the promise too.
  void TearDown() override { EXPECT_GE(paged_successes_, kRounds / 5); }

  std::mt19937 random_{6};
  u32 paged_successes_ = 0;
};

TEST_F(DispatchPromise, RadiusCountsWithinOneCloud) {
  u32 sliced_rounds = 0;
  for (u32 round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Scene scene = DrawScene();
    NUVPointCloudImpl& cloud = **scene.cloud;
    Leader<SingleClient> client(kReadWrite);
    const Algorithm order = DrawOrder();
    if (order == Algorithm::kClientOrder) client.Lead(LeavesNear(cloud), true);
    if (const QueryPtr query = DrawClientQuery(scene)) client.AddQuery(query);
    Counts counts;
    bool sliced = false;
    // Labels are only halved, and only where they pass: an edit cannot change what passes.
    client.work = [&](const NodeTuples& tuples) {
      const TestPoints own = client.Points({tuples.data(), 1});
      Counts found = CountAll(own, client.Points(tuples));
      for (u64 i = 0; i < own.size(); ++i) {
        client.Label(tuples[0], i) = static_cast<char>(u8(client.Label(tuples[0], i)) / 2);
      }
      const std::lock_guard lock(client.mutex);
      counts.merge(found);
      sliced |= std::get<NUVPointCloudNode>(tuples[0]).IsSlice();
      return kEdited;
    };
    TestPoints expected = SortedById(StoredPoints(cloud));
    const Result result = cloud.Dispatch(&client,
                                         {.max_threads = DrawThreads(),
                                          .neighbours = kWithinDistance,
                                          .neighbour_distance = kRadius},
                                         order);

    // Even a dispatch that gave up has stored the edits that it took.
    for (TestPoint& point : expected) point.label /= counts.contains(point.id) ? 2 : 1;
    ASSERT_EQ(SortedById(StoredPoints(cloud)), expected);
    if (!Completed(result, scene)) continue;
    ASSERT_EQ(counts, CountAll(scene.passing, scene.passing));
    sliced_rounds += sliced;
  }
  EXPECT_GT(sliced_rounds, 0U);
}

TEST_F(DispatchPromise, LoneNodesComeOnceWhateverTheirScores) {
  for (u32 round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Scene scene = DrawScene();
    Leader<SingleClient> client;
    if (const QueryPtr query = DrawClientQuery(scene)) client.AddQuery(query);
    client.score_of = [&](const NUVPointCloudNode&) { return Pick({-5, 0, 0, 1, 1 << 30}); };
    Counts counts;
    client.work = [&](const NodeTuples& tuples) {
      const std::lock_guard lock(client.mutex);
      counts.merge(CountAll(client.Points(tuples), {}));
      return kUnchanged;
    };
    const Algorithm order =
        Pick({Algorithm::kDepthFirst, Algorithm::kBreadthFirst, Algorithm::kNearToFar,
              Algorithm::kClientOrder, Algorithm::kColumns});
    // In the column order a point comes once in every column whose nodes hold it.
    const bool columns = order == Algorithm::kColumns;
    const DispatcherConfig config{.max_threads = DrawThreads(),
                                  .neighbours = columns ? kColumnNeighbours : kNoNeighbours};
    // The second call finds the pages where the first has left them.
    for (int call = 0; call < 2; ++call) {
      counts.clear();
      if (order == Algorithm::kClientOrder) client.Lead(LeavesNear(**scene.cloud), false);
      const Result result = (*scene.cloud)->Dispatch(&client, config, order);
      if (columns) {
        // A column's nodes come together, so a column may be more than the cache can hold.
        if (result == kClusterTooLarge && !scene.all_cached) break;
        ASSERT_OK(result);
        ASSERT_EQ(IdsOf(counts), IdsOf(CountAll(scene.passing, {})));
        continue;
      }
      ASSERT_OK(result);
      ASSERT_EQ(counts, CountAll(scene.passing, {}));
    }
    paged_successes_ += !scene.all_cached;
  }
}

TEST_F(DispatchPromise, RadiusCountsBetweenTwoClouds) {
  for (u32 round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Scene main = DrawScene();
    Scene other = DrawScene({{-2, 1, 0}, {9, 12, 8}});
    DoubleClient client;
    if (const QueryPtr query = DrawClientQuery(main)) client.AddQuery(query);
    if (const QueryPtr query = DrawClientQuery(other)) client.AddOtherQuery(query);
    Counts counts;
    client.work = [&](auto&, const NodeTuples& own, const NodeTuples& others) {
      Counts found = CountAll(client.Points(own), client.OtherPoints(others));
      const std::lock_guard lock(client.mutex);
      counts.merge(found);
      return kUnchanged;
    };
    DoubleDispatcherConfig config;
    config.max_threads = DrawThreads();
    config.other_distance = kRadius;
    const Result result =
        (*main.cloud)
            ->DoubleDispatch(
                **other.cloud, &client, config,
                Pick({Algorithm::kDepthFirst, Algorithm::kBreadthFirst, Algorithm::kNearToFar}));
    if (result == kClusterTooLarge && !other.all_cached) continue;
    ASSERT_OK(result);
    paged_successes_ += !other.all_cached;
    ASSERT_EQ(counts, CountAll(main.passing, other.passing));
  }
}

class QuadrantClient final : public Client<NUVPCOrientedSampleDispatcher> {
 public:
  using NUVPCOrientedSampleDispatcher::Run_;

  Result QuadrantDispatch(const NodeTuples& tuples, const double min[2],
                          const double max[2]) override {
    const TestPoints inside = Passing(Points(tuples), [&](const TestPoint& point) {
      const WYNMathPoint at = GetPlane().Project(point.position);
      return at.x >= min[0] && at.x < max[0] && at.y >= min[1] && at.y < max[1];
    });
    const std::lock_guard lock(mutex);
    counts.merge(CountAll(inside, {}));
    return kUnchanged;
  }

  Counts counts;
};

TEST_F(DispatchPromise, EveryPointIsInOneQuadrantOfATiltedPlane) {
  std::uniform_real_distribution<double> coordinate(-1, 1);
  const auto draw = [&] {
    return WYNMathVector{coordinate(random_), coordinate(random_), coordinate(random_)};
  };
  for (u32 round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Scene scene = DrawScene();
    QuadrantClient client;
    if (const QueryPtr query = DrawClientQuery(scene)) client.AddQuery(query);
    const WYNMathPlane plane{draw() * 50, draw(), draw()};
    const Result result = client.Run_(**scene.cloud, plane, {.max_threads = DrawThreads()});
    EXPECT_EQ(client.InitTraversal({}), kUnexpected) << "outside a run";
    if (!Completed(result, scene)) continue;
    ASSERT_EQ(client.counts, CountAll(scene.passing, {}));
  }
}

}  // namespace
}  // namespace nuvpc
