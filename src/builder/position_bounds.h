#pragma once

#include <array>
#include <cmath>
#include <limits>

#include "base/util/lanes.h"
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

  /// Adds the positions of `count` records, and says whether all their coordinates are finite.
  bool AddAll(const RecordLayout& layout, const char* records, u64 count) {
    const u64 bytes = count * layout.stride;
    const char* const first = records + layout.position_offset;
    // The last records may lack the room of all four lanes.
    u64 wide = count;
    while (wide > 0 &&
           layout.position_offset + (wide - 1) * layout.stride + sizeof(Lanes<Real>) > bytes) {
      --wide;
    }
    // Two sets of lanes, so that a step need not wait for the one just before it.
    std::array<LaneBounds, 2> lanes;
    u64 i = 0;
    for (; i + 1 < wide; i += 2) {
      lanes[0].Add(first + i * layout.stride);
      lanes[1].Add(first + (i + 1) * layout.stride);
    }
    // Two zeros of both signs tie, and the first of them counts. The sets cannot tell which came
    // first, so then the records are taken one by one, as they came.
    if (lanes[0].TiesOnZeros(lanes[1])) return AddOneByOne(layout, records, 0, count);
    Vec3<Real> probe;  // Stays zero unless a coordinate is infinite or not a number.
    if (i > 0) {
      for (const LaneBounds& set : lanes) set.AddTo(*this, probe);
    }
    return AddOneByOne(layout, records, i, count) && probe.IsFinite();
  }

  /// Empty if nothing was added.
  WYNMathBox Box() const { return {min_.template As<double>(), max_.template As<double>()}; }

 private:
  static constexpr Real kFar = std::numeric_limits<Real>::infinity();

  bool AddOneByOne(const RecordLayout& layout, const char* records, u64 first, u64 end) {
    Vec3<Real> probe;
    for (u64 i = first; i < end; ++i) {
      const Vec3<Real> position = layout.Position<Real>(layout.Record(records, i));
      Add(position);
      probe = probe + position * Real{0};
    }
    return probe.IsFinite();
  }

  /// A position and whatever follows it in the record, one lane a coordinate.
  struct LaneBounds {
    void Add(const char* position) {
      Lanes<Real> lanes;
      LoadLanes(position, lanes);
      min = lanes < min ? lanes : min;
      max = lanes > max ? lanes : max;
      probe += lanes * Real{0};
    }
    bool TiesOnZeros(const LaneBounds& other) const {
      const auto differ = [](Real a, Real b) {
        return a == b && std::signbit(a) != std::signbit(b);
      };
      for (int axis = 0; axis < 3; ++axis) {
        if (differ(min[axis], other.min[axis]) || differ(max[axis], other.max[axis])) return true;
      }
      return false;
    }
    void AddTo(PositionBounds& bounds, Vec3<Real>& finite) const {
      bounds.Add({min[0], min[1], min[2]});
      bounds.Add({max[0], max[1], max[2]});
      finite = finite + Vec3<Real>{probe[0], probe[1], probe[2]};
    }

    Lanes<Real> min = {kFar, kFar, kFar, kFar};
    Lanes<Real> max = {-kFar, -kFar, -kFar, -kFar};
    Lanes<Real> probe = {};
  };

  Vec3<Real> min_{kFar, kFar, kFar};
  Vec3<Real> max_{-kFar, -kFar, -kFar};
};

}  // namespace nuvpc
