// Fetching the values of a set's points from the cloud's own attribute streams.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "lod/set.h"

namespace nuvpc {

/// Follows a set's point ids back to their source. The ids run through the source in order while
/// their points are spread over the levels, so it reads the source once and scatters the values.
/// It takes about 200 bytes a node, and borrows the set.
class LODGatherer {
 public:
  /// Works out which point of the set each id stands for. `kFail` unless they are loaded and match
  /// one to one.
  Result GroupLODPointIdsByNode(const LODSet& set);
  /// Writes the values of the set's points `first` to `first + count - 1`, on all cores.
  Result Gather(const NUVPCContainer& source, u64 first, u64 count, char* values) const;

 private:
  static constexpr std::size_t kLevels = kMaxDepth - kRootDepth + 1;

  /// Some of one node's ids. Those of one level stand for consecutive points.
  struct Block {
    std::span<const LODPointIdEntry> ids;
    std::array<u32, kLevels> first_points{};
  };
  /// The points of one level of a block.
  struct Run {
    u32 end_point;
    u32 block;
  };
  class BlockReader;

  Result AddBlock(const LODSet& set, const LODKey& key, std::span<const LODPointIdEntry> ids,
                  std::vector<u64>& assigned);

  std::vector<Block> blocks_;
  std::vector<Run> runs_;  // They tile the set's points, in order.
};

}  // namespace nuvpc
