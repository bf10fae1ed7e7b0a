#pragma once

#include <atomic>

#include "core/observed_step.h"
#include "update/merge_cell.h"
#include "update/paired_walk.h"

namespace nuvpc {

/// Walks the leaves of the merged tree in Morton order. Each is one cluster, with the old leaves in
/// it and the new leaves that bear on it, and is merged on whichever thread gets it.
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

  void QueueCell(MergedNode& cell);
  NUVPCNodeCluster BuildCluster(MergedNode& cell) const;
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
  MetaDataMapping old_mapping_;
  MetaDataMapping new_mapping_;

  std::atomic<u64> old_points_met_ = 0;
  std::atomic<bool> changed_ = false;
};

}  // namespace nuvpc
