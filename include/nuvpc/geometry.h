// Points, boxes and planes. All are plain values.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "nuvpc/types.h"

namespace nuvpc {

inline constexpr double WYNPI = std::numbers::pi;
inline constexpr double WYN2PI = 2 * WYNPI;
inline constexpr double WYNPIBY2 = WYNPI / 2;
inline constexpr double WYNSQRT3 = std::numbers::sqrt3;
inline constexpr double WYNDegreeToRadian = WYNPI / 180;

/// The length below which a vector has no usable direction.
constexpr double WYNGetDefaultTolerance() { return 1e-9; }

/// Three coordinates, laid out exactly as a position in a point record.
template <class T>
struct Vec3 {
  T x{}, y{}, z{};

  constexpr T& operator[](std::size_t axis) { return axis == 0 ? x : axis == 1 ? y : z; }
  constexpr T operator[](std::size_t axis) const { return axis == 0 ? x : axis == 1 ? y : z; }

  template <class U>
  constexpr Vec3<U> As() const {
    return {static_cast<U>(x), static_cast<U>(y), static_cast<U>(z)};
  }

  friend constexpr Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  friend constexpr Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
  friend constexpr Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
  friend constexpr Vec3 operator*(Vec3 a, T s) { return {a.x * s, a.y * s, a.z * s}; }
  friend constexpr Vec3 operator/(Vec3 a, T s) { return {a.x / s, a.y / s, a.z / s}; }
  friend constexpr bool operator==(const Vec3&, const Vec3&) = default;

  friend constexpr T Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
  friend constexpr Vec3 Cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  }
  friend constexpr Vec3 Min(Vec3 a, Vec3 b) {
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
  }
  friend constexpr Vec3 Max(Vec3 a, Vec3 b) {
    return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
  }

  constexpr T SquareDistanceTo(Vec3 other) const { return Dot(*this - other, *this - other); }
  T Length() const { return std::sqrt(Dot(*this, *this)); }
  bool IsFinite() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }
};

using WYNMathPoint = Vec3<double>;
using WYNMathVector = Vec3<double>;

/// `v` scaled to length 1, or the x axis when `v` is zero.
NUVPC_BASE_API WYNMathVector MakeUnitDirection(const WYNMathVector& v);

/// An axis-aligned box, faces included. A default box is empty.
struct WYNMathBox {
  static constexpr double kFar = std::numeric_limits<double>::max();

  WYNMathPoint min{kFar, kFar, kFar};
  WYNMathPoint max{-kFar, -kFar, -kFar};

  constexpr bool IsEmpty() const { return !(min.x <= max.x && min.y <= max.y && min.z <= max.z); }
  constexpr WYNMathPoint Centre() const { return (min + max) * 0.5; }
  constexpr WYNMathVector Extent() const { return max - min; }
  constexpr double Volume() const { return IsEmpty() ? 0 : Extent().x * Extent().y * Extent().z; }

  template <class T>
  constexpr void Add(const Vec3<T>& point) {
    min = Min(min, point.template As<double>());
    max = Max(max, point.template As<double>());
  }
  constexpr void Add(const WYNMathBox& box) {
    min = Min(min, box.min);
    max = Max(max, box.max);
  }

  constexpr WYNMathBox Grown(double margin) const {
    const WYNMathVector step{margin, margin, margin};
    return {min - step, max + step};
  }

  template <class T>
  constexpr bool Contains(const Vec3<T>& p) const {
    return min.x <= p.x && p.x <= max.x && min.y <= p.y && p.y <= max.y && min.z <= p.z &&
           p.z <= max.z;
  }
  constexpr bool Contains(const WYNMathBox& box) const {
    return Contains(box.min) && Contains(box.max);
  }

  /// Bit 0 of `index` takes x from the maximum, bit 1 y and bit 2 z.
  constexpr WYNMathPoint Corner(unsigned index) const {
    return {(index & 1 ? max : min).x, (index & 2 ? max : min).y, (index & 4 ? max : min).z};
  }

  friend constexpr bool operator==(const WYNMathBox&, const WYNMathBox&) = default;
};

/// A plane with an orthonormal frame: two directions in the plane and their cross product.
class NUVPC_BASE_API WYNMathPlane {
 public:
  /// The plane z = 0.
  WYNMathPlane() = default;
  WYNMathPlane(const WYNMathPoint& origin, const WYNMathVector& first, const WYNMathVector& second);

  /// The first direction is horizontal; it is the x axis for a vertical normal.
  static WYNMathPlane FromNormal(const WYNMathPoint& origin, const WYNMathVector& normal);

  void SetOrigin(const WYNMathPoint& origin) { origin_ = origin; }
  /// Keeps the direction of `first` and turns `second` perpendicular to it.
  void SetDirections(const WYNMathVector& first, const WYNMathVector& second);

  const WYNMathPoint& GetOrigin() const { return origin_; }
  const WYNMathVector& GetFirstDirection() const { return first_; }
  const WYNMathVector& GetSecondDirection() const { return second_; }
  const WYNMathVector& GetNormal() const { return normal_; }

  /// Positive on the side to which the normal points.
  double DistanceTo(const WYNMathPoint& point) const { return Dot(point - origin_, normal_); }
  /// The coordinates of `point` along the first direction, the second and the normal.
  WYNMathPoint Project(const WYNMathPoint& point) const {
    const WYNMathVector v = point - origin_;
    return {Dot(v, first_), Dot(v, second_), Dot(v, normal_)};
  }

 private:
  WYNMathPoint origin_;
  WYNMathVector first_{1, 0, 0};
  WYNMathVector second_{0, 1, 0};
  WYNMathVector normal_{0, 0, 1};
};

/// An oriented box with orthonormal axes.
struct NUVPC_BASE_API WYNMathOBB {
  WYNMathPoint centre;
  WYNMathVector half_sizes;
  std::array<WYNMathVector, 3> axes{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

  static WYNMathOBB FromBox(const WYNMathBox& box) { return {box.Centre(), box.Extent() * 0.5}; }

  /// Touching counts, and so does a gap that rounding could have made.
  bool IsIntersecting(const WYNMathOBB& other) const;
};

/// A symmetric 3 x 3 matrix.
struct NUVPC_BASE_API WYNMath3x3Matrix {
  double xx = 0, xy = 0, xz = 0, yy = 0, yz = 0, zz = 0;

  /// Eigenvalues, largest first, with their unit eigenvectors. False if an entry is not finite.
  bool EigenVectors(std::array<double, 3>& values, std::array<WYNMathVector, 3>& vectors) const;
};

}  // namespace nuvpc

using nuvpc::WYNMathBox;
using nuvpc::WYNMathPlane;
using nuvpc::WYNMathPoint;
using nuvpc::WYNMathVector;
