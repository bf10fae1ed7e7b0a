// Random series of tiny updates in which all is awkward at once: points on the faces of cells and
// on each other, coordinates with few bits to spare, leaves of a point or two, frames that grow by
// leaps, and caches of a few pages.
#include <random>

#include "support/station_model.h"
#include "update/fixture.h"

namespace nuvpc {
namespace {

class AwkwardScene {
 public:
  explicit AwkwardScene(u32 seed) : random_(seed), offset_(OneOf({0.0, 0.0, -3.0, 40'000.0})) {}

  template <class T>
  T OneOf(std::initializer_list<T> values) {
    return values.begin()[random_() % values.size()];
  }

  NUVPointCloudSettings Settings() {
    NUVPointCloudSettings settings =
        SmallSettings(OneOf({CoordinateSystem::kFloat, CoordinateSystem::kDouble}));
    settings.SetMaxBuilderLeafPoints(OneOf({1, 2, 5, 32}));
    settings.SetPointPerPage(OneOf({4, 16, 128}));
    if (OneOf({true, false})) settings.SetMaxL1CachePage(OneOf({4, 8, 16}));
    return settings;
  }

  TestPoints Points() {
    const double size = OneOf({1.0, 1.0, 1.0, 2.0, 7.0, 60.0});
    const double low = offset_ + OneOf({0.0, 0.0, -size / 2});
    TestPoints points(OneOf({3, 20, 80}));
    for (TestPoint& point : points) {
      point.id = next_id_++;
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const double on_lattice = low + size * static_cast<double>(random_() % 17) / 16;
        point.position[axis] = static_cast<float>(on_lattice + OneOf({0.0, 0.0, 2e-6, -1e-3}));
      }
    }
    return points;
  }

  UpdateConfig Config() {
    UpdateConfig config = OverlapConfig(OneOf({0.0, 0.0625, 0.2}), 0.0625);
    config.SetUpdateScanType(OneOf({UpdateScanType::kOverlap, UpdateScanType::kStations}));
    config.SetUpdateMethod(OneOf({UpdateMethod::kByDeltaE, UpdateMethod::kPreferNew}));
    config.SetVoxelDiagonal(OneOf({0.001, 0.3}));
    config.SetInitKeepDistance(OneOf({0.0, 0.125, 0.21}));
    config.SetFiltErosionDistance(0.071);
    config.SetFiltDilationDistance(0.151);
    return config;
  }

  UpdateInput Input() const {
    UpdateInput input;
    input.AddViewpoint(
        {.position = {offset_ + 0.413, offset_ - 0.271, offset_ + 0.6181}, .angular_step = 8});
    return input;
  }

 private:
  std::mt19937 random_;
  double offset_;
  u32 next_id_ = 0;
};

TEST(AwkwardScenes, AnUpdateMatchesTheModelOrIsRefusedWhole) {
  constexpr u32 kScenes = 50;
  constexpr u32 kRounds = 3;
  u32 merged = 0;
  for (u32 seed = 0; seed < kScenes; ++seed) {
    AwkwardScene scene(seed);
    const NUVPointCloudSettings settings = scene.Settings();
    const CoordinateSystem system = settings.GetCoordinateSystem();
    const TestCloud cloud(scene.Points(), settings, kNotDurable);
    for (u32 round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << ", round " << round);
      const TestPoints before = Contents(*cloud);
      TestScan scan(scene.Points(), TestLayout(system));
      const UpdateConfig config = scene.Config();
      const TestPoints expected = config.GetUpdateScanType() == UpdateScanType::kOverlap
                                      ? MergeByOverlap(before, scan, config, system)
                                      : MergeByStations(*cloud, scan, scene.Input(), config);
      const Result result = UpdateWith(*cloud, scan, config, scene.Input());
      ASSERT_THAT(result, ::testing::AnyOf(kOk, kUnchanged, kScanTooDense, kClusterTooLarge));
      ASSERT_EQ(Contents(*cloud), Succeeded(result) ? expected : before);
      merged += result == kOk;
    }
  }
  EXPECT_GT(merged, kScenes * kRounds * 9 / 10);
}

}  // namespace
}  // namespace nuvpc
