#include "update/merge_dispatcher.h"

#include <algorithm>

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
  if (!wanted(entry)) return;
  if (!entry.HasChildren()) leaves.push_back(store.NodeAt(entry.index));
  for (unsigned octant = 0; octant < 8; ++octant) {
    if (!entry.HasChild(octant)) continue;
    CollectLeaves(store, store.Entries()[entry.Child(octant)], wanted, leaves);
  }
}

bool MeetInPlan(const WYNMathBox& a, const WYNMathBox& b) {
  return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y;
}

/// Points the attributes that have a place at their offsets in the dispatched records.
template <class OffsetOf>
void MapToDispatched(MetaDataMapping& mapping, const OffsetOf& offset_of) {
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
  writer_capacity_ = std::min<u64>({settings.GetMaxBuilderLeafPoints(), share,
                                    old_cloud.GetPointCount() + new_cloud.GetPointCount()});
  NUVPC_TRY(RequestRecords(old_cloud.GetMetaDataInfo(), new_cloud.GetMetaDataInfo()));

  Lead();
  for (MergedNode* cell : tree_.Leaves()) QueueCell(*cell);
  NUVPC_TRY(old_cloud.DoubleDispatch(new_cloud, this, {}, Algorithm::kClientOrder));
  // A point that lies outside the cell of its leaf would be in no merged cell, and lost for good.
  if (old_points_met_ != old_cloud.GetPointCount()) return kFail;
  return changed_ ? kOk : kUnchanged;
}

template <class Real>
Result UpdateMergeDispatcher<Real>::RequestRecords(const NUVPCMetaDataInfo& stored,
                                                   const NUVPCMetaDataInfo& scanned) {
  old_mapping_.Build(stored, stored);
  new_mapping_.Build(stored, scanned);
  if (!new_mapping_.DestinationOffset(stored.GetMetaDataId(kPositionName))) return kFail;
  for (u32 id = 0; id < stored.GetMetaDataCount(); ++id) {
    const std::string& name = stored.GetMetaDataName(id);
    NUVPC_TRY(RequestData(name, kRead));
    if (new_mapping_.DestinationOffset(id)) NUVPC_TRY(RequestOtherData(name, kRead));
  }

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
  merger_.old_points = {GetRecordLayout(), old_mapping_, GetMetaDataOffset(kObsoleteName)};
  merger_.new_points = {GetOtherRecordLayout(), new_mapping_, GetOtherMetaDataOffset(kOverlapName)};
  return kOk;
}

template <class Real>
void UpdateMergeDispatcher<Real>::QueueCell(MergedNode& cell) {
  NUVPCNodeCluster cluster = BuildCluster(cell);
  const bool far_from_scan = cluster.OtherNodes().empty();
  if (far_from_scan && !cell.old_node.entry) return;
  if (far_from_scan && IsOverlapScan() && cell.old_node.IsCell() &&
      cell.old_node.CoversWithLeaf()) {
    CountOldPoints(cell.point_count);  // The leaf stays as it is, unread.
    return;
  }
  QueueCluster(std::move(cluster));
}

template <class Real>
NUVPCNodeCluster UpdateMergeDispatcher<Real>::BuildCluster(MergedNode& cell) const {
  NUVPCNodeCluster cluster(cell.code, cell.depth);
  cluster.SetExtendedData(&cell);

  // The new leaf of the cell itself is known by its code, so no rounding can leave it out.
  const NodeStore& new_store = tree_.GetNewStore();
  const NodeEntry* own = cell.new_node.entry;
  if (own) cluster.OtherNodes().push_back(new_store.NodeAt(own->index));
  if (!cell.old_node.entry) return cluster;

  std::vector<NUVPointCloudNode>& old_leaves = cluster.Neighbours();
  const auto every = [](const NodeEntry&) { return true; };
  CollectLeaves(tree_.GetOldStore(), *cell.old_node.entry, every, old_leaves);
  cluster.SetMainNode(old_leaves.front());
  old_leaves.erase(old_leaves.begin());

  if (IsOverlapScan()) {
    const WYNMathBox reach =
        OldPointsBox(cell).Grown(ReachOf(merger_.config.GetDeltaProximityDistance()));
    const auto near = [&](const NodeEntry& entry) {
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
  const MortonQuantizer<double> exact{frame.level, frame.seed, frame.origin.template As<double>(),
                                      frame.inverse.template As<double>(), frame.cells};
  const WYNMathBox box = GetNodeCellBox(exact, cell.code, cell.depth);
  const WYNMathVector slack = box.Extent() / CellEdge(cell.depth);
  const WYNMathBox& leaf = cell.old_node.entry->box;
  return {Max(leaf.min, box.min - slack), Min(leaf.max, box.max + slack)};
}

template <class Real>
Result UpdateMergeDispatcher<Real>::ClusterDoubleDispatch(const NUVPCNodeCluster& cluster,
                                                          const NodeTuples& main,
                                                          const NodeTuples& other) {
  MergedNode& cell = *static_cast<MergedNode*>(cluster.GetExtendedData());
  auto old_records = merger_.GatherRecordsForCell(main, merger_.old_points.Layout(), cell);
  const auto new_records = merger_.GatherRecordsForCell(other, merger_.new_points.Layout(), cell);
  const u64 old_count = old_records.size();
  merger_.SelectKeptOldPoints(old_records, other);

  const bool changed = old_records.size() != old_count || !new_records.empty();
  if (changed) changed_ = true;
  // Nodes below the finest depth have no code, so they are joined into one leaf.
  const bool sunk = cell.old_node.IsCell() && !cell.old_node.CoversWithLeaf();
  if (changed || sunk) {
    TempStreamWriter& writer =
        writers_.Local(*repository_, merger_.stored.stride, writer_capacity_);
    NUVPC_TRY(merger_.InterleaveCell(cell, main, old_records, new_records, writer));
  } else if (old_count != 0 && !cell.old_node.IsCell()) {
    merger_.ReferenceOldSlice(cell, main.front(), old_records);
  }
  CountOldPoints(old_count);
  return kUnchanged;
}

template <class Real>
void UpdateMergeDispatcher<Real>::CountOldPoints(u64 count) {
  old_points_met_ += count;
  step_.Progress(count);
}

template class UpdateMergeDispatcher<float>;
template class UpdateMergeDispatcher<double>;

}  // namespace nuvpc
