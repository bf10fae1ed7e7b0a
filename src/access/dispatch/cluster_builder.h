// Makes each cluster of a dispatch from its parent, by asking the dispatcher about the nodes in the
// parent's lists. Every step down replaces a listed node by those of its children that still count.
#pragma once

#include <optional>

#include "core/morton.h"
#include "nuvpc/dispatcher.h"

namespace nuvpc {

/// The operations answer `kOk` for a cluster to visit, and `kRejected` for one to drop.
class ClusterBuilder {
 public:
  ClusterBuilder(NUVPCDispatcher& dispatcher, const DispatcherConfig& config)
      : dispatcher_(dispatcher), config_{config} {}
  /// With the main cloud's frame, it also builds phantoms.
  ClusterBuilder(NUVPCDoubleDispatcher& dispatcher, const DoubleDispatcherConfig& config,
                 const std::optional<MortonQuantizer<double>>& phantom_frame)
      : dispatcher_(dispatcher),
        double_dispatcher_(&dispatcher),
        config_(config),
        phantom_frame_(phantom_frame) {}

  bool BuildsPhantoms() const { return phantom_frame_.has_value(); }

  /// Fills the lists of a cluster whose main node is the parent's or a child of that. Drops a
  /// cluster that would repeat its parent.
  Result BuildClusterNeighbours(NUVPCNodeCluster& cluster, const NUVPCNodeCluster& parent) const;
  /// The same for a bare cell, which is also dropped when no node comes with it.
  Result BuildPhantomCluster(NUVPCNodeCluster& cluster, const NUVPCNodeCluster& parent) const;

 private:
  NUVPCDispatcher& dispatcher_;
  NUVPCDoubleDispatcher* double_dispatcher_ = nullptr;
  DoubleDispatcherConfig config_;
  std::optional<MortonQuantizer<double>> phantom_frame_;
};

}  // namespace nuvpc
