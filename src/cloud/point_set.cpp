/*
 * Counts the points that pass the cloud's query and hands the result out as a point set. The
 * octree is walked first, and a node that the query accepts or rejects as a whole is settled
 * without reading its points. Only the leaves left undecided are read through the page cache, in
 * parallel. PrepareCache has to come before the count, since it gives the cache the attributes
 * that the query reads.
 */
#include <algorithm>
#include <atomic>

#include "base/util/guard.h"
#include "cloud/accelerator.h"
#include "core/parallel.h"

namespace nuvpc {
namespace {

/// Reading in sequence wants one tier, and the attributes apart.
constexpr TraversalConfig kSequential{
    .viewpoint = {}, .point_major = false, .tiers = CacheTiers::kOne, .keep_layout = true};

// Keeps a reference to the cloud, which must therefore outlive the view. The point count is 0
// until CountPoints has run, and the iterators are the cloud's own.
class NUVPCPointSetView final : public NUVPointSet {
 public:
  explicit NUVPCPointSetView(const NUVPointCloudImpl& cloud) : cloud_(cloud) {}

  /// Reads only the leaves that the cloud's query does not decide as a whole.
  Result CountPoints(const PageCache& cache) {
    std::vector<NUVPointCloudNode> undecided;
    // The count starts with the points decided by whole nodes, and the parallel loop adds to it.
    // With 1000 decided points and two leaves that pass 30 and 12, it ends at 1042.
    std::atomic<u64> count = CountDecided(cloud_.GetRootNode(), undecided);
    const NodeFilter filter(cloud_, cache, cloud_.GetQueryExpression());
    const Result counted = ParallelFor(undecided.size(), [&](u64 index) {
      // Each call has a mask of its own, so the atomic count is the only thing here that the calls
      // write in common.
      std::vector<bool> passes;
      NUVPC_TRY(filter.SelectPoints(undecided[index], passes));
      count += std::count(passes.begin(), passes.end(), true);
      return kOk;
    });
    point_count_ = count;
    return counted;
  }

  u64 GetPointCount() const override { return point_count_; }
  NUVPCConstPointIterator CBegin(std::string_view name) const override {
    return cloud_.CBegin(name);
  }
  NUVPCConstPointIterator CEnd(std::string_view name) const override { return cloud_.CEnd(name); }

 private:
  u64 CountDecided(const NUVPointCloudNode& node, std::vector<NUVPointCloudNode>& undecided) const {
    using enum NUVPCIQuery::ClassifyResult;
    // An empty node is dropped before it is classified, so no empty leaf reaches the list to be
    // read.
    if (node.GetClusterPoints() == 0) return 0;
    const NUVPCIQuery::ClassifyResult whole = ClassifyExpression(cloud_.GetQueryExpression(), node);
    if (whole != kUndecided) return whole == kAllPass ? node.GetClusterPoints() : 0;

    u64 count = 0;
    if (ChildNodes children; node.GetChildren(children)) {
      for (const NUVPointCloudNode& child : children) count += CountDecided(child, undecided);
    } else {
      // Only a leaf is listed. An undecided inner node is split further, as its children may each
      // be decided.
      undecided.push_back(node);
    }
    return count;
  }

  const NUVPointCloudImpl& cloud_;
  u64 point_count_ = 0;
};

/// Adds `streams` to the cache's records, and leaves it without a worker or a dirty page.
Result PrepareCache(PageCache& cache, const StreamRequests& streams) {
  cache.SetWorkerEnabled(false, false);
  NUVPC_TRY(cache.WriteBackDirtyPages());
  const std::vector<std::string> names = RecordNames(cache, kSequential, streams);
  // Comparing the number of names is enough as long as RecordNames only adds to those that the
  // cache holds already.
  const bool ready = cache.IsLaidOut() && names.size() == cache.Attributes().size() &&
                     cache.Config().Suits(kSequential);
  return ready || names.empty() ? kOk : cache.Build(names, PageCacheConfig::Of(kSequential), false);
}

}  // namespace

// The output is assigned only after the count has succeeded, so a failure leaves whatever the
// caller had in it.
Result NUVPCAcceleratorImpl::Query(std::unique_ptr<NUVPointSet>& points) {
  return Guarded([&] {
    const std::lock_guard lock(mutex_);
    if (!page_cache_) return kQueryNoPageCache;
    if (!node_store_ || node_store_->GetLoadableNodes().empty()) return kNoLoadableNode;
    // An update holds the repository instead of the mutex.
    RepoScopedLockable no_update(*GetDataRepository(), kPositionName, kRead);
    NUVPC_TRY(no_update.TryLock(false));

    StreamRequests streams;
    NUVPC_TRY(AddQueryAttributes(expression_, streams));
    // An attribute whose size is 0 in the metadata has no values to lay out, so it is not
    // requested from the cache.
    std::erase_if(streams, [this](const auto& stream) {
      return GetRequestableMetaDataInfo().GetMetaDataSize(stream.first) == 0;
    });
    NUVPC_TRY(PrepareCache(*page_cache_, streams));

    auto view = std::make_unique<NUVPCPointSetView>(*this);
    NUVPC_TRY(OfTheOpenedCloud(view->CountPoints(*page_cache_)));
    points = std::move(view);
    return kOk;
  });
}

}  // namespace nuvpc
