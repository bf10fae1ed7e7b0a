#include "nuvpc/geometry.h"

namespace nuvpc {
namespace {

/// A horizontal unit vector perpendicular to the unit vector `v`.
WYNMathVector HorizontalPerpendicular(const WYNMathVector& v) {
  return MakeUnitDirection({-v.y, v.x, 0});
}

/// Half the length of the box's shadow on `axis`, scaled by the length of that.
double Reach(const WYNMathOBB& box, const WYNMathVector& axis) {
  double reach = 0;
  for (std::size_t i = 0; i < 3; ++i) reach += box.half_sizes[i] * std::abs(Dot(box.axes[i], axis));
  return reach;
}

}  // namespace

WYNMathVector MakeUnitDirection(const WYNMathVector& v) {
  const double length = v.Length();
  return length == 0 ? WYNMathVector{1, 0, 0} : v / length;
}

WYNMathPlane::WYNMathPlane(const WYNMathPoint& origin, const WYNMathVector& first,
                           const WYNMathVector& second)
    : origin_(origin) {
  SetDirections(first, second);
}

WYNMathPlane WYNMathPlane::FromNormal(const WYNMathPoint& origin, const WYNMathVector& normal) {
  const WYNMathVector unit = MakeUnitDirection(normal);
  const WYNMathVector first = HorizontalPerpendicular(unit);
  return {origin, first, Cross(unit, first)};
}

void WYNMathPlane::SetDirections(const WYNMathVector& first, const WYNMathVector& second) {
  first_ = MakeUnitDirection(first);
  const WYNMathVector across = Cross(first_, MakeUnitDirection(second));
  second_ = across.Length() > WYNGetDefaultTolerance() ? MakeUnitDirection(Cross(across, first_))
                                                       : HorizontalPerpendicular(first_);
  normal_ = Cross(first_, second_);
}

bool WYNMathOBB::IsIntersecting(const WYNMathOBB& other) const {
  constexpr double kRounding = 16 * std::numeric_limits<double>::epsilon();
  const WYNMathVector offset = other.centre - centre;
  const double slack = kRounding * (centre.Length() + other.centre.Length() + half_sizes.Length() +
                                    other.half_sizes.Length());
  const auto separates = [&](const WYNMathVector& axis) {
    return std::abs(Dot(offset, axis)) > Reach(*this, axis) + Reach(other, axis) + slack;
  };
  // Two boxes that do not meet are apart along an edge of one, or across an edge of each.
  for (std::size_t i = 0; i < 3; ++i) {
    if (separates(axes[i]) || separates(other.axes[i])) return false;
    for (const WYNMathVector& other_axis : other.axes) {
      if (separates(Cross(axes[i], other_axis))) return false;
    }
  }
  return true;
}

}  // namespace nuvpc
