/*
 * Keeps what a traverser requests of its cloud, and gives its callbacks their default answers.
 * Unless a callback is overridden, a node is rejected only when a query rules it out whole, a node
 * that cannot be loaded is descended into, and the remaining hooks let the walk go on without
 * changing anything.
 */
#include "nuvpc/traverser.h"

#include <algorithm>

#include "base/util/guard.h"

namespace nuvpc {

Result CloudRequest::Add(std::string_view name, StreamFlags flags) {
  return Guarded([&] {
    // A name is listed once: asking for it again replaces its flags and leaves its place in the
    // order.
    const auto known = std::find_if(streams.begin(), streams.end(),
                                    [&](const auto& stream) { return stream.first == name; });
    if (known != streams.end()) {
      known->second = flags;
    } else {
      streams.emplace_back(name, flags);
    }
    return kOk;
  });
}

Result CloudRequest::Intersect(const NUVPointCloudNode& node) const {
  using enum NUVPCIQuery::ClassifyResult;
  // Points must pass both queries, so one that none can pass is enough to reject the node. A node
  // of which only some points may pass is kept.
  const bool hidden = ClassifyExpression(cloud_query, node) == kNonePass ||
                      ClassifyExpression(query, node) == kNonePass;
  return hidden ? kRejected : kAccepted;
}

NUVPCTraverser::~NUVPCTraverser() = default;

u32 NUVPCTraverser::GetMetaDataOffset(std::string_view name) const {
  return request_.layout.GetMetaDataOffset(name);
}

void NUVPCTraverser::PrependQueriesForNodeIntersection(Expression cloud_query) {
  request_.cloud_query = std::move(cloud_query);
}

void NUVPCTraverser::BindGeometry(const WYNMathBox& box, CoordinateSystem system) {
  box_ = box;
  coordinate_system_ = system;
}

Result NUVPCTraverser::NodeIntersection(const NUVPointCloudNode& node) {
  return request_.Intersect(node);
}

Result NUVPCTraverser::LoadableNode(const NUVPointCloudNode& node, int& score) {
  score = 1;
  return node.IsLoadable() ? kOk : kDescend;
}

Result NUVPCTraverser::InitTraversal(const TraversalConfig&) { return kOk; }
Result NUVPCTraverser::OnOutOfCoreNode(const NUVPointCloudNode&) { return kOk; }
bool NUVPCTraverser::DiscardNode(const NUVPointCloudNode&) { return false; }
bool NUVPCTraverser::DiscardFiltering(const NUVPointCloudNode&, bool) { return false; }
Result NUVPCTraverser::OnDirtyNode(const char*, const NUVPointCloudNode&) { return kOk; }
Result NUVPCTraverser::OnInCoreNode(const char*, const NUVPointCloudNode&) { return kOk; }
// kUnchanged rather than kOk, since this default leaves the node's bytes as they were.
Result NUVPCTraverser::OnInCoreNodeEdit(char*, const NUVPointCloudNode&) { return kUnchanged; }
void NUVPCTraverser::SetCurrentNode(const NUVPointCloudNode&) {}

}  // namespace nuvpc
