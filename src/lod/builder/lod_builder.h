// Building a set: one point per voxel is selected, each gets a level, and the levels become nodes.
#pragma once

#include "lod/set.h"
#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// Fills `set` with the nodes and ids of a committed or the started iteration, by the cloud's
/// settings, on all cores. It reads that iteration's tree itself, so the cloud may stand on any
/// other. The result does not depend on the number of threads. Memory: a leaf per thread, and about
/// 40 bytes per selected point, or 70 with positions in double.
Result BuildLODSet(const NUVPointCloudImpl& cloud, u64 iteration, NUVPCObserver* observer,
                   LODSet& set);

}  // namespace nuvpc
