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
  change.view.emplace(lod_cache_);
  change.result = Guarded([&] {
    NUVPCUpdItrAcceleratorPayload payload;
    NUVPC_TRY(GetUpdateIterationCache().GetUpdItrAcceleratorPayload(iteration, payload));
    if (!node_store_) return kSwitchNoNodeStore;
    if (!page_cache_) return kSwitchNoPageCache;
    NUVPC_TRY(node_store_->LoadIteration(iteration, GetUpdateIterationCache(), change.removed,
                                         change.added));
    change.replaced_tree = node_store_->TakeReplacedTree();
    SetSeedPlacement(payload.seed);
    return page_cache_->Relayout();
  });
  return change.result;
}

Result NUVPCAcceleratorImpl::UpdateLODForIteration(u64 iteration, IterationSwitch& change) {
  const Result loaded = LoadLOD(iteration, true);
  // A damaged set fails the level of detail, which `BuildLOD` makes again, and not the switch: it
  // would refuse every later one too. The set stays unloaded, and a request of it says why.
  const bool damaged = loaded == kStreamDamaged || loaded == kLodSetDamaged;
  return change.result = damaged ? kRemark : loaded;
}

void NUVPCAcceleratorImpl::ApplyIterationDirtySets(u64 iteration, const IterationSwitch& change) {
  if (iteration != current_iteration_) lod_whole_ = false;
  current_iteration_ = iteration;
  for (const u64 record : change.removed) dirty_nodes_.erase(record);
  dirty_nodes_.insert(change.added.begin(), change.added.end());
}

Result NUVPCAcceleratorImpl::RollbackUpdateIteration(IterationSwitch& change) {
  lod_whole_ = false;
  current_iteration_ = change.from_iteration;
  SetSeedPlacement(change.from_seed);
  // The tree comes back from memory, so that a disk that has failed cannot take it away. Only the
  // pages and the set are read again, and a walk or a request of the set that finds them missing
  // tries again and fails with its own code.
  Result tree = kOk;
  if (change.replaced_tree) {
    node_store_->RestoreTree(std::move(*change.replaced_tree));
    tree = Guarded([&] { return page_cache_->Relayout(); });
  }
  // Whatever became of the pages, the other iteration's set must go.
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
    // The last iteration of a version that another writer has committed since is not the one that
    // the host knows of, and a pop removes it for good.
    NUVPC_TRY(GetDataRepository()->CheckCurrent());
    const std::lock_guard lock(mutex_);
    NUVPC_TRY(FailAs(SyncHeader(), kIterationsAbandoned));
    if (GetUpdateIterationCount() < 2) return kNothingToPop;

    const u64 last = GetUpdateIterationCount() - 1;
    const bool was_current = current_iteration_ == last;
    // The cloud moves to the iteration before in memory first, and back if the header refuses.
    IterationSwitch change;
    if (was_current && (Failed(ApplyUpdateIteration(last - 1, change)) ||
                        Failed(UpdateLODForIteration(last - 1, change)))) {
      return RollbackUpdateIteration(change);
    }
    if (const Result forgotten = Guarded([this] { return ForgetLastIteration(); });
        Failed(forgotten)) {
      if (!was_current) return forgotten;
      change.result = forgotten;
      return RollbackUpdateIteration(change);
    }
    if (was_current) ApplyIterationDirtySets(last - 1, change);
    const LODCacheChange pause(lod_cache_, false);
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
    // Another writer's version may have another iteration under this number.
    NUVPC_TRY(GetDataRepository()->CheckCurrent());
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
