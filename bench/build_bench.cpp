// The whole build, from the first appended point to the synced commit, against the yardstick and
// against the disk.
#include <vector>

#include "harness/disk_floor.h"
#include "harness/hall_cloud.h"

namespace bench {
namespace {

// Caps the builder at 128 MiB, about a twelfth of the 1.6 GB that 100 million points of 16 bytes
// take.
NUVPointCloudSettings TightBudget() {
  NUVPointCloudSettings settings;
  settings.SetMaxBuilderBytes(kTightBudgetBytes);
  return settings;
}

// Reads one attribute of a leaf in a single call. The count goes to `Read` in elements, not bytes,
// so `Value` has to be the stored type. `Seek` moves the container's own position, which the
// following `Read` relies on, so nothing else may use the container in between.
template <class Value>
std::vector<Value> ReadValues(nuvpc::NUVPCContainer& container,
                              const nuvpc::NUVPointCloudNode& leaf) {
  std::vector<Value> values(leaf.GetClusterPoints());
  container.Seek(leaf.GetFirstPoint());
  Check(container.Read(values.data(), values.size()), "reading a leaf");
  return values;
}

/// The leaves must hold the scanned points and no others, each in its own cell.
void CheckStoredPoints(const HallCloud& hall) {
  constexpr double kRounding = 1e-4;
  const std::unique_ptr<NUVPointCloudImpl> cloud = OpenCloud(hall.directory);
  const auto position_reader = cloud->GetContainer(nuvpc::kPositionName)->Clone();
  const auto colour_reader = cloud->GetContainer(nuvpc::kColourName)->Clone();
  PointTotals stored;
  for (u64 id = 0; id < cloud->GetNodeCount(); ++id) {
    const nuvpc::NUVPointCloudNode leaf = cloud->GetNode(id);
    // Inner nodes are passed over, so the totals rest on the leaves alone.
    if (leaf.HasChildren()) continue;
    const auto positions = ReadValues<nuvpc::Vec3<float>>(*position_reader, leaf);
    const auto colours = ReadValues<nuvpc::Colour>(*colour_reader, leaf);
    WYNMathBox box;
    for (u64 i = 0; i < positions.size(); ++i) {
      stored.Add(positions[i], colours[i]);
      box.Add(positions[i]);
    }
    // Testing the points' bounding box is enough: if it fits into the cell, so does each point.
    WYNMathBox cell;
    Require(leaf.GetSpaceBoundingBox(cell) && cell.Grown(kRounding).Contains(box),
            "a leaf's points lie in its cell");
  }
  // The count shows lost or doubled points, the checksum altered ones. `sum_x` is left out because
  // its rounding depends on the order, which the build changes.
  Require(stored.count == hall.scanned.count && stored.checksum == hall.scanned.checksum,
          "the stored points are the scanned ones");
  NUVPCLODNodeCache* levels = nullptr;
  Require(cloud->GetContainer(nuvpc::ContainerChunkType::kLod), "the build made a level of detail");
  Check(cloud->GetLODNodeCache(levels, false), "loading the level of detail");
}

/// In yardsticks, and against the time that the disk alone needs for what the build keeps.
double TimeBuild(u64 points, const NUVPointCloudSettings& settings) {
  const ScratchDirectory scratch;
  const HallCloud hall = BuildHall(scratch.Path() / "cloud", points, settings);
  CheckStoredPoints(hall);
  // The floor needs the finished files, whose names and sizes it repeats, and stays out of
  // `build_seconds`.
  const double floor = DiskFloorSeconds(hall.directory);
  Note("floor_seconds", floor);
  // A build of 12 s on a disk that needs 4 s gives 3. Unlike the seconds above, the ratio gets a
  // report line of its own.
  NoteFigure("floor_ratio", hall.build_seconds / floor);
  return Yardsticks(hall.build_seconds, hall.scanned.count);
}

NUVPC_BENCHMARK(build) { return TimeBuild(kHallPoints, {}); }

NUVPC_BENCHMARK(build_large) { return TimeBuild(kLargeHallPoints, TightBudget()); }

// Runs in the child process that `build_memory` starts. The peak is taken after the job returns,
// so it covers the check as well as the build.
NUVPC_FRESH_PROCESS_JOB(build_large) {
  CheckStoredPoints(BuildHall(directory, kLargeHallPoints, TightBudget()));
}

// The temporary directory lives until the whole expression is evaluated, so it is still there
// while the child works in it.
NUVPC_BENCHMARK(build_memory) { return PeakResidentMiB("build_large", ScratchDirectory().Path()); }

}  // namespace
}  // namespace bench
