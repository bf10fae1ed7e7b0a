// Merging a new scan into the cloud as a new iteration. Until the header is saved, an update only
// adds behind what is stored, so it is taken back by forgetting that.
#include <utility>

#include "base/util/guard.h"
#include "cloud/accelerator.h"
#include "lod/storage.h"
#include "update/change_detection.h"
#include "update/merge_builder.h"

namespace nuvpc {

Result NUVPCAcceleratorImpl::Update(u64 id, NUVPCImporter& importer, const UpdateInput& input,
                                    const UpdateConfig& config,
                                    NUVPCImportObserver* import_observer,
                                    NUVPCUpdaterObserver* observer) {
  if (!GetDataRepository()) return kNoRepository;
  return Guarded([&] {
    NUVPC_TRY(CheckUpdateRequest(input, config));
    RepoScopedLockable repository_lock(*GetDataRepository(), NUVPCIDataRepository::GLOBAL_KEYNAME,
                                       kReadWrite);
    NUVPC_TRY(repository_lock.TryLock(true));
    NUVPC_TRY(SyncForUpdate());

    NUVPC_TRY(EnsureMortonSeed());
    // An update merges with the last iteration. If it fails, the cloud goes back to the one that
    // the host stood on, whose tree it keeps in memory meanwhile.
    IterationSwitch to_last;
    NUVPC_TRY(SwitchToLastIteration(to_last));
    // The tree comes back from memory; what the host hears is why the update failed.
    ScopeExit switch_back([&] { BestEffort(SwitchBackFromLastIteration(to_last)); });
    if (!HasLOD()) NUVPC_TRY(BuildAndLoadLOD(false, false));

    NUVPCUpdateIteration* iteration = GetUpdateIterationCache().StartNewIteration();
    if (!iteration) return kIterationNotStarted;
    const ScopeExit discard([this] { GetUpdateIterationCache().DiscardNewIteration(); });
    iteration->id = id;
    iteration->config = config;
    iteration->input = input;
    const Result result = AddIteration(*iteration, importer, import_observer, observer);
    if (Succeeded(result)) switch_back.Dismiss();
    return result;
  });
}

Result NUVPCAcceleratorImpl::SwitchToLastIteration(IterationSwitch& change) {
  const std::lock_guard lock(mutex_);
  const u64 last = GetUpdateIterationCount() - 1;
  if (current_iteration_ == last) return kUnchanged;
  if (Failed(ApplyUpdateIteration(last, change)) || Failed(UpdateLODForIteration(last, change))) {
    return RollbackUpdateIteration(change);
  }
  ApplyIterationDirtySets(last, change);
  change.view.reset();
  return kOk;
}

Result NUVPCAcceleratorImpl::SwitchBackFromLastIteration(IterationSwitch& change) {
  if (!change.replaced_tree) return kUnchanged;
  const std::lock_guard lock(mutex_);
  // As a switch the other way: the records that the move added leave again.
  for (const u64 record : change.added) dirty_nodes_.erase(record);
  dirty_nodes_.insert(change.removed.begin(), change.removed.end());
  change.view.emplace(lod_cache_);
  return RollbackUpdateIteration(change);
}

Result NUVPCAcceleratorImpl::SyncForUpdate() {
  const std::lock_guard lock(mutex_);
  NUVPC_TRY(FailAs(SyncHeader(), kUpdateAbandoned));
  NUVPC_TRY(CheckUpdatableAccelerator());
  if (node_store_->Entries().empty()) return kNoLoadableNode;  // The streamed storage mode.
  // From here on the streams hold every edit. The header stays as it is until the update commits:
  // the host's strings that are still to be stored go with the new iteration, or wait for the
  // host's own commit if the update fails.
  if (page_cache_) NUVPC_TRY(page_cache_->WriteBackDirtyPages());
  NUVPC_TRY(RefreshLODColours());
  return GetDataRepository()->SyncStreams();
}

Result NUVPCAcceleratorImpl::AddIteration(NUVPCUpdateIteration& iteration, NUVPCImporter& importer,
                                          NUVPCImportObserver* import_observer,
                                          NUVPCUpdaterObserver* observer) {
  auto& table = static_cast<NUVPCAcceleratorContainer&>(*GetContainerByMask(kNodeTableMask));
  ScopeExit take_back([&, points = Header().point_count, records = table.GetRecordCount()] {
    Header().point_count = points;
    table.Truncate(records);
  });
  NUVPCStringRepository strings;
  const Result merged = ImportAndMerge(iteration, importer, import_observer, observer, strings);
  if (merged != kOk) return merged;
  NUVPC_TRY(SwitchAndCommit(iteration, std::move(strings), observer));
  take_back.Dismiss();

  // The iteration exists now, whatever the observer throws.
  BestEffort(Guarded([observer] {
    ObservedStep step(observer, 1, kStepCommitUpdate);
    step.Progress(1);
    step.End();
    return kOk;
  }));
  return kOk;
}

Result NUVPCAcceleratorImpl::ImportAndMerge(NUVPCUpdateIteration& iteration,
                                            NUVPCImporter& importer,
                                            NUVPCImportObserver* import_observer,
                                            NUVPCUpdaterObserver* observer,
                                            NUVPCStringRepository& strings) {
  std::filesystem::path directory;
  const ScopeExit remove_directory([&] {
    // What stays is the next writer's to sweep.
    if (!directory.empty()) BestEffort(WYNDeleteDirectory(directory));
  });
  std::unique_ptr<NUVPCAcceleratorImpl> made;
  NUVPC_TRY(GuardedAllocation(kAuxiliaryNoMemory, [&] {
    made = std::make_unique<NUVPCAcceleratorImpl>();
    return kOk;
  }));
  NUVPCAcceleratorImpl& scan = *made;
  const Result imported = scan.InitAsUpdateAuxiliary(*this, importer, directory, import_observer);
  NUVPC_TRY(imported);
  // Unlike a build, an update has no way to say that it has left points out.
  if (imported == kRemark) return kScanTooDense;

  strings = scan.GetStringRepository();
  const NUVPCStringRepository& stored = GetStringRepository();
  if (!stored.IsStringPrefixOf(strings) || !stored.IsRegMetaSubsetOf(strings)) {
    return kStringsDiffer;
  }
  return WalkAllPoints([&] {
    return UpdateMergeBuilder({*this, *node_store_}, {scan, *scan.node_store_}, observer)
        .Run(iteration);
  });
}

Result NUVPCAcceleratorImpl::WalkAllPoints(const std::function<Result()>& walks) {
  const LODCacheChange view(lod_cache_);  // It must not load while the query is lifted.
  std::unique_lock lock(mutex_);
  const NUVPointCloudSettings settings = GetSettings();
  std::unordered_set<u64> dirty_nodes = std::exchange(dirty_nodes_, {});
  Expression query = std::exchange(expression_, nullptr);
  lock.unlock();

  const Result result = Guarded(walks);

  lock.lock();
  expression_ = std::move(query);
  dirty_nodes_ = std::move(dirty_nodes);
  page_cache_->Discard();  // Its only edits are the marks.
  GetSettings() = settings;
  UnregisterVolatileMetaData(kObsoleteName);
  return result;
}

Result NUVPCAcceleratorImpl::SwitchAndCommit(NUVPCUpdateIteration& iteration,
                                             NUVPCStringRepository strings,
                                             NUVPCUpdaterObserver* observer) {
  const std::lock_guard lock(mutex_);
  const u64 index = GetUpdateIterationCount();
  IterationSwitch change;
  Result committed = kOk;
  if (Succeeded(ApplyUpdateIteration(index, change)) &&
      Succeeded(Guarded([&] { return UpdateLODAfterIteration(iteration.lod, observer); })) &&
      Succeeded(UpdateLODForIteration(index, change))) {
    committed = change.result = Guarded([&] { return SaveNewIteration(std::move(strings)); });
    if (Succeeded(committed)) {
      // Only memory can fail, and then after the cloud has moved to the iteration.
      BestEffort(Guarded([&] {
        ApplyIterationDirtySets(index, change);
        return kOk;
      }));
      return kOk;
    }
  }
  const Result failure = RollbackUpdateIteration(change);
  // A header that is in doubt may name the set.
  if (committed != kCommitInDoubt) RemoveLODCompanions(*this, index);
  return Failed(committed) ? committed : failure;
}

Result NUVPCAcceleratorImpl::SaveNewIteration(NUVPCStringRepository strings) {
  NUVPCUpdateIterationCache& iterations = GetUpdateIterationCache();
  NUVPC_TRY(iterations.CommitNewIteration());
  ScopeExit restore([&] {
    NUVPCUpdateIteration popped;
    BestEffort(iterations.PopLastUpdateIteration(popped));  // It has just been added.
  });
  NUVPC_TRY(SaveHeaderWith(std::move(strings)));
  restore.Dismiss();
  return kOk;
}

}  // namespace nuvpc
