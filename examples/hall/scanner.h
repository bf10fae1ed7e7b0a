// A simulated terrestrial laser scanner.
#pragma once

#include <vector>

#include "hall/hall.h"
#include "nuvpc/input.h"
#include "nuvpc/update.h"

namespace hall {

struct ScanOptions {
  /// The angular step is the coarsest that gives at least this many points.
  nuvpc::u64 points = 1'000'000;
  State state = State::kBefore;
  nuvpc::CoordinateSystem system = nuvpc::CoordinateSystem::kFloat;
  /// Added to every position, to put the hall on a map.
  WYNMathVector offset = {};
};

struct ScanPoint {
  WYNMathPoint position;
  nuvpc::Colour colour;
};

/// Scans the hall from each station in turn. At a station it turns once about the vertical and
/// sweeps a column of rays from floor to ceiling at each step. The same options always give the
/// same points, and memory does not grow with their number. For one thread at a time.
class Scanner final : public NUVPCImporter {
 public:
  /// The standard deviation of a measured range. No error exceeds 3.5 times as much.
  static constexpr double kRangeNoise = 0.002;

  explicit Scanner(const ScanOptions& options = {});

  /// Position and colour.
  nuvpc::NUVPCMetaDataInfo Layout() const;
  nuvpc::u64 PointCount() const { return ColumnCount() * elevations_.size(); }
  /// In degrees, the same in azimuth and elevation.
  double AngularStep() const { return 180.0 / static_cast<double>(elevations_.size()); }
  /// The stations, for an update.
  nuvpc::UpdateInput Viewpoints() const;

  /// Adds about a megabyte of records to `buffer`; false once the scan is over.
  bool Fill(NUVPCInputBuffer& buffer);
  /// Replaces `points` by the next column; false once the scan is over.
  bool NextColumn(std::vector<ScanPoint>& points);
  void Rewind() { next_column_ = 0; }

  nuvpc::Result Open(nuvpc::NUVPCMetaDataInfo& layout) override;
  nuvpc::Result Read(NUVPCInputBuffer& buffer, nuvpc::NUVPCStringRepository& strings) override;

 private:
  struct Elevation {
    double sine, cosine;
  };

  nuvpc::u64 ColumnsPerStation() const { return 2 * elevations_.size(); }
  nuvpc::u64 ColumnCount() const { return kStations.size() * ColumnsPerStation(); }

  ScanOptions options_;
  std::vector<Solid> solids_;
  std::vector<Elevation> elevations_;
  nuvpc::u64 next_column_ = 0;
};

}  // namespace hall
