// What the tests of whole updates share.
#pragma once

#include "support/scans.h"

namespace nuvpc {

inline const RepositoryOptions kNotDurable{.durable = false};

inline Result UpdateWith(NUVPointCloudImpl& cloud, NUVPCImporter& scan, const UpdateConfig& config,
                         const UpdateInput& input = {}, NUVPCObserver* observer = nullptr) {
  return cloud.Update(0, scan, input, config, nullptr, observer);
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
