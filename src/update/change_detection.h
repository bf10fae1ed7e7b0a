// Comparing a scan from stations with the stored cloud.
#pragma once

#include "core/node_store.h"
#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// A cloud with the tree of its current iteration.
struct CloudWithNodes {
  NUVPointCloudImpl& cloud;
  const NodeStore& nodes;
};

/// Refuses, before any work is done, what neither change detection nor the merge can work with.
Result CheckUpdateRequest(const UpdateInput& input, const UpdateConfig& config);

/// Runs the four passes, each as a step of the observer's. They register `kObsoleteName` on the old
/// cloud and `kRedundantName` on the new one, and the caller removes them, whatever the result.
/// Neither cloud may have a query. The marks depend neither on the number of threads nor on the
/// size of the caches: where a cache cannot hold a node with all the nodes near it, a pass takes
/// those one at a time, on one thread. Then a cache that holds one page of each cloud, and two of
/// the old cloud, always suffices.
Result DetectChanges(const CloudWithNodes& old_cloud, const CloudWithNodes& new_cloud,
                     const UpdateInput& input, const UpdateConfig& config,
                     NUVPCUpdaterObserver* observer);

}  // namespace nuvpc
