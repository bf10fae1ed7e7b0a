// Handing the clusters of one cloud, or of two, to a dispatcher on several threads.
//
// A dispatch is a series of passes. Each starts a task for every cluster whose pages are in L1 and
// puts the others back; between two passes, when no task runs, the pages move. A cluster that the
// cache can never hold is replaced by finer ones, down to slices of a leaf.
//
// It always ends. After a success, every wanted cluster has been handed over once, with all of its
// nodes. One that can be neither held nor divided gives `kClusterTooLarge`, and a walk that ends
// while clusters are put back gives `kNotDispatched`.
#pragma once

#include "access/dispatch/walk_access.h"
#include "nuvpc/dispatcher.h"

namespace nuvpc {

/// How the caches are to be laid out for `RunDispatchEngine`.
TraversalConfig DispatchTraversalConfig(const DispatcherConfig& config, Algorithm algorithm);
/// The same for `RunDoubleDispatchEngine`.
TraversalConfig DoubleDispatchTraversalConfig(const DispatcherConfig& config);

Result RunDispatchEngine(const WalkAccess& access, NUVPCDispatcher& dispatcher,
                         DispatcherConfig config, const TraversalConfig& traversal,
                         Algorithm algorithm);
Result RunDoubleDispatchEngine(const WalkAccess& main, const WalkAccess& other,
                               NUVPCDoubleDispatcher& dispatcher, DoubleDispatcherConfig config,
                               const TraversalConfig& traversal, Algorithm algorithm);

}  // namespace nuvpc
