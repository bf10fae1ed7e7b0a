// Switching between iterations, removing the last one and stamping them.
#include "base/util/guard.h"
#include "cloud/accelerator.h"
#include "lod/storage.h"

namespace nuvpc {

Result NUVPCAcceleratorImpl::UnsafeSetUpdateIteration(u64 iteration) {
  // A cloud opens although its level of detail is damaged, so that it can be built again.
  const bool opening = !GetRootNode().IsValid();
  IterationSwitch change;
  if (Failed(ApplyUpdateIteration(iteration, change)) ||
      (Failed(UpdateLODForIteration(iteration, change)) && !opening)) {
    return opening ? change.result : RollbackUpdateIteration(change);
  }
  ApplyIterationDirtySets(iteration, change);
  return kOk;
}

Result NUVPCAcceleratorImpl::ApplyUpdateIteration(u64 iteration, IterationSwitch& change) {
  change.from_iteration = current_iteration_;
  change.from_seed = GetSeedPlacement();
  change.view.emplace(lod_cache_.get());
  change.result = Guarded([&] {
    NUVPCUpdItrAcceleratorPayload payload;
    NUVPC_TRY(GetUpdateIterationCache().GetUpdItrAcceleratorPayload(iteration, payload));
    return LoadTree(iteration, payload.seed, change.removed, change.added);
  });
  return change.result;
}

Result NUVPCAcceleratorImpl::LoadTree(u64 iteration, const SeedPlacement& seed, NodeIdSet& removed,
                                      NodeIdSet& added) {
  SetSeedPlacement(seed);
  if (!node_store_) return kSwitchNoNodeStore;
  NUVPC_TRY(node_store_->LoadIteration(iteration, GetUpdateIterationCache(), removed, added));
  return page_cache_ ? page_cache_->Relayout() : kSwitchNoPageCache;
}

Result NUVPCAcceleratorImpl::UpdateLODForIteration(u64 iteration, IterationSwitch& change) {
  return change.result = LoadLOD(iteration, true);
}

void NUVPCAcceleratorImpl::ApplyIterationDirtySets(u64 iteration, const IterationSwitch& change) {
  current_iteration_ = iteration;
  for (const u64 record : change.removed) dirty_nodes_.erase(record);
  dirty_nodes_.insert(change.added.begin(), change.added.end());
}

Result NUVPCAcceleratorImpl::RollbackUpdateIteration(const IterationSwitch& change) {
  current_iteration_ = change.from_iteration;
  const Result tree = Guarded([&] {
    NodeIdSet removed;
    NodeIdSet added;
    return LoadTree(change.from_iteration, change.from_seed, removed, added);
  });
  // Whatever became of the tree, the other iteration's set must go.
  const Result set = LoadLOD(change.from_iteration, true);
  NUVPC_TRY(tree);
  NUVPC_TRY(set);
  return Failed(change.result) ? change.result : kRolledBack;
}

Result NUVPCAcceleratorImpl::PopLastUpdateIteration() {
  if (!GetDataRepository()) return kNoRepository;
  return Guarded([this] {
    RepoScopedLockable repository_lock(*GetDataRepository(), NUVPCIDataRepository::GLOBAL_KEYNAME,
                                       kReadWrite);
    NUVPC_TRY(repository_lock.TryLock(true));
    const std::lock_guard lock(mutex_);
    NUVPC_TRY(FailAs(SyncHeader(), kIterationsAbandoned));
    if (GetUpdateIterationCount() < 2) return kNothingToPop;

    const u64 last = GetUpdateIterationCount() - 1;
    const bool was_current = current_iteration_ == last;
    if (was_current) NUVPC_TRY(UnsafeSetUpdateIteration(last - 1));
    if (const Result forgotten = Guarded([this] { return ForgetLastIteration(); });
        Failed(forgotten)) {
      // If this fails too, the cloud stands on the iteration before, which is sound.
      if (was_current) BestEffort(UnsafeSetUpdateIteration(last));
      return forgotten;
    }
    const LODCacheChange pause(lod_cache_.get(), false);
    TruncateVolatileMetaData();
    RemoveLODCompanions(*this, last);
    return was_current ? kRemark : kOk;
  });
}

Result NUVPCAcceleratorImpl::ForgetLastIteration() {
  NUVPCUpdateIterationCache& iterations = GetUpdateIterationCache();
  auto* table = static_cast<NUVPCAcceleratorContainer*>(GetContainerByMask(kNodeTableMask));
  if (!table) return kNoNodeTable;
  const NUVPCAcceleratorContainer::Header old_table = table->GetHeader();
  const u64 old_point_count = Header().point_count;

  NUVPCUpdateIteration popped;
  NUVPC_TRY(iterations.PopLastUpdateIteration(popped));
  ScopeExit restore([&] {
    // Each of these was accepted before.
    *iterations.StartNewIteration() = std::move(popped);
    BestEffort(iterations.CommitNewIteration());
    BestEffort(table->SetHeader(old_table, std::string(table->GetName())));
    Header().point_count = old_point_count;
  });
  if (popped.accelerator.point_count > old_point_count) return kIterationsAbandoned;
  Header().point_count -= popped.accelerator.point_count;
  table->Truncate(popped.accelerator.first_node_byte / old_table.record_size);
  NUVPC_TRY(SaveHeader());
  restore.Dismiss();
  return kOk;
}

Result NUVPCAcceleratorImpl::SetTimePoint(u64 iteration, u64 time_point) {
  NUVPCUpdateIterationCache& iterations = GetUpdateIterationCache();
  if (!GetDataRepository() || !iterations.HasContainer()) return kNoIterationData;
  return Guarded([&] {
    RepoScopedLockable repository_lock(*GetDataRepository(), NUVPCIDataRepository::GLOBAL_KEYNAME,
                                       kReadWrite);
    NUVPC_TRY(repository_lock.TryLock(false));
    const std::lock_guard lock(mutex_);
    NUVPC_TRY(FailAs(SyncHeader(), kIterationsAbandoned));
    if (iteration >= GetUpdateIterationCount()) return kInvalidArgument;

    const u64 old_time_point = iterations.GetUpdateIteration(iteration)->time_point;
    NUVPC_TRY(iterations.SetUpdItrTimePoint(iteration, time_point));
    const Result saved = SaveHeader();
    if (Failed(saved)) NUVPC_TRY(iterations.SetUpdItrTimePoint(iteration, old_time_point));
    return saved;
  });
}

Result NUVPCAcceleratorImpl::CheckUpdatableAccelerator() const {
  if (GetContainerCountByMask(kNodeTableMask) > 1) return kSeveralNodeTables;
  const NUVPCContainer* table = GetContainerByMask(kNodeTableMask);
  if (!table) return kNoNodeTable;
  const bool current_layout = table->GetChunkType() == ContainerChunkType::kNodeTable5;
  return current_layout && node_store_ ? kOk : kContainerAbandoned;
}

}  // namespace nuvpc
