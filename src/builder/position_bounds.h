#pragma once

#include "nuvpc/meta_data.h"

namespace nuvpc {

/// The box of some positions, kept in their own precision while it grows.
template <class Real>
class PositionBounds {
 public:
  void Add(const Vec3<Real>& position) {
    min_ = Min(min_, position);
    max_ = Max(max_, position);
  }

  /// Empty if nothing was added.
  WYNMathBox Box() const { return {min_.template As<double>(), max_.template As<double>()}; }

 private:
  static constexpr Real kFar = std::numeric_limits<Real>::infinity();

  Vec3<Real> min_{kFar, kFar, kFar};
  Vec3<Real> max_{-kFar, -kFar, -kFar};
};

}  // namespace nuvpc
