// Reading a stored set, which is not trusted: every count is checked against the bytes that exist
// before anything is allocated for it.
#pragma once

#include <memory>
#include <vector>

#include "lod/set.h"

namespace nuvpc {

/// The companion streams that every set of version 4 has. Threads may share them.
struct LODCompanions {
  std::unique_ptr<NUVPCInputStream> nodes;
  std::unique_ptr<NUVPCInputStream> positions;
  std::unique_ptr<NUVPCInputStream> colours;

  /// Opens all three or none: `kLodSetDamaged` if one is missing or shorter than the header says.
  Result Open(NUVPCIDataRepository& repository, const LODSetInfo& info);
  bool IsOpen() const { return nodes != nullptr; }
};

/// What of a set is brought into memory besides its nodes.
enum class LODValues { kNone, kIds, kIdsAndPoints };

/// Reads the node table at once, and then the ids and points node by node.
class LODSetReader {
 public:
  /// The set starts at the stream's cursor. `set` and `companions` are borrowed, and filled.
  LODSetReader(std::unique_ptr<NUVPCInputStream> stream, LODSet& set, LODCompanions& companions)
      : stream_(std::move(stream)), set_(set), companions_(companions) {}

  /// Reads the header of a set that must fit into `size` bytes.
  Result ReadHeader(u64 size, i16 highest_version);
  /// Reads the nodes, and makes room for the `values` that `ReadNode` reads later. Only a set with
  /// companion streams needs the repository, and only such a set may leave its ids out.
  Result ReadTable(NUVPCIDataRepository* repository, LODValues values);
  /// Threads may read different nodes at once.
  Result ReadNode(u64 index) const;
  /// Reads them on all cores.
  Result ReadAllNodes() const;

 private:
  Result ReadTableV4(NUVPCIDataRepository& repository);
  Result ReadLODNodeRecordV1to3(u64& position, LODNodeEntry& node);
  Result ReadTableV1to3();
  Result ReadPointField(const NUVPCInputStream& values, const LODNodeEntry& node, u32 offset,
                        u32 size) const;

  std::unique_ptr<NUVPCInputStream> stream_;
  LODSet& set_;
  LODCompanions& companions_;
  std::vector<u64> id_positions_;  // By node. Before version 4 its points follow its ids.
};

}  // namespace nuvpc
