/*
 * Predicts the outcome of a scan from stations with plain loops over points. The scan is imported
 * into a scratch cloud, each station takes in all its points, and old points are then sorted into
 * kept and obsolete. Erosion and dilation hand some obsolete points back, and the thinned scan
 * fills in where nothing kept is near. Distances between points are computed in the cloud's own
 * precision.
 */
#include "support/station_model.h"

#include <algorithm>
#include <set>

#include "base/util/guard.h"
#include "support/model_station.h"

namespace nuvpc {
namespace {

/// The first point of each voxel of each leaf of the imported scan.
TestPoints ThinByVoxels(const NUVPointCloudImpl& scan, double diagonal) {
  const std::vector<NUVPointCloudNode> leaves = Leaves(scan);
  i32 deepest = kRootDepth;
  for (const NUVPointCloudNode& leaf : leaves) deepest = std::max(deepest, leaf.GetDepth());
  WYNMathBox box;
  EXPECT_OK(scan.GetBoundingBox(box));
  // The sides come from the whole scan's box and its deepest leaf, so every leaf is thinned with
  // the same voxel size, whatever its own depth.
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
        // A flat axis keeps index 0, which avoids dividing by zero below.
        if (sides[a] == 0) continue;
        // A side holds a whole number of voxels: side 1 with diagonal 0.3 gives round(5.77) = 6,
        // so the size is 1/6. The clamp below keeps a point on the leaf's upper face in the last
        // voxel.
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
  std::vector<ModelStation> stations = {};

  /// Whether a point of `points` lies within `distance` of `centre`: nearer than it, or as near
  /// with `closed`. A distance of 0 still reaches points at the centre itself.
  static bool AnyWithin(const TestPoints& points, const TestPoint& centre, double distance,
                        bool closed = false) {
    const auto radius = static_cast<Real>(static_cast<float>(distance));
    return std::any_of(points.begin(), points.end(), [&](const TestPoint& point) {
      const Real square = point.position.As<Real>().SquareDistanceTo(centre.position.As<Real>());
      // Without this a distance of 0 would reach nothing, since 0 < 0 is false.
      if (square == 0) return true;
      if (closed) return static_cast<double>(square) <= distance * distance;
      return square < radius * radius;
    });
  }

  // The order of the tests decides. A station that sees more than the proximity past the point
  // condemns it at once, whatever the others say. Next, a scanned point within the keep distance
  // settles it by the update method, and only then does a station that sees it on the surface
  // protect it.
  bool IsObsolete(const TestPoint& old, const TestPoints& scanned) const {
    const double proximity = config.GetDeltaProximityDistance();
    bool seen = false;
    std::vector<WYNMathVector> hidden_from;
    for (const ModelStation& station : stations) {
      const std::optional<double> behind = station.SignedDistance(old.position);
      if (!behind) continue;
      if (*behind < -proximity) return true;
      if (*behind < proximity) {
        seen = true;
      } else if (*behind < config.GetMaximumObjectThickness()) {
        const WYNMathVector ray = old.position - station.Position();
        hidden_from.push_back(ray * (1 / ray.Length()));
      }
    }
    if (AnyWithinKeepDistance(scanned, old)) {
      switch (config.GetUpdateMethod()) {
        case UpdateMethod::kByDeltaE:
          return config.GetMaximumDeltaE() <= 0;
        case UpdateMethod::kPreferNew:
          return true;
        case UpdateMethod::kOverlapOnly:
          break;
      }
      ADD_FAILURE() << "no such method for a scan from stations";
    }
    if (seen) return false;
    for (std::size_t i = 0; i < hidden_from.size(); ++i) {
      for (std::size_t j = i + 1; j < hidden_from.size(); ++j) {
        // Below -0.5 the two rays are more than 120 degrees apart, so the point is hidden from
        // nearly opposite sides. Opposed rays give -1 and condemn it; perpendicular ones give 0
        // and do not, and a single station is never enough.
        if (Dot(hidden_from[i], hidden_from[j]) < -0.5) return true;
      }
    }
    return false;
  }

  // Unlike AnyWithin, a distance of 0 reaches nothing here, not even a point at the centre.
  bool AnyWithinKeepDistance(const TestPoints& points, const TestPoint& centre) const {
    const auto radius = static_cast<Real>(static_cast<float>(config.GetInitKeepDistance()));
    return std::any_of(points.begin(), points.end(), [&](const TestPoint& point) {
      return point.position.As<Real>().SquareDistanceTo(centre.position.As<Real>()) <
             radius * radius;
    });
  }

  TestPoints Merge(const TestPoints& old_points, const NUVPointCloudImpl& scan) {
    const TestPoints scanned = StoredPoints(scan);
    // Every station needs the whole scan before the first old point is judged. The points stay in
    // the stations, so a model serves one merge.
    for (ModelStation& station : stations) {
      for (const TestPoint& point : scanned) station.AddPoint(point.position);
    }
    TestPoints kept, obsolete;
    for (const TestPoint& old : old_points) {
      (IsObsolete(old, scanned) ? obsolete : kept).push_back(old);
    }
    // The greater of the two distances is an open bound, the lesser a closed one.
    const double erosion = config.GetFiltErosionDistance();
    const double dilation = config.GetFiltDilationDistance();
    TestPoints seeds = obsolete;
    // Obsolete points near a kept one are no seeds, and return below unless a seed lies within the
    // dilation distance. With both distances 0, each seed still reaches itself and stays removed.
    std::erase_if(seeds, [&](const TestPoint& point) {
      return AnyWithin(kept, point, erosion, erosion < dilation);
    });
    for (const TestPoint& point : obsolete) {
      if (!AnyWithin(seeds, point, dilation, dilation < erosion)) kept.push_back(point);
    }
    TestPoints merged = kept;
    for (const TestPoint& point : ThinByVoxels(scan, config.GetVoxelDiagonal())) {
      // The test is against kept, not merged, so new points do not crowd out each other.
      if (!AnyWithinKeepDistance(kept, point)) merged.push_back(point);
    }
    return SortedById(merged);
  }
};

}  // namespace

TestPoints MergeByStations(const NUVPointCloudImpl& cloud, TestScan& scan, const UpdateInput& input,
                           const UpdateConfig& config) {
  std::filesystem::path scratch;
  // Declared before the imported cloud, so the cloud is destroyed first and its directory removed
  // after. The capture by reference reads the path as it stands at exit.
  const ScopeExit remove_scratch([&] { std::filesystem::remove_all(scratch); });
  const std::unique_ptr<NUVPointCloudImpl> imported = NewCloud();
  EXPECT_OK(imported->InitAsUpdateAuxiliary(cloud, scan, scratch, nullptr));
  return WithReal(cloud.GetCoordinateSystem(), [&]<class Real>(Real) {
    StationModel<Real> model{config};
    for (std::size_t i = 0; i < input.GetViewpointCount(); ++i) {
      UpdateInput::Viewpoint viewpoint = input.GetViewpoint(i);
      // Stations must share the frame of the stored positions, which are relative to the cloud's
      // origin.
      viewpoint.position = viewpoint.position - cloud.GetOrigin();
      model.stations.emplace_back(viewpoint);
    }
    return model.Merge(StoredPoints(cloud), *imported);
  });
}

}  // namespace nuvpc
