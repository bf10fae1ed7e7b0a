#pragma once

#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// Whether the container has one of the two layouts whose boxes are floats.
bool NeedsUpgrade(const NUVPCAcceleratorContainer& container);

/// Writes such a table again with double boxes, computed from the stored positions, and points the
/// container at it. The old streams stay, and a failure leaves the container as it was. Holds both
/// tables in memory, and the positions of one leaf.
Result UpgradeAcceleratorToDoubleBBox(NUVPCIDataRepository& repository,
                                      NUVPCAcceleratorContainer& container,
                                      const CloudHeader& header);

/// The iterations name their records by byte, so they must follow a change of the record size.
void RescaleNodeRanges(NUVPCUpdateIterationContainer& iterations, u32 old_size, u32 new_size);

}  // namespace nuvpc
