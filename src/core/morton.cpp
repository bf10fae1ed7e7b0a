#include "core/morton.h"

#include "nuvpc/point_cloud.h"

namespace nuvpc {
namespace {

/// Along one axis of a grown grid, the blocks that the old grid and a box take up together. A block
/// is as wide as the old grid, which is block 0.
struct BlockRange {
  i32 first = 0;
  i32 last = 0;
};

/// The frame of a grid that has doubled `doublings` times, with the old grid in its low corner.
template <class Real>
MortonQuantizer<Real> Grown(MortonQuantizer<Real> frame, i32 doublings) {
  frame.level += doublings;
  frame.cells >>= doublings;
  frame.seed = frame.seed / (u32{1} << doublings);
  return frame;
}

template <class Real>
BlockRange BlocksOf(const MortonQuantizer<Real>& grown, i32 doublings, const WYNMathBox& box,
                    std::size_t axis) {
  const auto block = [&](const WYNMathPoint& corner) {
    return grown.UnclampedCell(corner.As<Real>(), axis) >> (kGridBits - doublings);
  };
  return {std::min(block(box.min), 0), std::max(block(box.max), 0)};
}

}  // namespace

Result GetSeedCube(const NUVPointCloudImpl& cloud, WYNMathBox& cube) {
  if (!cloud.HasMortonSeed()) return kNoMortonSeed;
  cube = *cloud.GetMortonSeed();
  return kOk;
}

template <class Real>
Result GetSeedQuantizer(const NUVPointCloudImpl& cloud, MortonQuantizer<Real>& frame) {
  WYNMathBox cube;
  NUVPC_TRY(GetSeedCube(cloud, cube));
  frame = InitMortonQuantizer<Real>(cube, cloud.GetSeedPlacement());
  return kOk;
}

// The corners are quantised just as the points will be, so rounding cannot put a point outside.
template <class Real>
bool ComputeSeedLevel(const MortonQuantizer<Real>& frame, const WYNMathBox& box, Cell& seed,
                      i32& level) {
  for (i32 doublings = 0; frame.level + doublings <= kMaxDepth; ++doublings) {
    const MortonQuantizer<Real> grown = Grown(frame, doublings);
    bool fits = true;
    for (std::size_t axis = 0; axis < 3 && fits; ++axis) {
      const BlockRange blocks = BlocksOf(grown, doublings, box, axis);
      fits = i64{blocks.last} - blocks.first < i64{1} << doublings;
      seed[axis] = grown.seed[axis] + static_cast<u32>(-blocks.first) * (kGridCells >> doublings);
    }
    level = grown.level;
    if (fits) return true;
  }
  return false;
}

template <class Real>
void PlaceSeed(const MortonQuantizer<Real>& frame, const WYNMathBox& box, Cell& seed, i32 level) {
  const i32 doublings = level - frame.level;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const BlockRange blocks = BlocksOf(Grown(frame, doublings), doublings, box, axis);
    const auto spare = static_cast<u32>((1 << doublings) - 1 - (blocks.last - blocks.first));
    seed[axis] += spare / 2 * (kGridCells >> doublings);
  }
}

template Result GetSeedQuantizer(const NUVPointCloudImpl&, MortonQuantizer<float>&);
template Result GetSeedQuantizer(const NUVPointCloudImpl&, MortonQuantizer<double>&);
template bool ComputeSeedLevel(const MortonQuantizer<float>&, const WYNMathBox&, Cell&, i32&);
template bool ComputeSeedLevel(const MortonQuantizer<double>&, const WYNMathBox&, Cell&, i32&);
template void PlaceSeed(const MortonQuantizer<float>&, const WYNMathBox&, Cell&, i32);
template void PlaceSeed(const MortonQuantizer<double>&, const WYNMathBox&, Cell&, i32);

}  // namespace nuvpc
