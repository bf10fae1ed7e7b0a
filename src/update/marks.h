// The two volatile bytes in which change detection leaves its verdict for the merge.
#pragma once

#include "nuvpc/types.h"

namespace nuvpc {

// The bits of `kObsoleteName`, on the old cloud.

/// The scan shows the point gone or replaced.
inline constexpr u8 kObsolete = 1;
/// That mark has survived the filter.
inline constexpr u8 kConfirmed = 4;

constexpr bool IsGone(u8 mark) { return (mark & kObsolete) != 0 && (mark & kConfirmed) != 0; }

// The values of `kRedundantName`, on the new cloud.

inline constexpr u8 kAdmitted = 0;
inline constexpr u8 kRedundant = 1;

}  // namespace nuvpc
