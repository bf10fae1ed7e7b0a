// The two volatile bytes in which change detection leaves its verdict for the merge.
#pragma once

#include "nuvpc/types.h"

namespace nuvpc {

// The bits of `kObsoleteName`, on the old cloud.

/// The scan shows the point gone or replaced.
inline constexpr u8 kObsolete = 1;
/// A new point lies within the keep distance. Unset, it may not have been looked for.
inline constexpr u8 kNearNew = 2;
/// What the stations say, once they have been asked: the point is gone whatever lies near it, or
/// only if no new point does.
inline constexpr u8 kStationsAsked = 16;
inline constexpr u8 kLookedThrough = 32;
inline constexpr u8 kEnclosed = 64;
/// That mark has survived the filter.
inline constexpr u8 kConfirmed = 4;
/// An unmarked point lies within the erosion distance, so the point is no seed. Only a filter that
/// takes one neighbour at a time sets it.
inline constexpr u8 kEroded = 8;

constexpr bool IsGone(u8 mark) { return (mark & kObsolete) != 0 && (mark & kConfirmed) != 0; }

// The values of `kRedundantName`, on the new cloud.

inline constexpr u8 kAdmitted = 0;
inline constexpr u8 kRedundant = 1;

}  // namespace nuvpc
