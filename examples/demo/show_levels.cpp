/*
 * Prints how many points of the level of detail lie at each depth of the octree, in the whole
 * cloud and in a slab. ShowLevels opens one view and has ReadView read it twice, first without and
 * then with the slicing plane.
 */
#include <cstdio>
#include <map>

#include "demo.h"

namespace demo {
namespace {

using PointsByDepth = std::map<int, std::uintmax_t>;

/// Brings the view up to date, and counts what it would draw.
PointsByDepth ReadView(NUVPCLODCache& view) {
  Check(view.Request({std::string(nuvpc::kPositionName), std::string(nuvpc::kColourName)}),
        "asking for the level of detail");
  Check(view.WaitLoad(), "loading the level of detail");
  PointsByDepth counts;
  nuvpc::LODPoints points;
  // The first index for which GetEntry does not return kOk ends the loop. Entries can share a
  // depth, so their counts are added up.
  for (nuvpc::u32 i = 0; view.GetEntry(i, points) == nuvpc::kOk; ++i) {
    counts[points.key.depth] += points.count;
  }
  return counts;
}

}  // namespace

void ShowLevels(NUVPointCloudImpl& cloud) {
  NUVPCLODNodeCache* set = nullptr;
  Check(cloud.GetLODNodeCache(set, false), "opening the level of detail");
  std::printf("Its level of detail has %u points, %.0f cm apart, in %u nodes\n",
              set->GetHeader().point_count, set->GetSpacing() * 100, set->GetHeader().lod_count);

  NUVPCLODCache* view = nullptr;
  Check(cloud.GetLODCache(view), "opening a view");
  const PointsByDepth whole = ReadView(*view);
  // A slab 1 m thick, 1.5 m above the floor.
  Check(cloud.SetSlicingPlane({0, 0, 1}, 1.5, 1000, 1000, 1), "slicing");
  // Not const: a depth with no points in the slab is missing here, and operator[] below then adds
  // it with a count of 0.
  PointsByDepth sliced = ReadView(*view);
  Check(cloud.RemoveSlicingPlane(), "removing the slice");

  for (const auto& [depth, count] : whole) {
    std::printf("  level %d: %7ju points, %6ju of them between 1 and 2 m above the floor\n",
                depth - nuvpc::kRootDepth, count, sliced[depth]);
  }
}

}  // namespace demo
