#include "update/voxel_station_pass.h"

#include <array>
#include <bit>

#include "core/parallel.h"
#include "update/marks.h"

namespace nuvpc {
namespace {

/// Along an axis of a node with at most this many voxels, a point's index is off by one at most,
/// and only for points within a 4096th of a voxel of its faces. Past it the division could put
/// points far apart into one voxel, so each distinct coordinate is a voxel of its own there: no
/// points are put together because the arithmetic ran short, and no real scan asks for such
/// thinning.
constexpr double kMaxVoxels = 0x1p40;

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
    // Any size will do across a flat scan. Voxels too many to count give a size of 0, which every
    // node then takes coordinate by coordinate.
    voxel_size_[axis] = sides[axis] > 0 ? sides[axis] / std::max(voxels, 1.0) : 1;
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
  std::array<bool, 3> by_coordinate{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double voxels = std::round(cell.Extent()[axis] / voxel_size_[axis]);
    by_coordinate[axis] = !(voxels <= kMaxVoxels);  // Also where the size of 0 gives no number.
    last[axis] = std::max(voxels, 1.0) - 1;
  }
  VoxelSet taken(positions_.size());
  for (u64 i = 0; i < positions_.size(); ++i) {
    Voxel voxel;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const double coordinate = positions_[i][axis];
      if (by_coordinate[axis]) {
        voxel[axis] = std::bit_cast<u64>(coordinate + 0.0);  // Adding 0 makes -0 and 0 one.
      } else {
        const double scaled = (coordinate - cell.min[axis]) / voxel_size_[axis];
        voxel[axis] = static_cast<u64>(std::clamp(scaled, 0.0, last[axis]));
      }
    }
    StoreUnaligned(layout_.Record(records, i) + mark_offset_,
                   taken.Insert(voxel) ? kAdmitted : kRedundant);
  }
}

template class VoxelStationTraverser<float>;
template class VoxelStationTraverser<double>;

}  // namespace nuvpc
