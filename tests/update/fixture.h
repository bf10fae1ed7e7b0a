// What the tests of whole updates share.
#pragma once

#include "support/scans.h"

namespace nuvpc {

inline const RepositoryOptions kNotDurable{.durable = false};

inline Result UpdateWith(NUVPointCloudImpl& cloud, NUVPCImporter& scan, const UpdateConfig& config,
                         const UpdateInput& input = {}, NUVPCObserver* observer = nullptr) {
  return cloud.Update(0, scan, input, config, nullptr, observer);
}

/// A station far from the origin that looks away from it, for scans from stations that are to
/// remove nothing.
inline UpdateInput LookingAway() {
  UpdateInput input;
  input.AddViewpoint({.position = {-50, 0, 0},
                      .direction = {-1, 0, 0},
                      .elevation_half_range = 10,
                      .azimuth_half_range = 10});
  return input;
}

/// Points at these positions, with ids that count up from `first_id`.
inline TestPoints PointsAt(const std::vector<WYNMathPoint>& positions, u32 first_id = 0) {
  TestPoints points;
  for (const WYNMathPoint& position : positions) {
    points.push_back({.position = position, .id = first_id++});
  }
  return points;
}

inline TestPoints Contents(const NUVPointCloudImpl& cloud) {
  return SortedById(StoredPoints(cloud));
}

}  // namespace nuvpc
