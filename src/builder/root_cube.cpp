#include "builder/root_cube.h"

#include "core/morton.h"

namespace nuvpc {
namespace {

template <class Real>
Real Above(Real value) {
  return std::nextafter(value, std::numeric_limits<Real>::infinity());
}

template <class Real>
Real Below(Real value) {
  return -Above(-value);
}

/// A quarter of the smallest extent that is not zero, or half a unit around a single point.
template <class Real>
Real FlatAxisPadding(const Vec3<Real>& extent) {
  Real smallest = 0;
  for (const Real length : {extent.x, extent.y, extent.z}) {
    if (length > 0 && (smallest == 0 || length < smallest)) smallest = length;
  }
  return smallest > 0 ? smallest / 4 : Real{0.5};
}

/// A size just above `extent`, whose inverse scales `extent` to less than 1. May be infinite.
template <class Real>
Real SizeAbove(Real extent) {
  Real scale = 1 / Above(extent);
  while (scale * extent >= 1) scale = Below(scale);
  Real size = 1 / scale;
  while (1 / size > scale) size = Above(size);
  return size;
}

/// Whether `value` falls into the grid of a frame that spans `low` to `top`.
template <class Real>
bool FallsIntoGrid(Real value, Real low, Real top) {
  const WYNMathBox cube{{low, low, low}, {top, top, top}};
  const MortonQuantizer<Real> frame = InitMortonQuantizer<Real>(cube, {});
  return frame.UnclampedCell({value, value, value}, 0) < static_cast<i32>(kGridCells);
}

/// The far end of an axis whose padded bounds are `low` and `high`. Not finite if there is none.
template <class Real>
Real FindTop(Real low, Real high, Real data_max) {
  if (!std::isfinite(high - low)) return high - low;
  // The frame rounds its inverse once more, which can push the maximum out of the grid after all.
  for (Real size = SizeAbove(high - low);; size = Above(size)) {
    Real top = low + size;
    while (top - low < size) top = Above(top);
    if (!std::isfinite(top) || FallsIntoGrid(data_max, low, top)) return top;
  }
}

}  // namespace

template <class Real>
Result FitRootCube(const WYNMathBox& data, WYNMathBox& cube) {
  const Vec3<Real> min = data.min.As<Real>();
  const Vec3<Real> max = data.max.As<Real>();
  const Real padding = FlatAxisPadding(max - min);
  for (std::size_t axis = 0; axis < 3; ++axis) {
    Real low = min[axis];
    Real high = max[axis];
    if (low == high) {
      // Far from the origin, the padding alone may round away.
      low = std::min(low - padding, Below(low));
      high = std::max(high + padding, Above(high));
    }
    cube.min[axis] = low;
    cube.max[axis] = FindTop(low, high, max[axis]);
  }
  return cube.Extent().IsFinite() ? kOk : kFail;
}

template Result FitRootCube<float>(const WYNMathBox&, WYNMathBox&);
template Result FitRootCube<double>(const WYNMathBox&, WYNMathBox&);

}  // namespace nuvpc
