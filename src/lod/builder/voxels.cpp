// Selecting one point per voxel. Each leaf first chooses among its own points; then the choices of
// all leaves compete, in slabs of voxels along x. Both rounds run on all cores with small tables.
#include <algorithm>

#include "core/parallel.h"
#include "lod/builder/cell_table.h"
#include "lod/builder/selection.h"

namespace nuvpc {
namespace {

/// Each octant of the root chooses for itself, except in the voxels on the box's middle planes.
constexpr u32 kSharedGrid = 8;
constexpr u32 kSlabs = 256;
constexpr u32 kBeaten = ~u32{0};

class VoxelGrid {
 public:
  struct Place {
    GridCell cell;
    float off_centre;  ///< The squared distance to the voxel's centre.
  };

  VoxelGrid(const WYNMathBox& box, double spacing)
      : centre_(box.Centre()),
        corner_(Centred(box.min, centre_).As<double>()),
        spacing_(spacing),
        middle_(CellAt(box.Extent() * 0.5 / spacing)) {}

  template <class Real>
  Place Locate(const Vec3<Real>& position) const {
    const WYNMathPoint point = Centred(position, centre_).template As<double>();
    const GridCell cell = CellAt((point - corner_) / spacing_);
    const WYNMathPoint centre =
        (cell.As<i32>().As<double>() + WYNMathVector{0.5, 0.5, 0.5}) * spacing_ + corner_;
    return {cell, static_cast<float>(point.SquareDistanceTo(centre))};
  }

  bool IsShared(const GridCell& cell) const {
    return cell.x == middle_.x || cell.y == middle_.y || cell.z == middle_.z;
  }

 private:
  WYNMathPoint centre_;
  WYNMathPoint corner_;  // Relative to the centre, and rounded as the points are.
  double spacing_;
  GridCell middle_;
};

/// The best point of a voxel so far.
template <class Point>
struct VoxelChoice {
  float off_centre;
  Point point;
};

struct LeafScratch {
  std::vector<VoxelGrid::Place> places;
  CellTable<VoxelChoice<u32>> voxels;
};

/// Leaves the samples in the order of their voxels.
template <class Real>
void SelectInLeaf(const VoxelGrid& grid, std::span<const Vec3<Real>> positions,
                  LeafScratch& scratch, LODLeaf<Real>& leaf) {
  std::vector<VoxelGrid::Place>& places = scratch.places;
  if (places.size() < positions.size()) places.resize(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) places[i] = grid.Locate(positions[i]);

  scratch.voxels.Clear();
  for (u32 i = 0; i < positions.size(); ++i) {
    const auto [cell, off_centre] = places[i];
    VoxelChoice<u32>& choice = scratch.voxels.Insert({cell.x, cell.y, cell.z}, {off_centre, i});
    choice.point = off_centre < choice.off_centre ? i : choice.point;
    choice.off_centre = std::min(choice.off_centre, off_centre);
  }

  const auto chosen = scratch.voxels.Entries();
  std::sort(chosen.begin(), chosen.end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  leaf.samples = {};
  leaf.samples.reserve(chosen.size());
  for (const auto& entry : chosen) {
    leaf.samples.push_back({positions[entry.value.point], entry.value.point});
  }
}

/// The voxels from `first` to `last` along x.
struct Slab {
  u32 first;
  u32 last;
};

/// Marks the samples of a slab that lose their voxel to a sample of another leaf.
template <class Real>
void CompeteInSlab(const VoxelGrid& grid, const Slab& slab, std::span<const Slab> leaf_slabs,
                   std::span<LODLeaf<Real>> leaves, CellTable<VoxelChoice<u32*>>& voxels) {
  voxels.Clear();
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (leaf_slabs[i].last < slab.first || leaf_slabs[i].first > slab.last) continue;
    std::vector<LODSample<Real>>& samples = leaves[i].samples;
    auto sample = std::partition_point(samples.begin(), samples.end(), [&](const auto& before) {
      return grid.Locate(before.position).cell.x < slab.first;
    });
    for (; sample != samples.end(); ++sample) {
      const auto [cell, off_centre] = grid.Locate(sample->position);
      if (cell.x > slab.last) break;
      const u32 owner = grid.IsShared(cell) ? kSharedGrid : leaves[i].octant;
      VoxelChoice<u32*> rival{off_centre, &sample->index};
      VoxelChoice<u32*>& choice = voxels.Insert({cell.x, cell.y, cell.z, owner}, rival);
      if (choice.point == rival.point) continue;
      if (rival.off_centre < choice.off_centre) std::swap(rival, choice);
      *rival.point = kBeaten;
    }
  }
}

template <class Real>
Result CompeteAcrossLeaves(const VoxelGrid& grid, std::span<LODLeaf<Real>> leaves) {
  std::vector<Slab> leaf_slabs;
  u32 last = 0;
  for (const LODLeaf<Real>& leaf : leaves) {
    leaf_slabs.push_back({grid.Locate(leaf.samples.front().position).cell.x,
                          grid.Locate(leaf.samples.back().position).cell.x});
    last = std::max(last, leaf_slabs.back().last);
  }
  const u32 width = last / kSlabs + 1;
  PerThread<CellTable<VoxelChoice<u32*>>> tables;
  return ParallelFor(last / width + 1, [&](u64 i) {
    const u32 first = static_cast<u32>(i) * width;
    CompeteInSlab(grid, {first, first + width - 1}, leaf_slabs, leaves, tables.Local());
    return kOk;
  });
}

}  // namespace

template <class Real>
Result SelectVoxelPoints(LODSelection<Real>& selection) {
  const VoxelGrid grid(selection.Root().box, selection.spacing);
  PerThread<LeafScratch> scratch;
  NUVPC_TRY(selection.ForEachLeaf([&](LODLeaf<Real>& leaf, auto positions) {
    SelectInLeaf(grid, positions, scratch.Local(), leaf);
  }));
  NUVPC_TRY(CompeteAcrossLeaves<Real>(grid, selection.leaves));
  return ParallelFor(selection.leaves.size(), [&](u64 i) {
    std::vector<LODSample<Real>>& samples = selection.leaves[i].samples;
    std::erase_if(samples, [](const LODSample<Real>& sample) { return sample.index == kBeaten; });
    std::stable_partition(samples.begin(), samples.end(), [&](const LODSample<Real>& sample) {
      return !grid.IsShared(grid.Locate(sample.position).cell);
    });
    return kOk;
  });
}

template Result SelectVoxelPoints(LODSelection<float>&);
template Result SelectVoxelPoints(LODSelection<double>&);

}  // namespace nuvpc
