/*
 * Defines the stored form of a set and the index that finds its nodes in memory. A header comes
 * first; it decides by its version whether ids and points follow among the nodes or companion
 * streams hold the nodes and attributes. After the nodes are read, linking them derives their
 * positions, child links and key index, on which lookups and the access to ids and points rely.
 * Reading, writing and the size computation describe the same layout separately, so a change to
 * one has to be made in the others.
 */
#include "lod/set.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "base/util/bytes.h"

namespace nuvpc {
namespace {

// The six fields up to `extended_header_size`, packed without padding.
constexpr u64 kHeaderBytes = 26;
constexpr i32 kMaxLevelsRead = 40;
// An older set with more levels than this can be read but not serialized: at 25 levels the table
// is 5 entries short, and the size check in SerializeLODSet fails.
constexpr i32 kMaxLevelsWritten = 20;
constexpr u64 kOldNodeBytes = sizeof(LODKey) + sizeof(u32);
constexpr u64 kOldNodeWithIdsBytes = kOldNodeBytes + 2 * kOldCornerBytes + sizeof(u32);

/// The fields that later versions added after the extended header.
u64 TailBytes(i16 version) {
  // The terms add up, as a version has all the fields of those before it. PackLODHeader relies on
  // this when it cuts the header to length.
  return (version >= kLODVersionWithIds ? sizeof(LODSetInfo::spacing) : 0) +
         (version >= kLODVersionWithOrigin ? sizeof(LODSetInfo::origin) : 0) +
         (version >= kLODVersionWithCompanions ? sizeof(LODSetInfo::id) : 0);
}

Result Skip(NUVPCInputStream& stream, u64 bytes) {
  // Compares with what is left instead of adding to the position, since a huge size from a damaged
  // header could wrap the sum.
  if (bytes > stream.GetSize() - stream.Tell()) return kFail;
  return Failed(stream.Seek(stream.Tell() + bytes)) ? kFail : kOk;
}

Result ReadNext(NUVPCInputStream& stream, std::span<char> bytes) {
  // ReadExactly takes an explicit position and does not move the stream, so Skip does.
  NUVPC_TRY(ReadExactly(stream, stream.Tell(), bytes.data(), bytes.size()));
  return Skip(stream, bytes.size());
}

std::span<const char> BytesOf(std::span<const LODPointIdEntry> ids) {
  return {reinterpret_cast<const char*>(ids.data()), ids.size_bytes()};
}

void PutLevelTable(const LODSet& set, ByteWriter& out) {
  for (i32 level = 0; level < std::min(set.info.header.depth, kMaxLevelsWritten); ++level) {
    const auto on_level = [&](const LODNodeEntry& node) {
      return node.key.depth == kRootDepth + level;
    };
    out.Put(static_cast<u16>(std::count_if(set.nodes.begin(), set.nodes.end(), on_level)));
  }
}

// The order and widths must add up to `kOldNodeWithIdsBytes`, or to `kOldNodeBytes` before ids
// existed, plus the ids and points themselves.
void PutOldNode(const LODSet& set, const LODNodeEntry& node, ByteWriter& out) {
  out.Put(node.key, node.point_count);
  if (set.info.header.version >= kLODVersionWithIds) {
    for (const WYNMathPoint* corner : {&node.box.min, &node.box.max}) {
      out.PutBytes({reinterpret_cast<const char*>(corner), kOldCornerBytes});
    }
    out.Put(node.id_count).PutBytes(BytesOf(set.IdsOf(node)));
  }
  if (const char* points = set.PointsOf(node)) {
    out.PutBytes({points, u64{node.point_count} * set.info.header.point_meta_size});
  }
}

template <u32 kSize>
void SpreadValues(std::span<const char> values, char* field, u32 stride) {
  // The source is packed and the target is not: 12-byte values with a stride of 16 land at 0, 16
  // and 32. The length of `values` must be a multiple of `kSize`, or the last copy reads past its
  // end.
  for (u64 at = 0; at < values.size(); at += kSize, field += stride) {
    std::memcpy(field, values.data() + at, kSize);
  }
}

}  // namespace

std::string GetLODContainerName() {
  return "DEF_OCTREE_LOD_V" + std::to_string(NUVPCLODNodeCache::kVersion);
}

std::string GetLODNodesStreamName(u64 set_id) {
  return "DEF_OCTREE_LOD_NODES_" + std::to_string(set_id);
}

// The set's id keeps the streams of different sets apart: "Intensity" in set 7 gives
// "Intensity_LOD_7".
std::string GetLODAttributeStreamName(std::string_view attribute, u64 set_id) {
  return std::string(attribute).append("_LOD_").append(std::to_string(set_id));
}

bool LODSetInfo::HasKnownRecords() const {
  if (System() == CoordinateSystem::kDouble) return header.version >= kLODVersionWithIds;
  // System answers `kFloat` for every size that is not the double one, so the size has to be
  // compared here.
  return PositionBytes() == PositionSize(CoordinateSystem::kFloat);
}

CoordinateSystem LODSetInfo::System() const {
  return PositionBytes() == PositionSize(CoordinateSystem::kDouble) ? CoordinateSystem::kDouble
                                                                    : CoordinateSystem::kFloat;
}

void LODSet::IndexNodes() {
  by_key.resize(nodes.size());
  std::iota(by_key.begin(), by_key.end(), 0);
  // A stable sort keeps nodes with equal keys in set order, so the first of them survives the
  // removal below. Keys B, A, A sort to 1, 2, 0 and leave 1, 0.
  std::stable_sort(by_key.begin(), by_key.end(),
                   [&](u32 a, u32 b) { return nodes[a].key < nodes[b].key; });
  const auto same_key = [&](u32 a, u32 b) { return nodes[a].key == nodes[b].key; };
  by_key.erase(std::unique(by_key.begin(), by_key.end(), same_key), by_key.end());
}

void LODSet::LinkNodes() {
  // Find searches this index, so it must exist before parents are looked up.
  IndexNodes();
  LODNodeEntry next;
  for (LODNodeEntry& node : nodes) {
    node.index = next.index++;
    // A running sum: nodes of 5, 3 and 7 points start at 0, 5 and 8. The ids are counted
    // separately in the same way.
    node.first_point = std::exchange(next.first_point, next.first_point + node.point_count);
    node.first_id = std::exchange(next.first_id, next.first_id + node.id_count);
    if (node.key.depth == kRootDepth) continue;
    if (const LODNodeEntry* parent = Find(node.key.Ancestor(node.key.depth - 1))) {
      // The parent's index is assigned in this same loop, so parents must stand before their
      // children in `nodes`.
      nodes[parent->index].children[node.key.code % node.children.size()] = node.index;
    }
  }
}

// A binary search that needs `by_key` sorted. The result points into `nodes` and is invalid once
// that is replaced or resized.
const LODNodeEntry* LODSet::Find(const LODKey& key) const {
  const auto found = std::partition_point(by_key.begin(), by_key.end(),
                                          [&](u32 index) { return nodes[index].key < key; });
  return found != by_key.end() && nodes[*found].key == key ? &nodes[*found] : nullptr;
}

// The span is writable although the method is const, as it refers to the shared buffer and not to
// a copy.
std::span<LODPointIdEntry> LODSet::IdsOf(const LODNodeEntry& node) const {
  if (!values_loaded) return {};
  return {ids.As<LODPointIdEntry>() + node.first_id, node.id_count};
}

char* LODSet::PointsOf(const LODNodeEntry& node) const {
  if (node.point_count == 0 || !points.data()) return nullptr;
  return points.data() + node.first_point * info.header.point_meta_size;
}

// Needs the point buffer in place and `values` packed for consecutive points. `size` must be one
// of the three cases; any other is treated as three doubles.
void LODSet::SetPointField(u64 first, std::span<const char> values, u32 offset, u32 size) const {
  const u32 stride = info.header.point_meta_size;
  char* field = points.data() + first * stride + offset;
  switch (size) {
    case sizeof(Colour):
      return SpreadValues<sizeof(Colour)>(values, field, stride);
    case sizeof(Vec3<float>):
      return SpreadValues<sizeof(Vec3<float>)>(values, field, stride);
    default:
      return SpreadValues<sizeof(Vec3<double>)>(values, field, stride);
  }
}

u64 ComputeLODSerializedSize(const LODHeader& header) {
  // Two terms can be huge with a damaged header. Capping each at a quarter of the range keeps the
  // sum from wrapping to a small, plausible size.
  constexpr u64 kCap = std::numeric_limits<u64>::max() / 4;
  u64 size = kHeaderBytes + std::min(header.extended_header_size, kCap) + TailBytes(header.version);
  const bool with_ids = header.version >= kLODVersionWithIds;
  if (with_ids) size += header.point_count * sizeof(LODPointIdEntry);
  // Nodes and points are in streams of their own here; only the ids follow the header.
  if (header.version >= kLODVersionWithCompanions) return size;
  return size + static_cast<u32>(header.depth) * sizeof(u16) +
         header.lod_count * (with_ids ? kOldNodeWithIdsBytes : kOldNodeBytes) +
         std::min(u64{header.point_count} * header.point_meta_size, kCap);
}

// Leaves the stream just behind the header and, in older sets, behind the level table, where the
// nodes begin.
Result ReadLODHeader(NUVPCInputStream& stream, LODSetInfo& info) {
  info = {};
  LODHeader& header = info.header;
  std::vector<char> bytes(kHeaderBytes);
  NUVPC_TRY(ReadNext(stream, bytes));
  ByteReader(bytes).Get(header.version, header.lod_count, header.point_count,
                        header.point_meta_size, header.depth, header.extended_header_size);
  if (header.version < 1 || header.version > NUVPCLODNodeCache::kVersion) return kFail;
  // Checked before the depth is used to size the skip at the end, where 5 levels make 10 bytes.
  if (header.depth < 0 || header.depth > kMaxLevelsRead) return kFail;
  NUVPC_TRY(Skip(stream, header.extended_header_size));

  // What an older version lacks lies past the end, and so reads as zero.
  bytes.resize(TailBytes(header.version));
  NUVPC_TRY(ReadNext(stream, bytes));
  ByteReader(bytes).Get(info.spacing, info.origin, info.id);
  return info.HasCompanions() ? kOk : Skip(stream, header.depth * sizeof(u16));
}

std::vector<char> PackLODHeader(const LODSetInfo& info) {
  const LODHeader& header = info.header;
  std::vector<char> bytes =
      ByteWriter()
          .Put(header.version, header.lod_count, header.point_count, header.point_meta_size,
               header.depth, header.extended_header_size, info.spacing, info.origin, info.id)
          .Take();
  // All fields are written in order of their introduction, so cutting the end removes exactly
  // those the version lacks.
  bytes.resize(kHeaderBytes + TailBytes(header.version));
  return bytes;
}

Result SerializeLODSet(const LODSet& set, std::vector<char>& bytes) {
  ByteWriter out;
  out.PutBytes(PackLODHeader(set.info));
  if (set.info.HasCompanions()) {
    // One id is written for each point, so the header's point count gives the length.
    out.PutBytes(BytesOf({set.ids.As<LODPointIdEntry>(), set.info.header.point_count}));
  } else {
    PutLevelTable(set, out);
    for (const LODNodeEntry& node : set.nodes) PutOldNode(set, node, out);
  }
  std::vector<char> written = out.Take();
  // Catches whatever the writers left out, such as missing points or an extended header, whose
  // size is counted but whose bytes are not written. `bytes` stays untouched on failure.
  if (written.size() != ComputeLODSerializedSize(set.info.header)) return kFail;
  bytes = std::move(written);
  return kOk;
}

std::vector<char> PackLODNodes(std::span<const LODNodeEntry> nodes) {
  ByteWriter out;
  for (const LODNodeEntry& node : nodes) {
    // ReadLODNodes takes the fields in this same order, and each node must come to `kStoredSize`
    // bytes.
    out.Put(node.key, node.index, node.children, node.point_count, node.id_count, node.box,
            node.first_point, node.first_id);
  }
  return out.Take();
}

// Records have a fixed size, so any range can be read alone: node 3 starts at three times
// `kStoredSize`. A failed read leaves `nodes` unchanged.
Result ReadLODNodes(const NUVPCInputStream& stream, u64 first, std::span<LODNodeEntry> nodes) {
  std::vector<char> bytes(nodes.size() * LODNodeEntry::kStoredSize);
  NUVPC_TRY(ReadExactly(stream, first * LODNodeEntry::kStoredSize, bytes.data(), bytes.size()));
  ByteReader in(bytes);
  for (LODNodeEntry& node : nodes) {
    in.Get(node.key, node.index, node.children, node.point_count, node.id_count, node.box,
           node.first_point, node.first_id);
  }
  return kOk;
}

}  // namespace nuvpc
