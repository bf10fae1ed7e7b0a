#pragma once

#include <atomic>
#include <deque>
#include <optional>
#include <vector>

#include "core/observed_step.h"
#include "update/merge_cell.h"
#include "update/paired_walk.h"

namespace nuvpc {

/// Walks the leaves of the merged tree in Morton order. Each is one cluster, with the old leaves in
/// it and the new leaves that bear on it, and is merged on whichever thread gets it.
///
/// Where the cache cannot hold a cell with all those leaves, the cells that are left are walked
/// again in clusters of at most one leaf of each cloud: each old leaf once to copy it, the first
/// with the cell's new leaf to copy that too, and each old leaf with each new leaf near the cell to
/// find the old points that the new leaf does away with. Such a cell is merged from the copies
/// after the walk, as it would have been whole.
template <class Real>
class UpdateMergeDispatcher final : public ListedClusters<NUVPCDoubleDispatcher> {
 public:
  UpdateMergeDispatcher(const UpdateConfig& config, const MortonQuantizer<Real>& frame,
                        const MergedTree& tree, TempStreamWriters& writers, ObservedStep& step);

  /// Fills the tree's leaves. `kUnchanged` if no point came or went. Neither cloud is changed, and
  /// neither may have a query.
  Result Run(NUVPointCloudImpl& old_cloud, NUVPointCloudImpl& new_cloud);

 private:
  bool IsOverlapScan() const {
    return merger_.config.GetUpdateScanType() == UpdateScanType::kOverlap;
  }
  Result RequestRecords(const NUVPCMetaDataInfo& stored, const NUVPCMetaDataInfo& scanned);

  /// A leaf's records, as the walk handed them over.
  struct CopiedLeaf {
    NUVPointCloudNode node;
    std::vector<char> records;
  };

  /// A cell that is merged from copies of its leaves.
  struct GatheredCell {
    explicit GatheredCell(MergedNode& merged) : cell(merged) {}

    MergedNode& cell;
    std::vector<CopiedLeaf> old_leaves;
    /// By old leaf and record: whether a new leaf near the cell does away with the point.
    std::vector<std::vector<std::atomic<bool>>> gone;
    std::optional<CopiedLeaf> new_leaf;
  };

  /// What one cluster of a walk is for.
  struct ClusterJob {
    MergedNode& cell;
    /// Null if the cluster brings all that the cell needs.
    GatheredCell* gathered = nullptr;
    std::size_t old_leaf = 0;
    /// Whether it copies the old leaf, and the cell's new leaf with it.
    bool copies = false;
    bool done = false;
  };

  void QueueCell(MergedNode& cell);
  NUVPCNodeCluster BuildCluster(const MergedNode& cell) const;
  /// Merges the cells that the first walk has left, a few at a time.
  Result MergeRest(NUVPointCloudImpl& old_cloud, NUVPointCloudImpl& new_cloud);
  /// Adds the clusters that merge `cell` to `clusters`, in pieces if it needs more than one leaf of
  /// either cloud. Returns the bytes that the pieces copy.
  u64 AddClusters(MergedNode& cell, std::vector<NUVPCNodeCluster>& clusters,
                  std::deque<GatheredCell>& gathered);
  NUVPCNodeCluster& AddCluster(std::vector<NUVPCNodeCluster>& clusters, ClusterJob job,
                               const NUVPointCloudNode& old_leaf);
  /// Notes which of the old leaf's points in the cell one new leaf does away with.
  void MarkGone(GatheredCell& gathered, std::size_t old_leaf, const NodeTuple& old_node,
                const NodeTuples& new_node) const;
  Result MergeGathered(const GatheredCell& gathered);
  /// With `gathered`, an old point is also gone where a new leaf near the cell did away with it.
  Result MergeCell(MergedNode& cell, const NodeTuples& main, const NodeTuples& other,
                   const GatheredCell* gathered = nullptr);
  /// A box that holds the old points of the cell.
  WYNMathBox OldPointsBox(const MergedNode& cell) const;

  Result InitDoubleDispatch(const DoubleDispatcherConfig& config,
                            const TraversalConfig& traversal) override;
  Result ClusterDoubleDispatch(const NUVPCNodeCluster& cluster, const NodeTuples& main,
                               const NodeTuples& other) override;
  void CountOldPoints(u64 count);

  CellMerger<Real> merger_;
  const MergedTree& tree_;
  TempStreamWriters& writers_;
  ObservedStep& step_;
  NUVPCIDataRepository* repository_ = nullptr;
  u64 writer_capacity_ = 0;
  /// Those of the clusters that the walk has now.
  std::deque<ClusterJob> jobs_;
  MetaDataMapping old_mapping_;
  MetaDataMapping new_mapping_;

  std::atomic<u64> old_points_met_ = 0;
  std::atomic<bool> changed_ = false;
};

}  // namespace nuvpc
