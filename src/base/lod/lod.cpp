#include "nuvpc/lod.h"

#include "base/util/guard.h"

namespace nuvpc {

NUVPCLODNodeCache::~NUVPCLODNodeCache() = default;

NUVPCLODCache::~NUVPCLODCache() = default;

Result NUVPCLODCache::Request(const Names& names) {
  return Guarded([&] {
    Lock();
    const ScopeExit unlock([this] { Unlock(); });
    NUVPC_TRY(AbortLoad());
    NUVPC_TRY(WaitLoad());
    SetState(CompareMetaDataNames(names));
    NUVPC_TRY(SetMetaDataNames(names));
    NUVPC_TRY(UpdateQuery());
    NUVPC_TRY(Update());
    return StartLoad();
  });
}

}  // namespace nuvpc
