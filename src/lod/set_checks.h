// What the node records of a stored set imply, checked before anything trusts them.
#pragma once

#include <span>

#include "lod/set.h"

namespace nuvpc {

/// `kLodSetDamaged` unless the nodes are as a builder writes them: each at its index, their points
/// and ids one run after another adding up to the header's counts, and in a set of companion
/// streams, in set order with distinct keys that fit their depth, each child link leading to the
/// node one level deeper under its octant.
Result CheckLODNodes(const LODSetInfo& info, std::span<const LODNodeEntry> nodes);

/// `kStreamDamaged` if a stream of the set no longer matches the checksum of its commit.
Result CheckLODStream(NUVPCIDataRepository& repository, std::string_view name);

}  // namespace nuvpc
