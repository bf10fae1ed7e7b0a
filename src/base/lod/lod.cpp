#include "nuvpc/lod.h"

#include "base/util/guard.h"

namespace nuvpc {

NUVPCLODNodeCache::~NUVPCLODNodeCache() = default;

NUVPCLODCache::~NUVPCLODCache() = default;

Result NUVPCLODCache::Request(const Names& names) {
  return Guarded([&] {
    Lock();
    const ScopeExit unlock([this] { Unlock(); });
    if (IsSuspended()) return kFail;
    const LODCacheState state = CompareMetaDataNames(names);
    // With nothing to catch up with, only a running load is pending.
    if (state == LODCacheState::kUpToDate && NeedsUpdate()) return kUnchanged;
    NUVPC_TRY(AbortLoad());
    BestEffort(WaitLoad());  // Whatever the last load could not fill, this one tries again.
    SetState(state);
    NUVPC_TRY(SetMetaDataNames(names));
    NUVPC_TRY(UpdateQuery());
    NUVPC_TRY(Update());
    return StartLoad();
  });
}

}  // namespace nuvpc
