// Reading pages, scoring them, and storing their edits.
#include "access/cache/page_cache.h"

#include <algorithm>
#include <utility>

namespace nuvpc {

char* PageCache::AccessPage(u32 page) {
  if (mode_ == TraversalMode::kClock) pages_[page].score = clock_;
  return IsInL1(page) ? pages_[page].buffer : nullptr;
}

char* PageCache::RecordsOf(const NUVPointCloudNode& node) const {
  const PageEntry& page = pages_[FindPage(node.GetFirstPoint())];
  // With records of 16 bytes, a node that starts at point 1200 in a page that starts at 1000 lies
  // 3200 bytes into the buffer.
  return page.buffer + (node.GetFirstPoint() - page.points.first) * RecordSize();
}

Column PageCache::ColumnOf(const NUVPointCloudNode& node, const CachedAttribute& attribute) const {
  const PageEntry& page = pages_[FindPage(node.GetFirstPoint())];
  return streams_.ColumnOf(page.buffer, page.points.count, attribute)
      .From(node.GetFirstPoint() - page.points.first);
}

void PageCache::MarkDirty(u32 page) {
  pages_[page].dirty = true;
  node_sets_.Forget(page);
}

void PageCache::MarkSpoilt(u32 page) {
  PageEntry& entry = pages_[page];
  // The buffer of a dirty page holds the only copy of its edits, so it stays loaded until
  // WriteBack has stored them. A clean page is given up at once.
  entry.spoilt = entry.dirty;
  if (!entry.dirty) entry.loaded = false;
  node_sets_.Forget(page);
}

void PageCache::SetScoreMode(TraversalMode mode) {
  using enum TraversalMode;
  if (mode != kAddScores && mode != kSetScores && mode != kClock) return;
  mode_ = mode;
  ResetScores();
}

void PageCache::AddScore(u32 page, i32 value) {
  // The sum is taken in 64 bits and then clamped, so it cannot wrap. At clock 5 a value of 3 gives
  // 8 whatever the page had before; when scores add up, 10 and -4 give 6.
  i64 score = value;
  if (mode_ == TraversalMode::kClock) score += clock_;
  if (mode_ == TraversalMode::kAddScores) score += pages_[page].score;
  pages_[page].score = static_cast<u32>(std::clamp<i64>(score, 0, kMaxScore));
}

void PageCache::ResetScores() {
  clock_ = kFirstTick;
  for (PageEntry& page : pages_) {
    page.score = 0;
    page.served = false;
  }
}

Result PageCache::SetEditable(const StreamRequests& streams) {
  // What a failed commit has left dirty may be in other attributes.
  NUVPC_TRY(WriteBackDirtyPages());
  // Taken only now, because WriteBackDirtyPages takes the same lock and a thread that asks for a
  // FairMutex twice waits for itself.
  const auto lock = LockForCaller();
  streams_.SetEditable(streams);
  return kOk;
}

Result PageCache::WriteBackDirtyPages() {
  const auto lock = LockForCaller();
  Result result = kUnchanged;
  for (PageEntry& page : pages_) {
    if (!page.dirty) continue;
    const Result written = WriteBack(page);
    // One failure does not keep the other pages from being written, and a later success does not
    // hide it.
    if (Succeeded(result)) result = written;
  }
  return result;
}

bool PageCache::HasDirtyPages() {
  const auto lock = LockForCaller();
  return std::any_of(pages_.begin(), pages_.end(), [](const auto& page) { return page.dirty; });
}

Result PageCache::WriteBack(PageEntry& page) {
  // A failed write returns here with both marks still set, so the next attempt finds the page
  // again.
  if (page.dirty) NUVPC_TRY(streams_.WritePage(page.points, page.buffer));
  page.dirty = false;
  if (std::exchange(page.spoilt, false)) page.loaded = false;
  return kOk;
}

bool PageCache::SetWorkerEnabled(bool enable, bool keep) {
  if (enable == (worker_ != nullptr)) return true;
  if (enable && !pages_.empty()) {
    worker_ =
        std::make_unique<PageCacheWorker>([this](bool& more) { return ProcessOneRequest(more); });
  } else if (!enable && !keep) {
    worker_.reset();
  }
  has_worker_ = worker_ != nullptr;
  return enable == (worker_ != nullptr);
}

bool PageCache::ScheduleForWorker() {
  if (!worker_) return false;
  // The answer is the pending flag and not the count, since the worker may still be reading a page
  // when nothing new was queued.
  if (Schedule() > 0) worker_->RequestMoves();
  return moves_pending_;
}

}  // namespace nuvpc
