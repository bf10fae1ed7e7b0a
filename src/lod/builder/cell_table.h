#pragma once

#include <algorithm>
#include <bit>
#include <span>
#include <tuple>
#include <vector>

#include "nuvpc/geometry.h"

namespace nuvpc {

using GridCell = Vec3<u32>;

/// The cell at a distance, in cell edges, from a grid's low corner. One beyond any sensible grid,
/// or not a number, gives a cell at the grid's rim.
inline GridCell CellAt(const WYNMathVector& edges) {
  const auto index = [](double value) {
    constexpr double kRim = 1 << 30;
    value = value > 0 ? value : 0;
    return static_cast<u32>(static_cast<i32>(value < kRim ? value : kRim));
  };
  return {index(edges.x), index(edges.y), index(edges.z)};
}

/// A cell of one of several grids that share a table. Ordered by x, y and z.
struct LODCellKey {
  u32 x = 0, y = 0, z = 0;
  u32 grid = 0;

  friend bool operator==(const LODCellKey&, const LODCellKey&) = default;
  friend bool operator<(const LODCellKey& a, const LODCellKey& b) {
    return std::tie(a.x, a.y, a.z, a.grid) < std::tie(b.x, b.y, b.z, b.grid);
  }
};

/// A hash table whose entries lie side by side, in the order in which they came.
template <class Value>
class CellTable {
 public:
  struct Entry {
    LODCellKey key;
    Value value;
  };

  /// The key's value, which is `initial` if the key is new. Valid until the next insertion.
  Value& Insert(const LODCellKey& key, const Value& initial) {
    u32& slot = slots_[SlotOf(key)];
    if (slot != kFree) return entries_[slot].value;
    slot = static_cast<u32>(entries_.size());
    entries_.push_back({key, initial});
    if (entries_.size() * kSlotsPerEntry > slots_.size()) Grow();
    return entries_.back().value;
  }

  const Value* Find(const LODCellKey& key) const {
    const u32 slot = slots_[SlotOf(key)];
    return slot == kFree ? nullptr : &entries_[slot].value;
  }

  /// Whoever reorders them must clear the table before its next use.
  std::span<Entry> Entries() { return entries_; }

  /// Keeps the storage.
  void Clear() {
    entries_.clear();
    std::fill(slots_.begin(), slots_.end(), kFree);
  }

 private:
  static constexpr u32 kFree = ~u32{0};
  static constexpr std::size_t kSlotsPerEntry = 3;
  static constexpr std::size_t kFirstSlots = 64;

  /// The slot of the key, or the free one where it belongs.
  std::size_t SlotOf(const LODCellKey& key) const {
    const u64 hash = key.x * u64{0x9E3779B97F4A7C15} + key.y * u64{0xC2B2AE3D27D4EB4F} +
                     key.z * u64{0x165667B19E3779F9} + key.grid * u64{0xD6E8FEB86659FD93};
    std::size_t at = hash >> shift_;
    while (slots_[at] != kFree && entries_[slots_[at]].key != key) {
      at = (at + 1) & (slots_.size() - 1);
    }
    return at;
  }

  void Grow() {
    slots_.assign(2 * slots_.size(), kFree);
    --shift_;
    for (u32 i = 0; i < entries_.size(); ++i) slots_[SlotOf(entries_[i].key)] = i;
  }

  std::vector<Entry> entries_;
  std::vector<u32> slots_ = std::vector<u32>(kFirstSlots, kFree);
  int shift_ = std::countl_zero(u64{kFirstSlots - 1});  // Leaves the hash's best bits.
};

}  // namespace nuvpc
