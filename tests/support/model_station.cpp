#include "support/model_station.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace nuvpc {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180;

WYNMathVector Unit(const WYNMathVector& v) { return v * (1 / v.Length()); }

/// The grid's resolution, from the number of cells that a disc of one step should cover.
int ResolutionFor(double step) {
  return static_cast<int>(std::ceil(std::sqrt(10 / (6 * (1 - std::cos(step))))));
}

/// The continuous ring coordinate of a colatitude: 1 to 4k - 1 run from pole to pole.
double RingOf(double colatitude, int k) {
  const double z = std::cos(colatitude);
  if (3 * z > 2) return k * std::sqrt(3 * (1 - z));
  if (3 * z >= -2) return k * (2 - 1.5 * z);
  return 4 * k - std::sqrt(3 * (1 + z)) * k;
}

/// Ring r has its cells at this colatitude, and this many of them.
double RingColatitude(int r, int k) {
  const double q = std::min(r, 4 * k - r);
  if (q >= k) return std::acos(2.0 * (2 * k - r) / (3 * k));
  const double z = 1 - q * q / (3.0 * k * k);
  return std::acos(r < k ? z : -z);
}
int RingCells(int r, int k) { return 4 * std::min({r, k, 4 * k - r}); }

/// The azimuth of a cell's centre, with p from 1 to the ring's count.
double CentreAzimuth(int r, int p, int k) {
  const int q = std::min({r, k, 4 * k - r});
  const double shift = q < k ? 0.5 : ((r - k - 1) % 2) / 2.0;
  return (p - shift) * (kPi / 2) / q;
}

/// The continuous pixel coordinate of an azimuth on ring r, in (0, count]: cell p's centre is p.
double PixelOf(int r, double azimuth, int k) {
  const int q = std::min({r, k, 4 * k - r});
  const double shift = q < k ? 0.5 : ((r - k - 1) % 2) / 2.0;
  const double x = 2 * q * azimuth / kPi + shift;
  const double count = RingCells(r, k);
  const double m = std::fmod(x, count);
  return m <= 0 ? m + count : m;
}

/// Which cells of ring r the field of view holds: all when the azimuth range reaches round, else
/// those from 1 to `hi` and from `lo` on.
bool InView(int r, int p, int k, double azimuth_half_range) {
  const int count = RingCells(r, k);
  int lo = static_cast<int>(std::floor(PixelOf(r, -azimuth_half_range, k)));
  if (lo == 0) lo = count;
  const int hi = static_cast<int>(std::ceil(PixelOf(r, azimuth_half_range, k)));
  return hi >= lo || p <= hi || p >= lo;
}

/// The eigenvector of the smallest eigenvalue of a symmetric matrix, and whether the two others
/// span a plane, by Jacobi rotations.
std::optional<WYNMathVector> LeastAxis(std::array<std::array<double, 3>, 3> a) {
  std::array<std::array<double, 3>, 3> v{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  for (int sweep = 0; sweep < 50; ++sweep) {
    for (int p = 0; p < 3; ++p) {
      for (int q = p + 1; q < 3; ++q) {
        if (a[p][q] == 0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        const double t = std::copysign(1.0, theta) / (std::abs(theta) + std::hypot(theta, 1.0));
        const double c = 1 / std::hypot(t, 1.0);
        const double s = t * c;
        for (int i = 0; i < 3; ++i) {
          const double ip = a[i][p], iq = a[i][q];
          a[i][p] = c * ip - s * iq;
          a[i][q] = s * ip + c * iq;
        }
        for (int i = 0; i < 3; ++i) {
          const double pi = a[p][i], qi = a[q][i];
          a[p][i] = c * pi - s * qi;
          a[q][i] = s * pi + c * qi;
        }
        for (int i = 0; i < 3; ++i) {
          const double ip = v[i][p], iq = v[i][q];
          v[i][p] = c * ip - s * iq;
          v[i][q] = s * ip + c * iq;
        }
      }
    }
  }
  std::array<int, 3> order{0, 1, 2};
  std::sort(order.begin(), order.end(), [&](int i, int j) { return a[i][i] > a[j][j]; });
  // Points along a line have one large eigenvalue; the second is then rounding.
  if (!(a[order[1]][order[1]] > 1e-8 * a[order[0]][order[0]])) return std::nullopt;
  const int least = order[2];
  return WYNMathVector{v[0][least], v[1][least], v[2][least]};
}

}  // namespace

ModelStation::ModelStation(const UpdateInput::Viewpoint& viewpoint)
    : position_(viewpoint.position) {
  z_ = Unit(viewpoint.second_direction);
  y_ = Unit(Cross(z_, viewpoint.direction));
  x_ = Cross(y_, z_);
  const double step = viewpoint.angular_step * kDegree;
  const int k = ResolutionFor(step);
  disc_ = step + std::acos(1 - 1 / (6.0 * k * k));

  const double elevation = viewpoint.elevation_half_range * kDegree;
  const int first = std::max(1, static_cast<int>(std::floor(RingOf(kPi / 2 - elevation, k))));
  const int last = std::min(4 * k - 1, static_cast<int>(std::ceil(RingOf(kPi / 2 + elevation, k))));
  for (int r = first; r <= last; ++r) {
    const double colatitude = RingColatitude(r, k);
    for (int p = 1; p <= RingCells(r, k); ++p) {
      if (!InView(r, p, k, viewpoint.azimuth_half_range * kDegree)) continue;
      const double azimuth = CentreAzimuth(r, p, k);
      const WYNMathVector centre{std::sin(colatitude) * std::cos(azimuth),
                                 std::sin(colatitude) * std::sin(azimuth), std::cos(colatitude)};
      cells_.push_back({centre, colatitude, std::nullopt});
    }
  }
}

WYNMathVector ModelStation::InFrame(const WYNMathVector& offset) const {
  return Unit({Dot(offset, x_), Dot(offset, y_), Dot(offset, z_)});
}

void ModelStation::AddPoint(const WYNMathPoint& point) {
  const WYNMathVector offset = point - position_;
  if (Dot(offset, offset) == 0) return;
  const WYNMathVector u = InFrame(offset);
  const double colatitude = std::acos(std::clamp(u.z, -1.0, 1.0));
  for (Cell& cell : cells_) {
    if (std::abs(cell.colatitude - colatitude) > disc_) continue;
    if (Dot(cell.centre, u) < std::cos(2 * disc_)) continue;
    const double range = Dot(offset, offset);
    if (!cell.seen || range < cell.seen->SquareDistanceTo(position_)) cell.seen = point;
  }
}

std::optional<double> ModelStation::SignedDistance(const WYNMathPoint& point) const {
  const WYNMathVector offset = point - position_;
  const double range = Dot(offset, offset);
  if (range == 0) return std::nullopt;
  const WYNMathVector u = InFrame(offset);

  std::vector<WYNMathPoint> around;
  const WYNMathPoint* best = nullptr;
  double best_alignment = std::cos(disc_);
  bool nearer = false, farther = false;
  for (const Cell& cell : cells_) {
    const double alignment = Dot(cell.centre, u);
    if (!cell.seen || alignment < std::cos(2 * disc_)) continue;
    around.push_back(*cell.seen);
    (cell.seen->SquareDistanceTo(position_) < range ? nearer : farther) = true;
    if (alignment > best_alignment) {
      best_alignment = alignment;
      best = &*cell.seen;
    }
  }
  if (!best) return std::nullopt;

  if (around.size() > 2 && nearer && farther) {
    WYNMathVector centroid;
    for (const WYNMathPoint& p : around) centroid = centroid + (p - point);
    centroid = centroid * (1.0 / static_cast<double>(around.size()));
    std::array<std::array<double, 3>, 3> covariance{};
    for (const WYNMathPoint& p : around) {
      const WYNMathVector d = p - point - centroid;
      const std::array<double, 3> e{d.x, d.y, d.z};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) covariance[i][j] += e[i] * e[j] / around.size();
      }
    }
    if (const std::optional<WYNMathVector> normal = LeastAxis(covariance)) {
      // The centroid is relative to the point; the station lies at -offset.
      const double from_station = Dot(centroid + offset, *normal);
      const double beyond = Dot(-centroid, *normal);
      return std::copysign(std::abs(beyond), from_station * beyond);
    }
  }
  return std::sqrt(range) - (*best - position_).Length();
}

}  // namespace nuvpc
