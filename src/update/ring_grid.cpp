/*
 * Lays out the rings of the sphere grid that lie in view and numbers their cells. The constructor
 * turns the elevation limit into a range of rings, and MakeRing cuts each to the azimuth limit.
 * Cell numbers continue from ring to ring in building order.
 */
#include "update/ring_grid.h"

namespace nuvpc {

Angle Angle::Of(double radians) {
  const double limited = std::min(radians, WYNPI);
  return {std::cos(limited), std::sin(limited)};
}

Bearing Bearing::Of(const WYNMathVector& unit_direction) {
  const auto& [x, y, z] = unit_direction;
  return {{z, std::sqrt(x * x + y * y)}, std::atan2(y, x)};
}

RingGrid::RingGrid(u32 resolution, double elevation_half_range, double azimuth_half_range)
    : resolution_(resolution) {
  const double height = std::sin(std::min(elevation_half_range, WYNPIBY2));
  // Height 1 gives 0, the pole itself, where a ring has no pixels.
  first_ring_ = std::max<i64>(Floor(RingFromColatitude(height)), 1);
  const i64 last_ring = 4 * resolution_ - first_ring_;

  rings_.reserve(last_ring - first_ring_ + 1);
  u64 cells = 0;
  for (i64 number = first_ring_; number <= last_ring; ++number) {
    Ring& ring = rings_.emplace_back(MakeRing(number, std::min(azimuth_half_range, WYNPI)));
    ring.first_cell = cells;
    cells += ring.cell_count;
  }
}

Angle RingGrid::RingColatitude(i64 ring) const {
  const i64 from_pole = std::min(ring, 4 * resolution_ - ring);
  const double ratio = static_cast<double>(from_pole) / static_cast<double>(resolution_);
  const double drop = from_pole < resolution_ ? ratio * ratio / 3 : (2 * ratio - 1) / 3;
  // Taking the sine from the drop keeps the digits that 1 - cosine^2 loses near a pole.
  return {ring == from_pole ? 1 - drop : drop - 1, std::sqrt(drop * (2 - drop))};
}

RingGrid::Ring RingGrid::MakeRing(i64 ring, double azimuth_half_range) const {
  const i64 from_pole = std::min(ring, 4 * resolution_ - ring);
  const bool in_cap = from_pole < resolution_;

  Ring made{.colatitude = RingColatitude(ring)};
  made.pixel_count = 4 * std::min(from_pole, resolution_);
  made.pixels_per_radian = static_cast<double>(made.pixel_count) / WYN2PI;
  made.shift = in_cap || (ring - resolution_) % 2 == 0 ? 0.5 : 0;

  const double half_width = azimuth_half_range * made.pixels_per_radian;
  made.first_pixel = Floor(made.shift - half_width);
  // The cap keeps a full circle from counting pixels twice: 4 pixels with shift 0.5 span -2 to 3,
  // six cells cut to 4.
  made.cell_count =
      std::min(Ceil(made.shift + half_width) - made.first_pixel + 1, made.pixel_count);
  return made;
}

}  // namespace nuvpc
