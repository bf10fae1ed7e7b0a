// The five layouts of a stored node record. Builds and updates write only the last.
#pragma once

#include <array>
#include <string_view>

#include "nuvpc/container.h"
#include "nuvpc/node.h"

namespace nuvpc {

inline constexpr std::string_view kNodeTableName = "DEF_OCTREE_ACCEL_WSTRICTMORTON";
/// The parent field of a root, except of one that an update appended: that has all 64 bits set.
inline constexpr u32 kNoParentRecord = 0xFFFFFFFF;

/// A grid can double 20 times, and each time its nodes sink one level.
inline constexpr i32 kMaxStoredDepth = 2 * kMaxDepth + 1;

/// The four older layouts. `Child` is a u32 distance back from the record's own index, 0 for none,
/// or a u64 record index, the record's own for none.
template <class Child, class Real>
struct OldNodeRecord {
  u64 index;
  u64 opaque_first;
  std::array<Child, 8> children;
  u64 opaque_second;
  u32 parent;
  u32 unused;
  u64 first_point;
  u64 point_count;
  Colour colour;
  Vec3<Real> box_min;
  Vec3<Real> box_max;

  /// The record's own index where there is no child.
  u64 ChildIndex(unsigned octant) const {
    return sizeof(Child) == sizeof(u32) ? index - children[octant] : children[octant];
  }
  WYNMathBox Box() const { return {box_min.template As<double>(), box_max.template As<double>()}; }
};

using AcceleratorNodeRecord1 = OldNodeRecord<u32, float>;
using AcceleratorNodeRecord2 = OldNodeRecord<u64, float>;
using AcceleratorNodeRecord3 = OldNodeRecord<u32, double>;
using AcceleratorNodeRecord4 = OldNodeRecord<u64, double>;

struct AcceleratorNodeRecord5 {
  static constexpr u32 kKind = 5;

  u64 index = 0;
  u64 parent = kNoParentRecord;
  std::array<u64, 8> children{};  ///< The record's own index where there is no child.
  u64 first_point = 0;
  u64 point_count = 0;  ///< Of the whole subtree.
  u64 code = 0;
  i32 depth = 0;
  Colour colour{};
  WYNMathBox box{{}, {}};

  u64 ChildIndex(unsigned octant) const { return children[octant]; }
  WYNMathBox Box() const { return box; }
};

template <class Record>
constexpr bool HasLayout(std::size_t size, std::size_t first_point, std::size_t box) {
  return sizeof(Record) == size && offsetof(Record, children) == 16 &&
         offsetof(Record, first_point) == first_point && offsetof(Record, box_min) == box;
}
static_assert(HasLayout<AcceleratorNodeRecord1>(112, 64, 84));
static_assert(HasLayout<AcceleratorNodeRecord2>(144, 96, 116));
static_assert(HasLayout<AcceleratorNodeRecord3>(136, 64, 88));
static_assert(HasLayout<AcceleratorNodeRecord4>(168, 96, 120));
static_assert(sizeof(AcceleratorNodeRecord5) == 160 &&
              offsetof(AcceleratorNodeRecord5, first_point) == 80 &&
              offsetof(AcceleratorNodeRecord5, colour) == 108 &&
              offsetof(AcceleratorNodeRecord5, box) == 112);

/// The container header of a table in the current layout.
inline NUVPCAcceleratorContainerUniversalHeader NodeTableHeader(u64 record_count) {
  return {.record_size = sizeof(AcceleratorNodeRecord5),
          .record_count = record_count,
          .record_kind = AcceleratorNodeRecord5::kKind};
}

}  // namespace nuvpc
