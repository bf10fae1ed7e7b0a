// Bringing the selection to the size that the settings ask for.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "core/parallel.h"
#include "lod/builder/selection.h"

namespace nuvpc {
namespace {

constexpr u64 kPercent = 100;
constexpr int kMaxReselections = 3;

/// The share of `amount` that falls to `part` of `whole`.
u64 ShareOf(u64 amount, u64 part, u64 whole) {
  // Rounded to the nearest, so the shares of all parts need not add up to `amount`: of 100, a part
  // of 30 in 400 gets 8, from 7.5.
  return std::llround(static_cast<float>(amount * part) / static_cast<float>(whole));
}

// Only makes the selection denser, and stops after three rounds, so it may end short of the
// percentage.
template <class Real>
Result ReachPercentage(LODSelection<Real>& selection, u32 percentage) {
  const u64 total = selection.Root().point_count;
  for (int round = 0; round < kMaxReselections; ++round) {
    const u64 count = selection.SampleCount();
    // An empty selection must stop here, as `reached` would be 0 and is divided by below.
    if (count == 0 || count >= percentage * total / kPercent) break;
    const double reached = static_cast<double>(count) / static_cast<double>(total) * kPercent;
    // On a surface the number of points goes with the inverse square of the spacing. With 5%
    // reached and 20% asked for, the spacing is halved, for about four times the points.
    selection.spacing /= std::sqrt(percentage / reached);
    NUVPC_TRY(SelectVoxelPoints(selection));
  }
  return kOk;
}

template <class Real>
Result ReduceSelection(LODSelection<Real>& selection, u64 target, u64 count) {
  return ParallelFor(selection.leaves.size(), [&](u64 i) {
    std::vector<LODSample<Real>>& samples = selection.leaves[i].samples;
    // At least 1, so a leaf with samples keeps one even if its share rounds to 0, and the total
    // can end above the target. An empty leaf stays empty, as the draw is capped by its size.
    const u64 share = std::max<u64>(ShareOf(target, samples.size(), count), 1);
    std::vector<LODSample<Real>> kept;
    for (const u32 j : DrawReservoir(static_cast<u32>(share), static_cast<u32>(samples.size()))) {
      kept.push_back(samples[j]);
    }
    samples = std::move(kept);
    return kOk;
  });
}

// Spreads the deficit by the points of the leaves, not by their samples: with 500 missing in a
// cloud of 10000 points, a leaf of 200 gets a goal of 10 more. A leaf without samples gets none.
template <class Real>
Result FillSelection(LODSelection<Real>& selection, u64 deficit) {
  return selection.ForEachLeaf([&](LODLeaf<Real>& leaf, auto positions) {
    const auto count = static_cast<u32>(positions.size());
    if (leaf.samples.empty()) return;
    const u64 goal = leaf.samples.size() + ShareOf(deficit, count, selection.Root().point_count);
    std::vector<bool> taken(count);
    for (const LODSample<Real>& sample : leaf.samples) taken[sample.index] = true;
    // Seeded by the node, so the points do not depend on which thread takes the leaf.
    std::mt19937 random(static_cast<u32>(leaf.node->index));
    std::uniform_int_distribution<u32> any_point(0, count - 1);
    // A draw may hit a taken point, so the draws are capped and a leaf can stay below its goal.
    for (u32 draws = 0; draws < count && leaf.samples.size() < goal; ++draws) {
      const u32 point = any_point(random);
      if (!taken[point]) leaf.samples.push_back({positions[point], point});
      taken[point] = true;
    }
  });
}

/// The spacing of a selection of `count` points once it has been brought to `target`.
double AdjustSpacing(double spacing, double count, double target) {
  using std::numbers::sqrt2;
  // Goes by coarse steps: from 1000 points to 600 the spacing doubles, and from 1000 to 1300 it is
  // divided by the root of 2.
  if (count > target) {
    if (target > 0.9 * count) return spacing;
    if (target > 0.7 * count) return spacing * sqrt2;
    if (target > 0.5 * count) return spacing * 2;
    return target > 0.3 * count ? spacing * 2 * sqrt2 : spacing * 3;
  }
  if (target < 1.1 * count) return spacing;
  if (target < 1.5 * count) return spacing / sqrt2;
  if (target < 2 * count) return spacing / 1.8;
  return target < 3 * count ? spacing / 2.5 : spacing / 3;
}

}  // namespace

template <class Real>
Result ApproachTargets(LODSelection<Real>& selection, const NUVPointCloudSettings& settings) {
  NUVPC_TRY(ReachPercentage(selection, settings.GetLODPercentage()));
  if (settings.GetLODPoints() == 0) return kOk;
  const u64 target = std::min<u64>(
      {settings.GetLODPoints(), settings.GetMaxLODPoints(), selection.Root().point_count});
  const u64 count = selection.SampleCount();
  // Needs the count from before the change. The voxels are not selected again with this spacing.
  selection.spacing =
      AdjustSpacing(selection.spacing, static_cast<double>(count), static_cast<double>(target));
  // An equal count goes to the filling with a deficit of 0, which adds nothing.
  return count > target ? ReduceSelection(selection, target, count)
                        : FillSelection(selection, target - count);
}

template Result ApproachTargets(LODSelection<float>&, const NUVPointCloudSettings&);
template Result ApproachTargets(LODSelection<double>&, const NUVPointCloudSettings&);

}  // namespace nuvpc
