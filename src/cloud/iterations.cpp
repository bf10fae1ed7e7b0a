#include "cloud/accelerator.h"

namespace nuvpc {

Result NUVPCAcceleratorImpl::UnsafeSetUpdateIteration(u64 iteration) {
  NUVPCUpdItrAcceleratorPayload payload;
  NUVPC_TRY(GetUpdateIterationCache().GetUpdItrAcceleratorPayload(iteration, payload));
  if (!node_store_) return kSwitchNoNodeStore;
  NodeIdSet removed;
  NodeIdSet added;
  NUVPC_TRY(node_store_->LoadIteration(iteration, GetUpdateIterationCache(), removed, added));
  SetSeedPlacement(payload.seed);
  for (const u64 record : removed) dirty_nodes_.erase(record);
  dirty_nodes_.insert(added.begin(), added.end());
  current_iteration_ = iteration;
  return kOk;
}

}  // namespace nuvpc
