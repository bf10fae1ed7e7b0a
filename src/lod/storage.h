// Writing a cloud's sets. The caller excludes every other writer of the streams concerned.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "lod/node_cache.h"
#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// An empty container for sets of the current version.
std::unique_ptr<NUVPCLODContainer> MakeLODContainer(NUVPCIDataRepository& repository);

/// How a set's companion streams reach the repository.
enum class LODWriteMode {
  kPlain,    ///< As new streams, for a set that no header names yet.
  kStaged,   ///< With the next commit, which replaces those of the old set.
  kInPlace,  ///< Over the values of the stored set.
};

/// Builds the set of a committed or the started iteration, whichever the cloud stands on, and
/// writes it at the cursor of `sets` and into its companion streams. `payload` receives its place.
Result StoreIterationLOD(const NUVPointCloudImpl& cloud, u64 iteration, NUVPCOutputStream& sets,
                         LODWriteMode mode, NUVPCObserver* observer,
                         NUVPCUpdItrLODPayload& payload);

/// The last step of a build: stores the started iteration's set, and gives the cloud the container
/// and a node cache for it.
Result BuildFirstLOD(NUVPointCloudImpl& cloud, NUVPCObserver* observer);

/// Copies the present values of edited attributes into the sets of all iterations, since those
/// share points, and into the one that `cache` holds. Like the edit, it is not atomic. A set that
/// cannot be read or written does not stop the others; the first such failure is returned, and
/// `kRemark` if a set of the first version cannot follow an edit of the colour. `rewrote` tells
/// whether a set of an older version was written again in the level-of-detail stream.
Result RefreshLODAttributes(const NUVPointCloudImpl& cloud, const NUVPCLODNodeCacheImpl& cache,
                            const std::set<std::string>& names, bool& rewrote);

/// Reads a committed or the started iteration's set with its ids, and with its point records only
/// where it stores them among its ids.
Result ReadIterationLOD(const NUVPointCloudImpl& cloud, const NUVPCLODContainer& container,
                        u64 iteration, LODSet& set);

/// The names of all companion streams of a set.
std::vector<std::string> ListLODCompanions(const NUVPointCloudImpl& cloud, u64 set_id);
/// Removes the companion streams of a set that no header names, as far as it can.
void RemoveLODCompanions(const NUVPointCloudImpl& cloud, u64 set_id);

}  // namespace nuvpc
