/*
 * Builds clouds from the scanner and opens them for reading. `BuildHall` adds up the points on
 * their way into the cloud, and those totals are what later reads are checked against.
 * `SharedHall` calls it once for each point count, while `OpenCloud` gives every caller a cloud
 * object of its own.
 */
#include "harness/hall_cloud.h"

#include <bit>
#include <map>

#include "hall/scanner.h"

namespace bench {
namespace {

std::unique_ptr<NUVPointCloudImpl> NewCloud() {
  std::unique_ptr<NUVPointCloudImpl> cloud(CreateAcceleratorImpl());
  Require(cloud != nullptr, "the factory makes a cloud");
  return cloud;
}

}  // namespace

// Chains the colour, x, y and z through a rotation and a multiplication, so that swapped
// coordinates give another hash. Adding up the hashes, with wraparound, then makes the total
// independent of the points' order. It compares bits, not values: 0.0 and -0.0 differ.
void PointTotals::Add(const nuvpc::Vec3<float>& position, const nuvpc::Colour& colour) {
  constexpr u64 kOddMultiplier = 0xD1342543DE82EF95;
  u64 hash = std::bit_cast<u32>(colour);
  for (const float coordinate : {position.x, position.y, position.z}) {
    hash = (std::rotl(hash, 32) ^ std::bit_cast<u32>(coordinate)) * kOddMultiplier;
  }
  ++count;
  checksum += hash ^ hash >> 32;
  sum_x += position.x;
}

HallCloud BuildHall(const std::filesystem::path& directory, u64 points,
                    const NUVPointCloudSettings& settings) {
  hall::Scanner scanner({.points = points});
  const nuvpc::NUVPCMetaDataInfo attributes = scanner.Layout();
  const auto layout = nuvpc::RecordLayout::Of(attributes);  // Holds on to the attributes.
  const std::unique_ptr<NUVPointCloudImpl> cloud = NewCloud();
  Check(cloud->Create(directory, attributes, settings), "creating the cloud");
  NUVPCInputBuffer* buffer = nullptr;
  Check(cloud->CreateInputBuffer(buffer), "creating a buffer");

  HallCloud built{directory, {}};
  // One buffer serves all rounds. Its records are summed before `Append` takes them, and outside
  // the clock.
  while (scanner.Fill(*buffer)) {
    const std::span<const char> records = buffer->Bytes();
    for (u64 at = 0; at < records.size(); at += layout.stride) {
      built.scanned.Add(layout.Position<float>(&records[at]), layout.ColourOf(&records[at]));
    }
    built.build_seconds += Seconds([&] { Check(cloud->Append(buffer), "appending"); });
  }
  // Releasing the buffer counts as well, since it brings the build to its commit.
  built.build_seconds +=
      Seconds([&] { Check(cloud->ReleaseInputBuffer(buffer, nullptr), "building"); });
  return built;
}

// The returned references stay valid when further halls are added, because a `std::map` does not
// move its elements. The directory goes when the process exits normally.
const HallCloud& SharedHall(u64 points) {
  static const ScratchDirectory scratch;
  static std::map<u64, HallCloud> halls;
  if (!halls.contains(points)) {
    halls.emplace(points, BuildHall(scratch.Path() / std::to_string(points), points));
  }
  return halls.at(points);
}

std::unique_ptr<NUVPointCloudImpl> OpenCloud(const std::filesystem::path& directory,
                                             const NUVPointCloudSettings& settings) {
  std::unique_ptr<NUVPointCloudImpl> cloud = NewCloud();
  Check(cloud->Open(directory, settings), "opening the cloud");
  return cloud;
}

}  // namespace bench
