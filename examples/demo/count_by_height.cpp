// A traverser: it asks for the attributes that it needs and is handed the cloud node by node.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "demo.h"

namespace demo {
namespace {

constexpr int kBands = 8;
constexpr nuvpc::u64 kLongestBar = 50;

// Counts points in eight bands of equal height between the bottom and top of the cloud's bounding
// box. The counts add up over all nodes that the traversal hands over.
class HeightHistogram final : public NUVPCTraverser {
 public:
  double BandHeight() const { return GetBoundingBox().Extent().z / kBands; }

  nuvpc::Result OnInCoreNode(const char* records, const NUVPointCloudNode& node) override {
    const nuvpc::RecordLayout layout = GetRecordLayout();
    const double floor = GetBoundingBox().min.z;
    const double band_height = BandHeight();
    for (nuvpc::u64 i = 0; i < node.GetClusterPoints(); ++i) {
      const double height = layout.Position<float>(layout.Record(records, i)).z - floor;
      // In a cloud 10 m high a band has 1.25 m, so a point at 3 m falls into band 2. The topmost
      // point gives 8, which is clamped to band 7 to stay inside the array.
      ++counts[std::clamp(static_cast<int>(height / band_height), 0, kBands - 1)];
    }
    return nuvpc::kUnchanged;
  }

  std::array<nuvpc::u64, kBands> counts{};
};

}  // namespace

void CountByHeight(NUVPointCloudImpl& cloud) {
  HeightHistogram histogram;
  Check(histogram.RequestData(nuvpc::kPositionName, nuvpc::kRead), "requesting positions");
  Check(cloud.Traverse(&histogram, {}, nuvpc::Algorithm::kDepthFirst), "traversing the cloud");

  std::printf("Points by height above the lowest\n");
  const nuvpc::u64 most = *std::max_element(histogram.counts.begin(), histogram.counts.end());
  // The highest band is printed first, so the chart stands upright.
  for (int band = kBands - 1; band >= 0; --band) {
    const nuvpc::u64 count = histogram.counts[band];
    // Multiplying before dividing keeps the whole-number division from giving 0: 300 points where
    // the fullest band has 1,200 draw 12 marks.
    std::printf("  from %5.2f m %8ju %s\n", band * histogram.BandHeight(), std::uintmax_t{count},
                std::string(count * kLongestBar / most, '#').c_str());
  }
}

}  // namespace demo
