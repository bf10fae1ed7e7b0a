// The node cache's reads from the companion streams, which need no node in memory.
#include "base/util/guard.h"
#include "lod/node_cache.h"

namespace nuvpc {
namespace {

constexpr u64 kPrefetchBytes = 4 * kMiB;

template <class Real>
void SubtractOrigin(const WYNMathPoint& origin, std::span<char> positions) {
  for (u64 at = 0; at < positions.size(); at += sizeof(Vec3<Real>)) {
    const auto position = LoadUnaligned<Vec3<Real>>(&positions[at]);
    StoreUnaligned(&positions[at], (position.template As<double>() - origin).template As<Real>());
  }
}

/// Appends the node's values to `data`.
Result ReadLODAttributeRange(const NUVPCInputStream& stream, const LODNodeEntry& node, u32 size,
                             std::vector<char>& data) {
  if ((node.first_point + node.point_count) * size > stream.GetSize()) return kFail;
  const u64 start = data.size();
  data.resize(start + u64{node.point_count} * size);
  return ReadExactly(stream, node.first_point * size, data.data() + start, data.size() - start);
}

}  // namespace

// A load opens the streams of the set, after it has checked them against the nodes, and a failed
// load leaves none: it says why.
Result NUVPCLODNodeCacheImpl::Open() {
  if (!container_ || !repository_) return kFail;
  if (!iteration_) return Failed(load_result_) ? load_result_ : kFail;
  // A set too old to have streams of its own has been read whole.
  return companions_.IsOpen() ? kOk : kFail;
}

void NUVPCLODNodeCacheImpl::PrefetchPoints() const {
  if (!companions_.IsOpen()) return;
  companions_.positions->FetchAsync(kPrefetchBytes);
  companions_.colours->FetchAsync(kPrefetchBytes);
}

std::unique_ptr<NUVPCInputStream> NUVPCLODNodeCacheImpl::OpenLODAttribute(
    std::string_view name) const {
  if (!companions_.IsOpen()) return nullptr;
  return repository_->OpenStream(GetLODAttributeStreamName(name, set_.info.id));
}

Result NUVPCLODNodeCacheImpl::ReadNodeEntry(u32 node_id, LODNodeEntry& entry) const {
  const LODHeader& header = GetHeader();
  if (!companions_.IsOpen() || node_id >= header.lod_count) return kFail;
  NUVPC_TRY(ReadLODNodes(*companions_.nodes, node_id, {&entry, 1}));
  const bool inside = entry.first_point <= header.point_count &&
                      entry.point_count <= header.point_count - entry.first_point;
  return inside ? kOk : kFail;
}

// A search of the sorted records. The child links would not do: a node without points is left out
// of the set, and its descendants with it would be out of reach.
u32 NUVPCLODNodeCacheImpl::RetreiveLODNodeID(const LODKey& key) const {
  for (u32 low = 0, high = GetHeader().lod_count; low < high;) {
    const u32 middle = low + (high - low) / 2;
    LODNodeEntry entry;
    if (Failed(Guarded([&] { return ReadNodeEntry(middle, entry); }))) break;
    if (entry.key == key) return middle;
    if (PrecedesInSet(entry.key, key)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return 0;
}

Result NUVPCLODNodeCacheImpl::GetLODPositionAndColorDataFromContainer(u32 node_id, u32& count,
                                                                      std::vector<char>& data,
                                                                      bool subtract_origin) const {
  return Guarded([&] {
    const LODSetInfo& info = set_.info;
    LODNodeEntry node;
    NUVPC_TRY(ReadNodeEntry(node_id, node));
    if (!info.HasKnownRecords()) return kAborted;
    count = node.point_count;
    data.clear();
    NUVPC_TRY(ReadLODAttributeRange(*companions_.positions, node, info.PositionBytes(), data));
    if (subtract_origin) {
      WithReal(info.System(),
               [&](auto real) { SubtractOrigin<decltype(real)>(info.origin, data); });
    }
    return OfTheOpenedCloud(
        repository_, ReadLODAttributeRange(*companions_.colours, node, sizeof(Colour), data));
  });
}

Result NUVPCLODNodeCacheImpl::GetLODMetaDataFromContainer(u32 node_id, std::string_view name,
                                                          u32 element_size, u32& count,
                                                          std::vector<char>& data) const {
  return Guarded([&] {
    LODNodeEntry node;
    NUVPC_TRY(ReadNodeEntry(node_id, node));
    const auto stream = OpenLODAttribute(name);
    if (!stream) return kFail;
    count = node.point_count;
    data.clear();
    return OfTheOpenedCloud(repository_, ReadLODAttributeRange(*stream, node, element_size, data));
  });
}

Result NUVPCLODNodeCacheImpl::OfTheOpenedCloud(NUVPCIDataRepository* repository, Result read) {
  // Another process may have committed since the cloud was opened, and changed what was read.
  const Result current = repository ? repository->CheckCurrent() : kOk;
  return Failed(current) ? current : read;
}

}  // namespace nuvpc
