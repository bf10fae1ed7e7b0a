/*
 * Brings a stored set into an `LODSet` in three steps that must run in order: the header, the node
 * table, then the values of single nodes. The table step notes in `id_positions_` where each
 * node's ids start, and sizes the arrays once the nodes have passed their checks. Reading a node
 * then fills just its own range of those arrays, from the one stream for older versions and from
 * the companion streams as well for version 4.
 */
#include "lod/set_reader.h"

#include <algorithm>

#include "core/parallel.h"
#include "lod/set_checks.h"

namespace nuvpc {

Result LODCompanions::Open(NUVPCIDataRepository& repository, const LODSetInfo& info) {
  LODCompanions opened{repository.OpenStream(GetLODNodesStreamName(info.id)),
                       repository.OpenStream(GetLODAttributeStreamName(kPositionName, info.id)),
                       repository.OpenStream(GetLODAttributeStreamName(kColourName, info.id))};
  const auto holds = [](const std::unique_ptr<NUVPCInputStream>& stream, u64 count, u64 size) {
    return stream && stream->GetSize() >= count * size;
  };
  // `PositionBytes` is a subtraction that has no meaning for an unknown record size. With 0, the
  // position stream need only exist.
  const u64 position_bytes = info.HasKnownRecords() ? info.PositionBytes() : 0;
  NUVPC_TRY(CheckLODStream(repository, GetLODNodesStreamName(info.id)));
  // The header names these streams, so one that is missing or short is damage, which a rebuild of
  // the level of detail cures, and not a failure of whatever reads the cloud.
  if (!holds(opened.nodes, info.header.lod_count, LODNodeEntry::kStoredSize) ||
      !holds(opened.positions, info.header.point_count, position_bytes) ||
      !holds(opened.colours, info.header.point_count, sizeof(Colour))) {
    return kLodSetDamaged;
  }
  *this = std::move(opened);
  return kOk;
}

Result LODSetReader::ReadHeader(u64 size, i16 highest_version) {
  if (!stream_) return kFail;
  // Measured before the header is read, since that moves the cursor while the serialized size
  // counts the header too. With a `size` of 1000 and 600 bytes left in the stream, the set may
  // take 600.
  const u64 available = std::min(size, stream_->GetSize() - stream_->Tell());
  NUVPC_TRY(ReadLODHeader(*stream_, set_.info));
  if (ComputeLODSerializedSize(set_.info.header) > available) return kFail;
  return set_.info.header.version > highest_version ? kInvalidArgument : kOk;
}

Result LODSetReader::ReadTable(NUVPCIDataRepository* repository, LODValues values) {
  const LODSetInfo& info = set_.info;
  // Before version 4 the ids and points lie between the node records, so there is no form of such
  // a set without them.
  if (values == LODValues::kNone && !info.HasCompanions()) return kUnexpected;
  if (info.HasCompanions()) {
    if (!repository || !info.HasKnownRecords()) return kUnexpected;
    NUVPC_TRY(ReadTableV4(*repository));
  } else {
    NUVPC_TRY(ReadTableV1to3());
  }
  // Must precede the index and the buffers: it proves that the nodes' ranges join up to the
  // header's counts, which keeps `ReadNode` inside the arrays.
  NUVPC_TRY(CheckLODNodes(info, set_.nodes));
  set_.IndexNodes();
  set_.values_loaded = values != LODValues::kNone;
  const u64 count = info.header.point_count;
  if (set_.values_loaded && info.header.version >= kLODVersionWithIds) {
    set_.ids = LargeBuffer(count * sizeof(LODPointIdEntry));
  }
  // A version 1 set with records of another size gets no point buffer, and `ReadNode` then stops
  // after the ids.
  if (values == LODValues::kIdsAndPoints && info.HasKnownRecords()) {
    set_.points = LargeBuffer(count * info.header.point_meta_size);
  }
  return kOk;
}

Result LODSetReader::ReadTableV4(NUVPCIDataRepository& repository) {
  NUVPC_TRY(companions_.Open(repository, set_.info));
  // `Open` has found room for this many records in the node stream, so the count cannot ask for
  // more memory than the stored bytes justify.
  set_.nodes.resize(set_.info.header.lod_count);
  NUVPC_TRY(ReadLODNodes(*companions_.nodes, 0, set_.nodes));
  for (const LODNodeEntry& node : set_.nodes) {
    // The cursor stands at the first point id, and all ids follow in node order. At 9 bytes each,
    // a node with `first_id` 10 starts 90 bytes further on.
    id_positions_.push_back(stream_->Tell() + node.first_id * sizeof(LODPointIdEntry));
  }
  return kOk;
}

Result LODSetReader::ReadLODNodeRecordV1to3(u64& position, LODNodeEntry& node) {
  const LODSetInfo& info = set_.info;
  const auto read = [&](void* field, u64 bytes) {
    position += bytes;
    return stream_->Read(field, bytes) == bytes;
  };
  // `position` is kept apart from the stream's cursor, because the ids and points of the node
  // before were stepped over and not read.
  if (Failed(stream_->Seek(position)) || !read(&node.key, sizeof node.key) ||
      !read(&node.point_count, sizeof node.point_count)) {
    return kFail;
  }
  if (info.header.version >= kLODVersionWithIds &&
      !(read(&node.box.min, kOldCornerBytes) && read(&node.box.max, kOldCornerBytes) &&
        read(&node.id_count, sizeof node.id_count))) {
    return kFail;
  }
  // Version 1 leaves `id_count` at 0, so this is then where the points start.
  id_positions_.push_back(position);
  position += node.id_count * sizeof(LODPointIdEntry);
  if (info.HasKnownRecords()) position += u64{node.point_count} * info.header.point_meta_size;
  return kOk;
}

Result LODSetReader::ReadTableV1to3() {
  // Version 1 skips point records of any other size than its own.
  if (!set_.info.HasKnownRecords() && set_.info.header.version >= kLODVersionWithIds) return kFail;
  u64 position = stream_->Tell();
  // Grows by one node per record read, so a false count ends at the first failed read and not in a
  // huge allocation. `next` hands each node its index and its first point and id.
  for (LODNodeEntry next; next.index < set_.info.header.lod_count; ++next.index) {
    LODNodeEntry& node = set_.nodes.emplace_back(next);
    NUVPC_TRY(ReadLODNodeRecordV1to3(position, node));
    next.first_point += node.point_count;
    next.first_id += node.id_count;
  }
  return kOk;
}

Result LODSetReader::ReadNode(u64 index) const {
  const LODSetInfo& info = set_.info;
  const LODNodeEntry& node = set_.nodes[index];
  const std::span<LODPointIdEntry> ids = set_.IdsOf(node);
  // Reads nothing where the set has no ids or they were left out, as the span is then empty.
  NUVPC_TRY(ReadExactly(*stream_, id_positions_[index], ids.data(), ids.size_bytes()));
  char* points = set_.PointsOf(node);
  if (!points) return kOk;
  if (!info.HasCompanions()) {
    return ReadExactly(*stream_, id_positions_[index] + ids.size_bytes(), points,
                       u64{node.point_count} * info.header.point_meta_size);
  }
  // A point record is the position followed by the colour, so the two streams are woven together
  // at offsets 0 and `PositionBytes()`.
  NUVPC_TRY(ReadPointField(*companions_.positions, node, 0, info.PositionBytes()));
  return ReadPointField(*companions_.colours, node, info.PositionBytes(), sizeof(Colour));
}

Result LODSetReader::ReadPointField(const NUVPCInputStream& values, const LODNodeEntry& node,
                                    u32 offset, u32 size) const {
  // The stream holds the values back to back, while in memory they lie a whole record apart, hence
  // the detour through a buffer.
  std::vector<char> bytes(u64{node.point_count} * size);
  NUVPC_TRY(ReadExactly(values, node.first_point * size, bytes.data(), bytes.size()));
  set_.SetPointField(node.first_point, bytes, offset, size);
  return kOk;
}

Result LODSetReader::ReadAllNodes() const {
  return ParallelFor(set_.nodes.size(), [this](u64 index) { return ReadNode(index); });
}

}  // namespace nuvpc
