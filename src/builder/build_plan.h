#pragma once

#include <algorithm>

#include "nuvpc/types.h"

namespace nuvpc {

constexpr u64 DivideRoundingUp(u64 count, u64 size) { return (count + size - 1) / size; }

/// The number of records that one task moves at a time: few enough to stay in a core's cache.
constexpr u64 PiecePoints(u32 stride) { return std::max<u64>(kMiB / 2 / stride, 1); }

/// How a build divides its work to stay within the memory budget.
struct BuildPlan {
  /// The budget is shared out among the processors as long as each gets this much.
  static constexpr u64 kLeastShare = 256 * kMiB;

  u64 chunk_points = 0;  ///< Of each sorted run but the last. 0: the budget holds no record.
  u64 run_count = 0;
  u64 block_points = 0;  ///< The records that fill half the budget.

  static constexpr BuildPlan For(u64 point_count, u32 stride, u64 max_bytes, u32 processors) {
    const u64 data_bytes = point_count * stride;
    const u64 budget = std::min(2 * data_bytes, max_bytes);
    const u64 held = std::min(data_bytes, budget);
    const u64 shares = std::clamp<u64>(held / kLeastShare, 1, std::max(processors, 2U));
    const u64 chunk = held / shares / stride;
    return {chunk, chunk == 0 ? 0 : DivideRoundingUp(point_count, chunk), budget / 2 / stride};
  }

  constexpr u64 RunPoints(u64 run, u64 point_count) const {
    return std::min(chunk_points, point_count - run * chunk_points);
  }
};

}  // namespace nuvpc
