// A cloud's life as a random sequence of all that a host can do to it.
#include <random>

#include "support/cloud_model.h"
#include "support/lod.h"

namespace nuvpc {
namespace {

struct Variant {
  // Googletest appends this to the test's name, so it must be unique among the rows and made of
  // letters and digits.
  const char* name;
  CoordinateSystem system;
  bool transform_origin;
  bool split_files;
  u32 leaf_points;
  u32 l1_pages;
  u32 loadable_node;
};

// Each action applies one change to the cloud and brings model_, current_, query_ and passes_ to
// the state expected after it; Compare then reads the cloud back against them. Rebuilding the LOD
// changes none of them, because the points must stay as they were.
class Sequence : public testing::TestWithParam<Variant> {
 protected:
  Sequence() : options_{.split_files = GetParam().split_files, .durable = false} {}

  static NUVPointCloudSettings Settings() {
    NUVPointCloudSettings settings = SmallLODSettings(GetParam().system);
    settings.SetBuilderTransformOrigin(GetParam().transform_origin);
    settings.SetMaxSplittedFilesBytes(3000);
    settings.SetMaxBuilderLeafPoints(GetParam().leaf_points);
    settings.SetPointPerPage(2 * GetParam().leaf_points);
    settings.SetMaxL1CachePage(GetParam().l1_pages);
    settings.SetMaxL2CachePage(GetParam().l1_pages / 2);
    settings.SetLoadableNode(GetParam().loadable_node);
    return settings;
  }

  // Gives 0 to limit - 1, so limit must not be zero.
  u32 Draw(u64 limit) { return random_() % limit; }

  void Update() {
    // Some scans reach outside the frame, so that it grows.
    const WYNMathPoint corner =
        Vec3<u32>{Draw(14), Draw(14), Draw(8)}.As<double>() - WYNMathVector{3, 3, 1};
    // A scan has at most 20 + 149 = 169 points, well below the step of 1000 in next_id_.
    TestScan scan(RandomPoints(20 + Draw(150), random_(), {corner, corner + WYNMathVector{4, 3, 5}},
                               next_id_ += 1000),
                  TestLayout(GetParam().system));
    if (Draw(2) == 0) {
      for (std::size_t i = 0; i < scan.points.size(); ++i) scan.overlap.push_back(Draw(4));
    }
    const UpdateConfig config = OverlapConfig(0.05 * (1 + Draw(20)), 0.04);
    ASSERT_EQ(cloud_->Update(next_id_, scan, {}, config, nullptr, nullptr), kOk);
    // The model must follow the cloud here, as it takes the origin that the cloud has after the
    // update.
    model_.Update(scan, config, cloud_->GetOrigin(), GetParam().system);
    current_ = model_.iterations.size() - 1;
  }

  void Edit() {
    model_.Edit(*cloud_, passes_);
    ASSERT_OK(EditPoints(*cloud_, Draw(2) ? Walk::kTraverse : Walk::kDispatch));
  }

  void ChangeQuery() {
    const u32 axis = Draw(3), limit = Draw(9), label = Draw(256);
    // A xor not B holds exactly when A equals B, which is how passes_ states it. With limit 4 and
    // label bound 100, a point at 2 with label 50 passes both ways, and one at 2 with label 150
    // fails both ways.
    query_ = Join(Where(Below(axis, limit)), Not(Where(LabelBelow(label))),
                  NUVPCIQuery::BitwiseOperator::kXor);
    // Captures by value, since passes_ outlives the drawn locals.
    passes_ = [=](const TestPoint& p) { return (p.position[axis] < limit) == (p.label < label); };
    ASSERT_OK(cloud_->SetQueryExpression(query_, true));
  }

  void Switch() {
    current_ = Draw(model_.iterations.size());
    ASSERT_OK(cloud_->SetUpdateIteration(current_));
  }

  void Pop() {
    const u64 last = model_.iterations.size() - 1;
    // The first iteration cannot be popped, and popping the current one succeeds with a remark
    // because the cloud has to move to another.
    ASSERT_EQ(cloud_->PopLastUpdateIteration(), last == 0          ? kNothingToPop
                                                : current_ == last ? kRemark
                                                                   : kOk);
    if (last > 0) model_.iterations.pop_back();
    // With three iterations and current_ 2, a pop leaves current_ at 1; an earlier current_ stays.
    current_ = std::min<u64>(current_, model_.iterations.size() - 1);
  }

  void RebuildLod() {
    cloud_->GetSettings().SetLODSpacing(0.2 * Draw(4));
    ASSERT_OK(cloud_->BuildLOD());
  }

  void Reopen() {
    cloud_.Reopen(options_);
    current_ = model_.iterations.size() - 1;
    // A reopened cloud stands at its newest iteration, and the query is set again because Compare
    // still filters by passes_.
    ASSERT_OK(cloud_->SetQueryExpression(query_, false));
  }

  void Compare() {
    ASSERT_EQ(cloud_->GetCurrentUpdateIteration(), current_);
    TestPoints expected = model_.iterations[current_], walked;
    std::erase_if(expected, std::not_fn(passes_));
    ASSERT_OK(CollectPoints(*cloud_, Draw(2) ? Walk::kTraverse : Walk::kDispatch, walked));
    ASSERT_EQ(walked, expected);
    std::unique_ptr<NUVPointSet> passing;
    ASSERT_OK(cloud_->Query(passing));
    ASSERT_EQ(passing->GetPointCount(), expected.size());

    // The model holds all points, so the query is lifted for the full comparison and restored for
    // the steps that follow.
    ASSERT_OK(cloud_->ClearQueries(true));
    ExpectCloudMatches(*cloud_, model_);
    ASSERT_OK(cloud_->SetQueryExpression(query_, true));
    ASSERT_THAT(ListTemporaries(cloud_.Directory()), testing::IsEmpty());
  }

  std::mt19937 random_{GetParam().leaf_points};
  const RepositoryOptions options_;
  const TestPoints points_ = RandomPoints(700, 4);
  // Members are initialised in the order of declaration: the cloud needs points_ and options_, and
  // model_ below asks the cloud for its origin.
  TestCloud cloud_{points_, Settings(), options_};
  CloudModel model_{{Shifted(points_, -cloud_->GetOrigin())}};
  u64 current_ = 0;
  u32 next_id_ = 0;
  Expression query_;
  PointPredicate passes_ = [](const TestPoint&) { return true; };
};

TEST_P(Sequence, TheCloudFollowsTheModelAfterEveryStep) {
  // A failed ASSERT leaves only the method it stands in, so the loop itself has to stop on
  // HasFailure.
  for (int step = 0; step < 60 && !HasFailure(); ++step) {
    const u32 action = Draw(10);
    SCOPED_TRACE(testing::Message() << "step " << step << ", action " << action);
    if (action <= 2) Update();
    if (action == 3) Edit();
    if (action == 4) ChangeQuery();
    if (action == 5) Switch();
    if (action == 6 || action == 7) Pop();
    if (action == 8) RebuildLod();
    if (action == 9) Reopen();
    if (!HasFailure()) Compare();
  }
}

// SmallCache has 12 first-level pages of 2 * 24 points, 576 in all, fewer than the 700 points that
// its cloud starts with.
INSTANTIATE_TEST_SUITE_P(
    System, Sequence,
    testing::Values(Variant{"Plain", CoordinateSystem::kFloat, false, false, 32, 1000, 0},
                    Variant{"SmallCache", CoordinateSystem::kFloat, false, true, 24, 12, 0},
                    Variant{"ShiftedDoubles", CoordinateSystem::kDouble, true, true, 50, 8, 80},
                    Variant{"TinyLeaves", CoordinateSystem::kDouble, false, false, 4, 1000, 6}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace nuvpc
