// Series of updates of both scan types, against models that compare every pair of points.
#include <algorithm>
#include <random>
#include <set>

#include "core/morton.h"
#include "support/lod.h"
#include "update/fixture.h"
#include "update/scan_station.h"

namespace nuvpc {
namespace {

struct Variant {
  const char* name;
  CoordinateSystem system = CoordinateSystem::kFloat;
  void (*adjust)(NUVPointCloudSettings&) = [](NUVPointCloudSettings&) {};
  bool grows = false;
  bool other_layout = false;
  RepositoryOptions options = kNotDurable;
};

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

/// The first point of each voxel of each leaf of the imported scan.
TestPoints ThinByVoxels(const NUVPointCloudImpl& scan, double diagonal) {
  const std::vector<NUVPointCloudNode> leaves = Leaves(scan);
  i32 deepest = kRootDepth;
  for (const NUVPointCloudNode& leaf : leaves) deepest = std::max(deepest, leaf.GetDepth());
  WYNMathBox box;
  EXPECT_OK(scan.GetBoundingBox(box));
  const WYNMathVector sides = box.Extent() / std::exp2(deepest + 2);

  const TestPoints points = StoredPoints(scan);
  TestPoints thinned;
  for (const NUVPointCloudNode& leaf : leaves) {
    EXPECT_TRUE(leaf.GetSpaceBoundingBox(box));
    std::set<std::array<double, 3>> taken;
    for (const TestPoint& point :
         std::span(points).subspan(leaf.GetFirstPoint(), leaf.GetClusterPoints())) {
      std::array<double, 3> voxel{};
      for (std::size_t a = 0; a < 3; ++a) {
        const double size = sides[a] / std::max(1.0, std::round(sides[a] * WYNSQRT3 / diagonal));
        const double last = std::max(1.0, std::round(box.Extent()[a] / size)) - 1;
        voxel[a] = std::clamp(std::floor((point.position[a] - box.min[a]) / size), 0.0, last);
      }
      if (taken.insert(voxel).second) thinned.push_back(point);
    }
  }
  return thinned;
}

/// The rules of a scan from stations, on stored positions.
template <class Real>
struct StationModel {
  const UpdateConfig& config;
  ScanStations stations = {};

  static bool AnyWithin(const TestPoints& points, const TestPoint& centre, double distance) {
    const Real radius = static_cast<float>(distance);
    return std::any_of(points.begin(), points.end(), [&](const TestPoint& point) {
      const Vec3<Real> position = point.position.As<Real>();
      return position.SquareDistanceTo(centre.position.As<Real>()) < radius * radius;
    });
  }

  bool IsObsolete(const TestPoint& old, const TestPoints& scanned) const {
    const double proximity = config.GetDeltaProximityDistance();
    bool seen = false;
    bool enclosed = false;
    std::vector<WYNMathVector> hidden_from;
    for (const ScanStation& station : stations) {
      const double behind = station.SignedDistance(old.position).value_or(INFINITY);
      if (behind < -proximity) return true;
      seen |= behind < proximity;
      if (behind < proximity || behind >= config.GetMaximumObjectThickness()) continue;
      const WYNMathVector ray = MakeUnitDirection(old.position - station.GetPosition());
      for (const WYNMathVector& other : hidden_from) enclosed |= Dot(ray, other) < -0.5;
      hidden_from.push_back(ray);
    }
    if (!AnyWithin(scanned, old, config.GetInitKeepDistance())) return enclosed && !seen;
    return config.GetUpdateMethod() == UpdateMethod::kPreferNew || config.GetMaximumDeltaE() <= 0;
  }

  TestPoints Merge(const TestPoints& old_points, const NUVPointCloudImpl& scan) {
    const TestPoints scanned = StoredPoints(scan);
    for (ScanStation& station : stations) {
      for (const TestPoint& point : scanned) station.AddPoint(point.position);
    }
    TestPoints kept, obsolete;
    for (const TestPoint& old : old_points) {
      (IsObsolete(old, scanned) ? obsolete : kept).push_back(old);
    }
    TestPoints seeds = obsolete;
    std::erase_if(seeds, [&](const TestPoint& point) {
      return AnyWithin(kept, point, config.GetFiltErosionDistance());
    });
    for (const TestPoint& point : obsolete) {
      if (!AnyWithin(seeds, point, config.GetFiltDilationDistance())) kept.push_back(point);
    }
    TestPoints merged = kept;
    for (const TestPoint& point : ThinByVoxels(scan, config.GetVoxelDiagonal())) {
      if (!AnyWithin(kept, point, config.GetInitKeepDistance())) merged.push_back(point);
    }
    return SortedById(merged);
  }
};

class KeepRules : public ::testing::TestWithParam<Variant> {
 protected:
  static constexpr u32 kRounds = 4;
  static constexpr u32 kScanPoints = 900;

  static NUVPointCloudSettings Settings() {
    NUVPointCloudSettings settings = SmallLODSettings(GetParam().system);
    GetParam().adjust(settings);
    return settings;
  }

  /// Another part of the site in each round; with growth, on alternate sides beyond it.
  static WYNMathBox Area(u32 round) {
    const double low = GetParam().grows ? (round % 2 ? -2.5 * round : 3.0 + 2 * round) : 1 + round;
    const double size = GetParam().grows ? 6 + 2 * round : 4;
    return {{low, low, 2}, {low + size, low + size, 8}};
  }

  TestScan Scan(u32 round) const {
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
        const Vec3<Real> stored = point.position.As<Real>() - cloud_->GetOrigin().As<Real>();
        point.position = stored.template As<double>();
      });
    }
    return points;
  }

  void ExpectUpdate(TestScan& scan, const UpdateConfig& config, const UpdateInput& input,
                    TestPoints expected) {
    const u32 first_new_id = scan.points.front().id;
    const auto kept = std::count_if(expected.begin(), expected.end(),
                                    [&](const TestPoint& p) { return p.id < first_new_id; });
    EXPECT_LT(kept, std::ssize(history_.back())) << "the scene removes nothing";
    for (TestPoint& point : std::span(expected).subspan(kept)) {
      if (GetParam().other_layout) point = {point.position, {}, point.id, 0};
    }
    ASSERT_EQ(UpdateWith(*cloud_, scan, config, input), kOk);
    ASSERT_EQ(Contents(*cloud_), expected);
    ExpectSoundTree();
    ExpectSoundLOD(*cloud_);
    EXPECT_THAT(ListTemporaries(cloud_.Directory()), ::testing::IsEmpty());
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
    EXPECT_EQ(cloud_->GetSeedPlacement().level > kRootDepth, GetParam().grows);
    cloud_.Reopen(GetParam().options);
    for (u64 iteration = 0; iteration < history_.size(); ++iteration) {
      ASSERT_OK(cloud_->SetUpdateIteration(iteration));
      ASSERT_EQ(StoredPoints(*cloud_), history_[iteration]);
    }
    while (history_.size() > 1) {
      history_.pop_back();
      ASSERT_OK(cloud_->PopLastUpdateIteration());
      ASSERT_EQ(StoredPoints(*cloud_), history_.back());
    }
  }

  TestCloud cloud_{RandomPoints(3000, 1), Settings(), GetParam().options};
  std::vector<TestPoints> history_{StoredPoints(*cloud_)};
};

TEST_P(KeepRules, OverlapScansMatchTheModel) {
  std::mt19937 random(7);
  for (u32 round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    TestScan scan = Scan(round);
    for (u32 i = 0; round != 1 && i < kScanPoints; ++i) scan.overlap.push_back(random() % 4);
    UpdateConfig config = OverlapConfig(0.2, 0.08);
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

    UpdateInput input;
    for (const WYNMathPoint& corner : {Area(round).min, Area(round).max}) {
      input.AddViewpoint({.position = corner, .angular_step = 2});
    }
    std::filesystem::path scratch;
    const TestPoints expected = WithReal(GetParam().system, [&]<class Real>(Real) {
      StationModel<Real> model{config};
      for (std::size_t i = 0; i < input.GetViewpointCount(); ++i) {
        UpdateInput::Viewpoint viewpoint = input.GetViewpoint(i);
        viewpoint.position = viewpoint.position - cloud_->GetOrigin();
        model.stations.emplace_back(viewpoint);
      }
      const std::unique_ptr<NUVPointCloudImpl> imported = NewCloud();
      EXPECT_OK(imported->InitAsUpdateAuxiliary(*cloud_, scan, scratch, nullptr));
      return model.Merge(history_.back(), *imported);
    });
    std::filesystem::remove_all(scratch);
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
    {.name = "SmallCache", .adjust = [](Settings& s) { s.SetMaxCacheBytes(130'000); }},
    {.name = "LoadableSubtrees", .adjust = [](Settings& s) { s.SetLoadableNode(100); }},
    {.name = "SplitFiles",
     .adjust = [](Settings& s) { s.SetMaxSplittedFilesBytes(8000); },
     .options = {.split_files = true, .durable = false}},
};

INSTANTIATE_TEST_SUITE_P(, KeepRules, ::testing::ValuesIn(kVariants),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace nuvpc
