// The first pass of change detection: it thins the new scan and shows it to the stations.
#pragma once

#include "nuvpc/point_cloud.h"
#include "update/scan_station.h"

namespace nuvpc {

/// The depth of the deepest node plus 1, which is 0 for a root without children.
u32 CountOctreeLevels(const NUVPointCloudImpl& cloud);

/// Marks every point but the first of each voxel of a node as redundant, and enters every point in
/// every station. The stations are filled side by side, each in the order of the walk.
template <class Real>
class VoxelStationTraverser final : public NUVPCTraverser {
 public:
  VoxelStationTraverser(const UpdateConfig& config, const UpdateInput& input)
      : config_(config), input_(input) {}

  /// Appends one station for each viewpoint, placed among the cloud's stored positions.
  Result Run(NUVPointCloudImpl& new_cloud, ScanStations& stations);

 private:
  Result InitTraversal(const TraversalConfig& config) override;
  Result OnInCoreNodeEdit(char* records, const NUVPointCloudNode& node) override;

  Result ChooseVoxelSize(const NUVPointCloudImpl& cloud);
  void MarkVoxelDuplicates(char* records, const WYNMathBox& cell) const;

  const UpdateConfig& config_;
  const UpdateInput& input_;
  ScanStations* stations_ = nullptr;
  WYNMathVector voxel_size_;
  RecordLayout layout_;
  u32 mark_offset_ = 0;
  std::vector<WYNMathPoint> positions_;  // Of the node at hand.
};

}  // namespace nuvpc
