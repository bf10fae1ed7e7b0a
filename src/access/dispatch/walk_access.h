#pragma once

#include <functional>

#include "access/dispatch/node_filter.h"
#include "core/node_store.h"

namespace nuvpc {

/// One cloud as a running walk has it: its streams locked, its cache laid out for the client with
/// fresh scores, and the cache's worker held off.
struct WalkAccess {
  NUVPointCloudImpl& cloud;
  NodeStore& nodes;
  PageCache& cache;
  /// The cloud's query, the client's, and the slicing plane if the walk asks for it.
  NodeFilter filter;
  bool write_access = false;
  /// Whether the cache was laid out for this walk, and the client has initialised its own.
  bool rebuilt = false;
  /// Whether the cloud's last walk had another client.
  bool new_client = false;
  /// Tells the cloud that a table node's points have changed.
  std::function<void(const NUVPointCloudNode&)> dirty_node;

  /// Has the edits in the page of a node or slice stored, and the node known as changed. For the
  /// walk's own thread, before the page moves.
  void MarkEdited(const NUVPointCloudNode& node) const {
    cache.MarkDirty(cache.FindPage(node.GetFirstPoint()));
    dirty_node(nodes.NodeAt(nodes.GetTableNodeOf(node.GetId())));
  }
};

using WalkBody = std::function<Result(const WalkAccess&)>;

}  // namespace nuvpc
