// The position of one walk over a cloud's nodes. The engine touches no point data. Its user repeats
//
//   until TraversalEnd():  look at the position; descend, put it back or neither; PopNextCluster()
//
// and calls `Restart` for another pass over what was put back. It belongs to one thread and one
// call, and borrows the clouds and the client.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "access/dispatch/cluster_builder.h"
#include "access/dispatch/column_quadtree.h"
#include "nuvpc/point_cloud.h"

namespace nuvpc {

class TraversalEngine {
 public:
  TraversalEngine(const NUVPointCloudImpl& cloud, NUVPCTraverser& traverser, Algorithm algorithm)
      : cloud_(cloud), traverser_(traverser), algorithm_(algorithm) {}

  // Starting, once the client's record layout is bound. The dispatcher is the constructor's client.

  Result InitEngineTraversal(const TraversalConfig& config, bool edits_enabled);
  Result InitForDispatch(NUVPCDispatcher& dispatcher, const DispatcherConfig& config,
                         const TraversalConfig& traversal);
  Result InitDoubleTraversal(NUVPCDoubleDispatcher& dispatcher, const NUVPointCloudImpl& other,
                             const DoubleDispatcherConfig& config,
                             const TraversalConfig& traversal);

  // Walking.

  /// Whether this pass is over, or the client wants no more.
  bool TraversalEnd();
  void PopNextCluster();
  /// Queues the children of a main node that is not loadable, or with `force` of any. Failing that,
  /// a dispatch queues the cluster again with finer lists. `kUnchanged` if nothing was queued.
  Result DescendCurrentNode(bool force = false);
  /// Queues the children of `slice`, which stands for the current main node and has been split.
  Result StartFromSlice(const NUVPointCloudNode& slice);
  /// Keeps the position for the next pass.
  void RequeueCurrent();
  /// The same for a dispatch; the current cluster is spent afterwards.
  void RequeueCurrentCluster();
  void Restart();
  /// Cuts a pass short: the next has what was put back, then the rest of this one. Not for the
  /// client's order.
  void RestartEarly();

  // The position.

  Algorithm GetAlgorithm() const { return algorithm_; }
  NUVPointCloudNode GetCurrentNode();
  void SetCurrentNode(const NUVPointCloudNode& node);
  /// For a dispatch. Valid until the engine's next operation.
  const NUVPCNodeCluster& GetCurrentNodeCluster();
  /// For the column order.
  const ColumnRecord& CurrentColumnRecord() const { return columns_[current_.column]; }

  // The traverser's callbacks for the current node. The column order has none: `kBadWalkOrder`.

  Result LoadableNode(int& score);
  Result OnOutOfCoreNode();
  bool DiscardNode();
  bool DiscardFiltering(bool dirty);
  Result OnDirtyNode(const char* records);
  Result OnInCoreNode(const char* records);
  /// `kUnchanged`, without asking the traverser, unless edits are enabled.
  Result OnInCoreNodeEdit(char* records);

 private:
  struct Position {
    NUVPCNodeCluster cluster;
    std::size_t column = 0;
  };

  bool ClientLeads() const { return algorithm_ == Algorithm::kClientOrder; }
  bool InColumns() const { return algorithm_ == Algorithm::kColumns; }

  Result StartInOrder(const TraversalConfig& config);
  void QueueColumns();
  Result PushChildClusters(const ChildNodes& children);
  /// The octant whose child is queued first.
  unsigned FirstOctant() const;
  /// Queues the cluster if `built` says that it is wanted, and passes `built` on.
  Result Queue(Result built, NUVPCNodeCluster& cluster);

  const NUVPointCloudImpl& cloud_;
  NUVPCTraverser& traverser_;
  NUVPCDispatcher* dispatcher_ = nullptr;
  const Algorithm algorithm_;
  WYNMathPoint viewpoint_;
  bool edits_enabled_ = false;
  bool columns_as_neighbours_ = false;
  std::optional<ClusterBuilder> builder_;  // Only a dispatch has lists to build.

  Position current_;
  std::deque<Position> queue_;
  std::deque<Position> requeued_;
  std::vector<ColumnRecord> columns_;
};

}  // namespace nuvpc
