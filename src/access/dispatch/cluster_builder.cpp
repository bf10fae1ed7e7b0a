/*
 * Derives the neighbour lists of a cluster from those of its parent. A `NodeList` binds one list
 * to two tests: `Take` applies both to nodes that are new to the lists, and `Inherit` applies the
 * second to the parent's nodes and passes their children on to `Take`. Both builders collect in
 * `changed` whether the cluster differs from its parent, and answer `kRejected` if it does not.
 * That is what ends a descent in which nothing gets finer.
 */
#include "access/dispatch/cluster_builder.h"

#include <span>
#include <vector>

namespace nuvpc {
namespace {

using Nodes = std::vector<NUVPointCloudNode>;

/// One list of a new cluster. `wanted` tests a node by itself, and `near` against the cluster.
template <class Wanted, class Near>
class NodeList {
 public:
  NodeList(Nodes& list, Wanted wanted, Near near) : list_(list), wanted_(wanted), near_(near) {}

  /// Takes those of the candidates that pass both tests.
  Result Take(std::span<const NUVPointCloudNode> candidates) {
    // `near` is asked only about nodes that `wanted` has accepted. Any other answer that is not a
    // failure just leaves the node out, while a failure ends the build with the list half filled.
    for (const NUVPointCloudNode& node : candidates) {
      if (!node.IsValid()) continue;
      Result answer = wanted_(node);
      if (answer == kAccepted) answer = near_(node);
      NUVPC_TRY(answer);
      if (answer == kAccepted) list_.push_back(node);
    }
    return kOk;
  }

  /// Takes what is still near of the parent's list, one level finer where there is one.
  Result Inherit(const Nodes& inherited, bool& changed) {
    // Only a node that is near and has no children is kept as it is, and it alone leaves `changed`
    // untouched.
    for (const NUVPointCloudNode& node : inherited) {
      const Result answer = near_(node);
      NUVPC_TRY(answer);
      if (answer != kAccepted) {
        changed = true;
      } else if (ChildNodes children; node.GetChildren(children)) {
        // This counts as a change even if `Take` then accepts none of the children, since the
        // parent's node is gone from the list either way.
        changed = true;
        NUVPC_TRY(Take(children));
      } else if (node.IsLoadable()) {
        list_.push_back(node);
      } else {
        // A near node that can be neither refined nor loaded fails the build, so that the client
        // does not get a list with a gap.
        return kNeighbourNotLoadable;
      }
    }
    return kOk;
  }

 private:
  Nodes& list_;
  Wanted wanted_;
  Near near_;
};

template <class Near>
auto NeighbourList(NUVPCDispatcher& dispatcher, NUVPCNodeCluster& cluster, Near near) {
  return NodeList(
      cluster.Neighbours(),
      [&dispatcher](const NUVPointCloudNode& node) { return dispatcher.NodeIntersection(node); },
      near);
}

template <class Near>
auto OtherList(NUVPCDoubleDispatcher& dispatcher, NUVPCNodeCluster& cluster, Near near) {
  return NodeList(
      cluster.OtherNodes(),
      [&dispatcher](const NUVPointCloudNode& node) {
        return dispatcher.OtherNodeIntersection(node);
      },
      near);
}

}  // namespace

Result ClusterBuilder::BuildClusterNeighbours(NUVPCNodeCluster& cluster,
                                              const NUVPCNodeCluster& parent) const {
  const NUVPointCloudNode& main = cluster.GetMainNode();
  // If the main node is a leaf that stays while its neighbours get finer, this starts as false and
  // the lists decide.
  bool changed = main.GetId() != parent.GetMainNode().GetId();

  if (config_.neighbours != kNoNeighbours) {
    auto neighbours = NeighbourList(dispatcher_, cluster, [&](const NUVPointCloudNode& node) {
      return dispatcher_.NodePairIntersection(main, node, config_.neighbours,
                                              config_.neighbour_distance);
    });
    // The parent's list does not bring in the nodes that the parent's own main node covered, so a
    // new main node takes its siblings here. With the same main node as the parent, they were
    // dealt with when that cluster was built.
    if (SiblingNodes siblings; changed && main.GetSibling(siblings)) {
      NUVPC_TRY(neighbours.Take(siblings));
    }
    NUVPC_TRY(neighbours.Inherit(parent.Neighbours(), changed));
  }

  if (double_dispatcher_) {
    auto others = OtherList(*double_dispatcher_, cluster, [&](const NUVPointCloudNode& node) {
      return double_dispatcher_->OtherNodePairIntersection(main, node, config_.other_neighbours,
                                                           config_.other_distance);
    });
    // The main node has no siblings in the other cloud, so this list comes from the parent's
    // alone.
    NUVPC_TRY(others.Inherit(parent.OtherNodes(), changed));
    NUVPC_TRY(double_dispatcher_->BuildChildExtendedData(cluster, parent));
  }
  return changed ? kOk : kRejected;
}

Result ClusterBuilder::BuildPhantomCluster(NUVPCNodeCluster& cluster,
                                           const NUVPCNodeCluster& parent) const {
  // Needs a builder that was made with a double dispatcher and a frame, as both are dereferenced
  // unchecked. `BuildsPhantoms` tells whether there is a frame.
  NUVPCDoubleDispatcher& dispatcher = *double_dispatcher_;
  const WYNMathBox cell = GetNodeCellBox(*phantom_frame_, cluster.GetCode(), cluster.GetDepth());
  if (const Result answer = dispatcher.PhantomNodeIntersection(cell); answer != kAccepted) {
    return answer;
  }
  // Under a parent with a main node, the bare cell is new by itself. Under another phantom, only a
  // change in the lists makes it so.
  bool changed = parent.GetMainNode().IsValid();

  auto neighbours = NeighbourList(dispatcher, cluster, [&](const NUVPointCloudNode& node) {
    return dispatcher.PhantomNodePairIntersection(cell, node, config_.phantom_neighbours,
                                                  config_.phantom_distance);
  });
  if (ChildNodes siblings; parent.GetMainNode().GetChildren(siblings)) {
    NUVPC_TRY(neighbours.Take(siblings));
  }
  NUVPC_TRY(neighbours.Inherit(parent.Neighbours(), changed));

  auto others = OtherList(dispatcher, cluster, [&](const NUVPointCloudNode& node) {
    return dispatcher.PhantomOthNodePairIntersection(cell, node, config_.phantom_other_neighbours,
                                                     config_.phantom_other_distance);
  });
  NUVPC_TRY(others.Inherit(parent.OtherNodes(), changed));
  NUVPC_TRY(dispatcher.BuildChildExtendedData(cluster, parent));

  const bool empty = cluster.Neighbours().empty() && cluster.OtherNodes().empty();
  return changed && !empty ? kOk : kRejected;
}

}  // namespace nuvpc
