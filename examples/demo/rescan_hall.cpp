/*
 * Updates the cloud with a second scan of the hall, then shows one iteration at a time: how many
 * points lie on each of the two crates that differ, and a plan drawn to a PNG.
 */
#include <iostream>

#include "demo.h"
#include "hall/scanner.h"

namespace demo {
namespace {

nuvpc::u64 CountOn(const WYNMathBox& crate, const NUVPointCloudImpl& cloud) {
  const WYNMathBox box = hall::AboveFloor(crate);
  nuvpc::u64 count = 0;
  const auto end = cloud.CEnd(nuvpc::kPositionName);
  for (auto point = cloud.CBegin(nuvpc::kPositionName); point != end; ++point) {
    count += box.Contains(nuvpc::LoadUnaligned<nuvpc::Vec3<float>>(*point));
  }
  return count;
}

}  // namespace

void RescanHall(NUVPointCloudImpl& cloud) {
  hall::Scanner scanner({.points = kScanPoints, .state = hall::State::kAfter});
  std::cout << "Scanning the hall again: one crate has gone and another has come\n";

  nuvpc::UpdateConfig config;
  // Lengths are in metres, so this is 5 mm, two and a half times the scanner's kRangeNoise.
  config.SetVoxelDiagonal(0.005);
  ProgressLine progress("Updating, step");
  Check(cloud.Update(1, scanner, scanner.Viewpoints(), config, nullptr, &progress), "updating");
}

void ShowIteration(NUVPointCloudImpl& cloud, nuvpc::u64 iteration,
                   const std::filesystem::path& png) {
  // The switch comes first because the counts and the drawing below read the selected iteration.
  // It stays selected on return.
  Check(cloud.SetUpdateIteration(iteration), "switching iterations");
  std::cout << "Iteration " << iteration << " has " << cloud.GetPointCount()
            << " points: " << CountOn(hall::kGoneCrate, cloud) << " on the crate that went and "
            << CountOn(hall::kNewCrate, cloud) << " on the one that came\n";
  DrawTopView(cloud, png);
}

}  // namespace demo
