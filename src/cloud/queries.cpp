/*
 * Keeps the cloud's query expression and slicing plane, and works out which nodes a change of
 * either affects. The methods that edit the expression prepare a new one and pass it to
 * ChangeExpression, which compares the state before and after on a walk down the octree. Leaves
 * whose points may now pass differently go into dirty_nodes_ and are reported to the level of
 * detail view, if there is one. The plane is held apart from the expression and joined to it only
 * for this comparison.
 */
#include "base/util/guard.h"
#include "cloud/accelerator.h"
#include "core/query_evaluator.h"

namespace nuvpc {
namespace {

/// What the cloud keeps must suit every pass, whatever a host's own validation lets through.
Result CheckTree(const Expression& expression) {
  std::vector<QueryPtr> queries;
  return ListQueriesFromBooleanExpression(expression, queries);
}

}  // namespace

Result NUVPCAcceleratorImpl::AddQuery(const QueryPtr& query, bool dirtify) {
  return Guarded([&] {
    // The query is appended through a local expression, and the member is replaced only after
    // CheckTree has accepted the result.
    Expression expression = expression_;
    AppendQueryToExpression(query, expression);
    NUVPC_TRY(CheckTree(expression));
    // A null query changes nothing that could be seen, so it dirties no node even when the caller
    // asks for it.
    return ChangeExpression(expression, dirtify && query);
  });
}

Result NUVPCAcceleratorImpl::RemoveQuery(const QueryPtr& query, bool dirtify) {
  if (!expression_) return kUnchanged;
  return Guarded([&] {
    // A load of the level of detail view is aborted and waited for before the expression changes
    // under it.
    NUVPC_TRY(AbortLODCache());
    Expression expression = expression_;
    // The result is kept for the end, so that a success code other than kOk still reaches the
    // caller. SetQueryExpression does the same with its validation.
    const Result removed = RemoveQueryFromExpression(query.get(), expression);
    NUVPC_TRY(removed);
    NUVPC_TRY(ChangeExpression(expression, dirtify));
    return removed;
  });
}

Result NUVPCAcceleratorImpl::SetQueryExpression(const NUVPCIQueryExpression& expression,
                                                bool dirtify) {
  return Guarded([&] {
    const Result valid = expression.Validate();
    NUVPC_TRY(valid);
    Expression tree = expression.GetBooleanTree();
    NUVPC_TRY(CheckTree(tree));
    NUVPC_TRY(ChangeExpression(std::move(tree), dirtify));
    return valid;
  });
}

Result NUVPCAcceleratorImpl::ClearQueries(bool dirtify) {
  return Guarded([&] { return ChangeExpression(nullptr, dirtify); });
}

Result NUVPCAcceleratorImpl::SetSlicingPlane(const WYNMathVector& normal, double offset,
                                             double first_size, double second_size,
                                             double thickness) {
  return Guarded([&] {
    auto plane = std::make_shared<NUVBlockCloudOrientedPlaneQuery>(normal, offset);
    // The caller gives full sizes and the query takes halves: 10 by 6 with thickness 1 becomes 5,
    // 3 and 0.5, so the slab reaches 0.5 to either side of the plane.
    plane->SetBlockHalfDims(first_size / 2, second_size / 2, thickness / 2);
    return ChangeSlicingPlane(std::move(plane));
  });
}

Result NUVPCAcceleratorImpl::RemoveSlicingPlane() {
  return slicing_plane_ ? Guarded([&] { return ChangeSlicingPlane(nullptr); }) : kUnchanged;
}

Result NUVPCAcceleratorImpl::ChangeExpression(Expression expression, bool dirtify) {
  // This must be taken before the member is overwritten, or the walk would compare the new state
  // with itself and miss leaves that went from one clear answer to another.
  const Expression before = EffectiveExpression();
  expression_ = std::move(expression);
  // The node sets of the pages belong to the old expression, so they are cleared even if the
  // caller wants no node dirtied.
  if (page_cache_) page_cache_->NodeSets().ClearPageNodeSets();
  if (!dirtify) return kOk;
  NUVPC_TRY(DirtifyImpactedNodes(before));
  UpdateTimeStampDirtyPC();
  return kOk;
}

Result NUVPCAcceleratorImpl::ChangeSlicingPlane(QueryPtr plane) {
  const Expression before = EffectiveExpression();
  slicing_plane_ = std::move(plane);
  return DirtifyImpactedNodes(before);
}

Expression NUVPCAcceleratorImpl::EffectiveExpression() const {
  Expression expression = expression_;
  AppendQueryToExpression(slicing_plane_, expression);
  return expression;
}

// Only the expression decides here; the slicing plane is not part of the mask.
Result NUVPCAcceleratorImpl::SelectPoints(const NUVPointCloudNode& node,
                                          std::vector<bool>& passes) const {
  return Guarded([&] {
    // The reader bound below holds a pointer to this object, which therefore has to live until the
    // mask is complete.
    StoredColumns columns(*this, node.GetFirstPoint(), node.GetClusterPoints());
    return ComputePassMask(*this, expression_, node, node.GetClusterPoints(),
                           std::bind_front(&StoredColumns::Read, &columns), passes);
  });
}

Result NUVPCAcceleratorImpl::DirtifyImpactedNodes(const Expression& old_expression) {
  return Guarded([&] {
    DirtifyImpactedRecursive(old_expression, EffectiveExpression(), GetRootNode());
    return kOk;
  });
}

Result NUVPCAcceleratorImpl::DirtyAllNodes() {
  if (!node_store_) return kUnchanged;
  return Guarded([&] {
    for (const u64 id : node_store_->GetLoadableNodes()) DirtyNode(GetNode(id));
    // Each page is to come in again, so that its nodes are told of.
    if (page_cache_) page_cache_->NodeSets().ForgetTurns();
    // The set may reach below the loadable nodes.
    if (NUVPCLODCacheImpl* view = lod_cache_.Existing()) view->InvalidateAll();
    return kOk;
  });
}

// The walk goes down only while the old or the new expression is undecided on a node, so a subtree
// with two clear answers is handled at its top. A change from all passing to none dirties the
// whole subtree. A leaf that is undecided under the new expression is dirtied even if it was
// undecided before, since other points may pass now. Where all points passed and still do, nothing
// is dirtied and the leaves are only settled in their pages.
void NUVPCAcceleratorImpl::DirtifyImpactedRecursive(const Expression& before,
                                                    const Expression& after,
                                                    const NUVPointCloudNode& node) {
  using enum NUVPCIQuery::ClassifyResult;
  if (!node.IsValid()) return;
  const NUVPCIQuery::ClassifyResult was = ClassifyExpression(before, node);
  const NUVPCIQuery::ClassifyResult is = ClassifyExpression(after, node);

  ChildNodes children;
  if ((was == kUndecided || is == kUndecided) && node.GetChildren(children)) {
    for (const NUVPointCloudNode& child : children) DirtifyImpactedRecursive(before, after, child);
  } else if (was != is || is == kUndecided) {
    DirtySubtree(node);
  } else if (is == kAllPass) {
    MarkSubtreeInPageCache(node);
  }
}

void NUVPCAcceleratorImpl::MarkSubtreeInPageCache(const NUVPointCloudNode& node) {
  if (!page_cache_ || !page_cache_->IsLaidOut()) return;
  ForEachLeaf(node, [&](const NUVPointCloudNode& leaf) {
    const u32 page = page_cache_->FindPage(leaf.GetFirstPoint());
    // A leaf outside the laid out pages has nothing to settle, and one that is already dirty must
    // stay so until its change has been dealt with.
    if (page != kNoPage && !dirty_nodes_.contains(leaf.GetNUVId())) {
      page_cache_->NodeSets().Settle(page, leaf);
    }
  });
}

// Only leaves are entered as dirty; an inner node stands for the leaves below it.
void NUVPCAcceleratorImpl::DirtySubtree(const NUVPointCloudNode& node) {
  if (ChildNodes children; node.GetChildren(children)) {
    for (const NUVPointCloudNode& child : children) DirtySubtree(child);
  } else if (node.IsValid()) {
    DirtyNode(node);
  }
}

void NUVPCAcceleratorImpl::DirtyNode(const NUVPointCloudNode& node) {
  // The set is keyed by NUV id, not by the node id that the lookups take.
  dirty_nodes_.insert(node.GetNUVId());
  NUVPCLODCacheImpl* view = lod_cache_.Existing();
  // If the view cannot record this one node, all of it is invalidated, so that the change is not
  // lost.
  if (view && Failed(view->AddChangedNode(node))) view->InvalidateAll();
}

}  // namespace nuvpc
