// Random sequences of walks on one cloud, against a plain list of its points.
#include <random>
#include <set>

#include "access/collector.h"

namespace nuvpc {
namespace {

using Predicate = std::function<bool(const TestPoint&)>;

/// An expression, and the same worked out by hand.
struct Filter {
  Expression expression;
  // Passes everything, to match an expression that was never set.
  Predicate passes = [](const TestPoint&) { return true; };
};

class RandomWalks : public testing::TestWithParam<u32> {
 protected:
  // Hides the expression helper of the same name, which is why RandomFilter writes nuvpc::Below.
  // The limit must not be 0.
  u32 Below(u32 limit) { return random_() % limit; }
  bool OneIn(u32 cases) { return Below(cases) == 0; }

  NUVPointCloudSettings RandomSettings() {
    NUVPointCloudSettings settings =
        PagedSettings(Below(4), Below(4), static_cast<CoordinateSystem>(Below(2)));
    if (OneIn(5)) settings = SmallSettings(settings.GetCoordinateSystem());
    if (OneIn(5)) settings.SetMaxCacheBytes(Below(20'000));
    if (OneIn(3)) settings.SetPointPerPage(1 + Below(600));
    if (OneIn(3)) settings.SetLoadableNode(Below(500));
    return settings;
  }

  Filter RandomFilter(u32 depth) {
    // Depth 0 always gives a single comparison, which ends the recursion.
    if (depth == 0 || OneIn(3)) {
      const u32 axis = Below(3);
      const double limit = Below(1100) / 100.0;
      const u8 label = Below(256);
      if (OneIn(2)) return {Where(LabelBelow(label)), [=](auto& p) { return p.label < label; }};
      return {Where(nuvpc::Below(axis, limit)), [=](auto& p) { return p.position[axis] < limit; }};
    }
    const Filter a = RandomFilter(depth - 1);
    // The lambda copies a, so the predicate outlives this call.
    if (OneIn(4)) return {Not(a.expression), [=](auto& p) { return !a.passes(p); }};
    const Filter b = RandomFilter(depth - 1);
    const u32 op = Below(3);
    return {Join(a.expression, b.expression, static_cast<NUVPCIQuery::BitwiseOperator>(op)),
            [=](auto& p) {
              const int votes = a.passes(p) + b.passes(p);
              // Indexed by the operator's number: both, at least one, exactly one. If only a
              // passes, votes is 1 and the entries are false, true, true.
              return std::array{votes == 2, votes > 0, votes == 1}[op];
            }};
  }

  /// Mostly the last one again, since a layout that is reused is the harder case.
  void ChangeConfig() {
    config_.mode = OneIn(2) ? TraversalMode::kAddScores : TraversalMode::kClock;
    config_.viewpoint = {1.0 * Below(10), 1.0 * Below(10), 1.0 * Below(10)};
    for (bool* flag : {&config_.point_major, &config_.narrow_positions, &config_.widen_attributes,
                       &config_.keep_layout, &config_.keep_worker}) {
      // Five flags with one chance in twelve each leave all of them as they were in about 65 of
      // 100 steps.
      if (OneIn(12)) *flag = !*flag;
    }
    if (OneIn(6)) config_.tiers = OneIn(2) ? CacheTiers::kOne : CacheTiers::kTwo;
  }

  void WalkOnce(NUVPointCloudImpl& cloud, bool background) {
    const bool edits = OneIn(3);
    Collector client(edits ? kReadWrite : kRead);
    const Filter own = OneIn(3) ? RandomFilter(2) : Filter{};
    client.SetQueryExpression(own.expression);
    client.loadable = [&](const NUVPointCloudNode& node, int& score) {
      // Scores run from -5 to 34, and now and then the largest int, on which adding anything more
      // would overflow.
      score = OneIn(20) ? std::numeric_limits<int>::max() : static_cast<int>(Below(40)) - 5;
      return node.IsLoadable() ? kOk : kDescend;
    };
    const u8 salt = Below(256);
    // Wraps at 256: id 300 with salt 10 gives 54.
    client.relabel = [&](const TestPoint& point) { return static_cast<u8>(point.id + salt); };
    client.accept_edit = [&](const NUVPointCloudNode& node) {
      if (OneIn(4)) return kUnchanged;
      for (u64 i = 1; i <= node.GetClusterPoints(); ++i) {
        // Counts back from the end, since the points of this leaf were the last ones offered.
        // After 10 earlier points, a leaf of 3 is read at 12, 11 and 10.
        const TestPoint& point = *(client.offered.end() - static_cast<i64>(i));
        points_[point.id].label = client.relabel(point);
      }
      return kEdited;
    };

    // Worked out before the walk, because accepted edits change labels in points_ and the filters
    // may test labels.
    const TestPoints wanted =
        Passing(points_, [&](auto& point) { return own.passes(point) && filter_.passes(point); });
    TraversalConfig config = config_;
    config.use_worker = background;
    if (background && OneIn(2)) config.mode = TraversalMode::kSetScores;
    ASSERT_OK(client.Walk(cloud, config, static_cast<Algorithm>(Below(3))));
    if (!background) {
      ASSERT_EQ(client.Offered(), wanted);
    } else {
      std::set<u32> ids;
      for (const TestPoint& point : client.offered) ids.insert(point.id);
      // A walk with a worker may leave points out, so only those it offered are compared. A
      // repeated or unwanted point still makes the lists differ.
      ASSERT_EQ(client.Offered(), Passing(wanted, [&](auto& p) { return ids.contains(p.id); }));
    }
  }

  std::mt19937 random_{GetParam()};
  // Draws from random_, which must therefore be declared first. Adding 1 keeps the cloud from
  // being empty.
  TestPoints points_ = RandomPoints(1 + Below(1500), GetParam());
  TraversalConfig config_;
  Filter filter_;
};

TEST_P(RandomWalks, OfferEveryPassingPointOnceAndKeepEveryAcceptedEdit) {
  TestCloud cloud(points_, RandomSettings(), kNotDurable);
  // A failed assertion in WalkOnce only leaves that function, so the loop has to look for failures
  // itself.
  for (int step = 0; step < 40 && !HasFailure(); ++step) {
    SCOPED_TRACE(step);
    if (OneIn(4)) {
      filter_ = OneIn(3) ? Filter{} : RandomFilter(2);
      ASSERT_OK(cloud->SetQueryExpression(filter_.expression, OneIn(2)));
    }
    if (OneIn(10)) {
      std::unique_ptr<NUVPointSet> set;
      ASSERT_OK(cloud->Query(set));
      EXPECT_EQ(set->GetPointCount(), Passing(points_, filter_.passes).size());
    }
    if (OneIn(15)) {
      const CoordinateSystem system = cloud->GetCoordinateSystem();
      cloud->GetSettings() = RandomSettings();
      cloud.Reopen(kNotDurable);
      // The new settings may name another coordinate system, but the stored cloud keeps its own.
      ASSERT_EQ(cloud->GetCoordinateSystem(), system);
      // Reopening drops the query from the cloud, so the filter kept beside it has to go too.
      filter_ = {};
    }
    ChangeConfig();
    WalkOnce(*cloud, OneIn(3));
  }
  // The last comparison reads what was stored, after all edits of the forty steps.
  cloud.Reopen();
  EXPECT_EQ(SortedById(StoredPoints(*cloud)), points_);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomWalks, testing::Range(0U, 40U));

}  // namespace
}  // namespace nuvpc
