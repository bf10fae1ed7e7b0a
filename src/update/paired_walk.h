// Walks in the order of a list of clusters. When a cache cannot hold a node with all the nodes
// near it, the passes of change detection list each leaf alone and then once with each leaf near
// it, so that two pages of each cloud always suffice.
#pragma once

#include <deque>
#include <utility>
#include <vector>

#include "core/node_store.h"
#include "nuvpc/dispatcher.h"

namespace nuvpc {

/// Each leaf of the current tree of `main` alone, then with each leaf of `near` whose box lies
/// within `reach` of its own: as the other cloud's node, or as a neighbour where the two stores
/// are one.
std::vector<NUVPCNodeCluster> PairLeaves(const NodeStore& main, const NodeStore& near,
                                         double reach);

/// The hooks of a walk in the client's order, over the clusters that were queued. Until `Lead` is
/// called, the engine's own order stands. A cluster that the cache cannot hold is refused, since it
/// has nothing finer.
template <class Base>
class ListedClusters : public Base {
 protected:
  void Lead() { leads_ = true; }
  void QueueCluster(NUVPCNodeCluster cluster) { queue_.push_back(std::move(cluster)); }
  /// Drops what a walk that failed has left in the queues.
  void ForgetQueued() {
    queue_.clear();
    requeued_.clear();
  }

  /// Runs `walk` over the clusters a few at a time. A walk puts back what the cache cannot hold
  /// yet and goes over all that it has put back in each pass, so a small cache would make one
  /// long list take a time that grows with its square.
  template <class Walk>
  Result WalkInWindows(std::vector<NUVPCNodeCluster> clusters, Walk&& walk) {
    constexpr std::size_t kWindow = 64;
    Lead();
    Result result = kOk;
    for (std::size_t first = 0; first < clusters.size(); first += kWindow) {
      const std::size_t end = std::min(clusters.size(), first + kWindow);
      for (std::size_t i = first; i < end; ++i) QueueCluster(std::move(clusters[i]));
      result = walk();
      NUVPC_TRY(result);
    }
    return result;
  }

  bool TraversalEnd() override { return leads_ && queue_.empty(); }
  NUVPCNodeCluster GetCurrentNodeCluster() override { return queue_.front(); }
  Result DescendThroughHierarchy() override { return kClusterTooLarge; }
  void Pop() override { queue_.pop_front(); }
  void RequeueCurrentNodeCluster() override { requeued_.push_back(queue_.front()); }
  void RestartTraversal() override { queue_ = std::exchange(requeued_, {}); }

 private:
  // The walk's, and so the calling thread's.
  bool leads_ = false;
  std::deque<NUVPCNodeCluster> queue_;
  std::deque<NUVPCNodeCluster> requeued_;
};

}  // namespace nuvpc
