// Handing a cloud's nodes to a traverser, one at a time and on the caller's thread.
#pragma once

#include <unordered_set>

#include "access/dispatch/walk_access.h"

namespace nuvpc {

/// What a cloud keeps from one `Traverse` to the next.
struct TraverseState {
  /// The records of the dirty nodes that the last traverser has asked to be told of again.
  std::unordered_set<u64> pending_nodes;
  WorkBuffer buffer;
};

/// Without a worker, walks again and again until every wanted page has had its turn. With one,
/// walks once over what is in memory and then wakes the worker.
Result TraverseNodes(const WalkAccess& access, NUVPCTraverser& traverser,
                     const TraversalConfig& config, Algorithm algorithm,
                     std::unordered_set<u64>& dirty_nodes, TraverseState& state);

/// Reports the nodes down to `max_depth` as out of core. Reads no points and changes nothing.
Result TraverseHierarchy(const NUVPointCloudImpl& cloud, NUVPCTraverser& traverser,
                         const TraversalConfig& config, Algorithm algorithm, i32 max_depth);

}  // namespace nuvpc
