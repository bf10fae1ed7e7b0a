// A dispatch that succeeds has handed over everything, once; one that cannot says so. Each round
// draws a cache, a thread count, an order and the queries, and compares with brute force.
#include <map>
#include <random>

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

class DispatchPromise : public testing::Test {
 protected:
  /// A cloud with a random cache and query, and the points that pass that.
  struct Scene {
    TestPoints passing;
    std::unique_ptr<TestCloud> cloud;
    bool all_cached = false;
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
    Scene scene{RandomPoints(kPoints, random_(), box), nullptr, l1 == kEveryPage};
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

  Algorithm DrawOrder() {
    return Pick({Algorithm::kDepthFirst, Algorithm::kBreadthFirst, Algorithm::kNearToFar});
  }
  u32 DrawThreads() { return Pick({0, 1, 2, 8}); }

  /// Whether there is an outcome to compare.
  bool Completed(Result result, bool all_cached) {
    if (result == kClusterTooLarge && !all_cached) return false;
    EXPECT_OK(result);
    paged_successes_ += !all_cached;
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
    SingleClient client(kReadWrite);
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
                                         DrawOrder());

    // Even a dispatch that gave up has stored the edits that it took.
    for (TestPoint& point : expected) point.label /= counts.contains(point.id) ? 2 : 1;
    ASSERT_EQ(SortedById(StoredPoints(cloud)), expected);
    if (!Completed(result, scene.all_cached)) continue;
    ASSERT_EQ(counts, CountAll(scene.passing, scene.passing));
    sliced_rounds += sliced;
  }
  EXPECT_GT(sliced_rounds, 0U);
}

TEST_F(DispatchPromise, LoneNodesComeOnceWhateverTheirScores) {
  for (u32 round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Scene scene = DrawScene();
    SingleClient client;
    if (const QueryPtr query = DrawClientQuery(scene)) client.AddQuery(query);
    client.score_of = [&](const NUVPointCloudNode&) { return Pick({-5, 0, 0, 1, 1 << 30}); };
    Counts counts;
    client.work = [&](const NodeTuples& tuples) {
      const std::lock_guard lock(client.mutex);
      counts.merge(CountAll(client.Points(tuples), {}));
      return kUnchanged;
    };
    // The second call finds the pages where the first has left them.
    for (int call = 0; call < 2; ++call) {
      counts.clear();
      ASSERT_OK((*scene.cloud)->Dispatch(&client, {.max_threads = DrawThreads()}, DrawOrder()));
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
        (*main.cloud)->DoubleDispatch(**other.cloud, &client, config, DrawOrder());
    if (!Completed(result, other.all_cached)) continue;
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
    if (!Completed(result, scene.all_cached)) continue;
    ASSERT_EQ(client.counts, CountAll(scene.passing, {}));
  }
}

}  // namespace
}  // namespace nuvpc
