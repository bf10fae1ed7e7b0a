// Scans of the hall as clouds: float positions and a colour, 16 bytes a point.
#pragma once

#include <memory>

#include "harness/harness.h"

namespace bench {

inline constexpr u64 kHallPoints = 20'000'000;
inline constexpr u64 kLargeHallPoints = 100'000'000;
/// Less than either hall, so that the builder or the cache has to go to the disk.
inline constexpr u64 kTightBudgetBytes = 128 * nuvpc::kMiB;

/// Sums over points that do not depend on their order.
struct PointTotals {
  u64 count = 0;
  u64 checksum = 0;  ///< Of every bit of position and colour.
  double sum_x = 0;  ///< Subject to rounding, unlike the others.

  void Add(const nuvpc::Vec3<float>& position, const nuvpc::Colour& colour);
};

struct HallCloud {
  std::filesystem::path directory;
  PointTotals scanned;
  /// From the first `Append` to the synced commit, without the time that the scanner took.
  double build_seconds = 0;
};

/// Scans at least `points` points, in the hall's earlier state, into a new cloud and closes it.
HallCloud BuildHall(const std::filesystem::path& directory, u64 points,
                    const NUVPointCloudSettings& settings = {});

/// The same with default settings, built once for all who only read it.
const HallCloud& SharedHall(u64 points);

std::unique_ptr<NUVPointCloudImpl> OpenCloud(const std::filesystem::path& directory,
                                             const NUVPointCloudSettings& settings = {});

}  // namespace bench
