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

/// What a new point within the keep distance of an old one means for it, in a scan from stations.
/// The stations are asked first: an old point where a station looked through to a surface behind
/// it goes, however near a new point lies, and the new point stands in its place with its own
/// attributes. Where no new point is near, the stations alone decide; an overlap scan takes every
/// method.
enum class UpdateMethod : u32 {
  /// With a maximum delta E of 0 or less the new point replaces the old one, else the old point
  /// stays (and the new one is left out). The default delta E of 1 keeps the old points.
  kByDeltaE = 0,
  /// Refused with `kInvalidArgument` for a scan from stations.
  kOverlapOnly = 1,
  /// The new point always replaces the old one.
  kPreferNew = 2,
};

/// Distances are in the unit of the positions; the defaults suit metres.
///
/// An update from stations works with any cache whose first tier holds two pages of each cloud, and
/// an overlap scan with one page of each. Where a cache cannot hold a node with all the nodes near
/// it, change detection takes those one at a time, on one thread, and the merge takes the leaves
/// of a merged cell one of each cloud at a time; the result is the same.
class UpdateConfig {
 public:
  UpdateScanType GetUpdateScanType() const { return scan_type_; }
  void SetUpdateScanType(UpdateScanType type) { scan_type_ = type; }
  UpdateMethod GetUpdateMethod() const { return method_; }
  void SetUpdateMethod(UpdateMethod method) { method_ = method; }

  /// A scan from stations is thinned to one point per voxel. The host must set it above 0. Any
  /// diagonal will do: voxels finer than the coordinates can tell apart keep every distinct point.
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
  /// The points found to be gone are eroded and then dilated, which drops stray marks: a marked
  /// point is a seed unless an unmarked one lies within the erosion distance, and a mark stands
  /// when a seed lies within the dilation distance. The greater of the two distances is an open
  /// bound and the lesser a closed one; the seed counts among its own neighbours, so that
  /// distances of 0 let every mark stand.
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

/// Where the scanner stood. A scan from stations needs at least one viewpoint, else the update
/// answers `kNoViewpoint`; an overlap scan reads none.
class UpdateInput {
 public:
  /// One position of the scanner. A station remembers, for each direction in its field of view,
  /// the nearest point that it saw; for a full sphere that takes about 3.2 MB / `angular_step`²
  /// (in degrees), and less for a part of it. The directions need neither unit length nor a right
  /// angle between them, and all values must be finite.
  struct Viewpoint {
    /// In the coordinates of the scan's records, before any origin of the cloud is taken off.
    WYNMathPoint position;
    /// Azimuth 0: where the middle of the field of view lies across the scanner's axis.
    WYNMathVector direction{1, 0, 0};
    /// The axis about which the scanner turns (elevation 90 degrees).
    WYNMathVector second_direction{0, 0, 1};
    /// In degrees, above 0: the angle between neighbouring measurements. Each point covers a disc
    /// of this radius, so a scanner whose row and column steps differ gives the larger of them,
    /// lest the station see gaps between its rows and take nothing away there.
    double angular_step = 0.5;
    /// In degrees, at least 0: how far the field of view reaches above and below the horizon
    /// (90 is the whole sphere).
    double elevation_half_range = 90;
    /// In degrees, at least 0: how far it reaches to either side of `direction` (180 is a full
    /// turn).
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
