#include "support/station_model.h"

#include <algorithm>
#include <set>

#include "base/util/guard.h"
#include "update/scan_station.h"

namespace nuvpc {
namespace {

/// The first point of each voxel of each leaf of the imported scan.
TestPoints ThinByVoxels(const NUVPointCloudImpl& scan, double diagonal) {
  const std::vector<NUVPointCloudNode> leaves = Leaves(scan);
  i32 deepest = kRootDepth;
  for (const NUVPointCloudNode& leaf : leaves) deepest = std::max(deepest, leaf.GetDepth());
  WYNMathBox box;
  EXPECT_OK(scan.GetBoundingBox(box));
  const WYNMathVector sides = box.Extent() / std::exp2(deepest + 2);

  const TestPoints points = StoredPoints(scan);
  TestPoints thinned;
  for (const NUVPointCloudNode& leaf : leaves) {
    EXPECT_TRUE(leaf.GetSpaceBoundingBox(box));
    std::set<std::array<double, 3>> taken;
    for (const TestPoint& point :
         std::span(points).subspan(leaf.GetFirstPoint(), leaf.GetClusterPoints())) {
      std::array<double, 3> voxel{};
      for (std::size_t a = 0; a < 3; ++a) {
        if (sides[a] == 0) continue;
        const double size = sides[a] / std::max(1.0, std::round(sides[a] * WYNSQRT3 / diagonal));
        const double last = std::max(1.0, std::round(box.Extent()[a] / size)) - 1;
        voxel[a] = std::clamp(std::floor((point.position[a] - box.min[a]) / size), 0.0, last);
      }
      if (taken.insert(voxel).second) thinned.push_back(point);
    }
  }
  return thinned;
}

/// The rules of a scan from stations, on stored positions.
template <class Real>
struct StationModel {
  const UpdateConfig& config;
  ScanStations stations = {};

  static bool AnyWithin(const TestPoints& points, const TestPoint& centre, double distance) {
    const Real radius = static_cast<float>(distance);
    return std::any_of(points.begin(), points.end(), [&](const TestPoint& point) {
      const Vec3<Real> position = point.position.As<Real>();
      return position.SquareDistanceTo(centre.position.As<Real>()) < radius * radius;
    });
  }

  bool IsObsolete(const TestPoint& old, const TestPoints& scanned) const {
    const double proximity = config.GetDeltaProximityDistance();
    bool seen = false;
    bool enclosed = false;
    std::vector<WYNMathVector> hidden_from;
    for (const ScanStation& station : stations) {
      const double behind = station.SignedDistance(old.position).value_or(INFINITY);
      if (behind < -proximity) return true;
      seen |= behind < proximity;
      if (behind < proximity || behind >= config.GetMaximumObjectThickness()) continue;
      const WYNMathVector ray = MakeUnitDirection(old.position - station.GetPosition());
      for (const WYNMathVector& other : hidden_from) enclosed |= Dot(ray, other) < -0.5;
      hidden_from.push_back(ray);
    }
    if (!AnyWithin(scanned, old, config.GetInitKeepDistance())) return enclosed && !seen;
    return config.GetUpdateMethod() == UpdateMethod::kPreferNew || config.GetMaximumDeltaE() <= 0;
  }

  TestPoints Merge(const TestPoints& old_points, const NUVPointCloudImpl& scan) {
    const TestPoints scanned = StoredPoints(scan);
    for (ScanStation& station : stations) {
      for (const TestPoint& point : scanned) station.AddPoint(point.position);
    }
    TestPoints kept, obsolete;
    for (const TestPoint& old : old_points) {
      (IsObsolete(old, scanned) ? obsolete : kept).push_back(old);
    }
    TestPoints seeds = obsolete;
    std::erase_if(seeds, [&](const TestPoint& point) {
      return AnyWithin(kept, point, config.GetFiltErosionDistance());
    });
    for (const TestPoint& point : obsolete) {
      if (!AnyWithin(seeds, point, config.GetFiltDilationDistance())) kept.push_back(point);
    }
    TestPoints merged = kept;
    for (const TestPoint& point : ThinByVoxels(scan, config.GetVoxelDiagonal())) {
      if (!AnyWithin(kept, point, config.GetInitKeepDistance())) merged.push_back(point);
    }
    return SortedById(merged);
  }
};

}  // namespace

TestPoints MergeByStations(const NUVPointCloudImpl& cloud, TestScan& scan, const UpdateInput& input,
                           const UpdateConfig& config) {
  std::filesystem::path scratch;
  const ScopeExit remove_scratch([&] { std::filesystem::remove_all(scratch); });
  const std::unique_ptr<NUVPointCloudImpl> imported = NewCloud();
  EXPECT_OK(imported->InitAsUpdateAuxiliary(cloud, scan, scratch, nullptr));
  return WithReal(cloud.GetCoordinateSystem(), [&]<class Real>(Real) {
    StationModel<Real> model{config};
    for (std::size_t i = 0; i < input.GetViewpointCount(); ++i) {
      UpdateInput::Viewpoint viewpoint = input.GetViewpoint(i);
      viewpoint.position = viewpoint.position - cloud.GetOrigin();
      model.stations.emplace_back(viewpoint);
    }
    return model.Merge(StoredPoints(cloud), *imported);
  });
}

}  // namespace nuvpc
