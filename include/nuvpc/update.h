// What a host tells a cloud about a new scan. All are plain values.
#pragma once

#include <string_view>
#include <vector>

#include "nuvpc/geometry.h"

namespace nuvpc {

/// An optional one-byte attribute of a scan of type `kOverlap`; without it all points are
/// exclusive.
inline constexpr std::string_view kOverlapName = "DEF_UPD_OVERLAP";
inline constexpr u8 kOverlapExclusive = 1;
inline constexpr u8 kOverlapBorder = 2;

constexpr bool UpdOverlapIsExcl(u8 overlap) { return (overlap & kOverlapExclusive) != 0; }
constexpr bool UpdOverlapIsBd(u8 overlap) { return (overlap & kOverlapBorder) != 0; }

/// The marks of change detection, which exist only during an update.
inline constexpr std::string_view kObsoleteName = "DEF_UPD_OBSOLETE";
inline constexpr std::string_view kRedundantName = "DEF_UPD_REDUNDANT";

enum class UpdateScanType : u32 {
  /// Seen from above: the scan's exclusive points replace the old points near them in x and y.
  kOverlap = 1,
  /// Seen from stations: old points go where a station has looked through them.
  kStations = 2,
};

/// What a new point means for an old one within the keep distance, in a scan from stations.
enum class UpdateMethod : u32 {
  kByDeltaE = 0,     ///< It replaces the old point unless the maximum delta E is above 0.
  kOverlapOnly = 1,  ///< Not valid for a scan from stations.
  kPreferNew = 2,    ///< It replaces the old point.
};

/// Distances are in the unit of the positions; the defaults suit metres.
class UpdateConfig {
 public:
  UpdateScanType GetUpdateScanType() const { return scan_type_; }
  void SetUpdateScanType(UpdateScanType type) { scan_type_ = type; }
  UpdateMethod GetUpdateMethod() const { return method_; }
  void SetUpdateMethod(UpdateMethod method) { method_ = method; }

  /// A scan from stations is thinned to one point per voxel. The host must set it above 0.
  double GetVoxelDiagonal() const { return voxel_diagonal_; }
  void SetVoxelDiagonal(double length) { voxel_diagonal_ = length; }
  /// How near an old point must be to a seen surface, or in plan to a new point, to count as there.
  double GetDeltaProximityDistance() const { return proximity_; }
  void SetDeltaProximityDistance(double distance) { proximity_ = distance; }
  /// The same for new points on the border of an overlap scan.
  double GetDeltaBDProximityDistance() const { return border_proximity_; }
  void SetDeltaBDProximityDistance(double distance) { border_proximity_ = distance; }
  /// An old and a new point nearer than this stand for the same spot, and one of them stays.
  double GetInitKeepDistance() const { return keep_distance_; }
  void SetInitKeepDistance(double distance) { keep_distance_ = distance; }
  double GetMaximumDeltaE() const { return maximum_delta_e_; }
  void SetMaximumDeltaE(double delta) { maximum_delta_e_ = delta; }
  /// An old point hidden by less than this from opposite sides is inside a new object; 0 is off.
  double GetMaximumObjectThickness() const { return object_thickness_; }
  void SetMaximumObjectThickness(double thickness) { object_thickness_ = thickness; }
  /// The points found to be gone are eroded and then dilated, which drops stray marks.
  double GetFiltErosionDistance() const { return erosion_; }
  void SetFiltErosionDistance(double distance) { erosion_ = distance; }
  double GetFiltDilationDistance() const { return dilation_; }
  void SetFiltDilationDistance(double distance) { dilation_ = distance; }

 private:
  UpdateScanType scan_type_ = UpdateScanType::kStations;
  UpdateMethod method_ = UpdateMethod::kByDeltaE;
  double voxel_diagonal_ = 0;
  double proximity_ = 0.05;
  double border_proximity_ = 0.02;
  double keep_distance_ = 0.02;
  double maximum_delta_e_ = 1;
  double object_thickness_ = 0;
  double erosion_ = 0.05;
  double dilation_ = 0.1;
};
static_assert(sizeof(UpdateConfig) == 72, "an iteration stores these bytes");

/// Where the scanner stood.
class UpdateInput {
 public:
  /// Angles are in degrees.
  struct Viewpoint {
    WYNMathPoint position;  ///< In the coordinates of the scan's records.
    WYNMathVector direction{1, 0, 0};
    WYNMathVector second_direction{0, 0, 1};  ///< The axis about which the scanner turns.
    double angular_step = 0;
    double elevation_half_range = 90;
    double azimuth_half_range = 180;
  };
  static_assert(sizeof(Viewpoint) == 96, "an iteration stores these bytes");

  void AddViewpoint(const Viewpoint& viewpoint) { viewpoints_.push_back(viewpoint); }
  std::size_t GetViewpointCount() const { return viewpoints_.size(); }
  const Viewpoint& GetViewpoint(std::size_t index) const { return viewpoints_[index]; }

 private:
  std::vector<Viewpoint> viewpoints_;
};

}  // namespace nuvpc
