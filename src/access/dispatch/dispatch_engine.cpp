#include "access/dispatch/dispatch_engine.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "access/cache/page_cache_group.h"
#include "access/dispatch/cluster_tasks.h"
#include "access/dispatch/traversal_engine.h"
#include "base/util/guard.h"
#include "core/query_evaluator.h"

namespace nuvpc {
namespace {

using Nodes = std::vector<NUVPointCloudNode>;

/// A pass ends once the plan for the next has had no room for this many clusters. Going on would
/// find few more that fit, and would make every pass as long as the cloud.
constexpr u64 kMaxRefusals = 256;
/// More passes in a row than a scored page needs to reach L1, even if the scores must be reset.
constexpr u32 kMaxIdlePasses = 8;

/// Adds the node's page to `pages`. False if its points are not within one.
bool AddPage(const PageCache& cache, const NUVPointCloudNode& node, std::vector<u32>& pages) {
  if (node.GetClusterPoints() == 0) return true;
  if (!cache.FitsOnePage(node)) return false;
  const u32 page = cache.FindPage(node.GetFirstPoint());
  if (std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
  return true;
}

void AddTuple(const PageCache& cache, const NUVPointCloudNode& node, NodeTuples& tuples) {
  tuples.emplace_back(node.GetClusterPoints() > 0 ? cache.RecordsOf(node) : nullptr, node);
}

void DropRepeatedNodes(NodeTuples& tuples) {
  std::unordered_set<u64> seen;
  NodeTuples distinct;
  for (const auto& [records, node] : tuples) {
    if (seen.insert(node.GetId()).second) distinct.emplace_back(records, node);
  }
  tuples = std::move(distinct);
}

bool AllBelongTo(const NUVPointCloudImpl& cloud, const Nodes& nodes) {
  return std::all_of(nodes.begin(), nodes.end(),
                     [&](const auto& node) { return node.IsValid() && node.GetCloud() == &cloud; });
}

bool AnyHasChildren(const Nodes& nodes) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [](const auto& node) { return node.HasChildren(); });
}

/// The loop of one call. Without a group, every cluster is one node, and the dispatcher's scores
/// choose the pages.
class ClusterWalk {
 public:
  ClusterWalk(const DispatchParties& parties, TraversalEngine& engine, PageCacheGroup* group,
              u32 threads)
      : parties_(parties), engine_(engine), group_(group), tasks_(parties, threads > 1) {}

  Result Run();

 private:
  struct PassCounts {
    u64 visited = 0;
    u64 put_back = 0;
    u64 refused = 0;
    bool cut_short = false;
  };

  bool InOrder(Algorithm algorithm) const { return engine_.GetAlgorithm() == algorithm; }

  Result Pass();
  Result Walk();
  Result Visit();
  /// Fills `pages_`. `kRejected` if a node is too large for a page.
  Result FindPages(const NUVPCNodeCluster& cluster);
  Result StartTask(const NUVPCNodeCluster& cluster);
  Result PutBack(const NUVPCNodeCluster& cluster, int score);
  Result Divide(const NUVPCNodeCluster& cluster);
  Result SplitLeaf(NUVPointCloudNode leaf);
  Result MovePages();

  const DispatchParties& parties_;
  TraversalEngine& engine_;
  PageCacheGroup* const group_;
  PageCacheGroup::PageSets pages_;
  PassCounts pass_;
  u64 awaited_ = 0;  // The clusters that earlier passes have put back and the walk still owes.
  ClusterTasks tasks_;
};

// Why the walk hands each wanted cluster over once, and why it ends.
//
// A cluster stands in one queue at a time: the engine's, or the one put back for the next pass. A
// visit either starts its task, which nothing queues again, or puts it back, which hands nothing
// over; dividing replaces it by finer clusters, which share no node with each other. So no cluster
// is handed over twice, and one that is put back is owed until a later pass hands it over.
//
// `awaited_` counts what earlier passes have put back and no later pass has visited yet. A full
// pass visits all of that before anything new, so after it `awaited_` is 0, unless the client's own
// order has dropped what it was asked to queue again, and then the walk owes clusters it can no
// longer reach: `kNotDispatched`. A pass that is cut short, after the plan has had no room for
// `kMaxRefusals` clusters, visits the rest of its queue only after what it put back, and leaves its
// count to the pass that does.
//
// Each pass hands over at least one cluster or counts as idle; between passes the pages move toward
// what was put back. A pass that hands over something starts the count of idle passes again, and
// since a call has finitely many clusters, the walk ends: with everything handed over, or after
// `kMaxIdlePasses` idle passes in a row, when the cache will not come to hold what is left.
Result ClusterWalk::Run() {
  for (u32 idle_passes = 0; idle_passes < kMaxIdlePasses;) {
    NUVPC_TRY(Pass());
    if (awaited_ > 0 && !pass_.cut_short) return kNotDispatched;
    if (pass_.put_back == 0) return kOk;
    awaited_ += pass_.put_back;
    idle_passes = pass_.put_back == pass_.visited ? idle_passes + 1 : 0;

    NUVPC_TRY(MovePages());
    if (pass_.cut_short) {
      engine_.RestartEarly();
    } else {
      engine_.Restart();
    }
  }
  return kNotDispatched;
}

Result ClusterWalk::Pass() {
  pass_ = {};
  // Whatever becomes of the walk, the edits of its tasks have to be accounted for.
  const Result walked = Guarded([this] { return Walk(); });
  const Result worked = tasks_.Finish();
  if (parties_.IsInterrupted()) {
    parties_.main.cloud.ToggleOperatorsInterrupted();
    return kInterrupted;
  }
  return Failed(walked) ? walked : worked;
}

Result ClusterWalk::Walk() {
  while (!engine_.TraversalEnd() && !parties_.IsInterrupted()) {
    pass_.cut_short = pass_.refused >= kMaxRefusals && !InOrder(Algorithm::kClientOrder);
    if (pass_.cut_short) break;
    ++pass_.visited;
    if (awaited_ > 0) --awaited_;
    NUVPC_TRY(Visit());
    engine_.PopNextCluster();
  }
  return kOk;
}

Result ClusterWalk::Visit() {
  const NUVPCNodeCluster& cluster = engine_.GetCurrentNodeCluster();
  int score = 0;
  const Result wanted = parties_.dispatcher.LoadableNodeCluster(cluster, score);
  if (!cluster.IsValid() || wanted == kDescend) return engine_.DescendCurrentNode();
  // Any other failure is the client's, and a walk that went on would hand over less than it asked.
  NUVPC_TRY(wanted);
  // Only a single dispatch lets its client skip a cluster.
  if (wanted != kOk && !parties_.other) return kOk;

  const Result found = FindPages(cluster);
  NUVPC_TRY(found);
  if (found == kRejected) return Divide(cluster);
  const bool available = group_ ? group_->AccessPages(pages_)
                                : pages_[0].empty() || parties_.main.cache.IsInL1(pages_[0][0]);
  return available ? StartTask(cluster) : PutBack(cluster, score);
}

Result ClusterWalk::FindPages(const NUVPCNodeCluster& cluster) {
  const auto add = [](const WalkAccess& access, const Nodes& nodes, std::vector<u32>& pages) {
    if (!AllBelongTo(access.cloud, nodes)) return kNeighbourNotLoadable;
    const auto fits = [&](const auto& node) { return AddPage(access.cache, node, pages); };
    return std::all_of(nodes.begin(), nodes.end(), fits) ? kOk : kRejected;
  };
  for (std::vector<u32>& pages : pages_) pages.clear();
  if (const NUVPointCloudNode& main = cluster.GetMainNode(); main.IsValid()) {
    if (main.GetCloud() != &parties_.main.cloud) return kInvalidArgument;
    if (!AddPage(parties_.main.cache, main, pages_[0])) return kRejected;
  }
  const Result found = add(parties_.main, cluster.Neighbours(), pages_[0]);
  if (found != kOk || !parties_.other) return found;
  return add(*parties_.other, cluster.OtherNodes(), pages_[1]);
}

Result ClusterWalk::StartTask(const NUVPCNodeCluster& cluster) {
  ClusterTask task;
  task.cluster = cluster;
  const PageCache& cache = parties_.main.cache;
  if (cluster.GetMainNode().IsValid()) AddTuple(cache, cluster.GetMainNode(), task.main);
  for (const NUVPointCloudNode& node : cluster.Neighbours()) AddTuple(cache, node, task.main);
  if (parties_.other) {
    for (const NUVPointCloudNode& node : cluster.OtherNodes()) {
      AddTuple(parties_.other->cache, node, task.other);
    }
  } else if (InOrder(Algorithm::kClientOrder)) {
    DropRepeatedNodes(task.main);
  } else if (InOrder(Algorithm::kColumns)) {
    task.rectangle = engine_.CurrentColumnRecord().rectangle;
    task.column = true;
  }
  if (task.main.empty() && task.other.empty()) return kEmptyCluster;
  tasks_.Start(std::move(task));
  return kOk;
}

Result ClusterWalk::PutBack(const NUVPCNodeCluster& cluster, int score) {
  if (group_) {
    const Result planned = group_->RequestPages(pages_);
    if (planned == kClusterTooLarge) return Divide(cluster);
    if (planned == kRejected) ++pass_.refused;
  } else {
    // Every wanted cluster is to be handed over: a score only decides when.
    parties_.main.cache.AddScore(pages_[0][0], std::max(score, 1));
  }
  engine_.RequeueCurrentCluster();
  ++pass_.put_back;
  return kOk;
}

Result ClusterWalk::Divide(const NUVPCNodeCluster& cluster) {
  const NUVPointCloudNode& main = cluster.GetMainNode();
  const bool has_finer = main.HasChildren() || AnyHasChildren(cluster.Neighbours()) ||
                         AnyHasChildren(cluster.OtherNodes());
  if (InOrder(Algorithm::kClientOrder)) {
    const Result descended = has_finer ? engine_.DescendCurrentNode() : kUnchanged;
    const bool declined =
        descended == kUnchanged || descended == kFail || descended == kNotImplemented;
    return declined ? kClusterTooLarge : descended;
  }
  if (InOrder(Algorithm::kColumns)) return kClusterTooLarge;
  if (has_finer) return engine_.DescendCurrentNode(true);
  return main.IsValid() && main.GetDepth() < kMaxDepth ? SplitLeaf(main) : kClusterTooLarge;
}

Result ClusterWalk::SplitLeaf(NUVPointCloudNode leaf) {
  const WalkAccess& access = parties_.main;
  // The tasks' descents cut nodes by their own filtered records, into slices apart from the walk's,
  // so this split does not depend on them. The wait stays as a cheap safeguard, should the two ever
  // share slices again: it comes only for a cluster too large for the cache while a query is on.
  if (access.filter.IsActive()) tasks_.Wait();
  const NUVPointCloudNode slice =
      leaf.IsSlice() ? leaf : access.nodes.GetSliceForNode(leaf.GetId(), true);
  if (!slice.IsValid() || slice.GetClusterPoints() != leaf.GetClusterPoints()) {
    return kBadPendingCluster;
  }

  // The cache may hold the positions narrowed, or not at all.
  StoredColumns stored(access.cloud, leaf.GetFirstPoint(), leaf.GetClusterPoints());
  PointColumn positions;
  NUVPC_TRY(stored.Read(std::string(kPositionName), positions));
  NUVPC_TRY(access.nodes.SplitSlice(slice.GetId(),
                                    {positions.data, static_cast<u32>(positions.stride), 0}));
  return engine_.StartFromSlice(slice);
}

Result ClusterWalk::MovePages() {
  if (group_) return group_->Flush();
  PageCache& cache = parties_.main.cache;
  // A page that has had its turn is not scheduled again until the scores are reset.
  if (cache.Schedule() == 0) cache.ResetScores();
  return cache.DrainRequests();
}

u32 ThreadCount(const WalkAccess& access, const DispatcherConfig& config) {
  const u64 useful =
      std::min<u64>(WYNThreads::GetProcessorsNumber(), access.nodes.GetLoadableNodes().size());
  return static_cast<u32>(std::max<u64>(std::min<u64>(config.max_threads, useful), 1));
}

TraversalConfig PlainTraversalConfig(const DispatcherConfig& config) {
  TraversalConfig traversal;
  traversal.keep_worker = config.keep_worker;
  traversal.narrow_positions = config.narrow_positions;
  traversal.keep_layout = config.keep_layout;
  return traversal;
}

/// A client that leads the walk may list nodes of its own choice, whatever the mode.
bool NeedsGroup(const DispatcherConfig& config, Algorithm algorithm) {
  return config.neighbours != kNoNeighbours || algorithm == Algorithm::kClientOrder;
}

}  // namespace

TraversalConfig DispatchTraversalConfig(const DispatcherConfig& config, Algorithm algorithm) {
  TraversalConfig traversal = PlainTraversalConfig(config);
  if (NeedsGroup(config, algorithm)) PageCacheGroup::GetCacheConfig(traversal);
  return traversal;
}

TraversalConfig DoubleDispatchTraversalConfig(const DispatcherConfig& config) {
  TraversalConfig traversal = PlainTraversalConfig(config);
  PageCacheGroup::GetCacheConfig(traversal);
  return traversal;
}

Result RunDispatchEngine(const WalkAccess& access, NUVPCDispatcher& dispatcher,
                         DispatcherConfig config, const TraversalConfig& traversal,
                         Algorithm algorithm) {
  if (dispatcher.isASampleDispatcher() && algorithm != Algorithm::kColumns) return kBadWalkOrder;
  // A column holds every leaf above and below it, and only the column's own list hands them all.
  if (algorithm == Algorithm::kColumns && config.neighbours != kColumnNeighbours) {
    return kBadWalkOrder;
  }
  config.max_threads = ThreadCount(access, config);
  PageCacheGroup group;
  NUVPC_TRY(group.Register(access.cache, 0));

  TraversalEngine engine(access.cloud, dispatcher, algorithm);
  NUVPC_TRY(engine.InitForDispatch(dispatcher, config, traversal));
  const DispatchParties parties{dispatcher, access};
  PageCacheGroup* const planner = NeedsGroup(config, algorithm) ? &group : nullptr;
  return RunInArena(config.max_threads, [&] {
    return ClusterWalk(parties, engine, planner, config.max_threads).Run();
  });
}

Result RunDoubleDispatchEngine(const WalkAccess& main, const WalkAccess& other,
                               NUVPCDoubleDispatcher& dispatcher, DoubleDispatcherConfig config,
                               const TraversalConfig& traversal, Algorithm algorithm) {
  if (!main.rebuilt) {
    dispatcher.InitializeCache();
    dispatcher.SetCacheInitialized();
  }
  if (!other.rebuilt) dispatcher.InitializeOtherCache();
  // A few main nodes can still make many clusters, so the arena is not held to their number.
  const u32 arena_threads = config.max_threads;
  config.max_threads = ThreadCount(main, config);
  PageCacheGroup group;
  NUVPC_TRY(group.Register(main.cache, u64{config.reserve_per_thread} * config.max_threads));
  NUVPC_TRY(group.Register(other.cache, u64{config.other_reserve_per_thread} * config.max_threads));

  TraversalEngine engine(main.cloud, dispatcher, algorithm);
  NUVPC_TRY(engine.InitDoubleTraversal(dispatcher, other.cloud, config, traversal));
  const DispatchParties parties{dispatcher, main, &dispatcher, &other};
  return RunInArena(arena_threads,
                    [&] { return ClusterWalk(parties, engine, &group, arena_threads).Run(); });
}

}  // namespace nuvpc
