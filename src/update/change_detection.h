// Comparing a scan from stations with the stored cloud.
#pragma once

#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// Refuses, before any work is done, what neither change detection nor the merge can work with.
Result CheckUpdateRequest(const UpdateInput& input, const UpdateConfig& config);

/// Runs the four passes, each as a step of the observer's. They register `kObsoleteName` on the old
/// cloud and `kRedundantName` on the new one, and the caller removes them, whatever the result.
/// Neither cloud may have a query. The marks do not depend on the number of threads.
Result DetectChanges(NUVPointCloudImpl& old_cloud, NUVPointCloudImpl& new_cloud,
                     const UpdateInput& input, const UpdateConfig& config,
                     NUVPCUpdaterObserver* observer);

}  // namespace nuvpc
