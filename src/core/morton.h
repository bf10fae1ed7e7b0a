// Morton codes on a grid of 2^20 cells per axis, and the frame that lays the grid over the world.
// Bit k of x is bit 3k + 2 of a code, bit k of y bit 3k + 1, and bit k of z bit 3k.
#pragma once

#include <bit>

#include "nuvpc/iterations.h"
#include "nuvpc/node.h"

namespace nuvpc {

inline constexpr int kGridBits = 20;
inline constexpr u32 kGridCells = u32{1} << kGridBits;
/// Codes from here on lie outside the grid.
inline constexpr u64 kCodeLimit = u64{1} << (3 * kGridBits);

using Cell = Vec3<u32>;

/// Moves bit k to bit 3k, for the low 21 bits.
constexpr u64 SpreadBits(u32 coordinate) {
  u64 v = coordinate & 0x1FFFFF;
  v = (v | v << 32) & 0x001F00000000FFFF;
  v = (v | v << 16) & 0x001F0000FF0000FF;
  v = (v | v << 8) & 0x100F00F00F00F00F;
  v = (v | v << 4) & 0x10C30C30C30C30C3;
  return (v | v << 2) & 0x1249249249249249;
}

constexpr u32 GatherBits(u64 v) {
  v &= 0x1249249249249249;
  v = (v | v >> 2) & 0x10C30C30C30C30C3;
  v = (v | v >> 4) & 0x100F00F00F00F00F;
  v = (v | v >> 8) & 0x001F0000FF0000FF;
  v = (v | v >> 16) & 0x001F00000000FFFF;
  return static_cast<u32>((v | v >> 32) & 0x1FFFFF);
}

constexpr u64 MortonEncode(const Cell& cell) {
  return SpreadBits(cell.x) << 2 | SpreadBits(cell.y) << 1 | SpreadBits(cell.z);
}

constexpr Cell MortonDecode(u64 code) {
  return {GatherBits(code >> 2), GatherBits(code >> 1), GatherBits(code)};
}

// Cells by code and depth. Every depth below is from `kRootDepth` to `kMaxDepth`.

/// The lowest bit of the octant that a cell of this depth has in its parent.
constexpr int OctantShift(i32 depth) { return 3 * (kMaxDepth - depth); }
/// The number of codes in a cell.
constexpr u64 CodeSpan(i32 depth) { return u64{1} << OctantShift(depth); }
/// The number of grid cells along a cell's edge.
constexpr u32 CellEdge(i32 depth) { return u32{1} << (kMaxDepth - depth); }

constexpr unsigned OctantAt(u64 code, i32 depth) { return (code >> OctantShift(depth)) & 7; }

/// Leaves the code of the ancestor at depth `level - 1`.
constexpr u64 MortonPrefixMask(i32 level) { return (kNoCode - 1) & ~(CodeSpan(level - 1) - 1); }

/// `kNoCode` below the finest depth; here the parent may lie deeper than that too.
constexpr u64 ChildCode(u64 code, i32 depth, unsigned octant) {
  return depth < kMaxDepth ? code | u64{octant} << OctantShift(depth + 1) : kNoCode;
}

constexpr bool CellHoldsCode(u64 cell_code, i32 depth, u64 code) {
  return code - cell_code < CodeSpan(depth);
}

/// The depth of the deepest cell that holds both codes.
constexpr i32 CommonDepth(u64 a, u64 b) {
  return kMaxDepth - (static_cast<i32>(std::bit_width(a ^ b)) + 2) / 3;
}

/// Maps positions to grid cells. The seed cube is one cell of the grid, of depth `level`: at first
/// the whole grid, and a smaller one once updates have grown the grid around it.
template <class Real>
struct MortonQuantizer {
  i32 level = kNoDepth;
  Cell seed;           ///< The grid cell at the cube's low corner.
  Vec3<Real> origin;   ///< That corner in the world.
  Vec3<Real> inverse;  ///< 1 / the cube's extent.
  u64 cells = 0;       ///< Grid cells along the cube's edge.

  SeedPlacement Placement() const { return {MortonEncode(seed), level}; }

  /// The grid coordinate, before it is limited to the grid. One far outside, or not a number,
  /// gives some value outside the grid.
  i32 UnclampedCell(const Vec3<Real>& position, std::size_t axis) const {
    constexpr Real kLimit = Real{1 << 30};
    Real scaled = (position[axis] - origin[axis]) * inverse[axis] *
                  static_cast<Real>(static_cast<i32>(cells));
    scaled = scaled < kLimit ? scaled : kLimit;
    scaled = scaled > -kLimit ? scaled : -kLimit;
    // A floor that needs no library call on any processor.
    const i32 truncated = static_cast<i32>(scaled);
    return truncated - (static_cast<Real>(truncated) > scaled) + static_cast<i32>(seed[axis]);
  }
};

template <class Real>
MortonQuantizer<Real> InitMortonQuantizer(const WYNMathBox& cube, const SeedPlacement& placement) {
  const WYNMathVector extent = cube.Extent();
  return {placement.level, MortonDecode(placement.code), cube.min.As<Real>(),
          WYNMathVector{1 / extent.x, 1 / extent.y, 1 / extent.z}.As<Real>(),
          CellEdge(placement.level)};
}

/// A coordinate outside the grid, on either side, counts as the last cell.
template <class Real>
u64 ComputeMortonCode(const MortonQuantizer<Real>& frame, const Vec3<Real>& position) {
  const auto coordinate = [&](std::size_t axis) {
    return std::min(static_cast<u32>(frame.UnclampedCell(position, axis)), kGridCells - 1);
  };
  return MortonEncode({coordinate(0), coordinate(1), coordinate(2)});
}

/// Computed in the frame's precision.
template <class Real>
WYNMathBox GetNodeCellBox(const MortonQuantizer<Real>& frame, u64 code, i32 depth) {
  const Cell cell = MortonDecode(code);
  WYNMathBox box;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const Real size = 1 / frame.inverse[axis] / static_cast<Real>(frame.cells);
    const auto low = static_cast<i32>(cell[axis] - frame.seed[axis]);
    const i32 high = low + static_cast<i32>(CellEdge(depth));
    box.min[axis] = static_cast<Real>(low) * size + frame.origin[axis];
    box.max[axis] = static_cast<Real>(high) * size + frame.origin[axis];
  }
  return box;
}

/// `kNoMortonSeed` for a cloud without one.
template <class Real>
Result GetSeedQuantizer(const NUVPointCloudImpl& cloud, MortonQuantizer<Real>& frame);
Result GetSeedCube(const NUVPointCloudImpl& cloud, WYNMathBox& cube);

/// Finds how often the frame's grid must double to hold `box` too, and the lowest place of the seed
/// cube in that grid. The old grid is always one of its cells. False if no grid is large enough.
template <class Real>
bool ComputeSeedLevel(const MortonQuantizer<Real>& frame, const WYNMathBox& box, Cell& seed,
                      i32& level);

/// Moves a placement that `ComputeSeedLevel` found, so that the box and the old grid lie in the
/// middle of the new one.
template <class Real>
void PlaceSeed(const MortonQuantizer<Real>& frame, const WYNMathBox& box, Cell& seed, i32 level);

}  // namespace nuvpc
