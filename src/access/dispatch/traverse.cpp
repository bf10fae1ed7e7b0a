#include "access/dispatch/traverse.h"

#include <algorithm>
#include <utility>

#include "access/dispatch/traversal_engine.h"

namespace nuvpc {
namespace {

/// One call's walk. There are four kinds: repeated or in the background, and scored or over a cache
/// that holds every page, where nobody needs to be asked what is wanted. A background walk is given
/// what the client's earlier ones have shown it.
class NodeWalk {
 public:
  NodeWalk(const WalkAccess& access, TraversalEngine& engine, const TraversalConfig& config,
           std::unordered_set<u64>& dirty_nodes, TraverseState& state, PageNodeSets* shown)
      : access_(access),
        cache_(access.cache),
        engine_(engine),
        config_(config),
        dirty_nodes_(dirty_nodes),
        state_(state),
        shown_(shown),
        background_(config.use_worker),
        scored_(!cache_.IsFullyCached()) {}

  Result Run() { return background_ ? RunOnce() : RunRepeatedly(); }

 private:
  bool InMode(TraversalMode mode) const { return config_.mode == mode; }
  bool OffersEveryNode() const {
    return InMode(TraversalMode::kAddScores) || InMode(TraversalMode::kClock);
  }
  /// The walk of a view, which makes do with what it has and tells the worker what it lacks.
  bool Streams() const { return background_ && scored_; }
  /// Whether the pages take turns in memory over a host's walks, since none holds them all.
  bool TakesTurns() const { return Streams() && OffersEveryNode(); }

  Result RunOnce();
  Result RunRepeatedly();
  Result Pass();
  Result Visit();
  Result VisitUnwanted(Result answer);
  Result VisitWanted(const NUVPointCloudNode& node, int score);
  void Score(u32 page, int score);
  Result Offer(const NUVPointCloudNode& node, u32 page);
  /// The dirty records that a node handed over whole stands for: its own and those below it.
  std::vector<u64> DirtyRecordsOf(const NUVPointCloudNode& node) const;
  Result ReportDirty(const std::vector<u64>& dirty, const char* records);
  Result OfferForEdit(const NUVPointCloudNode& node, bool copied);

  const WalkAccess& access_;
  PageCache& cache_;
  TraversalEngine& engine_;
  const TraversalConfig& config_;
  std::unordered_set<u64>& dirty_nodes_;
  TraverseState& state_;
  PageNodeSets* const shown_;  // Null unless in the background.
  const bool background_;
  const bool scored_;
  bool put_back_ = false;
  bool filtered_ = false;
};

Result NodeWalk::RunOnce() {
  // A host that walks again and again to see more must learn that no more is coming. The walk
  // after this one asks again, which heals a passing fault.
  NUVPC_TRY(cache_.TakeWorkerFailure());
  const Result walked = Pass();
  if (!InMode(TraversalMode::kResidentOnly) || (scored_ && filtered_)) {
    // Scheduled before the worker can take the table, so that `Loading` tells the host on return
    // whether another walk would find more.
    const bool pending = cache_.ScheduleForWorker();
    // Every wanted page has had its turn, and the host's next walk starts another round.
    if (!pending && TakesTurns()) shown_->ForgetTurns();
  }
  return walked;
}

Result NodeWalk::RunRepeatedly() {
  for (bool stalled = false;; engine_.Restart()) {
    put_back_ = false;
    NUVPC_TRY(Pass());
    if (InMode(TraversalMode::kResidentOnly)) return kOk;
    if (cache_.Schedule() > 0) {
      stalled = false;
      NUVPC_TRY(cache_.DrainRequests());
    } else if (!put_back_) {
      return kOk;
    } else {
      // A page that the traverser has ceased to want can sit in L1 with its old score.
      if (std::exchange(stalled, true)) return kWalkUnexpected;
      cache_.ResetScores();
    }
  }
}

Result NodeWalk::Pass() {
  while (!engine_.TraversalEnd()) {
    const Result visited = Visit();
    engine_.PopNextCluster();
    NUVPC_TRY(visited);
  }
  return kOk;
}

Result NodeWalk::Visit() {
  const NUVPointCloudNode node = engine_.GetCurrentNode();
  int score = 0;
  // Asked also where the cache holds every page, so that what a client gets never depends on it.
  const Result answer = engine_.LoadableNode(score);
  if (answer != kOk) return VisitUnwanted(answer);
  return cache_.FitsOnePage(node) ? VisitWanted(node, score) : engine_.DescendCurrentNode(true);
}

Result NodeWalk::VisitUnwanted(Result answer) {
  if (answer == kDescend) {
    if (Streams()) NUVPC_TRY(engine_.OnOutOfCoreNode());
    return engine_.DescendCurrentNode();
  }
  if (answer == kRemark || (Streams() && IsAbandoned(answer))) return engine_.OnOutOfCoreNode();
  return answer;
}

Result NodeWalk::VisitWanted(const NUVPointCloudNode& node, int score) {
  if (!background_ && access_.cloud.GetOperatorsInterruption()) {
    access_.cloud.ToggleOperatorsInterrupted();
    return kInterrupted;
  }
  const u32 page = cache_.FindPage(node.GetFirstPoint());
  if (InMode(TraversalMode::kAddScores) && cache_.IsServed(page)) return kOk;
  // Its wanted nodes were offered by an earlier walk of this round. Were it asked for again, the
  // pages offered last would evict those offered now, and the rest would never come in. A page
  // with nothing new is never asked for, so it must not be reported either: the host would walk
  // for it for ever.
  if (TakesTurns() && !cache_.IsInL1(page) &&
      (shown_->HadTurn(page) || shown_->IsPageComplete(page))) {
    return kOk;
  }
  if (scored_ && !InMode(TraversalMode::kResidentOnly)) Score(page, score);

  if (!cache_.IsInL1(page)) {
    const Result reported = engine_.OnOutOfCoreNode();
    if (background_ ? !scored_ : !InMode(TraversalMode::kSetScores)) {
      engine_.RequeueCurrent();
      put_back_ = true;
    }
    return reported;
  }
  // The page has had its turn even if the node is discarded, and must not keep its high score.
  cache_.AccessPage(page);
  const Result offered = engine_.DiscardNode() ? kOk : Offer(node, page);
  // Noted after the offer, since an edit makes the page forget what it has shown.
  if (TakesTurns()) shown_->NoteTurn(page);
  return offered;
}

void NodeWalk::Score(u32 page, int score) {
  // Where every wanted node is to be offered, a score only decides when.
  if (OffersEveryNode()) score = std::max(score, 1);
  if (!background_ || !shown_->IsPageComplete(page)) cache_.AddScore(page, score);
}

Result NodeWalk::Offer(const NUVPointCloudNode& node, u32 page) {
  WorkBuffer& buffer = state_.buffer;
  const std::vector<u64> dirty_records = DirtyRecordsOf(node);
  const bool dirty = !dirty_records.empty();
  const bool unfiltered = engine_.DiscardFiltering(dirty);

  NUVPointCloudNode passing = node;
  bool copied = !unfiltered && access_.filter.IsActive();
  if (copied) {
    NUVPC_TRY(access_.filter.FilterNodePointsByQuery(passing, buffer));
    engine_.SetCurrentNode(passing);
    filtered_ = true;
  } else if (!config_.point_major) {
    access_.filter.CopyNodePoints(node, buffer);
    copied = true;
  }
  if (Streams() && passing.GetClusterPoints() == 0) {
    shown_->AddNodeToPage(page, node);
    if (shown_->IsPageComplete(page)) cache_.AddScore(page, 0);
  }

  const char* records = copied ? buffer.records.data() : cache_.RecordsOf(node);
  if (dirty && !unfiltered && config_.dirty_callback)
    NUVPC_TRY(ReportDirty(dirty_records, records));
  const Result taken = engine_.OnInCoreNode(records);
  if (Streams() && IsAbandoned(taken)) return engine_.OnOutOfCoreNode();
  NUVPC_TRY(taken);
  if (Streams() && passing.GetClusterPoints() == node.GetClusterPoints()) {
    shown_->NoteOffered(page, node);
  }
  return taken == kOk && access_.write_access ? OfferForEdit(node, copied) : kOk;
}

std::vector<u64> NodeWalk::DirtyRecordsOf(const NUVPointCloudNode& node) const {
  std::vector<u64> records;
  if (dirty_nodes_.empty()) return records;
  // Above the leaves, where the settings make inner nodes loadable, the client hears of the node
  // that it is handed, once, for all that changed below it.
  ForEachNode(node, [&](const NUVPointCloudNode& below) {
    if (dirty_nodes_.contains(below.GetNUVId())) records.push_back(below.GetNUVId());
  });
  return records;
}

Result NodeWalk::ReportDirty(const std::vector<u64>& dirty, const char* records) {
  const Result answer = engine_.OnDirtyNode(records);
  for (const u64 record : dirty) {
    if (answer == kOk) dirty_nodes_.erase(record);
    if (answer == kPending) state_.pending_nodes.insert(record);
  }
  return answer == kPending || Streams() ? kOk : answer;
}

// Edits are made on a copy: the page gets none that is refused, and none of a read-only attribute.
Result NodeWalk::OfferForEdit(const NUVPointCloudNode& node, bool copied) {
  if (!copied) access_.filter.CopyNodePoints(node, state_.buffer);
  const Result answer = engine_.OnInCoreNodeEdit(state_.buffer.records.data());
  if (answer == kEdited) {
    access_.filter.StoreEdits(node, state_.buffer);
    access_.MarkEdited(node);
  }
  return answer;
}

}  // namespace

Result TraverseNodes(const WalkAccess& access, NUVPCTraverser& traverser,
                     const TraversalConfig& config, Algorithm algorithm,
                     std::unordered_set<u64>& dirty_nodes, TraverseState& state) {
  // The column order hands each column's first node only, and a traverser has no list for the rest.
  if (algorithm == Algorithm::kColumns) return kBadWalkOrder;
  if (access.new_client && !access.rebuilt) {
    NUVPC_TRY(access.cloud.ResetQueries());
    traverser.InitializeCache();
    traverser.SetCacheInitialized();
  }
  PageNodeSets* shown = nullptr;
  if (config.use_worker) {
    const ClientFilter filter{
        .query = traverser.GetQueryExpression(),
        .plane = config.use_slicing_plane ? access.cloud.GetSlicingPlaneQuery() : nullptr};
    shown = &access.cache.NodeSets().Of(&traverser, filter);
  }

  TraversalEngine engine(access.cloud, traverser, algorithm);
  NUVPC_TRY(engine.InitEngineTraversal(config, access.write_access));
  state.pending_nodes.clear();
  return NodeWalk(access, engine, config, dirty_nodes, state, shown).Run();
}

Result TraverseHierarchy(const NUVPointCloudImpl& cloud, NUVPCTraverser& traverser,
                         const TraversalConfig& config, Algorithm algorithm, i32 max_depth) {
  TraversalEngine engine(cloud, traverser, algorithm);
  NUVPC_TRY(engine.InitEngineTraversal(config, false));
  for (; !engine.TraversalEnd(); engine.PopNextCluster()) {
    const i32 depth = engine.GetCurrentNode().GetDepth();
    if (depth <= max_depth) NUVPC_TRY(engine.OnOutOfCoreNode());
    if (depth < max_depth) NUVPC_TRY(engine.DescendCurrentNode());
  }
  return kOk;
}

}  // namespace nuvpc
