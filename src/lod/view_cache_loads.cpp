// The view cache's loads, and the worker that runs them.
#include "base/util/guard.h"
#include "lod/view_cache.h"

namespace nuvpc {

NUVPCLODCacheImpl::~NUVPCLODCacheImpl() {
  {
    std::unique_lock lock(mutex_);
    // Comes before `quit_` is set. The worker tests `quit_` first, so it would leave a requested
    // load untaken, and the wait for `loader_` to go would never end.
    StopLoad(lock);
    quit_ = true;
  }
  changed_flags_.notify_all();
  // Joined without the lock, which the worker needs to wake up and return.
  if (worker_.joinable()) worker_.join();
}

Result NUVPCLODCacheImpl::BeginLoad() {
  if (!IsIdle()) return kFail;
  // From here `IsIdle` is false, which keeps out a second load, `Update` and `Reset` until
  // `RunLoad` drops the loader.
  loader_ = std::make_unique<LODEntryLoader>(cloud_, nodes_, layout_, expression_);
  load_result_ = kOk;
  return kOk;
}

Result NUVPCLODCacheImpl::StartLoad() {
  return Guarded([this] {
    const std::lock_guard lock(mutex_);
    // Started before `BeginLoad`: if the thread cannot be made, no loader is left behind that
    // nobody would clear. The thread then serves later loads too.
    if (!worker_.joinable()) worker_ = std::thread(&NUVPCLODCacheImpl::WorkerLoop, this);
    NUVPC_TRY(BeginLoad());
    load_requested_ = true;
    changed_flags_.notify_all();
    return kOk;
  });
}

Result NUVPCLODCacheImpl::Load() {
  return Guarded([this] {
    std::unique_lock lock(mutex_);
    // Returns instead of blocking the caller in `FillEntries` until the nodes are there. A view
    // that is not idle falls through to the `kFail` of `BeginLoad`.
    if (IsIdle() && nodes_.GetLoadResult() == kPending) return kRemark;
    NUVPC_TRY(BeginLoad());
    lock.unlock();
    return RunLoad();
  });
}

void NUVPCLODCacheImpl::WorkerLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_flags_.wait(lock, [this] { return load_requested_ || quit_; });
    if (quit_) return;
    // Cleared before the run. Once `RunLoad` has dropped the loader, a new `StartLoad` may set it
    // before this thread has the lock again, and clearing it then would lose that request.
    load_requested_ = false;
    lock.unlock();
    BestEffort(RunLoad());  // `WaitLoad` and the entries tell the host.
    lock.lock();
  }
}

Result NUVPCLODCacheImpl::RunLoad() {
  // An exception becomes a result here, so the loader is dropped and the waiting threads are woken
  // in that case too.
  const Result result = Guarded([this] { return FillEntries(); });
  const std::lock_guard lock(mutex_);
  load_result_ = result;
  loader_.reset();
  abort_ = false;
  changed_flags_.notify_all();
  return result;
}

Result NUVPCLODCacheImpl::FillEntries() {
  // Giving up instead would leave the view empty with nothing to tell the host to ask again.
  const Result nodes = nodes_.WaitForLoad();
  if (nodes == kCloudChanged) return NoteCloudChanged();
  NUVPC_TRY(nodes);
  // Version 1 is served from the node cache.
  if (nodes_.GetHeader().version < kLODVersionWithIds) return kOk;
  Result result = kOk;
  for (LODCacheEntry& entry : entries_) {
    // Tested between entries, so the one in hand is finished first. Those not reached stay
    // incomplete for a later load.
    if (abort_) break;
    if (entry.complete) continue;
    // One that fails stays incomplete and says why, until a later load tries it again.
    const Result filled = Guarded([&] { return loader_->Fill(entry); });
    if (filled == kCloudChanged) return NoteCloudChanged();
    entry.failure.store(Failed(filled) ? filled : kOk);
    // Keeps the first failure while the remaining entries are still tried.
    if (Succeeded(result)) result = entry.failure;
  }
  return result;
}

Result NUVPCLODCacheImpl::NoteCloudChanged() {
  const std::lock_guard lock(mutex_);
  cloud_changed_ = true;
  return kCloudChanged;
}

Result NUVPCLODCacheImpl::AbortLoad() {
  const std::lock_guard lock(mutex_);
  if (!loader_) return kUnchanged;
  // Only asks. The load may still be running on return, and `WaitLoad` waits for its end.
  abort_ = true;
  return kOk;
}

Result NUVPCLODCacheImpl::WaitLoad() {
  std::unique_lock lock(mutex_);
  changed_flags_.wait(lock, [this] { return !loader_; });
  if (Failed(load_result_)) return load_result_;
  return worker_.joinable() ? kOk : kUnchanged;
}

void NUVPCLODCacheImpl::StopLoad(std::unique_lock<std::mutex>& lock) {
  // Set only if there is a load to reset it, since a leftover flag would cut the next load short.
  abort_ = loader_ != nullptr;
  changed_flags_.wait(lock, [this] { return !loader_; });
}

void NUVPCLODCacheImpl::Suspend(bool reset) {
  const std::lock_guard host_lock(host_mutex_);
  std::unique_lock lock(mutex_);
  ++suspensions_;
  // Set before the wait in `StopLoad`, which releases `mutex_`: otherwise a host could begin
  // another load in that gap.
  suspended_ = true;
  StopLoad(lock);
  if (reset) Forget();
}

void NUVPCLODCacheImpl::Resume(bool reset) {
  const std::lock_guard host_lock(host_mutex_);
  const std::lock_guard lock(mutex_);
  // Names and a query can still be set during the suspension, so they are dropped once more.
  if (reset) Forget();
  suspended_ = --suspensions_ != 0;
}

void LODCacheSlot::Offer(const NUVPCLODNodeCacheImpl* nodes) {
  const std::lock_guard lock(mutex_);
  nodes_ = nodes;
}

Result LODCacheSlot::Get(NUVPCLODCacheImpl*& view) {
  const std::lock_guard lock(mutex_);
  // A view made during two changes is suspended twice, and the two `Resume` calls that follow
  // bring its count back to 0.
  if (!view_ && nodes_) {
    NUVPC_TRY(FailAs(Guarded([this] {
                       view_ = std::make_unique<NUVPCLODCacheImpl>(cloud_, *nodes_);
                       return kOk;
                     }),
                     kNoLodCache));
    // No host holds it yet, so its lock is free.
    for (u32 change = 0; change < changes_; ++change) view_->Suspend(true);
  }
  view = view_.get();
  return view ? kOk : kNoLodCache;
}

NUVPCLODCacheImpl* LODCacheSlot::Existing() const {
  const std::lock_guard lock(mutex_);
  return view_.get();
}

void LODCacheSlot::Reset() {
  const std::lock_guard lock(mutex_);
  view_.reset();
  nodes_ = nullptr;
}

NUVPCLODCacheImpl* LODCacheSlot::BeginChange() {
  const std::lock_guard lock(mutex_);
  // Counted under the same lock that reads the view: a view that exists is suspended by the
  // caller, and one made later suspends itself in `Get`.
  ++changes_;
  return view_.get();
}

NUVPCLODCacheImpl* LODCacheSlot::EndChange() {
  const std::lock_guard lock(mutex_);
  --changes_;
  return view_.get();
}

}  // namespace nuvpc
