/*
 * Serves a scan from memory to an importer, and works out by brute force what an overlap update
 * should leave. Open comes before Read, and both the reader and the prediction use the same points
 * and overlap bytes.
 */
#include "support/scans.h"

#include <algorithm>

namespace nuvpc {

Result TestScan::Open(NUVPCMetaDataInfo& scan_layout) {
  // Starting over lets one scan feed a model's import first and the update itself afterwards.
  next_ = 0;
  scan_layout = layout;
  return overlap.empty() ? kOk : scan_layout.RegisterMetaData(kOverlapName, sizeof(u8));
}

Result TestScan::Read(NUVPCInputBuffer& buffer, NUVPCStringRepository& /*strings*/) {
  // Five points come as three and then two. The last batch itself returns kRemark, as does an
  // empty scan.
  const std::size_t end = std::min(points.size(), next_ + points.size() / 2 + 1);
  for (; next_ < end; ++next_) {
    AddPoints({&points[next_], 1}, layout, buffer);
    if (!overlap.empty()) buffer.Add(overlap[next_]);
  }
  return next_ < points.size() ? kOk : kRemark;
}

UpdateConfig OverlapConfig(double proximity, double border) {
  UpdateConfig config;
  config.SetUpdateScanType(UpdateScanType::kOverlap);
  config.SetVoxelDiagonal(0.01);
  config.SetDeltaProximityDistance(proximity);
  config.SetDeltaBDProximityDistance(border);
  return config;
}

TestPoints MergeByOverlap(const TestPoints& old_points, const TestScan& scan,
                          const UpdateConfig& config, CoordinateSystem system) {
  const auto replaces = [&](const TestPoint& fresh, bool on_border, const TestPoint& old) {
    return WithReal(system, [&]<class Real>(Real) {
      const Vec3<Real> d = fresh.position.As<Real>() - old.position.As<Real>();
      const Real square = d.x * d.x + d.y * d.y;
      const auto proximity = static_cast<Real>(config.GetDeltaProximityDistance());
      const auto border = static_cast<Real>(config.GetDeltaBDProximityDistance());
      // With proximity 0.1 and border 0, a border point replaces only old points at its own x and
      // y.
      return square < proximity * proximity && (!on_border || square <= border * border);
    });
  };
  TestPoints merged = old_points;
  TestPoints admitted;
  for (std::size_t i = 0; i < scan.points.size(); ++i) {
    const u8 overlap = scan.overlap.empty() ? kOverlapExclusive : scan.overlap[i];
    if (!UpdOverlapIsExcl(overlap)) continue;
    admitted.push_back(scan.points[i]);
    // Height plays no part. Admitted points wait in their own list, so scanned points never
    // replace each other.
    std::erase_if(merged, [&](const TestPoint& old) {
      return replaces(scan.points[i], UpdOverlapIsBd(overlap), old);
    });
  }
  merged.insert(merged.end(), admitted.begin(), admitted.end());
  return SortedById(std::move(merged));
}

}  // namespace nuvpc
