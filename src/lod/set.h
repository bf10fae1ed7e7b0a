// A level-of-detail set, in memory and as it is stored.
//
// A set starts with a header in the level-of-detail stream. Versions 1 to 3 go on with each node
// and its points. Version 4 goes on with the point ids alone, and keeps the node records and each
// attribute in a companion stream named after the set's id.
#pragma once

#include <array>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "base/platform/platform.h"
#include "core/stream_io.h"
#include "nuvpc/lod.h"

namespace nuvpc {

// The version with which each feature of the format came.
inline constexpr i16 kLODVersionWithIds = 2;
inline constexpr i16 kLODVersionWithOrigin = 3;
inline constexpr i16 kLODVersionWithCompanions = 4;

/// A key has 32 bits, so no node that is built lies deeper.
inline constexpr i32 kMaxLODDepth = 9;
/// What versions 2 and 3 store of each corner of a node's box: its first bytes.
inline constexpr u64 kOldCornerBytes = 12;

std::string GetLODContainerName();
std::string GetLODNodesStreamName(u64 set_id);
std::string GetLODAttributeStreamName(std::string_view attribute, u64 set_id);

/// All that precedes a set's nodes.
struct LODSetInfo {
  LODHeader header;
  double spacing = 0;
  WYNMathPoint origin;
  u64 id = 0;  ///< The iteration for which the set was built.

  bool HasCompanions() const { return header.version >= kLODVersionWithCompanions; }
  /// Whether the point records have one of the two sizes that can be read.
  bool HasKnownRecords() const;
  u32 PositionBytes() const { return header.point_meta_size - sizeof(Colour); }
  CoordinateSystem System() const;
};

struct LODNodeEntry {
  static constexpr u64 kStoredSize = 116;

  LODKey key;
  u32 index = 0;
  std::array<u32, 8> children{};  ///< 0 where there is none.
  u32 point_count = 0;
  u32 id_count = 0;
  WYNMathBox box{{}, {}};
  u64 first_point = 0;
  u64 first_id = 0;
};

/// Set order, in which nodes are stored: by depth, then by code.
constexpr bool PrecedesInSet(const LODKey& a, const LODKey& b) {
  return a.depth != b.depth ? a.depth < b.depth : a.code < b.code;
}

/// A set in flat arrays: 9 bytes a point for the ids, and a point record if those are loaded.
struct LODSet {
  LODSetInfo info;
  std::vector<LODNodeEntry> nodes;  ///< In stored order.
  std::vector<u32> by_key;          ///< Their indices in key order; of equal keys, the first.
  LargeBuffer ids;
  LargeBuffer points;
  /// False where only the nodes were read, and their ids and points stay in the streams.
  bool values_loaded = true;

  /// Fills `by_key`.
  void IndexNodes();
  /// Numbers nodes that are in set order, and derives their children and their first point and id.
  void LinkNodes();

  const LODNodeEntry* Find(const LODKey& key) const;
  /// Empty if the ids are not loaded.
  std::span<LODPointIdEntry> IdsOf(const LODNodeEntry& node) const;
  /// Null if the node has no points or they are not loaded.
  char* PointsOf(const LODNodeEntry& node) const;
  /// Spreads one value per point over the point records from `first` on, at `offset` in each.
  void SetPointField(u64 first, std::span<const char> values, u32 offset, u32 size) const;
};

/// The bytes that a set takes in the level-of-detail stream. It saturates instead of wrapping.
u64 ComputeLODSerializedSize(const LODHeader& header);
/// Reads the header at the cursor, and leaves the cursor at the first node or point id.
Result ReadLODHeader(NUVPCInputStream& stream, LODSetInfo& info);
std::vector<char> PackLODHeader(const LODSetInfo& info);
/// The set's bytes in the level-of-detail stream; `kFail` unless they are as many as the header
/// says.
Result SerializeLODSet(const LODSet& set, std::vector<char>& bytes);

std::vector<char> PackLODNodes(std::span<const LODNodeEntry> nodes);
/// Reads the records from `first` on out of a stream of node records.
Result ReadLODNodes(const NUVPCInputStream& stream, u64 first, std::span<LODNodeEntry> nodes);

/// Writes the header and those of the first `node_count` stored nodes as text.
void DumpLODSet(const LODSet& set, u64 node_count, std::ostream& out);

}  // namespace nuvpc
