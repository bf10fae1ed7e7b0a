/*
 * Merges an old and a new cloud leaf by leaf and reports whether any point came or went. Run
 * requests the attributes and queues a cluster with a job for the merged leaves that need work;
 * the walk then hands the records to ClusterDoubleDispatch, which passes them to MergeCell. If the
 * walk ends with `kClusterTooLarge`, MergeRest splits the unfinished cells into smaller clusters,
 * gathers copies and marks from them, and sends these through the same MergeCell. Old points are
 * counted as their cells are settled, and Run fails if the sum differs from the old cloud's point
 * count.
 */
#include "update/merge_dispatcher.h"

#include <algorithm>
#include <span>

#include "nuvpc/system.h"
#include "update/marks.h"
#include "update/merge_queries.h"
#include "update/point_kd_tree.h"

namespace nuvpc {
namespace {

/// Appends the leaves below `entry` in octant order, passing over the subtrees that are not wanted.
template <class Wanted>
void CollectLeaves(const NodeStore& store, const NodeEntry& entry, const Wanted& wanted,
                   std::vector<NUVPointCloudNode>& leaves) {
  // The test also cuts off inner nodes, so `wanted` must hold for an entry whenever it holds for a
  // leaf below it.
  if (!wanted(entry)) return;
  if (!entry.HasChildren()) leaves.push_back(store.NodeAt(entry.index));
  for (unsigned octant = 0; octant < 8; ++octant) {
    if (!entry.HasChild(octant)) continue;
    CollectLeaves(store, store.Entries()[entry.Child(octant)], wanted, leaves);
  }
}

// Leaves out z, so a new leaf far above or below the old points still counts. Bounds are
// inclusive: x ranges 0 to 5 and 5 to 9 meet.
bool MeetInPlan(const WYNMathBox& a, const WYNMathBox& b) {
  return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

/// Points the attributes that have a place at their offsets in the dispatched records.
template <class OffsetOf>
void MapToDispatched(MetaDataMapping& mapping, const OffsetOf& offset_of) {
  // Build has settled which attributes have a counterpart; only the offsets are replaced here. An
  // attribute without one is passed over and stays without, so Remap writes zeros for it.
  for (u32 id = 0; id < mapping.Source().GetMetaDataCount(); ++id) {
    if (!mapping.DestinationOffset(id)) continue;
    mapping.Set(id, offset_of(mapping.Source().GetMetaDataName(id)));
  }
}

}  // namespace

template <class Real>
UpdateMergeDispatcher<Real>::UpdateMergeDispatcher(const UpdateConfig& config,
                                                   const MortonQuantizer<Real>& frame,
                                                   const MergedTree& tree,
                                                   TempStreamWriters& writers, ObservedStep& step)
    : merger_{config, frame, {}, {}, {}}, tree_(tree), writers_(writers), step_(step) {}

template <class Real>
Result UpdateMergeDispatcher<Real>::Run(NUVPointCloudImpl& old_cloud,
                                        NUVPointCloudImpl& new_cloud) {
  const NUVPointCloudSettings& settings = old_cloud.GetSettings();
  merger_.stored = MergeRecordLayout::Of(old_cloud);
  repository_ = old_cloud.GetDataRepository();
  // Each thread that writes cells buffers a block, and the blocks together stay within the budget.
  // None is larger than all the points that the merge could write.
  const u64 share =
      settings.GetMaxBuilderBytes() / merger_.stored.stride / WYNThreads::GetProcessorsNumber();
  // The smallest of three limits, in points. With a budget of 1 GiB, 32 bytes a record and 8
  // processors the share is 4,194,304 points, yet clouds of 1,000 points together get a capacity
  // of at most 1,000.
  writer_capacity_ = std::min<u64>({settings.GetMaxBuilderLeafPoints(), share,
                                    old_cloud.GetPointCount() + new_cloud.GetPointCount()});
  NUVPC_TRY(RequestRecords(old_cloud.GetMetaDataInfo(), new_cloud.GetMetaDataInfo()));

  Lead();
  for (MergedNode* cell : tree_.Leaves()) QueueCell(*cell);
  const Result whole = old_cloud.DoubleDispatch(new_cloud, this, {}, Algorithm::kClientOrder);
  // Not a failure here: cells merged before the walk stopped keep their result, since their jobs
  // are marked done, and only the others are taken up again.
  if (whole == kClusterTooLarge) {
    NUVPC_TRY(MergeRest(old_cloud, new_cloud));
  } else {
    NUVPC_TRY(whole);
  }
  // A point that lies outside the cell of its leaf would be in no merged cell, and lost for good.
  if (old_points_met_ != old_cloud.GetPointCount()) return kFail;
  return changed_ ? kOk : kUnchanged;
}

template <class Real>
Result UpdateMergeDispatcher<Real>::RequestRecords(const NUVPCMetaDataInfo& stored,
                                                   const NUVPCMetaDataInfo& scanned) {
  // Only the presence of an offset matters at this point; InitDoubleDispatch puts in the values
  // for the dispatched records. The old cloud is mapped onto itself, so it lacks nothing.
  old_mapping_.Build(stored, stored);
  new_mapping_.Build(stored, scanned);
  // Without positions no Morton code could be computed for the new points.
  if (!new_mapping_.DestinationOffset(stored.GetMetaDataId(kPositionName))) return kFail;
  for (u32 id = 0; id < stored.GetMetaDataCount(); ++id) {
    const std::string& name = stored.GetMetaDataName(id);
    NUVPC_TRY(RequestData(name, kRead));
    if (new_mapping_.DestinationOffset(id)) NUVPC_TRY(RequestOtherData(name, kRead));
  }

  // The scan type decides which mark is read: the `kOverlapName` byte of new points for an overlap
  // scan, else the `kObsoleteName` byte of old points. InitDoubleDispatch hands both offsets to
  // the merger.
  if (IsOverlapScan()) {
    AddOtherQuery(std::make_shared<OverlapExclusiveQuery>());
    return RequestOtherData(kOverlapName, kRead);
  }
  AddOtherQuery(std::make_shared<MetaByteEqualsQuery>(kRedundantName, kAdmitted));
  NUVPC_TRY(RequestData(kObsoleteName, kRead));
  return RequestOtherData(kRedundantName, kRead);
}

template <class Real>
Result UpdateMergeDispatcher<Real>::InitDoubleDispatch(const DoubleDispatcherConfig& /*config*/,
                                                       const TraversalConfig& /*traversal*/) {
  MapToDispatched(old_mapping_, [this](auto& name) { return GetMetaDataOffset(name); });
  MapToDispatched(new_mapping_, [this](auto& name) { return GetOtherMetaDataOffset(name); });
  // The mappings must have their dispatched offsets by now, because these objects are built from
  // them.
  merger_.old_points = {GetRecordLayout(), old_mapping_, GetMetaDataOffset(kObsoleteName)};
  merger_.new_points = {GetOtherRecordLayout(), new_mapping_, GetOtherMetaDataOffset(kOverlapName)};
  return kOk;
}

template <class Real>
void UpdateMergeDispatcher<Real>::QueueCell(MergedNode& cell) {
  NUVPCNodeCluster cluster = BuildCluster(cell);
  const bool far_from_scan = cluster.OtherNodes().empty();
  if (far_from_scan && !cell.old_node.entry) return;
  // Only an overlap scan may skip the leaf. Otherwise an old point can go because of its own mark,
  // with no new point nearby, so the leaf has to be read.
  if (far_from_scan && IsOverlapScan() && cell.old_node.IsCell() &&
      cell.old_node.CoversWithLeaf()) {
    CountOldPoints(cell.point_count);  // The leaf stays as it is, unread.
    return;
  }
  // A deque does not move its elements when it grows at the end, so the pointer in the cluster
  // stays valid while more jobs are added.
  cluster.SetExtendedData(&jobs_.emplace_back(ClusterJob{.cell = cell}));
  QueueCluster(std::move(cluster));
}

template <class Real>
NUVPCNodeCluster UpdateMergeDispatcher<Real>::BuildCluster(const MergedNode& cell) const {
  NUVPCNodeCluster cluster(cell.code, cell.depth);

  // The new leaf of the cell itself is known by its code, so no rounding can leave it out.
  const NodeStore& new_store = tree_.GetNewStore();
  const NodeEntry* own = cell.new_node.entry;
  // Has to be first in the list: AddClusters takes the front node for the cell's own new leaf.
  if (own) cluster.OtherNodes().push_back(new_store.NodeAt(own->index));
  if (!cell.old_node.entry) return cluster;

  std::vector<NUVPointCloudNode>& old_leaves = cluster.Neighbours();
  const auto every = [](const NodeEntry&) { return true; };
  CollectLeaves(tree_.GetOldStore(), *cell.old_node.entry, every, old_leaves);
  // One old leaf serves as the main node and is then taken out of the neighbours, or its points
  // would be handed over twice.
  cluster.SetMainNode(old_leaves.front());
  old_leaves.erase(old_leaves.begin());

  // Only in an overlap scan can new points beside the cell do away with old points in it, so only
  // then are leaves from outside the cell collected.
  if (IsOverlapScan()) {
    const WYNMathBox reach =
        OldPointsBox(cell).Grown(ReachOf(merger_.config.GetDeltaProximityDistance()));
    const auto near = [&](const NodeEntry& entry) {
      // `own` is in the list already and is told apart by its address.
      return &entry != own && MeetInPlan(entry.box, reach);
    };
    CollectLeaves(new_store, new_store.Entries().back(), near, cluster.OtherNodes());
  }
  return cluster;
}

template <class Real>
WYNMathBox UpdateMergeDispatcher<Real>::OldPointsBox(const MergedNode& cell) const {
  // Rounding moves a point by less than one finest cell.
  const MortonQuantizer<Real>& frame = merger_.frame;
  // In double even for float records, so that the rounding of the box itself stays small beside
  // the slack.
  const MortonQuantizer<double> exact{frame.level, frame.seed, frame.origin.template As<double>(),
                                      frame.inverse.template As<double>(), frame.cells};
  const WYNMathBox box = GetNodeCellBox(exact, cell.code, cell.depth);
  // An extent of 8.0 with a CellEdge of 16 gives a slack of 0.5 on that axis.
  const WYNMathVector slack = box.Extent() / CellEdge(cell.depth);
  const WYNMathBox& leaf = cell.old_node.entry->box;
  // The old node may be larger than the cell, or its points may fill only a corner of it. Taking
  // what both boxes share keeps the reach small and brings in fewer new leaves.
  return {Max(leaf.min, box.min - slack), Min(leaf.max, box.max + slack)};
}

template <class Real>
Result UpdateMergeDispatcher<Real>::MergeRest(NUVPointCloudImpl& old_cloud,
                                              NUVPointCloudImpl& new_cloud) {
  // Enough cells at a time that a walk is worth its start, and few enough that the copies of their
  // leaves stay within the budget, which only the last cell may pass.
  constexpr std::size_t kClustersAtOnce = 64;
  const u64 budget = old_cloud.GetSettings().GetMaxBuilderBytes();
  // The queued clusters point into `jobs_`, which is cleared below, so they have to go first.
  ForgetQueued();
  // Holds addresses of the tree's nodes, not of jobs, so they outlast the clearing of `jobs_`.
  std::vector<MergedNode*> rest;
  for (const ClusterJob& job : jobs_) {
    if (!job.done) rest.push_back(&job.cell);
  }
  for (std::size_t next = 0; next < rest.size();) {
    jobs_.clear();
    std::deque<GatheredCell> gathered;
    std::vector<NUVPCNodeCluster> clusters;
    // Both limits are checked before a cell is added, and a cell is not split between rounds: with
    // 63 clusters listed, a cell that needs 8 makes it 71.
    for (u64 copied = 0;
         next < rest.size() && clusters.size() < kClustersAtOnce && copied < budget;) {
      copied += AddClusters(*rest[next++], clusters, gathered);
    }
    NUVPC_TRY(WalkInWindows(std::move(clusters), [&] {
      return old_cloud.DoubleDispatch(new_cloud, this, {}, Algorithm::kClientOrder);
    }));
    // The walk fills the copies and marks, so it has to be over. They live until the end of this
    // round.
    for (const GatheredCell& cell : gathered) NUVPC_TRY(MergeGathered(cell));
  }
  return kOk;
}

template <class Real>
u64 UpdateMergeDispatcher<Real>::AddClusters(MergedNode& cell,
                                             std::vector<NUVPCNodeCluster>& clusters,
                                             std::deque<GatheredCell>& gathered) {
  NUVPCNodeCluster whole = BuildCluster(cell);
  // With at most one leaf of each cloud there is nothing to split, so the cell is merged straight
  // from the walk's records.
  if (whole.Neighbours().empty() && whole.OtherNodes().size() <= 1) {
    whole.SetExtendedData(&jobs_.emplace_back(ClusterJob{.cell = cell}));
    clusters.push_back(std::move(whole));
    return 0;
  }

  // A cell with more than one leaf of either cloud has old points.
  std::vector<NUVPointCloudNode> old_leaves = std::move(whole.Neighbours());
  old_leaves.insert(old_leaves.begin(), whole.GetMainNode());
  std::span<const NUVPointCloudNode> near = whole.OtherNodes();
  std::optional<NUVPointCloudNode> own;
  if (cell.new_node.entry) {
    own = near.front();
    near = near.subspan(1);
  }

  GatheredCell& pieces = gathered.emplace_back(cell);
  // Counts whole leaves, not just the part in the cell. Old leaves of 1,000 and 500 points at 40
  // bytes and an own new leaf of 200 points at 24 bytes give 64,800 bytes. With three near leaves
  // that cell takes two copying clusters and six marking ones.
  u64 copied = own ? own->GetClusterPoints() * merger_.new_points.Layout().stride : 0;
  for (std::size_t leaf = 0; leaf < old_leaves.size(); ++leaf) {
    const NUVPointCloudNode& old_leaf = old_leaves[leaf];
    copied += old_leaf.GetClusterPoints() * merger_.old_points.Layout().stride;
    // Each old leaf gets its slot and its marks, all false, before the walk, so the threads fill
    // elements that exist and neither list grows under them.
    pieces.old_leaves.push_back({old_leaf, {}});
    pieces.gone.emplace_back(old_leaf.GetClusterPoints());
    const ClusterJob job{.cell = cell, .gathered = &pieces, .old_leaf = leaf};
    ClusterJob copies = job;
    copies.copies = true;
    NUVPCNodeCluster& copy = AddCluster(clusters, copies, old_leaf);
    // Only the first old leaf brings the new leaf along, so a single cluster writes `new_leaf`.
    // `copy` must be used before the next AddCluster, which may move the vector's elements.
    if (leaf == 0 && own) copy.OtherNodes().push_back(*own);
    for (const NUVPointCloudNode& new_leaf : near) {
      AddCluster(clusters, job, old_leaf).OtherNodes().push_back(new_leaf);
    }
  }
  return copied;
}

template <class Real>
NUVPCNodeCluster& UpdateMergeDispatcher<Real>::AddCluster(std::vector<NUVPCNodeCluster>& clusters,
                                                          ClusterJob job,
                                                          const NUVPointCloudNode& old_leaf) {
  NUVPCNodeCluster& cluster = clusters.emplace_back(job.cell.code, job.cell.depth);
  cluster.SetMainNode(old_leaf);
  cluster.SetExtendedData(&jobs_.emplace_back(job));
  return cluster;
}

template <class Real>
Result UpdateMergeDispatcher<Real>::ClusterDoubleDispatch(const NUVPCNodeCluster& cluster,
                                                          const NodeTuples& main,
                                                          const NodeTuples& other) {
  ClusterJob& job = *static_cast<ClusterJob*>(cluster.GetExtendedData());
  if (!job.gathered) {
    NUVPC_TRY(MergeCell(job.cell, main, other));
    // Set only once the merge has succeeded, because MergeRest picks its cells by this flag.
    job.done = true;
    return kUnchanged;
  }

  const auto copy = [](const NodeTuple& tuple, u32 stride) {
    const auto& [records, node] = tuple;
    const u64 bytes = node.GetClusterPoints() * stride;
    return CopiedLeaf{
        node, bytes > 0 ? std::vector<char>(records, records + bytes) : std::vector<char>()};
  };
  GatheredCell& gathered = *job.gathered;
  // Clusters of one cell may run at the same time. Each copy goes to the slot of its own old leaf,
  // and the marks are atomic.
  if (!job.copies) {
    MarkGone(gathered, job.old_leaf, main.front(), other);
    return kUnchanged;
  }
  gathered.old_leaves[job.old_leaf] = copy(main.front(), merger_.old_points.Layout().stride);
  if (!other.empty()) gathered.new_leaf = copy(other.front(), merger_.new_points.Layout().stride);
  return kUnchanged;
}

template <class Real>
void UpdateMergeDispatcher<Real>::MarkGone(GatheredCell& gathered, std::size_t old_leaf,
                                           const NodeTuple& old_node,
                                           const NodeTuples& new_node) const {
  const RecordLayout& layout = merger_.old_points.Layout();
  const auto in_cell = merger_.GatherRecordsForCell({old_node}, layout, gathered.cell);
  auto kept = in_cell;
  merger_.SelectKeptOldPoints(kept, new_node);
  // Both in the order of the records.
  auto next_kept = kept.begin();
  // `kept` is `in_cell` with some records left out, so one pass finds the missing ones: of A, B, C
  // with A and C kept, only B is marked. This needs SelectKeptOldPoints to preserve the order.
  for (const char* record : in_cell) {
    if (next_kept != kept.end() && *next_kept == record) {
      ++next_kept;
      continue;
    }
    // Counted from the start of the leaf, so that the number fits its copy as well. A record 120
    // bytes in, at a stride of 40, is number 3.
    const u64 index = static_cast<u64>(record - std::get<const char*>(old_node)) / layout.stride;
    // Several new leaves may hit the same point. Marks only turn true and are read after the walk,
    // so relaxed order is enough.
    gathered.gone[old_leaf][index].store(true, std::memory_order_relaxed);
  }
}

template <class Real>
Result UpdateMergeDispatcher<Real>::MergeGathered(const GatheredCell& gathered) {
  NodeTuples old_nodes;
  for (const CopiedLeaf& leaf : gathered.old_leaves) {
    // The tuple only borrows the copy's memory, so `gathered` must outlive the merge.
    old_nodes.emplace_back(leaf.records.data(), leaf.node);
  }
  NodeTuples new_nodes;
  if (gathered.new_leaf) {
    new_nodes.emplace_back(gathered.new_leaf->records.data(), gathered.new_leaf->node);
  }
  return MergeCell(gathered.cell, old_nodes, new_nodes, &gathered);
}

template <class Real>
Result UpdateMergeDispatcher<Real>::MergeCell(MergedNode& cell, const NodeTuples& main,
                                              const NodeTuples& other,
                                              const GatheredCell* gathered) {
  auto old_records = merger_.GatherRecordsForCell(main, merger_.old_points.Layout(), cell);
  const auto new_records = merger_.GatherRecordsForCell(other, merger_.new_points.Layout(), cell);
  // Taken before any point is dropped, since Run compares the sum with the full count of the old
  // cloud.
  const u64 old_count = old_records.size();
  merger_.SelectKeptOldPoints(old_records, other);
  if (gathered) {
    const u32 stride = merger_.old_points.Layout().stride;
    // For a gathered cell `other` holds at most its own new leaf, so what the near leaves did is
    // looked up in the marks. The address of a record shows which copy it lies in.
    std::erase_if(old_records, [&](const char* record) {
      for (std::size_t leaf = 0; leaf < gathered->old_leaves.size(); ++leaf) {
        const std::vector<char>& records = gathered->old_leaves[leaf].records;
        if (record < records.data() || record >= records.data() + records.size()) continue;
        return gathered->gone[leaf][(record - records.data()) / stride].load(
            std::memory_order_relaxed);
      }
      return false;
    });
  }

  const bool changed = old_records.size() != old_count || !new_records.empty();
  // Stores only true; writing `changed` each time could wipe out what another thread has found.
  if (changed) changed_ = true;
  // Nodes below the finest depth have no code, so they are joined into one leaf.
  const bool sunk = cell.old_node.IsCell() && !cell.old_node.CoversWithLeaf();
  if (changed || sunk) {
    TempStreamWriter& writer =
        writers_.Local(*repository_, merger_.stored.stride, writer_capacity_);
    NUVPC_TRY(merger_.InterleaveCell(cell, main, old_records, new_records, writer));
  } else if (old_count != 0 && !cell.old_node.IsCell()) {
    // The cell is part of a larger old leaf and keeps all its points, so nothing is rewritten. An
    // unchanged cell that is an old leaf itself needs neither branch.
    merger_.ReferenceOldSlice(cell, main.front(), old_records);
  }
  CountOldPoints(old_count);
  return kOk;
}

template <class Real>
void UpdateMergeDispatcher<Real>::CountOldPoints(u64 count) {
  old_points_met_ += count;
  step_.Progress(count);
}

template class UpdateMergeDispatcher<float>;
template class UpdateMergeDispatcher<double>;

}  // namespace nuvpc
