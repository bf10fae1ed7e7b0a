// What an update should make of a scan from stations.
#pragma once

#include "support/scans.h"

namespace nuvpc {

/// What `cloud` would hold after the scan, by comparing every pair of points and asking model
/// stations. Sorted by id. It borrows the import only for the leaves within which a scan is
/// thinned.
TestPoints MergeByStations(const NUVPointCloudImpl& cloud, TestScan& scan, const UpdateInput& input,
                           const UpdateConfig& config);

}  // namespace nuvpc
