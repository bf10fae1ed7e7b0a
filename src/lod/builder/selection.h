// What the phases of a set's build share, and the phases in their order.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "core/node_store.h"
#include "lod/set.h"

namespace nuvpc {

/// A selected point.
template <class Real>
struct LODSample {
  Vec3<Real> position;  ///< As it is stored.
  u32 index;            ///< In its leaf.
};

template <class Real>
struct LODLeaf {
  const NodeEntry* node = nullptr;
  u32 octant = 0;  ///< Of the root.
  std::vector<LODSample<Real>> samples;
  std::vector<i8> levels;  ///< By sample, once they are assigned.
};

/// The leaves of one iteration with the points selected from them.
template <class Real>
struct LODSelection {
  using Positions = std::span<const Vec3<Real>>;

  std::span<const NodeEntry> tree;
  const NUVPCInputStream& positions;
  /// Those that have points, octant by octant and breadth first. The earlier one wins a tie.
  std::vector<LODLeaf<Real>> leaves;
  double spacing = 0;

  const NodeEntry& Root() const { return tree.back(); }
  u64 SampleCount() const;
  /// Reads the positions of every leaf and hands them to `visit`, on all cores.
  Result ForEachLeaf(const std::function<void(LODLeaf<Real>&, Positions)>& visit);
};

/// A position in single precision, relative to the centre so that map coordinates keep their
/// detail.
template <class Real>
Vec3<float> Centred(const Vec3<Real>& position, const WYNMathPoint& centre) {
  return (position.template As<double>() - centre).template As<float>();
}

/// Draws `wanted` of the indices below `count`, the same ones for the same arguments.
std::vector<u32> DrawReservoir(u32 wanted, u32 count);

/// Sets the spacing to that of a sample of 5% of the points, or of `max_points` if those are fewer.
/// It is always above 0.
template <class Real>
Result EstimateSpacing(LODSelection<Real>& selection, u32 max_points);

/// Selects afresh the point nearest to the centre of each voxel, whose edge is the spacing.
template <class Real>
Result SelectVoxelPoints(LODSelection<Real>& selection);

/// Brings the selection towards the percentage and the number of points that the settings ask for.
template <class Real>
Result ApproachTargets(LODSelection<Real>& selection, const NUVPointCloudSettings& settings);

/// Gives each sample one of `level_count` levels. The points of all but the finest level lie at
/// least the spacing apart, and that distance doubles from level to level.
template <class Real>
Result BuildLevelHierarchy(LODSelection<Real>& selection, i32 level_count);

/// Turns the samples into the set's nodes and ids. `cell_of` gives a node's box.
template <class Real>
Result EmitLODNodes(const LODSelection<Real>& selection, i32 level_count,
                    const std::function<WYNMathBox(const NodeEntry&)>& cell_of, LODSet& set);

}  // namespace nuvpc
