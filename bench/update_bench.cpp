// A whole update from stations, from the import of the rescan to the synced commit.
#include "hall/scanner.h"
#include "harness/hall_cloud.h"

namespace bench {
namespace {

constexpr u64 kPoints = 5'000'000;

// The type set here, stations, goes with the viewpoints that the benchmark passes to `Update`.
nuvpc::UpdateConfig StationConfig() {
  nuvpc::UpdateConfig config;
  config.SetUpdateScanType(nuvpc::UpdateScanType::kStations);
  config.SetUpdateMethod(nuvpc::UpdateMethod::kByDeltaE);
  config.SetMaximumDeltaE(1);
  config.SetDeltaProximityDistance(0.05);
  config.SetInitKeepDistance(0.02);
  config.SetFiltErosionDistance(0.05);
  config.SetFiltDilationDistance(0.1);
  config.SetVoxelDiagonal(0.005);
  return config;
}

/// Notes the seconds that each step takes.
class StepTimes final : public nuvpc::NUVPCObserver {
 public:
  // There is one start time, so each step has to end before the next begins.
  void BeginStep(u64 /*total*/, u32 /*step*/) override { start_ = Clock::now(); }
  void EndStep(u32 step) override {
    // Step 2 appears as "step2" beside the current run, without a report line of its own.
    Note("step" + std::to_string(step),
         std::chrono::duration<double>(Clock::now() - start_).count());
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_;
};

// Walks over all positions of the cloud and counts those in the box that `AboveFloor` makes of the
// crate. The count is a `double` so that the shares below are not cut to whole numbers.
double CountOn(const WYNMathBox& crate, const NUVPointCloudImpl& cloud) {
  const WYNMathBox box = hall::AboveFloor(crate);
  double count = 0;
  const auto end = cloud.CEnd(nuvpc::kPositionName);
  for (auto point = cloud.CBegin(nuvpc::kPositionName); point != end; ++point) {
    count += box.Contains(nuvpc::LoadUnaligned<nuvpc::Vec3<float>>(*point));
  }
  return count;
}

NUVPC_BENCHMARK(update) {
  const ScratchDirectory scratch;
  // `BuildHall` has closed its own cloud before `OpenCloud` opens the directory.
  const std::unique_ptr<NUVPointCloudImpl> cloud =
      OpenCloud(BuildHall(scratch.Path(), kPoints).directory);
  // Has to be counted before the update, which changes what the cloud holds.
  const double on_gone_crate = CountOn(hall::kGoneCrate, *cloud);

  hall::Scanner rescan({.points = kPoints, .state = hall::State::kAfter});
  StepTimes times;
  const double seconds = Seconds([&] {
    Check(cloud->Update(1, rescan, rescan.Viewpoints(), StationConfig(), nullptr, &times),
          "updating");
  });

  // With 1,000 points before and 30 after, 0.03 is left and passes; 60 would fail.
  const double share_left = CountOn(hall::kGoneCrate, *cloud) / on_gone_crate;
  Note("crate_left", share_left);
  Require(share_left <= 0.05, "the vanished crate is gone");
  // The old crate's count serves as the measure for the new one, of which at least half as many
  // points are expected.
  Require(CountOn(hall::kNewCrate, *cloud) > on_gone_crate / 2, "the new crate is there");
  Require(cloud->GetPointCount() > kPoints * 0.95, "the rest of the hall is there");
  // The yardstick follows the number of rescanned points, not the size of the cloud.
  return Yardsticks(seconds, rescan.PointCount());
}

}  // namespace
}  // namespace bench
