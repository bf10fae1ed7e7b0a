// Plans which pages the one or two caches of a dispatch hold in L1 during its next pass.
//
// Clusters ask for their pages in the order of the walk, and each is granted all of them or none.
// The first to ask is always granted, so every pass has something to hand over. L2 keeps the pages
// that left L1 last, which the clusters along the seam between two passes will want again.
#pragma once

#include <array>
#include <set>
#include <vector>

#include "access/cache/page_cache.h"

namespace nuvpc {

/// Borrows its caches for one call, and belongs to that call's thread.
class PageCacheGroup {
 public:
  /// The pages of one cluster, without repeats: those of each cache in the order of registration.
  using PageSets = std::array<std::vector<u32>, 2>;

  /// Sets what the group needs of its caches: two tiers, scores that age, and no worker.
  static void GetCacheConfig(TraversalConfig& config);

  /// `reserve` pages of L1 are held back from planning; `kPlanExceedsCache` if that leaves none.
  Result Register(PageCache& cache, u64 reserve);

  /// Whether all the pages can be read now. If so, they count as just used.
  bool AccessPages(const PageSets& pages);
  /// `kOk` if the pages will be in L1 after `Flush`, `kRejected` if the plan has no room left for
  /// them, and `kClusterTooLarge` if no plan ever will.
  Result RequestPages(const PageSets& pages);
  /// Moves the planned pages in, and starts a new plan. No task may be reading a page.
  Result Flush();

 private:
  struct Slot {
    PageCache* cache = nullptr;
    u64 capacity = 0;
    std::set<u32> planned;
  };

  std::vector<Slot> slots_;
};

}  // namespace nuvpc
