// The points of one cloud that are in memory.
//
// The current iteration's points are cut into pages: runs of whole leaves of at most `PointPerPage`
// points. A page is in L1, where walks read it; in L2, where it waits its turn; or out of core.
// Walks give the pages scores, `Schedule` queues the moves that bring the best ones closer, and
// either the walk itself or the cache's worker carries them out.
//
// A page keeps one buffer for as long as it is in either tier, so a move between them copies
// nothing. The buffers stay within the settings' cache bytes, but for the one page that each tier
// always gets.
//
// One caller at a time. The const operations may also run on its tasks while no page moves.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "access/cache/fair_mutex.h"
#include "access/cache/page_cache_worker.h"
#include "access/cache/page_node_sets.h"
#include "access/cache/page_streams.h"
#include "base/platform/platform.h"
#include "nuvpc/point_cloud.h"

namespace nuvpc {

inline constexpr u32 kNoPage = ~u32{0};

/// What is fixed for the life of a layout.
struct PageCacheConfig {
  RecordFormat format;
  CacheTiers tiers = CacheTiers::kTwo;

  static PageCacheConfig Of(const TraversalConfig& config);
  /// Leaves widening aside, which matters only where a requested attribute is small.
  bool Suits(const TraversalConfig& config) const;
};

class PageCache {
 public:
  explicit PageCache(NUVPointCloudImpl& cloud) : cloud_(cloud) {}
  /// Writes dirty pages back as far as it can.
  ~PageCache();

  // The layout (page_cache_layout.cpp). Each operation stops the worker and writes the dirty pages
  // back first. If that fails they stay, for a later attempt. After any failure other than that of
  // loading a page, the cache is not laid out.

  /// Cuts the cloud into pages of records that hold the named attributes, and loads them if all fit
  /// into L1. Raises the settings' page size to that of the largest leaf.
  Result Build(const std::vector<std::string>& names, const PageCacheConfig& config,
               bool start_worker);
  /// The same again after the node table or the streams have changed. `kUnchanged` for a cache that
  /// is not laid out.
  Result Relayout();
  /// Frees the pages and forgets the record layout and the containers.
  Result Release();
  /// The same without writing back, so edits that have not reached their streams are lost.
  void Discard();

  bool IsLaidOut() const { return laid_out_; }
  const PageCacheConfig& Config() const { return config_; }
  const NUVPCMetaDataInfo& Layout() const { return streams_.Layout(); }
  std::vector<std::string> AttributeNames() const;
  std::span<const CachedAttribute> Attributes() const { return streams_.Attributes(); }
  u32 RecordSize() const { return streams_.RecordSize(); }
  u32 PointPerPage() const { return points_per_page_; }
  u32 PageCount() const { return static_cast<u32>(pages_.size()); }
  u32 L1Count() const { return l1_count_; }
  u32 L2Count() const { return l2_count_; }
  /// Whether every page has a place in L1.
  bool IsFullyCached() const { return l1_count_ == PageCount(); }

  /// The last page that starts at or before the point, else the first; `kNoPage` if there is none.
  u32 FindPage(u64 point) const;
  /// Whether the node's points are one run within one page. Any other node has to be descended.
  bool FitsOnePage(const NUVPointCloudNode& node) const;

  // Pages and scores (page_cache.cpp). While a worker runs, these need `LockForCaller`.

  /// Whether the page's records can be read.
  bool IsInL1(u32 page) const { return pages_[page].tier == Tier::kL1 && pages_[page].loaded; }
  /// Whether its records are in memory, in L1 or in L2.
  bool IsLoaded(u32 page) const { return pages_[page].loaded; }
  /// Whether it has a place in L1 that any score above 0 will fill.
  bool AwaitsL1Fill(u32 page) const { return pages_[page].tier == Tier::kL1 && !IsLoaded(page); }
  /// Whether it has spent a pass in L1 since the scores were reset.
  bool IsServed(u32 page) const { return pages_[page].served; }

  /// The page's records; null unless it is in L1. In the clock mode, stamps it as just used.
  char* AccessPage(u32 page);
  /// The first record of a node that fits a point-major page in L1. Stamps nothing.
  char* RecordsOf(const NUVPointCloudNode& node) const;
  /// One attribute of a node that fits a page in L1, in either byte layout.
  Column ColumnOf(const NUVPointCloudNode& node, const CachedAttribute& attribute) const;
  /// The same in a buffer that is laid out like a page of `count` points.
  Column ColumnOf(char* buffer, u64 count, const CachedAttribute& attribute) const {
    return streams_.ColumnOf(buffer, count, attribute);
  }
  /// Has the editable attributes of a page in L1 written before it leaves memory.
  void MarkDirty(u32 page);
  /// Has a page whose records a client may have changed where it must not read again, once its
  /// edits are written.
  void MarkSpoilt(u32 page);

  /// Resets the scores. A mode that is no way of scoring changes nothing.
  void SetScoreMode(TraversalMode mode);
  /// Adds to the score, sets it, or sets it that far ahead of the clock.
  void AddScore(u32 page, i32 value);
  void ResetScores();

  // Moves (page_cache_moves.cpp), for a cache without a worker.

  /// Replaces the queued moves by those that the scores call for, and returns their number.
  u32 Schedule();
  /// Replaces them by those that bring these pages into L1, which must have room for all. The pages
  /// that were used longest ago make way. For the clock mode and two tiers.
  void SchedulePages(const std::set<u32>& wanted);
  /// Makes the queued moves, reading on as many threads as the caller's arena has. `kUnchanged` if
  /// there are none. After a failure the rest are dropped, and no edit is lost.
  Result DrainRequests();
  void DropRequests() {
    requests_.clear();
    NotePending();
  }

  // Edits. These take the caller's lock themselves.

  /// Makes editable the attributes that `streams` asks to write, other than the positions.
  Result SetEditable(const StreamRequests& streams);
  /// `kUnchanged` if no page was dirty. A page that cannot be written stays dirty.
  Result WriteBackDirtyPages();
  bool HasDirtyPages();

  // The worker.

  /// Whether the worker is now as asked. It cannot start without pages, nor stop with `keep`.
  bool SetWorkerEnabled(bool enable, bool keep);
  /// Keeps the worker from changing the pages. The two take turns.
  [[nodiscard]] std::unique_lock<FairMutex> LockForCaller() {
    return std::unique_lock(table_mutex_);
  }
  /// Queues the moves that the scores call for, and has the worker make them. For a caller that
  /// holds the table, which learns at once whether any are to come.
  bool ScheduleForWorker();
  /// Whether the worker has moves queued, or is making one.
  bool HasPendingWork() const { return has_worker_ && moves_pending_; }
  /// The worker's first failure since the last call; it has made no more moves since.
  Result TakeWorkerFailure() { return worker_ ? worker_->TakeFailure() : kOk; }

  /// Which pages have nothing more to show to the background walks of each client.
  ClientNodeSets& NodeSets() { return node_sets_; }

 private:
  static constexpr u32 kMaxScore = 0x7FFFFFF;
  /// Above 0, so that a page which a walk has used outranks one that nobody wants.
  static constexpr u32 kFirstTick = 1;

  enum class Tier : u8 { kL1, kL2, kOutOfCore };

  struct PageEntry {
    PointRun points;
    char* buffer = nullptr;  // Null while the page is out of core.
    u32 score = 0;
    Tier tier = Tier::kOutOfCore;
    bool loaded = false;
    bool served = false;
    bool dirty = false;
    bool spoilt = false;  // Only while it is dirty: to be read again once it is written.
  };

  /// Of two moves with the same score, the one with the higher value is made first.
  enum class Move : u8 { kIntoL2 = 0, kFillL2 = 1, kIntoL1 = 2, kPromote = 4, kFillL1 = 8 };

  struct PageSwapRequest {
    u32 score = 0;
    Move move = Move::kFillL1;
    u32 in = 0;
    u32 out = 0;  // The page that makes room; for a fill, `in` itself.
  };

  /// The pages of one tier, the best first.
  using Ranking = std::vector<u32>;

  void Stop();
  Result StopAndWriteBack();
  void ForgetLayout();
  Result CutPages();
  void AssignBuffers();
  Result LoadAll();

  u32 RankedScore(u32 page) const;
  Ranking Rank(Tier tier) const;
  void ScheduleIntoL1(const Ranking& sources, const Ranking& l1);
  void ScheduleIntoL2(const Ranking& out_of_core, const Ranking& l2);
  Result StartNextMove(u32& to_fill);
  Result WriteBack(PageEntry& page);

  Result ProcessOneRequest(bool& more);
  void NotePending() { moves_pending_ = reading_ || !requests_.empty(); }

  NUVPointCloudImpl& cloud_;
  PageCacheConfig config_;
  bool laid_out_ = false;
  u32 points_per_page_ = 0;
  u32 l1_count_ = 0;
  u32 l2_count_ = 0;
  PageStreams streams_;
  LargeBuffer buffers_;
  ClientNodeSets node_sets_;

  FairMutex table_mutex_;                  // While a worker runs, guards the five members below.
  std::vector<PageEntry> pages_;           // By ascending first point.
  std::vector<PageSwapRequest> requests_;  // The best last.
  TraversalMode mode_ = TraversalMode::kSetScores;
  u32 clock_ = kFirstTick;
  bool reading_ = false;  // While the worker reads a page, without the table.
  /// Set with the table held, so that a host may ask without waiting for a walk to end.
  std::atomic<bool> moves_pending_ = false;

  std::unique_ptr<PageCacheWorker> worker_;
  /// Whether there is a worker, for a host that asks while a walk starts or stops it.
  std::atomic<bool> has_worker_ = false;
};

}  // namespace nuvpc
