// Reading a cloud's level of detail back, checking it, and making sets of the older versions.
#pragma once

#include <map>
#include <vector>

#include "support/clouds.h"

namespace nuvpc {

using LODContents = std::map<LODKey, TestPoints>;

std::ostream& operator<<(std::ostream& out, const LODKey& key);

/// `SmallSettings` with which a few thousand `RandomPoints` give a set of five or six levels.
NUVPointCloudSettings SmallLODSettings(CoordinateSystem system = CoordinateSystem::kFloat);

/// The cloud's node cache, loaded. A failure fails the test and throws.
NUVPCLODNodeCache& NodeCacheOf(NUVPointCloudImpl& cloud);
std::vector<LODNodeRecord> NodesOf(const NUVPCLODNodeCache& cache);

/// The points of one node, with every attribute, from the companion streams.
TestPoints ReadLODNode(NUVPointCloudImpl& cloud, const LODKey& key);
/// Those of every node of the current set.
LODContents StoredLOD(NUVPointCloudImpl& cloud);

/// Checks that each point of the current set is a point of the current iteration with all its
/// attributes, in memory and on disk, held once, in its node's box and named by one id. The cloud
/// must have no query, and its points distinct ids.
void ExpectSoundLOD(NUVPointCloudImpl& cloud);

/// A node of a hand-made set.
struct OldLODNode {
  LODKey key;
  TestPoints points;
  std::vector<LODPointIdEntry> ids;
};

/// The bytes of a set of version 1 to 3 with 16-byte records, a spacing of 0.5 and this origin.
std::vector<char> OldLODSet(i16 version, const std::vector<OldLODNode>& nodes,
                            const WYNMathPoint& origin = {});

}  // namespace nuvpc
