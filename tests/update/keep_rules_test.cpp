// Series of updates of both scan types, against models that compare every pair of points.
#include <algorithm>
#include <random>

#include "core/morton.h"
#include "support/lod.h"
#include "support/station_model.h"
#include "update/fixture.h"

namespace nuvpc {
namespace {

// One way to set up the cloud and its scans. The defaults are those of the plain case, so an entry
// names only what differs from it.
struct Variant {
  const char* name;
  CoordinateSystem system = CoordinateSystem::kFloat;
  void (*adjust)(NUVPointCloudSettings&) = [](NUVPointCloudSettings&) {};
  bool grows = false;
  bool other_layout = false;
  RepositoryOptions options = kNotDurable;
};

// GoogleTest finds this by its name and signature, and the suite below makes its test names from
// the output. The names must therefore be unique and hold only letters, digits and underscores.
void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

class KeepRules : public ::testing::TestWithParam<Variant> {
 protected:
  static constexpr u32 kRounds = 4;
  static constexpr u32 kScanPoints = 600;

  static NUVPointCloudSettings Settings() {
    NUVPointCloudSettings settings = SmallLODSettings(GetParam().system);
    GetParam().adjust(settings);
    return settings;
  }

  /// Another part of the site in each round; with growth, on alternate sides beyond it.
  static WYNMathBox Area(u32 round) {
    // With growth, rounds 0 to 3 span 3 to 9, -2.5 to 5.5, 7 to 17 and -7.5 to 4.5 in x and y;
    // without it they span 1 to 5, 2 to 6, 3 to 7 and 4 to 8.
    const double low = GetParam().grows ? (round % 2 ? -2.5 * round : 3.0 + 2 * round) : 1 + round;
    const double size = GetParam().grows ? 6 + 2 * round : 4;
    return {{low, low, 2}, {low + size, low + size, 8}};
  }

  TestScan Scan(u32 round) const {
    // The ids start at 10,000, 20,000 and so on, with 600 to a round, so each scan's ids lie above
    // those of the rounds before. ExpectUpdate relies on this to tell old points from new.
    TestScan scan(RandomPoints(kScanPoints, round + 2, Area(round), (round + 1) * 10'000),
                  TestLayout(GetParam().system));
    if (!GetParam().other_layout) return scan;
    // In another order, with an attribute of its own, and without colours and labels.
    scan.layout.Clear();
    EXPECT_OK(scan.layout.RegisterMetaData("EXTRA", 3));
    EXPECT_OK(scan.layout.RegisterMetaData(kIdName, sizeof(u32)));
    EXPECT_OK(scan.layout.RegisterMetaData(kPositionName, PositionSize(GetParam().system)));
    return scan;
  }

  /// What the cloud makes of a scan's points.
  TestPoints AsStored(TestPoints points) const {
    for (TestPoint& point : points) {
      WithReal(GetParam().system, [&]<class Real>(Real) {
        // The subtraction is done in the cloud's own coordinate type, with the loss of precision
        // that brings. Were the model to compare the unrounded doubles, it could decide
        // differently about points close to a distance limit.
        const Vec3<Real> stored = point.position.As<Real>() - cloud_->GetOrigin().As<Real>();
        point.position = stored.template As<double>();
      });
    }
    return points;
  }

  // Takes the model's result sorted by id, the old points first, and compares it with the whole
  // cloud. It must run once for each round, as it also appends the new state to the history.
  void ExpectUpdate(TestScan& scan, const UpdateConfig& config, const UpdateInput& input,
                    TestPoints expected) {
    const u32 first_new_id = scan.points.front().id;
    const auto kept = std::count_if(expected.begin(), expected.end(),
                                    [&](const TestPoint& p) { return p.id < first_new_id; });
    // Guards the scene and not the update: if the model keeps every old point, the removal rules
    // are not tested.
    EXPECT_LT(kept, std::ssize(history_.back())) << "the scene removes nothing";
    for (TestPoint& point : std::span(expected).subspan(kept)) {
      // Such a scan brings neither colours nor labels, so its new points are expected with zeros
      // there, while the old points before them keep their own.
      if (GetParam().other_layout) point = {point.position, {}, point.id, 0};
    }
    ASSERT_EQ(UpdateWith(*cloud_, scan, config, input), kOk);
    ASSERT_EQ(Contents(*cloud_), expected);
    ExpectSoundTree();
    EXPECT_THAT(ListTemporaries(cloud_.Directory()), ::testing::IsEmpty());
    // Kept in the order of storage and not sorted by id, so that later comparisons also notice a
    // change of order.
    history_.push_back(StoredPoints(*cloud_));
  }

  /// Each leaf has its points in its cell, in Morton order, and their exact box.
  void ExpectSoundTree() const {
    const auto positions = cloud_->ClonePositions();
    WithReal(GetParam().system, [&]<class Real>(Real) {
      MortonQuantizer<Real> frame;
      ASSERT_OK(GetSeedQuantizer(*cloud_, frame));
      for (const NUVPointCloudNode& leaf : Leaves(*cloud_)) {
        std::vector<Vec3<Real>> points(leaf.GetClusterPoints());
        ASSERT_THAT(points.size(), ::testing::AllOf(::testing::Gt(0), ::testing::Le(32)));
        positions->Seek(leaf.GetFirstPoint());
        ASSERT_OK(positions->Read(points.data(), points.size()));
        WYNMathBox box, stored_box;
        // Starting from the leaf's own code makes the first comparison below a check of the cell's
        // lower bound. After the loop the variable holds the last and greatest code, so the one
        // call of CellHoldsCode checks the upper bound for all the points.
        u64 code = leaf.GetCode();
        for (const Vec3<Real>& point : points) {
          ASSERT_LE(code, ComputeMortonCode(frame, point));
          code = ComputeMortonCode(frame, point);
          box.Add(point);
        }
        ASSERT_TRUE(CellHoldsCode(leaf.GetCode(), leaf.GetDepth(), code));
        ASSERT_TRUE(leaf.GetBoundingBox(stored_box));
        ASSERT_EQ(stored_box, box);
      }
    });
  }

  void ExpectHistoryBySwitchingAndPopping() {
    // Makes sure that the growing variants really outgrow their first frame and that the others do
    // not.
    EXPECT_EQ(cloud_->GetSeedPlacement().level > kRootDepth, GetParam().grows);
    ExpectSoundLOD(*cloud_);
    // From here on, the states must come from what was written and not from what the updated cloud
    // still held in memory.
    cloud_.Reopen(GetParam().options);
    for (u64 iteration = 0; iteration < history_.size(); ++iteration) {
      ASSERT_OK(cloud_->SetUpdateIteration(iteration));
      ASSERT_EQ(StoredPoints(*cloud_), history_[iteration]);
    }
    // The loop above ends on the newest iteration, and each pop must bring back the one before it.
    // Entry 0 is the first build, which is not popped.
    while (history_.size() > 1) {
      history_.pop_back();
      ASSERT_OK(cloud_->PopLastUpdateIteration());
      ASSERT_EQ(StoredPoints(*cloud_), history_.back());
    }
  }

  // Must stay declared before the history, whose first entry is read from this cloud when the
  // members are initialised.
  TestCloud cloud_{RandomPoints(2000, 1), Settings(), GetParam().options};
  std::vector<TestPoints> history_{StoredPoints(*cloud_)};
};

TEST_P(KeepRules, OverlapScansMatchTheModel) {
  std::mt19937 random(7);
  for (u32 round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TestScan scan = Scan(round);
    // Round 1 leaves the flags empty, to cover a scan that has none; the other rounds draw values
    // from 0 to 3 for each point.
    for (u32 i = 0; round != 1 && i < kScanPoints; ++i) scan.overlap.push_back(random() % 4);
    UpdateConfig config = OverlapConfig(0.2, 0.08);
    // Runs through the methods with the values 0, 1 and 2, and then 0 again in the last round.
    config.SetUpdateMethod(static_cast<UpdateMethod>(round % 3));
    const TestScan stored(AsStored(scan.points), scan.layout, scan.overlap);
    ASSERT_NO_FATAL_FAILURE(ExpectUpdate(
        scan, config, {}, MergeByOverlap(history_.back(), stored, config, GetParam().system)));
  }
  ExpectHistoryBySwitchingAndPopping();
}

TEST_P(KeepRules, StationScansMatchTheModel) {
  for (u32 round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TestScan scan = Scan(round);
    UpdateConfig config;
    config.SetUpdateMethod(round == 1 ? UpdateMethod::kPreferNew : UpdateMethod::kByDeltaE);
    config.SetMaximumDeltaE(round == 2 ? 0 : 1);
    config.SetMaximumObjectThickness(round == 0 ? 0 : 4);
    config.SetVoxelDiagonal(0.2);
    config.SetDeltaProximityDistance(0.3);
    config.SetInitKeepDistance(0.25);
    config.SetFiltErosionDistance(0.3);
    config.SetFiltDilationDistance(0.45);

    // Each corner of the area looks at it, all round or across a part of it.
    UpdateInput input;
    const WYNMathBox area = Area(round);
    // In each round one station sees all round and the other only a part, and they swap from round
    // to round: in round 0 the one at the minimum corner sees all round, in round 1 the one at the
    // maximum.
    for (const WYNMathPoint& corner : {area.min, area.max}) {
      const bool partial = (round + (corner == area.min)) % 2 == 0;
      input.AddViewpoint({.position = corner,
                          .direction = area.Centre() - corner,
                          .second_direction = {0.1, 0, 1},
                          .angular_step = 3,
                          .elevation_half_range = partial ? 35.0 : 90.0,
                          .azimuth_half_range = partial ? 40.0 : 180.0});
    }
    // The model reads the cloud as it is before the update, so this has to come first.
    const TestPoints expected = MergeByStations(*cloud_, scan, input, config);
    ASSERT_NO_FATAL_FAILURE(ExpectUpdate(scan, config, input, expected));
  }
  ExpectHistoryBySwitchingAndPopping();
}

using Settings = NUVPointCloudSettings;

const Variant kVariants[] = {
    {.name = "Plain"},
    {.name = "Growing", .grows = true},
    {.name = "GrowingDoubles", .system = CoordinateSystem::kDouble, .grows = true},
    {.name = "OtherLayout", .system = CoordinateSystem::kDouble, .other_layout = true},
    {.name = "Origin", .adjust = [](Settings& s) { s.SetBuilderTransformOrigin(true); }},
    {.name = "SmallCache", .adjust = [](Settings& s) { s.SetMaxCacheBytes(100'000); }},
    // Two pages of each cloud at a time, which cannot hold a node with all its neighbours.
    {.name = "FewPages",
     .adjust =
         [](Settings& s) {
           // Two pages of 8 hold 16 points, which is less than a single full leaf of 32.
           s.SetMaxL1CachePage(2);
           s.SetPointPerPage(8);
         }},
    {.name = "LoadableSubtrees", .adjust = [](Settings& s) { s.SetLoadableNode(100); }},
    {.name = "SplitFiles",
     .adjust = [](Settings& s) { s.SetMaxSplittedFilesBytes(8000); },
     .options = {.split_files = true, .durable = false}},
};

// With an empty prefix the test names start with the suite's own name.
INSTANTIATE_TEST_SUITE_P(, KeepRules, ::testing::ValuesIn(kVariants),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace nuvpc
