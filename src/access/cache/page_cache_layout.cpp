// Cutting a cloud into pages, and sharing the cache's bytes out among them.
#include <algorithm>
#include <limits>

#include "access/cache/page_cache.h"
#include "base/util/guard.h"

namespace nuvpc {
namespace {

constexpr u64 kBufferAlignment = 64;
/// With two tiers, L1 takes a quarter of the cache's bytes and L2 a half.
constexpr u64 kL1Divisor = 4;
constexpr u64 kL2Divisor = 2;

/// Appends the highest contiguous nodes that are leaves or hold at most `limit` points.
void CollectPageNodes(const NUVPointCloudImpl& cloud, const NUVPointCloudNode& node, u64 limit,
                      std::vector<NUVPointCloudNode>& nodes) {
  // Splits a node only where it is too large or not contiguous. A leaf cannot be split, so a
  // contiguous one is taken at any size.
  if (node.GetClusterPoints() == 0) return;
  if (cloud.IsContiguousNode(node.GetId()) &&
      (node.GetClusterPoints() <= limit || !node.HasChildren())) {
    nodes.push_back(node);
  } else if (ChildNodes children; node.GetChildren(children)) {
    for (const NUVPointCloudNode& child : children) CollectPageNodes(cloud, child, limit, nodes);
  }
}

/// The nodes that make up the pages, by first point. Raises `page_size` to the largest leaf's.
std::vector<NUVPointCloudNode> PageNodes(const NUVPointCloudImpl& cloud, u64& page_size) {
  const NUVPointCloudNode root = cloud.GetRootNode();
  // The limit must be final before nodes are collected: with a setting of 1000 points and a
  // largest leaf of 1500, pages hold up to 1500, so no leaf outgrows a page.
  ForEachLeaf(root, [&](const NUVPointCloudNode& leaf) {
    page_size = std::max(page_size, leaf.GetClusterPoints());
  });
  std::vector<NUVPointCloudNode> nodes;
  CollectPageNodes(cloud, root, page_size, nodes);
  std::sort(nodes.begin(), nodes.end(),
            [](const auto& a, const auto& b) { return a.GetFirstPoint() < b.GetFirstPoint(); });
  return nodes;
}

/// At least one page, unless none is left.
u32 TierSize(u64 bytes, u64 page_bytes, u64 max_pages, u32 pages_left) {
  // With 100 bytes, pages of 30 and a maximum of 8, this gives 3, or 2 if only 2 pages are left.
  // `page_bytes` must not be 0.
  const u64 pages = std::max<u64>(std::min(bytes / page_bytes, max_pages), 1);
  return static_cast<u32>(std::min<u64>(pages, pages_left));
}

}  // namespace

PageCacheConfig PageCacheConfig::Of(const TraversalConfig& config) {
  return {{config.point_major, config.narrow_positions, config.relative_positions,
           config.widen_attributes},
          config.tiers == CacheTiers::kTwo ? CacheTiers::kTwo : CacheTiers::kOne};
}

bool PageCacheConfig::Suits(const TraversalConfig& config) const {
  return tiers == config.tiers && format.point_major == config.point_major &&
         format.narrow_positions == config.narrow_positions &&
         format.relative_positions == config.relative_positions;
}

PageCache::~PageCache() {
  // Whoever needs to know releases the cache first.
  BestEffort(Guarded([this] { return StopAndWriteBack(); }));
}

Result PageCache::Build(const std::vector<std::string>& names, const PageCacheConfig& config,
                        bool start_worker) {
  // A failure here returns before the guard below exists, so the old page table and its unwritten
  // edits are kept.
  NUVPC_TRY(StopAndWriteBack());
  ScopeExit forget([this] { ForgetLayout(); });
  config_ = config;
  // The order matters: cutting needs the record size that opening the streams yields, and the
  // buffers need the page size that cutting settles.
  NUVPC_TRY(streams_.Open(cloud_, names, config_.format));
  NUVPC_TRY(CutPages());
  AssignBuffers();
  laid_out_ = true;
  forget.Dismiss();

  // Comes before loading, since `LoadAll` chooses its path by whether there is a worker. The guard
  // is dismissed by then, so a failed first read leaves the layout standing.
  SetWorkerEnabled(start_worker, false);
  return IsFullyCached() ? LoadAll() : kOk;
}

Result PageCache::Relayout() {
  // The names are handed over as a copy, because `Build` closes the streams that hold them.
  return laid_out_ ? Build(AttributeNames(), config_, worker_ != nullptr) : kUnchanged;
}

Result PageCache::Release() {
  NUVPC_TRY(StopAndWriteBack());
  ForgetLayout();
  return kOk;
}

void PageCache::Discard() {
  // No write-back, so edits that are only in memory are lost.
  Stop();
  ForgetLayout();
}

std::vector<std::string> PageCache::AttributeNames() const { return streams_.Names(); }

u32 PageCache::FindPage(u64 point) const {
  if (pages_.empty()) return kNoPage;
  // Relies on the pages being sorted by first point. With pages that start at 0, 100 and 250,
  // point 120 gives page 1. The search starts at the second page, so a point before the first page
  // still gives page 0.
  const auto after = std::partition_point(pages_.begin() + 1, pages_.end(), [&](const auto& page) {
    return page.points.first <= point;
  });
  return static_cast<u32>(after - pages_.begin() - 1);
}

bool PageCache::FitsOnePage(const NUVPointCloudNode& node) const {
  if (pages_.empty() || !(cloud_.IsContiguousNode(node.GetId()) || node.IsSlice())) return false;
  const PointRun page = pages_[FindPage(node.GetFirstPoint())].points;
  // Both ends are checked, because `FindPage` also returns a page for a point that lies before it
  // or in a gap after it.
  return page.first <= node.GetFirstPoint() &&
         node.GetFirstPoint() + node.GetClusterPoints() <= page.End();
}

void PageCache::Stop() {
  laid_out_ = false;
  has_worker_ = false;
  // Destroying the worker joins its thread, which may still be in a move that uses the table and
  // the queue. Only after that can the caller write back or clear them.
  worker_.reset();
  DropRequests();
}

Result PageCache::StopAndWriteBack() {
  Stop();
  return WriteBackDirtyPages();
}

void PageCache::ForgetLayout() {
  // The entries hold pointers into `buffers_`, so the two are dropped together.
  pages_.clear();
  l1_count_ = l2_count_ = 0;
  node_sets_.Reset({});
  streams_.Close();
  buffers_ = {};
}

Result PageCache::CutPages() {
  NUVPointCloudSettings& settings = cloud_.GetSettings();
  u64 page_size = settings.GetPointPerPage();
  if (page_size == 0) return kInvalidArgument;
  const std::vector<NUVPointCloudNode> nodes = PageNodes(cloud_, page_size);
  // Keeps the bytes of a page within 32 bits: records of 16 bytes allow at most 268435455 points.
  if (page_size > std::numeric_limits<u32>::max() / RecordSize()) return kInvalidArgument;
  points_per_page_ = static_cast<u32>(page_size);
  if (page_size != settings.GetPointPerPage()) settings.SetPointPerPage(points_per_page_);

  pages_.clear();
  std::vector<u32> leaf_counts;
  for (const NUVPointCloudNode& node : nodes) {
    const PointRun run{node.GetFirstPoint(), node.GetClusterPoints()};
    const PointRun open = pages_.empty() ? PointRun{} : pages_.back().points;
    // A page is one unbroken run of points. With a size of 100, runs of 40, 50 and 30 points from
    // 0 on give a page of 90 and a second that starts at 90; a gap starts a new page too.
    if (pages_.empty() || run.first != open.End() || open.count + run.count > page_size) {
      pages_.push_back({.points = {run.first, 0}});
      leaf_counts.push_back(0);
    }
    pages_.back().points.count += run.count;
    // Stays parallel to `pages_`, as the node sets are indexed by page and compare against this
    // count.
    leaf_counts.back() += PageNodeSets::CountLeaves(node);
  }
  node_sets_.Reset(leaf_counts);
  return kOk;
}

void PageCache::AssignBuffers() {
  const NUVPointCloudSettings& settings = cloud_.GetSettings();
  const u64 budget = settings.GetMaxCacheBytes();
  const u64 max_l1 = settings.GetMaxL1CachePage();
  const u64 max_l2 = settings.GetMaxL2CachePage();
  const u64 page_bytes = u64{RecordSize()} * points_per_page_;
  if (config_.tiers == CacheTiers::kTwo) {
    // With a budget of 1000 bytes and pages of 100, L1 gets 2 pages and L2 gets 5, where a single
    // tier would get 10, if the limits and the cloud allow.
    l1_count_ = TierSize(budget / kL1Divisor, page_bytes, max_l1, PageCount());
    l2_count_ = TierSize(budget / kL2Divisor, page_bytes, max_l2, PageCount() - l1_count_);
  } else {
    l1_count_ = TierSize(budget, page_bytes, max_l1 + max_l2, PageCount());
    l2_count_ = 0;
  }

  // Rounds up to the alignment, so a page of 100 bytes takes 128.
  const u64 stride = (page_bytes + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  const u64 bytes = stride * (l1_count_ + l2_count_);
  // Memory that was touched before is much faster to fill, so keep it if it is about right.
  if (buffers_.size() < bytes || buffers_.size() > std::min(2 * bytes, budget)) {
    // Freed before the new block is allocated, so that the two never take up memory together.
    buffers_ = {};
    if (bytes > 0) buffers_ = LargeBuffer(bytes);
  }
  // With 2 pages in L1 and 5 in L2, pages 0 and 1 start in L1 and 2 to 6 in L2. `TierSize` caps
  // both counts by the pages there are, so the index stays in range.
  for (u32 page = 0; page < l1_count_ + l2_count_; ++page) {
    pages_[page].tier = page < l1_count_ ? Tier::kL1 : Tier::kL2;
    pages_[page].buffer = buffers_.data() + page * stride;
  }
}

Result PageCache::LoadAll() {
  if (worker_) {
    // The worker shares the table and the queue, so scheduling needs the lock; without a worker,
    // the caller reads the pages itself below.
    const auto lock = LockForCaller();
    ScheduleForWorker();
    return kOk;
  }
  Schedule();
  return DrainRequests();
}

}  // namespace nuvpc
