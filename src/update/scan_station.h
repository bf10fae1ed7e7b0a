// What one position of the scanner saw: for each direction, the nearest point of the new scan.
#pragma once

#include <optional>
#include <vector>

#include "base/platform/platform.h"
#include "nuvpc/update.h"
#include "update/ring_grid.h"

namespace nuvpc {

/// The sums from which a plane is fitted. Add points near the origin, so that no digits are lost.
struct PointMoments {
  u64 count = 0;
  WYNMathVector sum;
  WYNMath3x3Matrix products;

  void Add(const WYNMathPoint& p) {
    ++count;
    sum = sum + p;
    products.xx += p.x * p.x;
    products.xy += p.x * p.y;
    products.xz += p.x * p.z;
    products.yy += p.y * p.y;
    products.yz += p.y * p.z;
    products.zz += p.z * p.z;
  }
};

/// The least-squares plane through the centroid. `kFail` for points that span no plane.
Result FitPlaneByCovariance(const PointMoments& points, WYNMathPlane& plane);

/// Filled by one thread at a time, then read by many. It takes 24 bytes for each cell in view, and
/// a full sphere has 40 / step^2 cells for a step in radians.
class ScanStation {
 public:
  using Viewpoint = UpdateInput::Viewpoint;

  /// Whether all values are finite, the step is above 0 and no range is negative.
  static bool IsValid(const Viewpoint& viewpoint);

  /// The viewpoint must be valid. Throws `std::bad_alloc` for a grid that memory cannot hold.
  explicit ScanStation(const Viewpoint& viewpoint);

  const WYNMathPoint& GetPosition() const { return position_; }

  /// Enters the point in the cells around its direction that hold no point as near.
  void AddPoint(const WYNMathPoint& point);
  /// How far `point` lies behind the surface that was seen in its direction: negative if the
  /// station looked through it, and nothing if it saw nothing there.
  std::optional<double> SignedDistance(const WYNMathPoint& point) const;

 private:
  /// A direction from the station, with the squared distance.
  struct Sight {
    WYNMathVector offset;
    double square_range;
    Bearing bearing;
  };
  struct Surroundings;

  ScanStation(const Viewpoint& viewpoint, double step, u32 resolution);

  /// Nothing for the station's own position, which has no direction.
  std::optional<Sight> SightOf(const WYNMathPoint& point) const;
  void CollectCellPoints(const RingGrid::Run& run, const Sight& sight, Surroundings& found) const;

  WYNMathPoint position_;
  WYNMathPlane horizon_;  // Its normal is the grid's pole, and its first direction azimuth 0.
  RingGrid grid_;
  Angle disc_;         // One step and the radius of one cell.
  Angle wide_disc_;    // Twice that.
  LargeBuffer cells_;  // Offsets from the station; zero where nothing was seen.
};

using ScanStations = std::vector<ScanStation>;

}  // namespace nuvpc
