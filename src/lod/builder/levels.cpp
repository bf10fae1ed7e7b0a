// Assigning levels. The samples are shuffled once and then thinned pass by pass, each time with
// twice the radius; the more passes a sample survives, the nearer to the root it goes.
#include <algorithm>
#include <array>
#include <numeric>
#include <random>

#include "core/parallel.h"
#include "lod/builder/cell_table.h"
#include "lod/builder/selection.h"

namespace nuvpc {
namespace {

constexpr u32 kShuffleSeed = 19;

/// The cells that lie within the radius of an accepted point. A cell's diagonal is twice the
/// radius. They are kept as bits, in bricks of 4 x 4 x 4.
class Occupancy {
 public:
  Occupancy(const WYNMathPoint& corner, double radius)
      : corner_(corner), radius_(radius), edge_(2 * radius / WYNSQRT3) {}

  /// Accepts the point unless its cell is occupied.
  bool Claim(const WYNMathPoint& point) {
    const GridCell cell = CellAt((point - corner_) / edge_);
    // Counting from 1 leaves room for the neighbours of the lowest cells.
    const GridCell shifted = cell + GridCell{1, 1, 1};
    const u64* brick = bricks_.Find(BrickOf(shifted));
    if (brick && (*brick >> BitOf(shifted) & 1) != 0) return false;
    MarkOccupiedCells(point, cell);
    return true;
  }

 private:
  static constexpr u32 kBrickEdge = 4;

  static LODCellKey BrickOf(const GridCell& cell) {
    return {cell.x / kBrickEdge, cell.y / kBrickEdge, cell.z / kBrickEdge};
  }
  static u32 BitOf(const GridCell& cell) {
    return (cell.x % kBrickEdge * kBrickEdge + cell.y % kBrickEdge) * kBrickEdge +
           cell.z % kBrickEdge;
  }

  /// The squared distances along one axis to the cell below, the point's own and the one above.
  std::array<double, 3> Gaps(const WYNMathPoint& point, const GridCell& cell,
                             std::size_t axis) const {
    const double low = corner_[axis] + cell[axis] * edge_;
    const double high = corner_[axis] + (cell[axis] + 1) * edge_;
    const double below = std::max(point[axis] - low, 0.0);
    const double above = std::max(high - point[axis], 0.0);
    return {below * below, 0, above * above};
  }

  /// `low` is the point's cell, which is the lowest of the 27 around it when counting from 1.
  void MarkOccupiedCells(const WYNMathPoint& point, const GridCell& low) {
    const std::array gaps{Gaps(point, low, 0), Gaps(point, low, 1), Gaps(point, low, 2)};
    const GridCell start{low.x % kBrickEdge, low.y % kBrickEdge, low.z % kBrickEdge};
    // The cells reach into at most two bricks along each axis.
    std::array<u64, 8> marks{};
    for (u32 x = 0; x < 3; ++x) {
      for (u32 y = 0; y < 3; ++y) {
        for (u32 z = 0; z < 3; ++z) {
          const GridCell cell = start + GridCell{x, y, z};
          const LODCellKey brick = BrickOf(cell);
          const bool near = gaps[0][x] + gaps[1][y] + gaps[2][z] < radius_ * radius_;
          marks[4 * brick.x + 2 * brick.y + brick.z] |= u64{near} << BitOf(cell);
        }
      }
    }
    const LODCellKey first = BrickOf(low);
    for (u32 i = 0; i < marks.size(); ++i) {
      if (marks[i] == 0) continue;
      bricks_.Insert({first.x + i / 4, first.y + i / 2 % 2, first.z + i % 2}, 0) |= marks[i];
    }
  }

  WYNMathPoint corner_;
  double radius_;
  double edge_;
  CellTable<u64> bricks_;
};

/// The turn that each sample takes, when the samples are counted leaf by leaf.
std::vector<u32> DrawTurns(u64 count) {
  std::vector<u32> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(kShuffleSeed));
  std::vector<u32> turns(count);
  for (u32 turn = 0; turn < count; ++turn) turns[order[turn]] = turn;
  return turns;
}

/// Runs the passes over the samples, whose index is their turn, and counts what each survives.
template <class Real>
std::vector<u8> CountSurvivedPasses(std::span<LODSample<Real>> samples, const WYNMathPoint& corner,
                                    double radius, i32 passes) {
  std::vector<u8> survived(samples.size());
  for (i32 pass = 0; pass < passes; ++pass, radius *= 2) {
    Occupancy occupancy(corner, radius);
    std::size_t kept = 0;
    for (const LODSample<Real>& sample : samples) {
      if (!occupancy.Claim(sample.position.template As<double>())) continue;
      ++survived[sample.index];
      samples[kept++] = sample;
    }
    samples = samples.first(kept);
  }
  return survived;
}

}  // namespace

template <class Real>
Result BuildLevelHierarchy(LODSelection<Real>& selection, i32 level_count) {
  std::vector<LODLeaf<Real>>& leaves = selection.leaves;
  std::sort(leaves.begin(), leaves.end(),
            [](const auto& a, const auto& b) { return a.node->index < b.node->index; });
  std::vector<u64> firsts{0};
  for (const LODLeaf<Real>& leaf : leaves) firsts.push_back(firsts.back() + leaf.samples.size());
  const u64 count = firsts.back();

  const std::vector<u32> turns = DrawTurns(count);
  const LargeBuffer memory(count * sizeof(LODSample<Real>));
  const std::span<LODSample<Real>> queue(memory.As<LODSample<Real>>(), count);
  NUVPC_TRY(ParallelFor(leaves.size(), [&](u64 i) {
    const u32* turn = turns.data() + firsts[i];
    for (const LODSample<Real>& sample : leaves[i].samples) {
      queue[*turn] = {sample.position, *turn};
      ++turn;
    }
    return kOk;
  }));

  const std::vector<u8> survived =
      CountSurvivedPasses(queue, selection.Root().box.min, selection.spacing, level_count - 1);
  const i32 finest = kRootDepth + level_count - 1;
  return ParallelFor(leaves.size(), [&](u64 i) {
    leaves[i].levels.reserve(leaves[i].samples.size());
    for (u64 sample = firsts[i]; sample < firsts[i + 1]; ++sample) {
      leaves[i].levels.push_back(static_cast<i8>(finest - survived[turns[sample]]));
    }
    return kOk;
  });
}

template Result BuildLevelHierarchy(LODSelection<float>&, i32);
template Result BuildLevelHierarchy(LODSelection<double>&, i32);

}  // namespace nuvpc
