// A grid of equal-area cells on the unit sphere. At resolution k it has 12k^2 cells in 4k - 1 rings
// of constant colatitude: ring r has 4r pixels near the first pole and 4k in the belt between the
// caps. Rings and pixels count from 1, the pixels by azimuth from the x axis towards the y axis.
#pragma once

#include <vector>

#include "nuvpc/geometry.h"

namespace nuvpc {

/// An angle from 0 to pi, in the form in which the grid computes with it.
struct Angle {
  double cosine = 1;
  double sine = 0;

  static Angle Of(double radians);
};

struct Bearing {
  Angle colatitude;
  double azimuth = 0;

  static Bearing Of(const WYNMathVector& unit_direction);
};

/// Numbers the cells within a field of view around the x axis. Const, so threads may share it.
class RingGrid {
 public:
  struct Ring {
    Angle colatitude;
    i64 pixel_count = 0;
    double pixels_per_radian = 0;
    double shift = 0;  ///< Pixel p has its centre at the azimuth (p - shift) / pixels_per_radian.
    /// The pixels in view start here, at or before the x axis; pixel 0 is the ring's last.
    i64 first_pixel = 0;
    i64 cell_count = 0;
    u64 first_cell = 0;
  };

  /// Cells that follow each other in one ring.
  struct Run {
    const Ring& ring;
    u64 first_cell;
    u64 count;
    double offset;  ///< From the bearing that was asked for to the first cell's centre, in pixels.
  };

  /// The half ranges are in radians; more than the sphere has is taken as all of it.
  RingGrid(u32 resolution, double elevation_half_range, double azimuth_half_range);

  u64 GetCellCount() const { return rings_.back().first_cell + rings_.back().cell_count; }

  /// Hands `visit` the runs of cells whose centres lie within `radius` of the bearing, leaving out
  /// the rings whose colatitude differs from its own by more than `band`.
  template <class Visit>
  void QueryDisc(const Bearing& bearing, const Angle& radius, const Angle& band,
                 Visit&& visit) const;

 private:
  /// A continuous ring coordinate, from 0 at the first pole to 4k at the second.
  double RingFromColatitude(double cosine) const;
  Angle RingColatitude(i64 ring) const;
  Ring MakeRing(i64 ring, double azimuth_half_range) const;

  /// For a value well inside the range of the result, without a library call.
  static i64 Floor(double value) {
    const auto truncated = static_cast<i64>(value);
    return truncated - (static_cast<double>(truncated) > value);
  }
  static i64 Ceil(double value) { return -Floor(-value); }
  static double AngleFromHaversine(double haversine);

  i64 resolution_;
  i64 first_ring_;
  std::vector<Ring> rings_;
};

inline double RingGrid::RingFromColatitude(double cosine) const {
  const auto k = static_cast<double>(resolution_);
  if (3 * std::abs(cosine) <= 2) return k * (2 - 1.5 * cosine);
  const double from_pole = k * std::sqrt(3 * std::max(0.0, 1 - std::abs(cosine)));
  return cosine > 0 ? from_pole : 4 * k - from_pole;
}

inline double RingGrid::AngleFromHaversine(double haversine) {
  // Nearly every angle is tiny, and there four terms of the series are right to eleven digits.
  constexpr double kSeriesLimit = 1.0 / 256;
  const double h = haversine;
  if (h > kSeriesLimit) return 2 * std::asin(std::sqrt(h));
  return std::sqrt(h) * (2 + h * (1.0 / 3 + h * (3.0 / 20 + h * (5.0 / 56))));
}

template <class Visit>
void RingGrid::QueryDisc(const Bearing& bearing, const Angle& radius, const Angle& band,
                         Visit&& visit) const {
  const double z = bearing.colatitude.cosine;
  const double sine = bearing.colatitude.sine;
  const double top = z >= band.cosine ? 1 : z * band.cosine + sine * band.sine;
  const double bottom = -z >= band.cosine ? -1 : z * band.cosine - sine * band.sine;
  const i64 first = std::max<i64>(Ceil(RingFromColatitude(top)) - first_ring_, 0);
  const i64 last =
      std::min(Floor(RingFromColatitude(bottom)) - first_ring_, std::ssize(rings_) - 1);

  for (i64 index = first; index <= last; ++index) {
    const Ring& ring = rings_[index];
    const double sines = ring.colatitude.sine * sine;
    const double room = ring.colatitude.cosine * z + sines - radius.cosine;
    if (room <= 0) continue;
    const bool whole_ring = room >= 2 * sines;
    const double half_width =
        ring.pixels_per_radian * (whole_ring ? WYNPI : AngleFromHaversine(room / (2 * sines)));
    const double centre = bearing.azimuth * ring.pixels_per_radian + ring.shift;
    const i64 low = Ceil(centre - half_width);
    const i64 count = whole_ring ? ring.pixel_count
                                 : std::min(Floor(centre + half_width) - low + 1, ring.pixel_count);

    // The span may pass the end of the ring's row and come in again at its start.
    i64 start = low - ring.first_pixel;
    while (start < 0) start += ring.pixel_count;
    for (; start + count > 0; start -= ring.pixel_count) {
      const i64 from = std::max<i64>(start, 0);
      const i64 to = std::min(start + count, ring.cell_count);
      if (from >= to) continue;
      visit(Run{ring, ring.first_cell + from, static_cast<u64>(to - from),
                static_cast<double>(low + from - start) - centre});
    }
  }
}

}  // namespace nuvpc
