// The level of detail: building it, handing out its caches and keeping it in step with edits.
#include <new>
#include <utility>

#include "base/util/guard.h"
#include "cloud/accelerator.h"
#include "lod/storage.h"
#include "nuvpc/octree.h"

NUVPCLODNodeCache* CreateLODNodeCache() { return new (std::nothrow) nuvpc::NUVPCLODNodeCacheImpl; }

namespace nuvpc {

Result NUVPCAcceleratorImpl::InstantiateLODNodeCache(std::unique_ptr<NUVPCLODContainer> container) {
  if (!container) return kNoLodContainer;
  if (!GetDataRepository()) return kNoLodNodeCache;
  lod_whole_ = false;
  const bool existed = lod_node_cache_ != nullptr;
  if (!existed) {
    lod_node_cache_ = GetDataRepository()->GetStorageMode() == StorageMode::kStreamed
                          ? std::make_unique<NUVPCStreamedLODNodeCache>()
                          : std::make_unique<NUVPCLODNodeCacheImpl>();
  }
  const NUVPCLODContainer* added = container.get();
  AddContainer(std::move(container));
  lod_node_cache_->SetDataRepository(GetDataRepository());
  SetLODContainer(added);
  return existed ? kRemark : kOk;
}

std::vector<NamedStream> NUVPCAcceleratorImpl::ListNamedStreams() const {
  std::vector<NamedStream> streams = NUVPointCloudImpl::ListNamedStreams();
  const auto* container =
      static_cast<const NUVPCLODContainer*>(GetContainer(ContainerChunkType::kLod));
  if (!container || container->GetVersion() < kLODVersionWithCompanions) return streams;
  for (u64 iteration = 0; iteration < GetUpdateIterationCount(); ++iteration) {
    const NUVPCUpdItrLODPayload& set = GetUpdateIterationCache().GetUpdateIteration(iteration)->lod;
    if (set.end == set.begin) continue;
    // The node records come first; the rest are point values.
    bool structure = true;
    for (std::string& name : ListLODCompanions(*this, iteration)) {
      streams.push_back({std::move(name), std::exchange(structure, false)});
    }
  }
  return streams;
}

bool NUVPCAcceleratorImpl::HasLOD() const {
  return lod_node_cache_ && lod_node_cache_->GetContainer();
}

// The caches themselves stay, since a host may be holding them.
void NUVPCAcceleratorImpl::ReleaseLODContainer() {
  if (!lod_node_cache_) return;
  lod_whole_ = false;
  const LODCacheChange change(lod_cache_);
  lod_node_cache_->Clear();
  SetLODContainer(nullptr);
}

void NUVPCAcceleratorImpl::SetLODContainer(const NUVPCLODContainer* container) {
  lod_node_cache_->SetContainer(container);
  lod_cache_.Offer(container ? lod_node_cache_.get() : nullptr);
}

Result NUVPCAcceleratorImpl::LoadLOD(u64 iteration, bool asynchronous) {
  if (!HasLOD() || lod_node_cache_->HoldsIteration(iteration)) return kUnchanged;
  lod_whole_ = false;
  const LODCacheChange change(lod_cache_);
  return lod_node_cache_->LoadIterationLOD(GetUpdateIterationCache(), iteration, asynchronous);
}

Result NUVPCAcceleratorImpl::BuildLOD() { return BuildAndLoadLOD(true, false); }

Result NUVPCAcceleratorImpl::GetLODNodeCache(NUVPCLODNodeCache*& cache, bool asynchronous) {
  cache = nullptr;
  if (!GetDataRepository()) return kLodNoRepository;
  if (!node_store_) return kLodNoNodeStore;
  if (lod_whole_) {
    cache = lod_node_cache_.get();
    return kOk;
  }
  const auto has_lod = [this] {
    const std::lock_guard lock(mutex_);
    return HasLOD();
  };
  // Building takes the repository's lock before the mutex, so the mutex must not be held here.
  if (!has_lod()) NUVPC_TRY(BuildAndLoadLOD(false, asynchronous));

  // A rebuild or a switch on another thread replaces the set under the mutex. A load is waited for
  // outside it, so that walks and switches go on meanwhile.
  std::shared_future<Result> outcome;
  const auto load = [&] {
    return Guarded([&] {
      const std::lock_guard lock(mutex_);
      if (!HasLOD()) return kNoLodNodeCache;
      // The set is still to be loaded, or its load has failed and gets another try.
      if (!lod_node_cache_->HoldsIteration(current_iteration_)) {
        NUVPC_TRY(LoadLOD(current_iteration_, asynchronous));
      }
      outcome = lod_node_cache_->LoadOutcome();
      return kOk;
    });
  };
  NUVPC_TRY(load());
  if (!asynchronous) {
    // A load in the background, which a switch began, may fail while this call waits for it.
    if (Failed(outcome.get())) {
      NUVPC_TRY(load());
      NUVPC_TRY(outcome.get());
    }
    const std::lock_guard lock(mutex_);
    lod_whole_ = HasLOD() && lod_node_cache_->HoldsIteration(current_iteration_) &&
                 lod_node_cache_->IsLoadComplete();
  }
  cache = lod_node_cache_.get();
  return kOk;
}

Result NUVPCAcceleratorImpl::BuildAndLoadLOD(bool replace, bool asynchronous) {
  NUVPCIDataRepository* repository = GetDataRepository();
  if (!repository) return kLodNoRepository;
  return Guarded([&] {
    RepoScopedLockable repository_lock(*repository, NUVPCIDataRepository::GLOBAL_KEYNAME,
                                       kReadWrite);
    NUVPC_TRY(repository_lock.TryLock(false));
    // The sets would be those of another writer's version, which the host has not seen.
    NUVPC_TRY(repository->CheckCurrent());
    const std::lock_guard lock(mutex_);
    NUVPC_TRY(FailAs(SyncHeader(), kLodAbandoned));
    if (HasLOD() && !replace) return kOk;
    if (GetContainerCount(ContainerChunkType::kLod) > 1) return kSeveralLodContainers;

    // The new sets are staged beside the old ones, and only the header's commit swaps them.
    const ScopeExit discard([&] { repository->DiscardStagedStreams(); });
    std::unique_ptr<NUVPCLODContainer> container;
    NUVPC_TRY(GuardedAllocation(kLodNoMemory, [&] {
      container = MakeLODContainer(*repository);
      return kOk;
    }));
    std::vector<NUVPCUpdItrLODPayload> payloads(GetUpdateIterationCount());
    NUVPC_TRY(BuildLODContainer(*container, payloads));
    const LODCacheChange pause(lod_cache_, false);
    NUVPC_TRY(CommitLODContainer(std::move(container), payloads));

    const LODCacheChange change(lod_cache_);
    lod_whole_ = false;
    lod_node_cache_->Clear();
    return LoadLOD(current_iteration_, asynchronous);
  });
}

Result NUVPCAcceleratorImpl::BuildLODContainer(const NUVPCLODContainer& container,
                                               std::span<NUVPCUpdItrLODPayload> payloads) const {
  const std::unique_ptr<NUVPCOutputStream> sets = container.CreateLODOutputStream(true);
  if (!sets) return kLodStreamMissing;
  for (u64 iteration = 0; iteration < payloads.size(); ++iteration) {
    NUVPC_TRY(StoreIterationLOD(*this, iteration, *sets, LODWriteMode::kStaged, nullptr,
                                payloads[iteration]));
  }
  return kOk;
}

Result NUVPCAcceleratorImpl::CommitLODContainer(std::unique_ptr<NUVPCLODContainer> container,
                                                std::span<NUVPCUpdItrLODPayload> payloads) {
  NUVPCUpdateIterationCache& iterations = GetUpdateIterationCache();
  const auto swap_payloads = [&] {
    for (u64 i = 0; i < payloads.size(); ++i) {
      const NUVPCUpdItrLODPayload stored = iterations.GetUpdateIteration(i)->lod;
      BestEffort(iterations.SetUpdItrLODPayload(i, payloads[i]));  // The iteration exists.
      payloads[i] = stored;
    }
  };
  std::unique_ptr<NUVPCContainer> old = RemoveContainer(GetContainer(ContainerChunkType::kLod));
  swap_payloads();
  ScopeExit restore([&] {
    swap_payloads();
    RemoveContainer(GetContainer(ContainerChunkType::kLod));
    if (lod_node_cache_) SetLODContainer(static_cast<NUVPCLODContainer*>(old.get()));
    if (old) AddContainer(std::move(old));
  });
  NUVPC_TRY(InstantiateLODNodeCache(std::move(container)));
  NUVPC_TRY(FailAs(SaveHeader(), kLodAbandoned));
  restore.Dismiss();
  // The stream of an older version has another name. Left behind, it would only take space.
  if (old && old->GetName() != GetLODContainerName()) {
    BestEffort(GetDataRepository()->RemoveStream(old->GetName()));
  }
  return kOk;
}

Result NUVPCAcceleratorImpl::UpdateLODAfterIteration(NUVPCUpdItrLODPayload& payload,
                                                     NUVPCUpdaterObserver* observer) {
  if (!HasLOD()) return kNoLodNodeCache;
  const u64 iteration = GetUpdateIterationCount();
  NUVPCUpdItrLODPayload last;
  NUVPC_TRY(GetUpdateIterationCache().GetUpdItrLODPayload(iteration - 1, last));
  const std::unique_ptr<NUVPCOutputStream> sets =
      lod_node_cache_->GetContainer()->CreateLODOutputStream(false);
  if (!sets) return kLodStreamMissing;
  NUVPC_TRY(sets->Seek(last.end));
  return StoreIterationLOD(*this, iteration, *sets, LODWriteMode::kPlain, observer, payload);
}

Result NUVPCAcceleratorImpl::GetLODCache(NUVPCLODCache*& cache) {
  NUVPCLODCacheImpl* view = nullptr;
  const Result made = lod_cache_.Get(view);
  cache = view;
  return made;
}

Result NUVPCAcceleratorImpl::AbortLODCache() {
  NUVPCLODCacheImpl* view = lod_cache_.Existing();
  if (!view) return kUnchanged;
  view->Lock();
  const ScopeExit unlock([view] { view->Unlock(); });
  NUVPC_TRY(view->AbortLoad());
  return view->WaitLoad();
}

bool NUVPCAcceleratorImpl::LODIsLoading() const {
  const NUVPCLODCacheImpl* view = lod_cache_.Existing();
  return (lod_node_cache_ && lod_node_cache_->GetLoadResult() == kPending) ||
         (view && view->NeedsUpdate());
}

void NUVPCAcceleratorImpl::NoteEditedAttributes(const StreamRequests& streams) {
  for (const auto& [name, flags] : streams) {
    if (AsksToWrite(flags) && name != kPositionName && GetMetaDataInfo().IsRegistered(name)) {
      stale_lod_attributes_.insert(name);
    }
  }
}

Result NUVPCAcceleratorImpl::RefreshLODColours() {
  if (!HasLOD() || stale_lod_attributes_.empty()) return kOk;
  const LODCacheChange change(lod_cache_);
  bool rewrote = false;
  const Result refreshed =
      RefreshLODAttributes(*this, *lod_node_cache_, stale_lod_attributes_, rewrote);
  // A set that has not followed the points must not outlive this cloud object unnoticed. Without
  // a container in the header, whoever needs the level of detail next builds it again. A set of an
  // older version holds point records, which were written over its sealed bytes.
  if (Failed(refreshed)) {
    NUVPC_TRY(ForgetLOD());
  } else {
    NUVPC_TRY(rewrote ? SaveHeader() : GetDataRepository()->SyncStreams());
  }
  stale_lod_attributes_.clear();
  return refreshed;
}

Result NUVPCAcceleratorImpl::ForgetLOD() {
  std::unique_ptr<NUVPCContainer> old = RemoveContainer(GetContainer(ContainerChunkType::kLod));
  if (const Result saved = SaveHeader(); Failed(saved)) {
    AddContainer(std::move(old));
    return saved;
  }
  ReleaseLODContainer();
  return kOk;
}

}  // namespace nuvpc
