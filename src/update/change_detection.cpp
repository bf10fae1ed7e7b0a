/*
 * Checks an update request and marks, in four passes, which old points are gone and which new ones
 * are redundant. The first pass goes over the new cloud and fills the stations, which the second
 * needs to judge the old points. The third filters those marks on the old cloud alone, and the
 * last compares both clouds again to mark the new points. The verdicts stay behind as marks on the
 * clouds, and a pass that fails ends the run.
 */
#include "update/change_detection.h"

#include "update/obsolete_passes.h"
#include "update/redundant_pass.h"
#include "update/run_step.h"
#include "update/voxel_station_pass.h"

namespace nuvpc {
namespace {

template <class Real>
Result RunPasses(const CloudWithNodes& old_cloud, const CloudWithNodes& new_cloud,
                 const UpdateInput& input, const UpdateConfig& config,
                 NUVPCUpdaterObserver* observer) {
  const u64 old_points = old_cloud.cloud.GetPointCount();
  const u64 new_points = new_cloud.cloud.GetPointCount();

  ScanStations stations;
  NUVPC_TRY(RunStep(observer, new_points, kStepVoxelsAndStations, [&](ObservedStep&) {
    return VoxelStationTraverser<Real>(config, input).Run(new_cloud.cloud, stations);
  }));
  NUVPC_TRY(RunStep(observer, old_points, kStepMarkObsolete, [&](ObservedStep& step) {
    return ObsoleteDispatcher<Real>(config, stations, step).Run(old_cloud, new_cloud);
  }));
  // No later pass uses the stations, so they are let go before the filter starts.
  stations.clear();
  NUVPC_TRY(RunStep(observer, old_points, kStepFilterObsolete, [&](ObservedStep&) {
    // Has to follow the marking, since a point counts as gone only with both bits: a mark of 1 is
    // not enough, 1 + 4 = 5 is.
    return ObsoleteFilterDispatcher<Real>(config).Run(old_cloud);
  }));
  return RunStep(observer, new_points, kStepMarkRedundant, [&](ObservedStep& step) {
    return RedundantDispatcher<Real>(config, step).Run(old_cloud, new_cloud);
  });
}

}  // namespace

Result CheckUpdateRequest(const UpdateInput& input, const UpdateConfig& config) {
  // Written as a negation so that NaN, which compares false with everything, is refused too.
  if (!(config.GetVoxelDiagonal() > 0)) return kBadVoxelDiagonal;
  for (std::size_t i = 0; i < input.GetViewpointCount(); ++i) {
    if (!ScanStation::IsValid(input.GetViewpoint(i))) return kInvalidArgument;
  }
  for (const double distance :
       {config.GetDeltaProximityDistance(), config.GetDeltaBDProximityDistance(),
        config.GetInitKeepDistance(), config.GetFiltErosionDistance(),
        config.GetFiltDilationDistance()}) {
    // Zero is allowed for these distances, unlike for the voxel diagonal.
    if (!std::isfinite(distance) || distance < 0) return kInvalidArgument;
  }

  const UpdateMethod method = config.GetUpdateMethod();
  const bool suits_all = method == UpdateMethod::kByDeltaE || method == UpdateMethod::kPreferNew;
  switch (config.GetUpdateScanType()) {
    case UpdateScanType::kStations:
      // `kOverlapOnly` is therefore refused with stations but accepted with an overlap scan.
      if (!suits_all) return kInvalidArgument;
      return input.GetViewpointCount() > 0 ? kOk : kNoViewpoint;
    case UpdateScanType::kOverlap:
      return suits_all || method == UpdateMethod::kOverlapOnly ? kOk : kFail;
  }
  return kFail;
}

Result DetectChanges(const CloudWithNodes& old_cloud, const CloudWithNodes& new_cloud,
                     const UpdateInput& input, const UpdateConfig& config,
                     NUVPCUpdaterObserver* observer) {
  // The argument `real` carries only its type, which picks the precision for all the passes.
  return WithReal(old_cloud.cloud.GetCoordinateSystem(), [&](auto real) {
    return RunPasses<decltype(real)>(old_cloud, new_cloud, input, config, observer);
  });
}

}  // namespace nuvpc
