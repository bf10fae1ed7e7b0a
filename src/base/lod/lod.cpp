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
    NUVPC_TRY(WaitLoad());
    SetState(state);
    NUVPC_TRY(SetMetaDataNames(names));
    NUVPC_TRY(UpdateQuery());
    NUVPC_TRY(Update());
    return StartLoad();
  });
}

}  // namespace nuvpc
