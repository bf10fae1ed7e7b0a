// Estimating the spacing: the median, over probes in every leaf, of the distance to the nearest
// sampled points around the probe.
#include <algorithm>
#include <array>
#include <cmath>

#include "core/parallel.h"
#include "lod/builder/selection.h"

namespace nuvpc {
namespace {

constexpr u64 kOneInSampled = 20;
constexpr u64 kOneInProbed = 20;
constexpr u64 kMaxProbes = 100;
constexpr std::size_t kNeighbours = 32;

using Points = std::span<const Vec3<float>>;

/// The mean distance to the nearest point in each octant around the probe, among its nearest
/// neighbours; 0 if it has none.
float ProbeSpacing(Points points, std::size_t probe, std::vector<float>& distances) {
  const Vec3<float> centre = points[probe];
  distances.resize(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    distances[i] = static_cast<float>((points[i].As<double>() - centre.As<double>()).Length());
  }
  std::array<float, 8> nearest{};
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Vec3<float>& p = points[i];
    float& bin = nearest[4 * (p.x >= centre.x) + 2 * (p.y >= centre.y) + (p.z >= centre.z)];
    if (distances[i] > 0 && (bin == 0 || distances[i] < bin)) bin = distances[i];
  }
  float sum = 0;
  int octants = 0;
  for (const float distance : nearest) {
    // The probe itself is among those that are nearer.
    const auto nearer = std::count_if(distances.begin(), distances.end(),
                                      [&](float other) { return other < distance; });
    if (distance == 0 || static_cast<std::size_t>(nearer) > kNeighbours) continue;
    sum += distance;
    ++octants;
  }
  return octants == 0 ? 0 : sum / static_cast<float>(octants);
}

void SampleLocalSpacing(Points sample, std::vector<float>& spacings) {
  const u64 probes = std::min((sample.size() + kOneInProbed - 1) / kOneInProbed, kMaxProbes);
  std::vector<float> distances;
  for (u64 probe = 0; probe < probes; ++probe) {
    spacings.push_back(ProbeSpacing(sample, probe, distances));
  }
}

/// The spacing of `count` points on a surface across the box.
double SpacingOfBox(const WYNMathBox& box, u64 count) {
  const WYNMathVector extent = box.Extent();
  const double spacing =
      std::max({extent.x, extent.y, extent.z}) / std::sqrt(std::max<u64>(count, 1));
  return spacing > 0 ? spacing : 1;
}

}  // namespace

template <class Real>
Result EstimateSpacing(LODSelection<Real>& selection, u32 max_points) {
  const NodeEntry& root = selection.Root();
  const WYNMathPoint centre = root.box.Centre();
  const u64 budget = std::min<u64>(root.point_count / kOneInSampled, max_points);
  PerThread<std::vector<float>> found;
  NUVPC_TRY(selection.ForEachLeaf([&](LODLeaf<Real>& /*leaf*/, auto positions) {
    const u64 share = std::max<u64>(budget * positions.size() / root.point_count, 1);
    std::vector<Vec3<float>> sample;
    for (const u32 i : DrawReservoir(static_cast<u32>(share), static_cast<u32>(positions.size()))) {
      sample.push_back(Centred(positions[i], centre));
    }
    SampleLocalSpacing(sample, found.Local());
  }));

  std::vector<float> spacings;
  for (const auto& [thread, some] : found.All()) {
    spacings.insert(spacings.end(), some.begin(), some.end());
  }
  const auto median = spacings.begin() + static_cast<i64>(spacings.size() / 2);
  std::nth_element(spacings.begin(), median, spacings.end());
  const bool usable = !spacings.empty() && *median > 0 && std::isfinite(*median);
  selection.spacing = usable ? *median : SpacingOfBox(root.box, budget);
  return kOk;
}

template Result EstimateSpacing(LODSelection<float>&, u32);
template Result EstimateSpacing(LODSelection<double>&, u32);

}  // namespace nuvpc
