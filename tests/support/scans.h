// New scans for updates, and what an update should make of them.
#pragma once

#include "support/clouds.h"

namespace nuvpc {

/// Hands over points from memory, in two batches.
class TestScan : public NUVPCImporter {
 public:
  /// With `overlap_bytes`, one per point, the records end in the overlap attribute.
  explicit TestScan(TestPoints scanned, NUVPCMetaDataInfo record_layout = TestLayout(),
                    std::vector<u8> overlap_bytes = {})
      : points(std::move(scanned)),
        layout(std::move(record_layout)),
        overlap(std::move(overlap_bytes)) {}

  Result Open(NUVPCMetaDataInfo& scan_layout) override;
  Result Read(NUVPCInputBuffer& buffer, NUVPCStringRepository& strings) override;

  TestPoints points;
  NUVPCMetaDataInfo layout;
  std::vector<u8> overlap;

 private:
  std::size_t next_ = 0;
};

/// The configuration of a scan from above.
UpdateConfig OverlapConfig(double proximity, double border = 0);

/// What a cloud of `old_points` holds after an overlap scan, by comparing every pair of points in
/// the given precision. Sorted by id.
TestPoints MergeByOverlap(const TestPoints& old_points, const TestScan& scan,
                          const UpdateConfig& config,
                          CoordinateSystem system = CoordinateSystem::kFloat);

}  // namespace nuvpc
