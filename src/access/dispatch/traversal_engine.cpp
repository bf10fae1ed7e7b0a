/*
 * Keeps the position of a walk as one current cluster, a queue for this pass and a list put back
 * for the next, and moves between them. An Init method seeds the root, or in column order one
 * cluster per column; each descent then queues children, and popping makes the front of the queue
 * current. Where a cluster enters the queue decides the order: in front for depth first, at the
 * back otherwise. In the client's order the queues stay unused and each step is forwarded to the
 * traverser or dispatcher. A dispatch also has a builder, which fills a cluster's lists from its
 * parent's before it is queued.
 */
#include "access/dispatch/traversal_engine.h"

#include <iterator>
#include <utility>

namespace nuvpc {
namespace {

constexpr unsigned kLastOctant = 7;

bool FollowsTree(Algorithm algorithm) {
  return algorithm == Algorithm::kDepthFirst || algorithm == Algorithm::kBreadthFirst ||
         algorithm == Algorithm::kNearToFar;
}

}  // namespace

Result TraversalEngine::InitEngineTraversal(const TraversalConfig& config, bool edits_enabled) {
  viewpoint_ = config.viewpoint;
  edits_enabled_ = edits_enabled;
  traverser_.PrependQueriesForNodeIntersection(cloud_.GetQueryExpression());
  WYNMathBox box;
  NUVPC_TRY(cloud_.GetBoundingBox(box));
  traverser_.BindGeometry(box, cloud_.GetCoordinateSystem());

  // The result is held back until the client's cache has been initialised, so the cache is marked
  // as initialised even when the start fails. The flag keeps a client that was already initialised
  // from being initialised twice.
  const Result started = StartInOrder(config);
  if (!traverser_.IsCacheInitialized()) {
    traverser_.InitializeCache();
    traverser_.SetCacheInitialized();
  }
  return started;
}

Result TraversalEngine::InitForDispatch(NUVPCDispatcher& dispatcher, const DispatcherConfig& config,
                                        const TraversalConfig& traversal) {
  // The builder and the neighbour setting must be in place before the common start, because the
  // column order builds its clusters there and reads the setting.
  dispatcher_ = &dispatcher;
  builder_.emplace(dispatcher, config);
  columns_as_neighbours_ = config.neighbours == kColumnNeighbours;
  return InitEngineTraversal(traversal, false);
}

Result TraversalEngine::InitDoubleTraversal(NUVPCDoubleDispatcher& dispatcher,
                                            const NUVPointCloudImpl& other,
                                            const DoubleDispatcherConfig& config,
                                            const TraversalConfig& traversal) {
  // Refuses the column order before anything in the engine or the dispatcher has been changed.
  if (!FollowsTree(algorithm_) && !ClientLeads()) return kBadWalkOrder;
  dispatcher_ = &dispatcher;
  viewpoint_ = traversal.viewpoint;
  // The main cloud's query filters points but no nodes here. One that an earlier walk has left with
  // the dispatcher must not either.
  dispatcher.PrependQueriesForNodeIntersection(nullptr);
  dispatcher.PrependOtherQueriesForNodeIntersection(other.GetQueryExpression());

  std::optional<MortonQuantizer<double>> phantom_frame;
  if ((config.phantom_neighbours | config.phantom_other_neighbours) != kNoNeighbours &&
      algorithm_ == Algorithm::kDepthFirst) {
    NUVPC_TRY(GetSeedQuantizer(cloud_, phantom_frame.emplace()));
  }
  builder_.emplace(dispatcher, config, phantom_frame);

  // In the client's order the dispatcher supplies the clusters itself, so no root is seeded.
  if (!ClientLeads()) {
    current_.cluster = NUVPCNodeCluster(cloud_.GetRootNode());
    current_.cluster.OtherNodes().push_back(other.GetRootNode());
    NUVPC_TRY(dispatcher.BuildRootExtendedData(current_.cluster));
  }
  return dispatcher.InitDoubleDispatch(config, traversal);
}

Result TraversalEngine::StartInOrder(const TraversalConfig& config) {
  if (InColumns()) {
    QueueColumns();
    PopNextCluster();
    return kOk;
  }
  if (FollowsTree(algorithm_)) {
    current_.cluster = NUVPCNodeCluster(cloud_.GetRootNode());
  } else if (!ClientLeads()) {
    return kBadWalkOrder;
  }
  return traverser_.InitTraversal(config);
}

void TraversalEngine::QueueColumns() {
  columns_ = ColumnQuadtree::Build(cloud_.GetRootNode());
  for (std::size_t column = 0; column < columns_.size(); ++column) {
    const std::vector<NUVPointCloudNode>& nodes = columns_[column].nodes;
    // The first node of a column becomes the main node and, if asked for, the rest its neighbours:
    // nodes A, B, C give main A with neighbours B and C. A column must therefore hold at least one
    // node.
    NUVPCNodeCluster cluster(nodes.front());
    if (columns_as_neighbours_) cluster.Neighbours().assign(nodes.begin() + 1, nodes.end());
    queue_.push_back({std::move(cluster), column});
  }
}

bool TraversalEngine::TraversalEnd() {
  return (!ClientLeads() && !current_.cluster.IsValid()) || traverser_.TraversalEnd();
}

void TraversalEngine::PopNextCluster() {
  if (ClientLeads()) {
    traverser_.Pop();
  } else if (queue_.empty()) {
    // An empty position has no valid cluster, which is how TraversalEnd learns that the pass is
    // over.
    current_ = {};
  } else {
    current_ = std::move(queue_.front());
    queue_.pop_front();
  }
}

Result TraversalEngine::DescendCurrentNode(bool force) {
  if (InColumns()) return kUnchanged;
  if (ClientLeads()) return traverser_.DescendThroughHierarchy();

  const NUVPCNodeCluster& parent = current_.cluster;
  const NUVPointCloudNode& main = parent.GetMainNode();
  // Without force, a loadable main node is not split. It falls through, as does a node without
  // children, to the refinement of its lists, which only a dispatch has.
  if (ChildNodes children; (force || !main.IsLoadable()) && main.GetChildren(children)) {
    return PushChildClusters(children);
  }
  if (!builder_) return kUnchanged;
  if (main.IsValid()) {
    NUVPCNodeCluster finer(main);
    return Queue(builder_->BuildClusterNeighbours(finer, parent), finer);
  }
  // There is no main node to copy here, so the finer cluster keeps its place by code and depth
  // alone.
  NUVPCNodeCluster finer(parent.GetCode(), parent.GetDepth());
  return Queue(builder_->BuildPhantomCluster(finer, parent), finer);
}

Result TraversalEngine::StartFromSlice(const NUVPointCloudNode& slice) {
  ChildNodes children;
  if (!slice.GetChildren(children)) return kSliceHasNoChildren;
  // Only the main node is replaced. The lists of the current cluster stay and serve as the
  // parent's lists for the children of the slice.
  current_.cluster.SetMainNode(slice);
  return PushChildClusters(children);
}

Result TraversalEngine::PushChildClusters(const ChildNodes& children) {
  const NUVPCNodeCluster& parent = current_.cluster;
  // Nothing is popped while children are added, so a longer queue at the end means that at least
  // one was queued. The reference to the parent also stays good, since queueing leaves the current
  // position alone.
  const std::size_t queued = queue_.size();
  const bool phantoms = builder_ && builder_->BuildsPhantoms() && parent.GetDepth() < kMaxDepth;
  const unsigned first = FirstOctant();
  for (unsigned step = 0; step <= kLastOctant; ++step) {
    // Flipping bits of the first octant visits all eight once. From 5 the order is 5, 4, 7, 6, 1,
    // 0, 3, 2; from 7 it runs down to 0, which depth first then pops first.
    const unsigned octant = first ^ step;
    const NUVPointCloudNode& child = children[octant];
    if (child.IsValid() && traverser_.NodeIntersection(child) == kAccepted) {
      NUVPCNodeCluster cluster(child);
      NUVPC_TRY(Queue(builder_ ? builder_->BuildClusterNeighbours(cluster, parent) : kOk, cluster));
    } else if (phantoms) {
      const i32 depth = parent.GetDepth();
      NUVPCNodeCluster cluster(ChildCode(parent.GetCode(), depth, octant), depth + 1);
      NUVPC_TRY(Queue(builder_->BuildPhantomCluster(cluster, parent), cluster));
    }
  }
  return queue_.size() > queued ? kOk : kUnchanged;
}

unsigned TraversalEngine::FirstOctant() const {
  // Depth first, each child goes in front of the one before it.
  if (algorithm_ == Algorithm::kDepthFirst) return kLastOctant;
  WYNMathBox box;
  if (algorithm_ != Algorithm::kNearToFar || !current_.cluster.GetMainNode().GetBoundingBox(box)) {
    return 0;
  }
  const WYNMathPoint centre = box.Extent() * 0.5 + box.min;
  unsigned nearest = 0;
  // Builds the octant from x in the highest bit to z in the lowest, with a bit set where the
  // viewpoint is at or beyond the centre. Centre (10, 10, 10) and viewpoint (12, 3, 10) give 1, 0,
  // 1, which is octant 5.
  for (std::size_t axis = 0; axis < 3; ++axis) {
    nearest = nearest << 1 | (centre[axis] <= static_cast<float>(viewpoint_[axis]));
  }
  return nearest;
}

Result TraversalEngine::Queue(Result built, NUVPCNodeCluster& cluster) {
  if (built != kOk) return built;
  if (algorithm_ == Algorithm::kDepthFirst) {
    queue_.push_front({std::move(cluster)});
  } else {
    queue_.push_back({std::move(cluster)});
  }
  return kOk;
}

void TraversalEngine::RequeueCurrent() {
  if (ClientLeads()) return traverser_.RequeueCurrentNode();
  // A copy, because the caller may go on using the current position until the next pop.
  requeued_.push_back(current_);
}

void TraversalEngine::RequeueCurrentCluster() {
  if (ClientLeads()) return dispatcher_->RequeueCurrentNodeCluster();
  requeued_.push_back(std::move(current_));
}

void TraversalEngine::Restart() {
  if (ClientLeads()) return traverser_.RestartTraversal();
  // Whatever is still queued is dropped here, so this belongs at the end of a pass. With nothing
  // put back, the pop leaves an empty position and the new pass ends at once.
  queue_ = std::exchange(requeued_, {});
  PopNextCluster();
}

void TraversalEngine::RestartEarly() {
  // The current cluster joins the end of what was put back, and all of it goes before the rest.
  // With A put back, B current and C, D queued, A becomes current and B, C, D follow.
  requeued_.push_back(std::move(current_));
  queue_.insert(queue_.begin(), std::move_iterator(requeued_.begin()),
                std::move_iterator(requeued_.end()));
  requeued_.clear();
  PopNextCluster();
}

NUVPointCloudNode TraversalEngine::GetCurrentNode() {
  return ClientLeads() ? traverser_.GetCurrentPointCloudNode() : current_.cluster.GetMainNode();
}

void TraversalEngine::SetCurrentNode(const NUVPointCloudNode& node) {
  if (ClientLeads()) return traverser_.SetCurrentNode(node);
  current_.cluster.SetMainNode(node);
}

const NUVPCNodeCluster& TraversalEngine::GetCurrentNodeCluster() {
  // Fetched anew on each call, since in this order the dispatcher moves the position and the
  // engine's own copy would be out of date.
  if (ClientLeads()) current_.cluster = dispatcher_->GetCurrentNodeCluster();
  return current_.cluster;
}

Result TraversalEngine::LoadableNode(int& score) {
  if (!InColumns()) return traverser_.LoadableNode(GetCurrentNode(), score);
  // Counted from one, so that the first column scores 1 and not 0.
  score = static_cast<int>(current_.column + 1);
  return kRemark;
}

Result TraversalEngine::OnOutOfCoreNode() {
  return InColumns() ? kBadWalkOrder : traverser_.OnOutOfCoreNode(GetCurrentNode());
}

bool TraversalEngine::DiscardNode() {
  return !InColumns() && traverser_.DiscardNode(GetCurrentNode());
}

bool TraversalEngine::DiscardFiltering(bool dirty) {
  return traverser_.DiscardFiltering(GetCurrentNode(), dirty);
}

Result TraversalEngine::OnDirtyNode(const char* records) {
  return InColumns() ? kBadWalkOrder : traverser_.OnDirtyNode(records, GetCurrentNode());
}

Result TraversalEngine::OnInCoreNode(const char* records) {
  return InColumns() ? kBadWalkOrder : traverser_.OnInCoreNode(records, GetCurrentNode());
}

Result TraversalEngine::OnInCoreNodeEdit(char* records) {
  if (!edits_enabled_) return kUnchanged;
  return InColumns() ? kBadWalkOrder : traverser_.OnInCoreNodeEdit(records, GetCurrentNode());
}

}  // namespace nuvpc
