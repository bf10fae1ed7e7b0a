// What one scanner position saw, worked out by asking every cell of its sphere. It shares nothing
// with the engine's stations but the rules they follow.
#pragma once

#include <optional>
#include <vector>

#include "nuvpc/update.h"

namespace nuvpc {

class ModelStation {
 public:
  explicit ModelStation(const UpdateInput::Viewpoint& viewpoint);

  const WYNMathPoint& Position() const { return position_; }
  /// Each cell in view within one disc radius in colatitude, and twice that in angle, of the
  /// point's direction keeps the nearest point.
  void AddPoint(const WYNMathPoint& point);
  /// How far the point lies behind the surface seen around its direction, or nothing when no cell
  /// centre within one disc radius of it holds a point.
  std::optional<double> SignedDistance(const WYNMathPoint& point) const;

 private:
  struct Cell {
    WYNMathVector centre;  // A unit vector, in the frame below.
    double colatitude;
    std::optional<WYNMathPoint> seen;
  };

  /// The unit direction of `offset` in the station's frame.
  WYNMathVector InFrame(const WYNMathVector& offset) const;

  WYNMathPoint position_;
  WYNMathVector x_, y_, z_;  // Azimuth 0, azimuth 90 degrees, the pole.
  double disc_ = 0;
  std::vector<Cell> cells_;  // Only those in the field of view.
};

}  // namespace nuvpc
