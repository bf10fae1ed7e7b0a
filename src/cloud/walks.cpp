#include <set>
#include <string>
#include <utility>

#include "base/repository/names.h"
#include "base/util/guard.h"
#include "cloud/accelerator.h"

namespace nuvpc {
namespace {

/// What a walk locks. The lock of a volatile attribute keeps this object's walks and update apart
/// but claims no writer of the directory, so a reader may mark points beside another's update. A
/// name that is neither stored nor volatile is refused once the locks are taken. The stored layout
/// stays as it is while the cloud is open, so it may be read before.
StreamRequests LockRequests(const NUVPointCloudImpl& cloud, StreamRequests streams) {
  for (auto& [name, flags] : streams) {
    if (!cloud.GetMetaDataInfo().IsRegistered(name)) name = VolatileLockKey(name);
  }
  return streams;
}

}  // namespace

Result NUVPCAcceleratorImpl::InstanciateCache() {
  if (page_cache_) return kUnchanged;
  return GuardedAllocation(kCacheNoMemory, [&] {
    page_cache_ = std::make_unique<PageCache>(*this);
    return kOk;
  });
}

Result NUVPCAcceleratorImpl::Commit() {
  if (!GetDataRepository()) return kNoRepository;
  return Guarded([&] {
    // Not while a walk edits pages and notes what the level of detail must follow, nor while an
    // update rewrites what this would write back.
    RepoScopedLockable repository_lock(*GetDataRepository(), NUVPCIDataRepository::GLOBAL_KEYNAME,
                                       kRead);
    NUVPC_TRY(repository_lock.TryLock(true));
    // What this cloud would write belongs to the version that it read, and its strings would take
    // another writer's place.
    NUVPC_TRY(GetDataRepository()->CheckCurrent());
    const std::lock_guard lock(mutex_);
    return CommitEdits();
  });
}

Result NUVPCAcceleratorImpl::CommitEdits() {
  return Guarded([&] {
    const Result written =
        page_cache_ ? Guarded([&] { return page_cache_->WriteBackDirtyPages(); }) : kOk;
    const Result committed = Failed(written) ? written : NUVPointCloudImpl::Commit();
    // The pages written before a failure are in the streams, and the level of detail must show
    // them. Those still dirty must reach it too, when a later commit writes them.
    const std::set<std::string> stale = stale_lod_attributes_;
    const Result refreshed = RefreshLODColours();
    if (Failed(written)) stale_lod_attributes_.insert(stale.begin(), stale.end());
    return Failed(committed) ? committed : refreshed;
  });
}

bool NUVPCAcceleratorImpl::Loading() {
  return (page_cache_ && page_cache_->HasPendingWork()) || traverse_pending_ || LODIsLoading();
}

std::vector<std::string> NUVPCAcceleratorImpl::GetCacheMetaDataNames() const {
  return page_cache_ ? page_cache_->AttributeNames() : std::vector<std::string>{};
}

Result NUVPCAcceleratorImpl::Traverse(NUVPCTraverser* traverser, const TraversalConfig& config,
                                      Algorithm algorithm) {
  if (!GetDataRepository()) return kWalkNoRepository;
  if (traverser && config.mode == TraversalMode::kLevelOfDetail) {
    return Guarded([&] {
      // It reads only nodes, but those of a switch would change under it.
      const std::lock_guard lock(mutex_);
      return OfTheOpenedCloud(TraverseLevelOfDetail(*traverser, config, algorithm));
    });
  }
  const Result walked = Guarded([&] {
    if (!traverser) return kNoClient;
    const std::lock_guard lock(mutex_);
    if (!node_store_) return kWalkNoNodeStore;
    if (!page_cache_) return kWalkNoPageCache;
    const ScopeExit note_pending(
        [this] { traverse_pending_ = !traverse_state_.pending_nodes.empty(); });
    return RunWalk(WalkRequest::Of(*traverser), config, [&](const WalkAccess& access) {
      return TraverseNodes(access, *traverser, config, algorithm, dirty_nodes_, traverse_state_);
    });
  });
  return GetOperatorsInterruption() ? kInterrupted : walked;
}

Result NUVPCAcceleratorImpl::TraverseLevelOfDetail(NUVPCTraverser& traverser,
                                                   const TraversalConfig& config,
                                                   Algorithm algorithm) const {
  if (!node_store_) return kWalkNoNodeStore;
  if (!HasLOD()) return kWalkNoLod;
  const i32 levels = lod_node_cache_->GetHeader().depth;
  return TraverseHierarchy(*this, traverser, config, algorithm, kRootDepth + levels - 1);
}

Result NUVPCAcceleratorImpl::RunWalk(WalkRequest request, const TraversalConfig& config,
                                     const WalkBody& body) {
  // Locked first: an update registers attributes without the mutex while it holds the repository,
  // and the check reads them.
  RepoScopedMultiLockable streams(*GetDataRepository(), LockRequests(*this, request.streams));
  const Result access = streams.TryLock(false);
  NUVPC_TRY(access);
  const Result checked = CheckRequestedMetaData(*this, *page_cache_, config, request);
  NUVPC_TRY(checked);
  if (access != kWriteAccess) {
    return OfTheOpenedCloud(WalkLockedStreams(request, config, checked, false, body));
  }
  if (request.read_only) return kNoWriteAccess;
  // Another writer may have committed since this cloud was opened, and reused what a pop of its
  // gave back. Nothing may be written into its version.
  NUVPC_TRY(GetDataRepository()->CheckCurrent());

  const LODCacheChange view(lod_cache_);
  NoteEditedAttributes(request.streams);
  const Result walked =
      Guarded([&] { return WalkLockedStreams(request, config, checked, true, body); });
  // Also after a failure: iterators and the level of detail read the streams, not the pages.
  const Result committed = CommitEdits();
  if (Failed(walked) || Failed(committed)) {
    return OfTheOpenedCloud(Failed(walked) ? walked : committed);
  }
  return OfTheOpenedCloud(walked == kOk ? committed : walked);
}

// Another process may have committed since this cloud was opened, and then changed what the walk
// read. Whatever it read before a commit is of the opened cloud.
Result NUVPCAcceleratorImpl::OfTheOpenedCloud(Result walked) {
  const Result current = GetDataRepository()->CheckCurrent();
  return Failed(current) ? current : walked;
}

Result NUVPCAcceleratorImpl::WalkLockedStreams(const WalkRequest& request,
                                               const TraversalConfig& config, Result checked,
                                               bool write_access, const WalkBody& body) {
  if (node_store_->GetLoadableNodes().empty()) return kNoLoadableNode;
  // A client that has never walked may lie where one that did has been.
  const bool fresh = !request.client->IsCacheInitialized();
  const bool new_client = request.client != last_client_ || fresh;
  const Result layout = RegisterRequestedMetaData(*this, *page_cache_, config, request, checked);
  NUVPC_TRY(layout);
  if (write_access) NUVPC_TRY(page_cache_->SetEditable(request.streams));
  last_client_ = request.client;
  if (fresh) page_cache_->NodeSets().Drop(request.client);

  Expression filter = And(expression_, request.query);
  if (config.use_slicing_plane) AppendQueryToExpression(slicing_plane_, filter);
  // Slices that were cut from this walk's filtered records would mislead the next.
  const ScopeExit reset_slices([this] { node_store_->ResetSlices(); });
  const auto table = page_cache_->LockForCaller();
  page_cache_->SetScoreMode(config.mode);
  return body({.cloud = *this,
               .nodes = *node_store_,
               .cache = *page_cache_,
               .filter = {*this, *page_cache_, filter},
               .write_access = write_access,
               .rebuilt = layout == kLayoutRebuilt,
               .new_client = new_client,
               .dirty_node = [this](const NUVPointCloudNode& node) { DirtyNode(node); }});
}

}  // namespace nuvpc
