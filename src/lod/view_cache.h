// The view cache: the current set in a host's layout, filtered by the cloud's query.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "lod/entry_loader.h"

namespace nuvpc {

class NUVPCLODCacheImpl final : public NUVPCLODCache {
 public:
  /// Borrows both. They change only while the cache is suspended.
  NUVPCLODCacheImpl(const NUVPointCloudImpl& cloud, const NUVPCLODNodeCacheImpl& nodes)
      : cloud_(cloud), nodes_(nodes) {}
  ~NUVPCLODCacheImpl() override;

  bool NeedsUpdate() const override;
  Result WaitLoad() override;

  Result GetEntry(u32 index, LODPoints& points) const override;
  Result GetNodeData(const NUVPointCloudNode& node, LODPoints& points) const override;
  u32 GetRecordSize() const override;
  const NUVPCMetaDataInfo& GetLayout() const override { return layout_; }
  Result CollectUnloadedKeys(std::vector<u64>& keys) const override;

  void Lock() override { host_mutex_.lock(); }
  bool TryLock() override { return host_mutex_.try_lock(); }
  void Unlock() override { host_mutex_.unlock(); }

  LODCacheState CompareMetaDataNames(const Names& names) const override;
  Result SetMetaDataNames(const Names& names) override;
  void SetState(LODCacheState state) override;
  Result UpdateQuery() override;
  Result Update() override;
  Result StartLoad() override;
  Result Load() override;
  Result AbortLoad() override;

  Result AddChangedNode(const NUVPointCloudNode& node) override;
  void InvalidateAll() override;
  Result Reset() override;

  // For the cloud. Both take the host's lock, and with `reset` forget what the cache holds.

  /// Stops a running load and lets no other start, until `Resume` has been called as often.
  void Suspend(bool reset);
  void Resume(bool reset);

 private:
  // The caller of these holds `mutex_`.
  bool IsIdle() const { return !loader_ && !suspended_; }
  bool ServesPointRecords() const;
  Result Rebuild();
  bool IsChanged(const LODKey& key) const;
  void EmptyChangedEntries();
  void Forget();
  void StopLoad(std::unique_lock<std::mutex>& lock);
  Result DescribePointRecords(const LODKey& key, LODPoints& points) const;
  Result Describe(const LODCacheEntry& entry, LODPoints& points) const;
  /// `kRemark` while a load may still fill the entry, else why the last one did not.
  Result Incomplete(const LODCacheEntry& entry) const;
  Result BeginLoad();

  void WorkerLoop();
  /// Fills the entries, and ends the load that `BeginLoad` began.
  Result RunLoad();
  Result FillEntries();
  /// Makes every later read of the view fail with `kCloudChanged`, and returns that.
  Result NoteCloudChanged();

  const NUVPointCloudImpl& cloud_;
  const NUVPCLODNodeCacheImpl& nodes_;
  std::recursive_mutex host_mutex_;

  // Guards all below. A load uses the loader, the layout and the list of entries without it, and
  // nothing else changes them meanwhile.
  mutable std::mutex mutex_;
  Names names_;
  LODCacheState state_ = LODCacheState::kUpToDate;
  Expression expression_;
  NUVPCMetaDataInfo layout_;
  bool narrowed_ = false;              // What the single-precision flag was at the last rebuild.
  std::deque<LODCacheEntry> entries_;  // In key order.
  std::set<LODKey> changed_;           // With the ancestors of each changed node.
  std::set<LODKey> changed_cells_;     // Whose entries below are changed as well.
  bool invalidate_all_ = false;
  u32 suspensions_ = 0;

  std::unique_ptr<LODEntryLoader> loader_;  // Set while a load is requested or runs.
  Result load_result_ = kOk;                // How the last load ended, for `WaitLoad`.
  bool load_requested_ = false;             // For the worker to take up.
  bool quit_ = false;
  std::atomic<bool> abort_ = false;
  /// Set once a load has found that another process changed the cloud. Guarded by `mutex_`.
  bool cloud_changed_ = false;
  std::condition_variable changed_flags_;
  std::thread worker_;
};

/// Holds the cloud's one view cache. Hosts may ask for it from any thread, also while the cloud
/// changes what it reads, and so the cache is made under a lock of its own. That is not the cloud's
/// mutex, which a walk holds while it calls the host back.
class LODCacheSlot {
 public:
  explicit LODCacheSlot(const NUVPointCloudImpl& cloud) : cloud_(cloud) {}

  /// The node cache that a new view reads, or null while the cloud has no level of detail.
  void Offer(const NUVPCLODNodeCacheImpl* nodes);
  /// The view, made on the first call. One made while the cloud changes what it reads stays
  /// suspended until that change ends, as one made before it.
  Result Get(NUVPCLODCacheImpl*& view);
  /// The view if it has been made, else null.
  NUVPCLODCacheImpl* Existing() const;
  void Reset();

 private:
  friend class LODCacheChange;
  NUVPCLODCacheImpl* BeginChange();
  NUVPCLODCacheImpl* EndChange();

  const NUVPointCloudImpl& cloud_;
  mutable std::mutex mutex_;  // Guards all below.
  const NUVPCLODNodeCacheImpl* nodes_ = nullptr;
  std::unique_ptr<NUVPCLODCacheImpl> view_;
  u32 changes_ = 0;  // That have begun and not ended.
};

/// Keeps the view cache, if there is one, suspended while the cloud changes what it reads.
class LODCacheChange {
 public:
  /// With `reset` the cache is empty afterwards, whether the change succeeded or not.
  explicit LODCacheChange(LODCacheSlot& slot, bool reset = true) : slot_(slot), reset_(reset) {
    // Suspended outside the slot's lock, since that waits for the host's lock of the view.
    if (NUVPCLODCacheImpl* view = slot_.BeginChange()) view->Suspend(reset_);
  }
  LODCacheChange(const LODCacheChange&) = delete;
  LODCacheChange& operator=(const LODCacheChange&) = delete;
  ~LODCacheChange() {
    if (NUVPCLODCacheImpl* view = slot_.EndChange()) view->Resume(reset_);
  }

 private:
  LODCacheSlot& slot_;
  bool reset_;
};

}  // namespace nuvpc
