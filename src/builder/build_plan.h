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
  /// Large enough for the disk; a budget of 128 MiB or more gives the attribute streams these.
  static constexpr u64 kMostStreamBlockBytes = 16 * kMiB;
  /// Large enough to keep all cores busy; a budget of 128 MiB or more gives merges in memory these.
  static constexpr u64 kMostRoundBytes = 32 * kMiB;
  /// Below this, the work of cutting up a buffer's records would cost more than its memory saves.
  static constexpr u64 kLeastBufferBytes = 64 * kKiB;

  u64 chunk_points = 0;  ///< Of each sorted run but the last. 0: the budget holds no record.
  u64 run_count = 0;
  u64 block_points = 0;  ///< The records that fill half the budget.
  // The buffers below do not grow with the records, so they take their sizes from the budget that
  // the host set: a small budget then bounds them too. Records sorted in memory stay there until
  // the last of them has reached the streams, so the buffers' room is then what those leave of the
  // budget, though at least a quarter of it.
  u64 stream_block_bytes = 0;  ///< Of each of the attribute streams' two blocks.
  u64 round_bytes = 0;         ///< Of each round of a merge in memory, which may reach twice that.
  u64 thread_bytes = 0;        ///< With which each thread may sort: half the room, shared out.

  static constexpr BuildPlan For(u64 point_count, u32 stride, u64 max_bytes, u32 processors) {
    const u64 data_bytes = point_count * stride;
    const u64 budget = std::min(2 * data_bytes, max_bytes);
    const u64 held = std::min(data_bytes, budget);
    const u64 shares = std::clamp<u64>(held / kLeastShare, 1, std::max(processors, 2U));
    const u64 chunk = held / shares / stride;
    const u64 run_count = chunk == 0 ? 0 : DivideRoundingUp(point_count, chunk);
    const u64 kept = run_count == 1 ? std::min(data_bytes, max_bytes) : 0;
    const u64 room = std::max(max_bytes - kept, max_bytes / 4);
    return {.chunk_points = chunk,
            .run_count = run_count,
            .block_points = budget / 2 / stride,
            .stream_block_bytes = std::clamp(room / 8, kLeastBufferBytes, kMostStreamBlockBytes),
            .round_bytes = std::clamp(room / 4, kLeastBufferBytes, kMostRoundBytes),
            .thread_bytes = std::max(room / 2 / std::max(processors, 1U), kLeastBufferBytes)};
  }

  constexpr u64 RunPoints(u64 run, u64 point_count) const {
    return std::min(chunk_points, point_count - run * chunk_points);
  }
};

}  // namespace nuvpc
