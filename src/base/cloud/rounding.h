#pragma once

#include <limits>

#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// How far rounding can put a point of the valid `node` outside `box`, its cell. Points are placed
/// in the cloud's precision and relative to the seed cube, so the error grows with both.
inline double RoundingMargin(const NUVPointCloudNode& node, const WYNMathBox& box) {
  constexpr double kRoundings = 8;
  const NUVPointCloudImpl& cloud = *node.GetCloud();
  WYNMathBox reach = box;
  if (cloud.HasMortonSeed()) reach.Add(*cloud.GetMortonSeed());
  const WYNMathVector far = Max(-reach.min, reach.max);
  const double epsilon = WithReal(cloud.GetCoordinateSystem(), []<class Real>(Real) -> double {
    return std::numeric_limits<Real>::epsilon();
  });
  return kRoundings * epsilon * std::max({far.x, far.y, far.z});
}

}  // namespace nuvpc
