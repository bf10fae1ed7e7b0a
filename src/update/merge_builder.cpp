/*
 * Merges an imported scan into the old cloud and appends the result as the points and node records
 * of a new iteration. For a scan from stations the changes are detected first, while an overlap
 * scan goes straight to the merge. One tree is built over both clouds, its cells are merged into
 * temporary streams, and the totals are carried up to the root. Then the points are written,
 * followed by the node records, and the payload is filled on the way. The steps depend on this
 * order, because they hand their results on through the tree and the writers.
 */
#include "update/merge_builder.h"

#include "update/change_detection.h"
#include "update/merge_dispatcher.h"
#include "update/run_step.h"
#include "update/tree_finaliser.h"

namespace nuvpc {
namespace {

using NodeRecord = AcceleratorNodeRecord5;

// Children come first, because a parent is summed up from theirs. Leaves keep what was set when
// their points were.
void AggregateSubtree(MergedNode& node) {
  if (node.IsLeaf()) return;
  for (MergedNode* child : node.children) {
    if (child) AggregateSubtree(*child);
  }
  node.AggregateChildren();
}

// Counts kept nodes as well, unlike the flattening, so the tree's count can be larger than the
// number of records written.
u32 CountNodes(const MergedNode& node) {
  u32 count = 1;
  for (const MergedNode* child : node.children) {
    if (child) count += CountNodes(*child);
  }
  return count;
}

/// In the order in which the nodes were numbered.
void FlattenToNodeRecords(const MergedNode& node, std::vector<NodeRecord>& records,
                          ObservedStep& step) {
  // Skips the whole subtree, not just this node. Otherwise the children go before their parent, so
  // the root's record comes last.
  if (node.KeepsRecord()) return;
  for (const MergedNode* child : node.children) {
    if (child) FlattenToNodeRecords(*child, records, step);
  }
  records.push_back(node.ExportNodeRecord());
  step.Progress(1);
}

}  // namespace

Result UpdateMergeBuilder::Run(NUVPCUpdateIteration& iteration) {
  const CoordinateSystem system = old_.cloud.GetCoordinateSystem();
  // Both clouds are read with the one `Real` chosen below, so their coordinate systems have to
  // agree.
  if (scan_.cloud.GetCoordinateSystem() != system) return kFail;
  if (iteration.config.GetUpdateScanType() == UpdateScanType::kStations) {
    NUVPC_TRY(DetectChanges(old_, scan_, iteration.input, iteration.config, observer_));
  }
  return WithReal(system, [&](auto real) { return RunUpdateMerge<decltype(real)>(iteration); });
}

template <class Real>
Result UpdateMergeBuilder::RunUpdateMerge(NUVPCUpdateIteration& iteration) {
  auto* table = static_cast<NUVPCAcceleratorContainer*>(
      old_.cloud.GetContainer(ContainerChunkType::kNodeTable5));
  if (!table) return kFail;
  MortonQuantizer<Real> frame;
  NUVPC_TRY(GetSeedQuantizer(scan_.cloud, frame));
  NUVPC_TRY(tree_.Build(old_.nodes, old_.cloud.GetSeedPlacement(), scan_.nodes, frame.Placement()));

  const Result merged = MergeCells(iteration.config, frame);
  // Lets `kUnchanged` through, which is dealt with once the tree has been counted.
  NUVPC_TRY(merged);
  u64 merged_points = 0;
  NUVPC_TRY(MarkChangedAndCount(merged_points));
  if (merged == kUnchanged) return kUnchanged;
  // The root's count can be relied on only after `MarkChangedAndCount` has summed up the tree.
  if (tree_.GetRoot().point_count == 0) return kFail;  // A cloud cannot be empty.

  NUVPCUpdItrAcceleratorPayload& payload = iteration.accelerator;
  payload.seed = frame.Placement();
  NUVPC_TRY(WritePoints(frame, merged_points, payload));
  NUVPC_TRY(WriteNodes(*table, payload));
  // Raised only after both the points and the nodes have been written, so a failed write does not
  // change it.
  old_.cloud.Header().point_count += payload.point_count;
  return kOk;
}

template <class Real>
Result UpdateMergeBuilder::MergeCells(const UpdateConfig& config,
                                      const MortonQuantizer<Real>& frame) {
  return RunStep(observer_, old_.cloud.GetPointCount(), kStepMergeCells, [&](ObservedStep& step) {
    UpdateMergeDispatcher<Real> dispatcher(config, frame, tree_, writers_, step);
    const Result result = dispatcher.Run(old_.cloud, scan_.cloud);
    NUVPC_TRY(result);
    // Each thread that merged has a writer of its own, and all of them are finished before the
    // step ends. The dispatcher's result is returned afterwards, since it may be `kUnchanged`.
    for (auto& [thread, writer] : writers_.All()) NUVPC_TRY(writer.Finish());
    return result;
  });
}

Result UpdateMergeBuilder::MarkChangedAndCount(u64& merged_points) {
  std::vector<MergedNode*> cells = tree_.Leaves();
  // Only a cell merged anew has a stream. One that refers to its old points has none and needs no
  // change above it.
  std::erase_if(cells, [](const MergedNode* cell) { return !cell->stream; });
  return RunStep(observer_, cells.size(), kStepMarkChanged, [&](ObservedStep& step) {
    for (const MergedNode* cell : cells) {
      // A parent's record depends on its children, so one merged cell has the whole path up to the
      // root rewritten.
      for (MergedNode* above = cell->parent; above; above = above->parent) above->rewritten = true;
      merged_points += cell->point_count;
      step.Progress(1);
    }
    AggregateSubtree(tree_.GetRoot());
    return kOk;
  });
}

template <class Real>
Result UpdateMergeBuilder::WritePoints(const MortonQuantizer<Real>& frame, u64 merged_points,
                                       NUVPCUpdItrAcceleratorPayload& payload) {
  return RunStep(observer_, merged_points, kStepWritePoints, [&](ObservedStep& step) {
    MergeOutput output(old_.cloud);
    NUVPC_TRY(output.OpenAttributeStreams());
    NUVPC_TRY(TreeFinaliser<Real>(old_.cloud, tree_, frame, output, step).FinaliseMergedTree());
    // The points this iteration added: if 1000 were stored over all iterations and the output
    // stopped at 1250, this is 250.
    payload.point_count = output.GetNextPoint() - old_.cloud.GetAllUpdateIterationPointCount();
    return output.Flush();
  });
}

Result UpdateMergeBuilder::WriteNodes(NUVPCAcceleratorContainer& table,
                                      NUVPCUpdItrAcceleratorPayload& payload) {
  const MergedNode& root = tree_.GetRoot();
  const u64 first = table.GetRecordCount();
  // The root has the highest number, so its index ends the range. With 40 records in the table and
  // a root index of 52, the end is 53 and 13 nodes are written. The table must not grow between
  // this and the `Append` below.
  const u64 end = root.index + 1;
  payload.first_node_byte = first * sizeof(NodeRecord);
  payload.end_node_byte = end * sizeof(NodeRecord);
  payload.node_count = static_cast<u32>(end - first);
  payload.tree_node_count = CountNodes(root);

  return RunStep(observer_, payload.node_count, kStepWriteNodes, [&](ObservedStep& step) {
    std::vector<NodeRecord> records;
    FlattenToNodeRecords(root, records, step);
    return table.Append(records.data(), records.size());
  });
}

}  // namespace nuvpc
