/*
 * Simulates the scan by casting rays at the solids. The constructor fixes the elevations of a
 * column; NextColumn builds a Section for each heading, traces every elevation through it, and
 * adds the noise and the offset. Fill packs whole columns into records, and Read passes them on to
 * an importer's caller. All three draw on one column counter, so mixing their calls shares out a
 * single scan until Rewind or Open restarts it.
 */
#include "hall/scanner.h"

#include <algorithm>
#include <cmath>

namespace hall {
namespace {

using nuvpc::Colour;
using nuvpc::u64;

constexpr Colour kFloorColour{110, 110, 115, 255};
constexpr Colour kCeilingColour{225, 225, 230, 255};
constexpr Colour kWallColour{150, 170, 200, 255};

/// The distances along a line between which it is inside something.
struct Span {
  // Starting at 0 leaves out whatever lies behind the station.
  double enter = 0;
  double leave = WYNMathBox::kFar;

  /// Narrows the span to where one coordinate, which changes by `slope`, is within a box.
  Span Within(const WYNMathBox& box, const WYNMathPoint& start, std::size_t axis,
              double slope) const {
    // A negative slope swaps the two: from x = 16 with slope -1, a pillar from 11.6 to 12.4 gives
    // 4.4 and 3.6, hence the min and max below. With slope 0 the divisions give infinities:
    // opposite ones if the start is between the two faces, which leave the span as it was, and two
    // negative ones for a level ray 1.7 m up over a crate of 1.5 m, which empty it.
    const double low = (box.min[axis] - start[axis]) / slope;
    const double high = (box.max[axis] - start[axis]) / slope;
    return {std::max(enter, std::min(low, high)), std::min(leave, std::max(low, high))};
  }
  bool IsEmpty() const { return enter > leave; }
};

struct Hit {
  double distance;  ///< Seen from above.
  Colour colour;
};

/// The vertical half-plane in which the rays of one column lie. Few solids reach into it.
class Section {
 public:
  Section(const WYNMathPoint& station, const WYNMathVector& heading,
          const std::vector<Solid>& solids)
      : station_(station) {
    // Clipping in plan is done once for the column, so Trace has only the height left to test, and
    // only for solids that the heading meets.
    const auto in_plan = [&](const WYNMathBox& box) {
      return Span{}.Within(box, station, 0, heading.x).Within(box, station, 1, heading.y);
    };
    wall_distance_ = in_plan(kRoom).leave;
    for (const Solid& solid : solids) {
      const Span span = in_plan(solid.box);
      if (!span.IsEmpty()) crossings_.push_back({solid, span});
    }
  }

  /// Follows the ray that rises by `slope` for each metre in plan.
  Hit Trace(double slope) const {
    // The floor or ceiling is the first candidate, and anything nearer replaces it. With slope
    // -0.1 a ray from 1.7 m up reaches the floor after 17 m, unless the wall is closer.
    Hit hit{Span{}.Within(kRoom, station_, 2, slope).leave,
            slope < 0 ? kFloorColour : kCeilingColour};
    if (wall_distance_ < hit.distance) hit = {wall_distance_, kWallColour};
    for (const Crossing& crossing : crossings_) {
      // The ray may land on top of a solid instead of its side. If a crate 1.5 m high spans 9 to
      // 12 m in plan, slope -0.02 from 1.7 m up comes down to its top at 10 m, so the span becomes
      // 10 to 12.
      const Span inside = crossing.span.Within(crossing.solid.box, station_, 2, slope);
      if (!inside.IsEmpty() && inside.enter < hit.distance) {
        hit = {inside.enter, crossing.solid.colour};
      }
    }
    return hit;
  }

 private:
  struct Crossing {
    Solid solid;
    Span span;
  };

  WYNMathPoint station_;
  double wall_distance_ = 0;
  std::vector<Crossing> crossings_;
};

/// A bell-shaped error of deviation 1 for each ray: the sum of the four quarters of a hash.
double Noise(u64 ray) {
  constexpr u64 kOddMultiplier = 0xD1342543DE82EF95;
  // Without the 1, ray 0 would stay 0 through every round and get the largest negative error.
  u64 hash = ray + 1;
  for (int round = 0; round < 3; ++round) hash = (hash ^ hash >> 29) * kOddMultiplier;
  hash ^= hash >> 32;
  constexpr double kLargest = 0xFFFF;
  u64 sum = 0;
  for (int shift = 0; shift < 64; shift += 16) sum += static_cast<nuvpc::u16>(hash >> shift);
  // Each quarter, scaled to 0..1, has mean 1/2 and variance 1/12. The sum of four has mean 2 and
  // variance 1/3, so this centres it and brings the deviation to 1. The extremes are about 3.46
  // either way.
  return (static_cast<double>(sum) / kLargest - 2) * nuvpc::WYNSQRT3;
}

template <class Real>
void AddRecords(const std::vector<ScanPoint>& points, NUVPCInputBuffer& buffer) {
  // The colour follows the position directly, in the order that Layout registers them. With
  // doubles a record takes 28 bytes, so later ones are not aligned for a double and need the
  // unaligned stores.
  constexpr std::size_t kStride = sizeof(nuvpc::Vec3<Real>) + sizeof(Colour);
  std::vector<char> records(points.size() * kStride);
  char* record = records.data();
  for (const ScanPoint& point : points) {
    nuvpc::StoreUnaligned(record, point.position.As<Real>());
    nuvpc::StoreUnaligned(record + sizeof(nuvpc::Vec3<Real>), point.colour);
    record += kStride;
  }
  buffer.AddBytes(records.data(), records.size());
}

}  // namespace

Scanner::Scanner(const ScanOptions& options) : options_(options), solids_(Solids(options.state)) {
  // A station has `rows` elevations and twice as many columns, so the four give 8 * rows * rows
  // points. For 1,000,000 that stops at 354 rows, or 1,002,528 points.
  u64 rows = 1;
  while (kStations.size() * 2 * rows * rows < options.points) ++rows;
  for (u64 row = 0; row < rows; ++row) {
    // The half step keeps rays off the vertical, where the cosine that NextColumn divides by would
    // vanish. Two rows look at -45 and 45 degrees.
    const double angle = (static_cast<double>(row) + 0.5) / static_cast<double>(rows) - 0.5;
    elevations_.push_back({std::sin(angle * nuvpc::WYNPI), std::cos(angle * nuvpc::WYNPI)});
  }
}

nuvpc::NUVPCMetaDataInfo Scanner::Layout() const {
  nuvpc::NUVPCMetaDataInfo layout;
  // Two new names, which cannot be refused.
  (void)layout.RegisterMetaData(nuvpc::kPositionName, nuvpc::PositionSize(options_.system));
  (void)layout.RegisterMetaData(nuvpc::kColourName, sizeof(Colour));
  return layout;
}

nuvpc::UpdateInput Scanner::Viewpoints() const {
  nuvpc::UpdateInput input;
  for (const WYNMathPoint& station : kStations) {
    input.AddViewpoint({.position = station + options_.offset, .angular_step = AngularStep()});
  }
  return input;
}

bool Scanner::NextColumn(std::vector<ScanPoint>& points) {
  if (next_column_ == ColumnCount()) return false;
  const u64 column = next_column_++;
  const WYNMathPoint& station = kStations[column / ColumnsPerStation()];
  const double degrees = (static_cast<double>(column % ColumnsPerStation()) + 0.5) * AngularStep();
  const double azimuth = degrees * nuvpc::WYNDegreeToRadian;
  const WYNMathVector heading{std::cos(azimuth), std::sin(azimuth), 0};
  const Section section(station, heading, solids_);

  // The later scan has errors of its own.
  u64 ray = column * elevations_.size() + (options_.state == State::kAfter ? PointCount() : 0);
  points.clear();
  for (const Elevation& elevation : elevations_) {
    const Hit hit = section.Trace(elevation.sine / elevation.cosine);
    // Trace measures in plan, and the cosine turns that into the length along the ray. The error
    // depends only on the ray's number, so a rewound scan repeats it.
    const double range = hit.distance / elevation.cosine + kRangeNoise * Noise(ray++);
    const WYNMathVector direction =
        heading * elevation.cosine + WYNMathVector{0, 0, elevation.sine};
    points.push_back({station + direction * range + options_.offset, hit.colour});
  }
  return true;
}

bool Scanner::Fill(NUVPCInputBuffer& buffer) {
  const std::size_t before = buffer.Bytes().size();
  std::vector<ScanPoint> column;
  // Columns are added whole, so the last may overshoot the limit. What the buffer already held
  // does not count towards it.
  while (buffer.Bytes().size() - before < nuvpc::kMiB && NextColumn(column)) {
    nuvpc::WithReal(options_.system, [&]<class Real>(Real) { AddRecords<Real>(column, buffer); });
  }
  return buffer.Bytes().size() > before;
}

nuvpc::Result Scanner::Open(nuvpc::NUVPCMetaDataInfo& layout) {
  Rewind();
  layout = Layout();
  return nuvpc::kOk;
}

nuvpc::Result Scanner::Read(NUVPCInputBuffer& buffer, nuvpc::NUVPCStringRepository& /*strings*/) {
  // The last, shorter batch still returns kOk; kRemark comes only when nothing was added.
  return Fill(buffer) ? nuvpc::kOk : nuvpc::kRemark;
}

}  // namespace hall
