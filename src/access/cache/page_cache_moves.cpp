// Choosing which pages change places, and moving them.
//
// A move has two halves. The first changes the table: the page that makes room is written back if
// it leaves memory, and the other takes its place, not yet loaded. The second reads that page.
// Nobody looks into a page that is not loaded, so reading needs no lock and no spare buffer, and a
// page whose read has failed is simply filled by a later schedule.
#include <algorithm>
#include <atomic>
#include <tuple>
#include <utility>

#include "access/cache/page_cache.h"
#include "base/util/guard.h"
#include "core/parallel.h"

namespace nuvpc {
namespace {

/// Each reader keeps a file open for every attribute, and more would only wait for the memory bus.
constexpr std::size_t kMaxReaders = 8;

}  // namespace

u32 PageCache::Schedule() {
  requests_.clear();
  if (IsFullyCached()) {
    for (u32 page = PageCount(); page-- > 0;) {
      if (!IsLoaded(page)) requests_.push_back({0, Move::kFillL1, page, page});
    }
    NotePending();
    return static_cast<u32>(requests_.size());
  }

  const Ranking l1 = Rank(Tier::kL1);
  for (const u32 page : l1) {
    if (IsLoaded(page)) {
      pages_[page].served = true;
    } else if (pages_[page].score > 0) {
      requests_.push_back({pages_[page].score, Move::kFillL1, page, page});
    }
  }
  if (config_.tiers == CacheTiers::kTwo) {
    const Ranking l2 = Rank(Tier::kL2);
    ScheduleIntoL1(l2, l1);
    ScheduleIntoL2(Rank(Tier::kOutOfCore), l2);
  } else {
    ScheduleIntoL1(Rank(Tier::kOutOfCore), l1);
  }
  std::sort(requests_.begin(), requests_.end(), [](const auto& a, const auto& b) {
    return std::tie(a.score, a.move, b.in) < std::tie(b.score, b.move, a.in);
  });

  if (mode_ == TraversalMode::kClock && ++clock_ == kMaxScore) ResetScores();
  NotePending();
  return static_cast<u32>(requests_.size());
}

void PageCache::SchedulePages(const std::set<u32>& wanted) {
  requests_.clear();
  if (++clock_ == kMaxScore) ResetScores();
  for (const u32 page : wanted) pages_[page].score = clock_;
  Ranking l1 = Rank(Tier::kL1);
  Ranking l2 = Rank(Tier::kL2);
  const auto is_wanted = [&](u32 page) { return wanted.contains(page); };
  std::erase_if(l1, is_wanted);
  std::erase_if(l2, is_wanted);

  const auto promote = [&](u32 page) {
    requests_.push_back({0, Move::kPromote, page, l1.back()});
    l2.insert(l2.begin(), l1.back());
    l1.pop_back();
  };
  // The pages that have a buffer go first, which leaves only unwanted ones in L2.
  for (const u32 page : wanted) {
    const Tier tier = pages_[page].tier;
    if (tier == Tier::kL2) promote(page);
    if (tier != Tier::kOutOfCore && !IsLoaded(page)) {
      requests_.push_back({0, Move::kFillL1, page, page});
    }
  }
  for (const u32 page : wanted) {
    if (pages_[page].tier != Tier::kOutOfCore) continue;
    requests_.push_back({0, Move::kIntoL2, page, l2.back()});
    l2.pop_back();
    promote(page);
  }
  std::reverse(requests_.begin(), requests_.end());
  NotePending();
}

// The served rule. In the mode where scores add up, a page that has had its turn in L1 since the
// scores were reset ranks as 0 wherever else it is, so that it does not come back before every
// other wanted page has had its turn: without it, the best pages would take turns in L1 for ever
// and a walk that wants more than fits would never see the rest. `Schedule` marks the pages that
// are in L1 and loaded as served, and a move out of L1 keeps the mark of a page that was loaded
// there.
u32 PageCache::RankedScore(u32 page) const {
  const PageEntry& entry = pages_[page];
  const bool done = mode_ == TraversalMode::kAddScores && entry.served && entry.tier != Tier::kL1;
  return done ? 0 : entry.score;
}

PageCache::Ranking PageCache::Rank(Tier tier) const {
  Ranking ranking;
  for (u32 page = 0; page < PageCount(); ++page) {
    if (pages_[page].tier == tier) ranking.push_back(page);
  }
  // Stable, so that pages of equal score are read in the order in which they are stored.
  std::stable_sort(ranking.begin(), ranking.end(),
                   [this](u32 a, u32 b) { return RankedScore(a) > RankedScore(b); });
  return ranking;
}

void PageCache::ScheduleIntoL1(const Ranking& sources, const Ranking& l1) {
  auto victim = l1.rbegin();
  for (const u32 page : sources) {
    const u32 score = RankedScore(page);
    if (score == 0 || victim == l1.rend()) return;
    const bool from_l2 = pages_[page].tier == Tier::kL2;
    if (from_l2 && !IsLoaded(page)) {
      requests_.push_back({score, Move::kFillL2, page, page});
      continue;
    }
    // When scores add up, every page in L1 has had its turn, but for those that are only now
    // filled.
    const PageEntry& out = pages_[*victim];
    const bool yields =
        mode_ == TraversalMode::kAddScores ? out.loaded || out.score == 0 : out.score < score;
    if (!yields) return;
    requests_.push_back({score, from_l2 ? Move::kPromote : Move::kIntoL1, page, *victim++});
  }
}

void PageCache::ScheduleIntoL2(const Ranking& out_of_core, const Ranking& l2) {
  auto victim = l2.rbegin();
  for (const u32 page : out_of_core) {
    const u32 score = RankedScore(page);
    if (score == 0 || victim == l2.rend()) return;
    const u32 rival = RankedScore(*victim);
    if (mode_ == TraversalMode::kAddScores ? rival > 0 : rival >= score) return;
    requests_.push_back({score, Move::kIntoL2, page, *victim++});
  }
}

// `to_fill` stays as it is when there is nothing to read.
Result PageCache::StartNextMove(u32& to_fill) {
  const PageSwapRequest request = requests_.back();
  requests_.pop_back();
  PageEntry& in = pages_[request.in];
  PageEntry& out = pages_[request.out];

  // A better move may have taken one of the two pages elsewhere. A walk may schedule while the
  // worker reads a page, and then ask for that page too: read again, it would lose its edits.
  switch (request.move) {
    case Move::kFillL1:
    case Move::kFillL2:
      if (in.tier != (request.move == Move::kFillL1 ? Tier::kL1 : Tier::kL2) || in.loaded) {
        return kUnchanged;
      }
      break;
    case Move::kPromote:
      if (in.tier != Tier::kL2) return kUnchanged;
      out.served = out.loaded;
      std::swap(in.tier, out.tier);
      return kOk;
    case Move::kIntoL1:
    case Move::kIntoL2:
      NUVPC_TRY(WriteBack(out));
      if (out.tier == Tier::kL1) out.served = out.loaded;
      out.loaded = false;
      std::swap(in.tier, out.tier);
      std::swap(in.buffer, out.buffer);
      break;
  }
  to_fill = request.in;
  return kOk;
}

// Draining changes the whole table first and reads afterwards. Every move's first half (writing
// back the page that makes room, and giving its buffer to the one that takes its place) is made in
// the order of the queue, so a later move sees where an earlier one has put the pages, and may find
// its own pages elsewhere and be dropped. Only then are the pages that got a buffer read, on
// several threads: none of them is loaded until its read has succeeded, so nobody looks into a
// buffer that is being filled, and a failed read leaves a page that the next schedule asks for
// again.
Result PageCache::DrainRequests() {
  if (requests_.empty()) return kUnchanged;
  const ScopeExit drop([this] { DropRequests(); });
  std::vector<u32> fills;
  while (!requests_.empty()) {
    u32 to_fill = kNoPage;
    NUVPC_TRY(StartNextMove(to_fill));
    if (to_fill != kNoPage) fills.push_back(to_fill);
  }
  std::sort(fills.begin(), fills.end());
  std::atomic<std::size_t> next = 0;
  return ParallelFor(std::min(fills.size(), kMaxReaders), [&](u64) {
    for (std::size_t index = next++; index < fills.size(); index = next++) {
      PageEntry& page = pages_[fills[index]];
      NUVPC_TRY(streams_.ReadPage(page.points, page.buffer));
      page.loaded = true;
    }
    return kOk;
  });
}

Result PageCache::ProcessOneRequest(bool& more) {
  // Held from the write-back to the exchange, so that no edit can come between them.
  std::unique_lock lock(table_mutex_);
  if (requests_.empty()) return kUnchanged;
  u32 to_fill = kNoPage;
  Result moved = StartNextMove(to_fill);
  if (Succeeded(moved) && to_fill != kNoPage) {
    PageEntry& page = pages_[to_fill];
    // A walk may replace the queue meanwhile, and must not take the read as done.
    reading_ = true;
    lock.unlock();
    moved = streams_.ReadPage(page.points, page.buffer);
    lock.lock();
    reading_ = false;
    page.loaded = Succeeded(moved);
  }
  // After a failure nothing more is coming, so that the walk that asked can be told.
  if (Failed(moved)) DropRequests();
  NotePending();
  more = !requests_.empty();
  return Failed(moved) ? moved : kOk;
}

}  // namespace nuvpc
