#include "update/scan_station.h"

#include <new>
#include <span>

namespace nuvpc {
namespace {

/// The number of cells in a disc whose radius is the scanner's step.
constexpr double kCellsPerStepDisc = 10;
/// Beyond this the table of rings alone would take a gigabyte.
constexpr double kMaxResolution = 1 << 22;
/// Points whose spread across their main direction is below this share of it lie on a line. The
/// eigenvalues of a line are only good to eight digits.
constexpr double kLeastVarianceRatio = 1e-7;
/// The same for a spread that is no more than the rounding of the sums.
constexpr double kRoundingRatio = 1e-12;

double StepOf(const ScanStation::Viewpoint& viewpoint) {
  return std::min(viewpoint.angular_step * WYNDegreeToRadian, WYNPI);
}

u32 ResolutionFor(double step) {
  const double resolution = std::ceil(std::sqrt(kCellsPerStepDisc / 12) / std::sin(step / 2));
  if (resolution > kMaxResolution) throw std::bad_alloc();
  return static_cast<u32>(resolution);
}

double DiscRadius(double step, u32 resolution) {
  const double cell_radius = 2 * std::asin(1 / (std::sqrt(12.0) * resolution));
  return step + cell_radius;
}

/// Zero stays zero. Any other finite length will do, however extreme.
WYNMathVector Normalised(const WYNMathVector& v) {
  const double largest = std::max({std::abs(v.x), std::abs(v.y), std::abs(v.z)});
  return largest > 0 ? MakeUnitDirection(v / largest) : v;
}

/// Keeps the scanner's axis and turns the viewing direction perpendicular to it. What the two
/// leave open is chosen.
WYNMathPlane HorizonOf(const ScanStation::Viewpoint& viewpoint) {
  const WYNMathVector ahead = Normalised(viewpoint.direction);
  WYNMathVector pole = Normalised(viewpoint.second_direction);
  if (pole == WYNMathVector{}) {
    pole = WYNMathPlane::FromNormal({}, MakeUnitDirection(ahead)).GetSecondDirection();
  }
  const WYNMathVector left = Cross(pole, ahead);
  if (left.Length() <= WYNGetDefaultTolerance()) return WYNMathPlane::FromNormal({}, pole);
  return {{}, Cross(MakeUnitDirection(left), pole), MakeUnitDirection(left)};
}

}  // namespace

Result FitPlaneByCovariance(const PointMoments& points, WYNMathPlane& plane) {
  if (points.count < 3) return kFail;
  const double share = 1 / static_cast<double>(points.count);
  const WYNMathPoint c = points.sum * share;
  const WYNMath3x3Matrix& p = points.products;
  const WYNMath3x3Matrix covariance{p.xx * share - c.x * c.x, p.xy * share - c.x * c.y,
                                    p.xz * share - c.x * c.z, p.yy * share - c.y * c.y,
                                    p.yz * share - c.y * c.z, p.zz * share - c.z * c.z};

  std::array<double, 3> variances{};
  std::array<WYNMathVector, 3> axes;
  if (!covariance.EigenVectors(variances, axes)) return kFail;
  if (variances[1] <= kLeastVarianceRatio * variances[0] + kRoundingRatio * Dot(c, c)) return kFail;
  plane = {c, axes[0], axes[1]};
  return kOk;
}

/// The points seen around one sight.
struct ScanStation::Surroundings {
  PointMoments moments;  // Relative to the point in question.
  u64 nearer_count = 0;
  /// Of the filled cell whose centre is nearest to the sight: the cosine of the angle between them,
  /// and its point.
  double best_alignment;
  const WYNMathVector* best = nullptr;
};

bool ScanStation::IsValid(const Viewpoint& viewpoint) {
  const WYNMathVector angles{viewpoint.angular_step, viewpoint.elevation_half_range,
                             viewpoint.azimuth_half_range};
  return viewpoint.position.IsFinite() && viewpoint.direction.IsFinite() &&
         viewpoint.second_direction.IsFinite() && angles.IsFinite() && angles.x > 0 &&
         angles.y >= 0 && angles.z >= 0;
}

ScanStation::ScanStation(const Viewpoint& viewpoint)
    : ScanStation(viewpoint, StepOf(viewpoint), ResolutionFor(StepOf(viewpoint))) {}

ScanStation::ScanStation(const Viewpoint& viewpoint, double step, u32 resolution)
    : position_(viewpoint.position),
      horizon_(HorizonOf(viewpoint)),
      grid_(resolution, viewpoint.elevation_half_range * WYNDegreeToRadian,
            viewpoint.azimuth_half_range * WYNDegreeToRadian),
      disc_(Angle::Of(DiscRadius(step, resolution))),
      wide_disc_(Angle::Of(2 * DiscRadius(step, resolution))),
      cells_(grid_.GetCellCount() * sizeof(WYNMathVector)) {}

std::optional<ScanStation::Sight> ScanStation::SightOf(const WYNMathPoint& point) const {
  const WYNMathVector offset = point - position_;
  const double square_range = Dot(offset, offset);
  if (!std::isnormal(square_range)) return std::nullopt;
  const WYNMathVector direction = horizon_.Project(offset) * (1 / std::sqrt(square_range));
  return Sight{offset, square_range, Bearing::Of(direction)};
}

void ScanStation::AddPoint(const WYNMathPoint& point) {
  const std::optional<Sight> sight = SightOf(point);
  if (!sight) return;
  grid_.QueryDisc(sight->bearing, wide_disc_, disc_, [&](const RingGrid::Run& run) {
    for (WYNMathVector& cell : std::span(cells_.As<WYNMathVector>() + run.first_cell, run.count)) {
      const double held = Dot(cell, cell);
      if (held > sight->square_range || held == 0) cell = sight->offset;
    }
  });
}

void ScanStation::CollectCellPoints(const RingGrid::Run& run, const Sight& sight,
                                    Surroundings& found) const {
  const WYNMathVector* nearest = nullptr;
  double nearest_offset = WYNMathBox::kFar;
  double offset = run.offset;
  for (const WYNMathVector& cell :
       std::span(cells_.As<const WYNMathVector>() + run.first_cell, run.count)) {
    const double square_range = Dot(cell, cell);
    if (square_range != 0) {
      found.moments.Add(cell - sight.offset);
      found.nearer_count += square_range < sight.square_range;
      if (std::abs(offset) < nearest_offset) {
        nearest_offset = std::abs(offset);
        nearest = &cell;
      }
    }
    ++offset;
  }

  // Within a ring the nearest azimuth is the nearest direction, so one cosine serves the run.
  const double cosines = run.ring.colatitude.cosine * sight.bearing.colatitude.cosine;
  const double sines = run.ring.colatitude.sine * sight.bearing.colatitude.sine;
  if (!nearest || cosines + sines <= found.best_alignment) return;
  const double alignment = cosines + sines * std::cos(nearest_offset / run.ring.pixels_per_radian);
  if (alignment <= found.best_alignment) return;
  found.best_alignment = alignment;
  found.best = nearest;
}

std::optional<double> ScanStation::SignedDistance(const WYNMathPoint& point) const {
  const std::optional<Sight> sight = SightOf(point);
  if (!sight) return std::nullopt;
  Surroundings found{.moments = {}, .best_alignment = disc_.cosine};
  grid_.QueryDisc(sight->bearing, wide_disc_, wide_disc_,
                  [&](const RingGrid::Run& run) { CollectCellPoints(run, *sight, found); });
  if (!found.best) return std::nullopt;

  // On a slanted surface the ranges of neighbours say little, so a point that lies among them is
  // measured against their plane. The point in question is that plane's zero.
  const bool among = found.nearer_count != 0 && found.nearer_count != found.moments.count;
  if (WYNMathPlane plane; among && Succeeded(FitPlaneByCovariance(found.moments, plane))) {
    const double distance = plane.DistanceTo({});
    return plane.DistanceTo(-sight->offset) > 0 ? -distance : distance;
  }
  return std::sqrt(sight->square_range) - found.best->Length();
}

}  // namespace nuvpc
