#include "update/voxel_station_pass.h"

#include <bit>

#include "core/parallel.h"
#include "update/marks.h"

namespace nuvpc {
namespace {

/// Keeps voxel coordinates within 64 bits however small the diagonal is.
constexpr double kMaxVoxels = 0x1p62;

using Voxel = Vec3<u64>;

/// A set that holds whole voxel coordinates, so that no two voxels are ever confused.
class VoxelSet {
 public:
  explicit VoxelSet(std::size_t capacity) : slots_(std::bit_ceil(2 * capacity + 1)) {
    voxels_.reserve(capacity);
  }

  /// False if the voxel was there already.
  bool Insert(const Voxel& voxel) {
    constexpr u64 kMixer = 0x9E3779B97F4A7C15;
    const u64 hash = ((voxel.x * kMixer + voxel.y) * kMixer + voxel.z) * kMixer;
    for (u64 probe = hash >> 32;; ++probe) {
      u32& slot = slots_[probe & (slots_.size() - 1)];
      if (slot == 0) {
        voxels_.push_back(voxel);
        slot = static_cast<u32>(voxels_.size());
        return true;
      }
      if (voxels_[slot - 1] == voxel) return false;
    }
  }

 private:
  std::vector<u32> slots_;  // A place in `voxels_`, counting from 1.
  std::vector<Voxel> voxels_;
};

}  // namespace

u32 CountOctreeLevels(const NUVPointCloudImpl& cloud) {
  i32 deepest = kRootDepth;
  for (u64 id = 0; id < cloud.GetNodeCount(); ++id) {
    deepest = std::max(deepest, cloud.GetNodeDepth(id));
  }
  return deepest + 1;
}

template <class Real>
Result VoxelStationTraverser<Real>::Run(NUVPointCloudImpl& new_cloud, ScanStations& stations) {
  stations_ = &stations;
  for (std::size_t i = 0; i < input_.GetViewpointCount(); ++i) {
    UpdateInput::Viewpoint viewpoint = input_.GetViewpoint(i);
    viewpoint.position = viewpoint.position - new_cloud.GetOrigin();
    stations.emplace_back(viewpoint);
  }
  NUVPC_TRY(new_cloud.RegisterVolatileMetaData(kRedundantName, sizeof kAdmitted, &kAdmitted));
  NUVPC_TRY(ChooseVoxelSize(new_cloud));
  NUVPC_TRY(RequestData(kPositionName, kRead));
  NUVPC_TRY(RequestData(kRedundantName, kReadWrite));
  return new_cloud.Traverse(this, {}, Algorithm::kDepthFirst);
}

// Near the edge of a cube with the given diagonal, and a whole fraction of the scan's extent.
template <class Real>
Result VoxelStationTraverser<Real>::ChooseVoxelSize(const NUVPointCloudImpl& cloud) {
  WYNMathBox box;
  NUVPC_TRY(cloud.GetBoundingBox(box));
  const double diagonal = config_.GetVoxelDiagonal();
  const WYNMathVector sides = box.Extent() / std::exp2(CountOctreeLevels(cloud) + 1);
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double voxels = std::round(sides[axis] * WYNSQRT3 / diagonal);
    const double size = sides[axis] / std::clamp(voxels, 1.0, kMaxVoxels);
    voxel_size_[axis] = size > 0 ? size : 1;  // Any size will do across a flat scan.
  }
  return kOk;
}

template <class Real>
Result VoxelStationTraverser<Real>::InitTraversal(const TraversalConfig& /*config*/) {
  layout_ = GetRecordLayout();
  mark_offset_ = GetMetaDataOffset(kRedundantName);
  return kOk;
}

template <class Real>
Result VoxelStationTraverser<Real>::OnInCoreNodeEdit(char* records, const NUVPointCloudNode& node) {
  WYNMathBox cell;
  if (!node.GetSpaceBoundingBox(cell)) return kFail;
  positions_.resize(node.GetClusterPoints());
  for (u64 i = 0; i < positions_.size(); ++i) {
    positions_[i] = layout_.Position<Real>(layout_.Record(records, i)).template As<double>();
  }

  NUVPC_TRY(ParallelFor(stations_->size() + 1, [&](u64 task) {
    if (task == stations_->size()) {
      MarkVoxelDuplicates(records, cell);
    } else {
      for (const WYNMathPoint& position : positions_) (*stations_)[task].AddPoint(position);
    }
    return kOk;
  }));
  return kEdited;
}

template <class Real>
void VoxelStationTraverser<Real>::MarkVoxelDuplicates(char* records, const WYNMathBox& cell) const {
  WYNMathVector last;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    last[axis] =
        std::clamp(std::round(cell.Extent()[axis] / voxel_size_[axis]), 1.0, kMaxVoxels) - 1;
  }
  VoxelSet taken(positions_.size());
  for (u64 i = 0; i < positions_.size(); ++i) {
    const WYNMathVector offset = positions_[i] - cell.min;
    const WYNMathVector scaled{offset.x / voxel_size_.x, offset.y / voxel_size_.y,
                               offset.z / voxel_size_.z};
    const Voxel voxel = Min(last, Max(WYNMathVector{}, scaled)).As<u64>();
    StoreUnaligned(layout_.Record(records, i) + mark_offset_,
                   taken.Insert(voxel) ? kAdmitted : kRedundant);
  }
}

template class VoxelStationTraverser<float>;
template class VoxelStationTraverser<double>;

}  // namespace nuvpc
