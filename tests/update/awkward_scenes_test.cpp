// Random series of tiny updates in which all is awkward at once: points on the faces of cells and
// on each other, coordinates with few bits to spare, leaves of a point or two, frames that grow by
// leaps, and caches of a few pages.
#include <map>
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
    config.SetUpdateMethod(
        OneOf({UpdateMethod::kByDeltaE, UpdateMethod::kOverlapOnly, UpdateMethod::kPreferNew}));
    config.SetMaximumDeltaE(OneOf({0.0, 1.0}));
    config.SetMaximumObjectThickness(OneOf({0.0, 0.5}));
    config.SetVoxelDiagonal(OneOf({0.001, 0.3}));
    config.SetInitKeepDistance(OneOf({0.0, 0.125, 0.21}));
    config.SetFiltErosionDistance(OneOf({0.0, 0.071, 0.151}));
    config.SetFiltDilationDistance(OneOf({0.0, 0.071, 0.151}));
    return config;
  }

  /// One or two stations inside the scene, which may see all round or only a part of it.
  UpdateInput Input() {
    UpdateInput input;
    const u32 count = OneOf({1, 1, 2});
    for (u32 i = 0; i < count; ++i) {
      const auto near = [&] { return offset_ + OneOf({0.413, -0.271, 0.6181, 1.9}); };
      input.AddViewpoint({.position = {near(), near(), near()},
                          .direction = {OneOf({1.0, -0.3}), OneOf({0.0, 0.8}), OneOf({0.0, 0.2})},
                          .second_direction = {OneOf({0.0, 0.1}), 0, 1},
                          .angular_step = OneOf({4.0, 8.0}),
                          // Round angles would put the edges of the view on cell edges.
                          .elevation_half_range = OneOf({90.0, 90.0, 29.7}),
                          .azimuth_half_range = OneOf({180.0, 180.0, 61.3, 133.7})});
    }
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
  std::map<Result, u32> results;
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
      const UpdateInput input = scene.Input();
      const bool from_stations = config.GetUpdateScanType() == UpdateScanType::kStations;
      if (from_stations && config.GetUpdateMethod() == UpdateMethod::kOverlapOnly) {
        ASSERT_EQ(UpdateWith(*cloud, scan, config, input), kInvalidArgument);
        ASSERT_EQ(Contents(*cloud), before);
        continue;
      }
      const TestPoints expected = from_stations ? MergeByStations(*cloud, scan, input, config)
                                                : MergeByOverlap(before, scan, config, system);
      const Result result = UpdateWith(*cloud, scan, config, input);
      ++results[result];
      // A scan with more points in one spot than a leaf holds cannot be built.
      ASSERT_THAT(result, ::testing::AnyOf(kOk, kUnchanged, kScanTooDense));
      ASSERT_EQ(Contents(*cloud), result == kOk ? expected : before);
    }
  }
  EXPECT_LT(results[kScanTooDense], kScenes * kRounds / 20) << "the scenes test too little";
}

}  // namespace
}  // namespace nuvpc
