/*
 * Grants a cluster its pages in every registered cache or in none, against a plan kept per slot
 * and bounded by the L1 pages that `Register` left free. `RequestPages` adds to the plan, `Flush`
 * turns it into moves, and `AccessPages` then tells whether a cluster can be read. Sets in `pages`
 * are matched to caches by index alone.
 */
#include "access/cache/page_cache_group.h"

#include <algorithm>
#include <utility>

namespace nuvpc {

void PageCacheGroup::GetCacheConfig(TraversalConfig& config) {
  config.use_worker = false;
  config.tiers = CacheTiers::kTwo;
  config.mode = TraversalMode::kClock;
}

Result PageCacheGroup::Register(PageCache& cache, u64 reserve) {
  if (reserve > 0 && cache.L1Count() <= reserve) return kPlanExceedsCache;
  slots_.push_back({&cache, cache.L1Count() - reserve, {}});
  return kOk;
}

bool PageCacheGroup::AccessPages(const PageSets& pages) {
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    const auto in_l1 = [&](u32 page) { return slots_[slot].cache->IsInL1(page); };
    if (!std::all_of(pages[slot].begin(), pages[slot].end(), in_l1)) return false;
  }
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    for (const u32 page : pages[slot]) slots_[slot].cache->AccessPage(page);
  }
  return true;
}

Result PageCacheGroup::RequestPages(const PageSets& pages) {
  // Not returned at once, so that a later slot can still report `kClusterTooLarge`, which outranks
  // a rejection.
  bool fits = true;
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    if (pages[slot].size() > slots_[slot].capacity) return kClusterTooLarge;
    const std::set<u32>& planned = slots_[slot].planned;
    // With 8 pages planned of 10, a cluster of 4 that shares 2 adds only 2 and fits.
    const u64 added = std::count_if(pages[slot].begin(), pages[slot].end(),
                                    [&](u32 page) { return !planned.contains(page); });
    fits = fits && planned.size() + added <= slots_[slot].capacity;
  }
  if (!fits) return kRejected;
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    slots_[slot].planned.insert(pages[slot].begin(), pages[slot].end());
  }
  return kOk;
}

Result PageCacheGroup::Flush() {
  for (Slot& slot : slots_) {
    slot.cache->SchedulePages(std::exchange(slot.planned, {}));
    NUVPC_TRY(slot.cache->DrainRequests());
  }
  return kOk;
}

}  // namespace nuvpc
