/*
 * Moves a node's records between its page and a packed buffer, steered by a mask with one bit per
 * point. Selection fills the mask, the set bits are counted, and gathering copies each run of set
 * bits to the next free place in the buffer. Storing edits walks the same mask, so that every
 * record finds the point it came from; mask and count must therefore stay as they were between the
 * two. The digest works on the page alone.
 */
#include "access/dispatch/node_filter.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/query_evaluator.h"

namespace nuvpc {
namespace {

/// Calls `visit` with each run of set bits and the number of set bits before it.
template <class Visit>
void ForEachRun(const WorkBuffer& buffer, const Visit& visit) {
  const std::vector<bool>& mask = buffer.mask;
  // A full count goes out as one run and no bit is read. An empty mask lands here too, with a run
  // of length 0.
  if (buffer.count == mask.size()) return visit(PointRun{0, buffer.count}, 0);
  // The loop stops by the number of set bits, so the search for the next one needs no bounds
  // check, provided that `count` is exact. With the mask 0 1 1 0 1 and a count of 3, the visits
  // are points 1 to 2 with 0 before, then point 4 with 2 before.
  for (u64 point = 0, before = 0; before < buffer.count;) {
    while (!mask[point]) ++point;
    const u64 first = point;
    while (point < mask.size() && mask[point]) ++point;
    visit(PointRun{first, point - first}, before);
    before += point - first;
  }
}

// The buffer is addressed as a page of `count` points, so `count` must be final before any column
// is asked for.
Column BufferColumn(const PageCache& cache, WorkBuffer& buffer, const CachedAttribute& attribute) {
  return cache.ColumnOf(buffer.records.data(), buffer.count, attribute);
}

}  // namespace

Result NodeFilter::FilterNodePointsByQuery(NUVPointCloudNode& node, WorkBuffer& buffer) const {
  if (!IsActive()) return kUnchanged;
  const Result selected = SelectPoints(node, buffer.mask);
  NUVPC_TRY(selected);
  buffer.count = selected == kUnchanged ? buffer.mask.size()
                                        : std::count(buffer.mask.begin(), buffer.mask.end(), true);
  Gather(node, buffer);
  // Only the count shrinks. From here on `GetClusterPoints` gives the number of records, not the
  // length of the mask.
  node = {node.GetCloud(), node.GetId(), buffer.count, node.GetFirstPoint()};
  return kOk;
}

void NodeFilter::CopyNodePoints(const NUVPointCloudNode& node, WorkBuffer& buffer) const {
  buffer.count = node.GetClusterPoints();
  buffer.mask.assign(buffer.count, true);
  Gather(node, buffer);
}

// `keep` is indexed by record, not by point: with the mask 0 1 1, `keep[1]` decides about point 2.
void NodeFilter::StoreEdits(const NUVPointCloudNode& node, WorkBuffer& buffer,
                            const std::vector<bool>* keep) const {
  for (const CachedAttribute& attribute : cache_.Attributes()) {
    if (!attribute.editable) continue;
    const Column from = BufferColumn(cache_, buffer, attribute);
    const Column to = cache_.ColumnOf(node, attribute);
    // Only the stored bytes of a widened value, so that the page says what the stream will.
    const auto store = [&](u64 record, u64 point, u64 count) {
      CopyValues(from.From(record), to.From(point), attribute.stored_size, count);
    };
    ForEachRun(buffer, [&](PointRun run, u64 record) {
      if (!keep) return store(record, run.first, run.count);
      for (u64 i = 0; i < run.count; ++i) {
        if ((*keep)[record + i]) store(record + i, run.first + i, 1);
      }
    });
  }
}

u64 NodeFilter::Fingerprint(const NUVPointCloudNode& node, bool editable) const {
  // A multiply and a rotation by a prime carry every bit of a word into the rest of the digest.
  constexpr u64 kMultiplier = 0x9E3779B97F4A7C15;
  constexpr int kRotation = 29;
  u64 digest = 0;
  const auto mix = [&](u64 word) { digest = std::rotl((digest ^ word) * kMultiplier, kRotation); };
  const auto mix_bytes = [&](const char* bytes, u64 size) {
    for (; size >= sizeof(u64); bytes += sizeof(u64), size -= sizeof(u64)) {
      mix(LoadUnaligned<u64>(bytes));
    }
    // The remaining 0 to 7 bytes are padded with zeros to a word, which is mixed in even when none
    // remain: 20 bytes give two full words and a tail of 4 bytes.
    u64 tail = 0;
    std::memcpy(&tail, bytes, size);
    mix(tail);
  };
  for (const CachedAttribute& attribute : cache_.Attributes()) {
    if (attribute.editable != editable) continue;
    const Column column = cache_.ColumnOf(node, attribute);
    // Packed values are digested in one sweep, strided ones point by point, each with its own
    // tail. Equal values can thus give different digests under different layouts, so compare only
    // digests taken under the same one.
    if (column.stride == attribute.size) {
      mix_bytes(column.data, attribute.size * node.GetClusterPoints());
      continue;
    }
    for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
      mix_bytes(column.From(i).data, attribute.size);
    }
  }
  return digest;
}

Result NodeFilter::SelectPoints(const NUVPointCloudNode& node, std::vector<bool>& passes) const {
  StoredColumns stored(cloud_, node.GetFirstPoint(), node.GetClusterPoints());
  const auto find_column = [&](const std::string& name, PointColumn& column) {
    const u32 id = cache_.Layout().GetMetaDataId(name);
    // The test for `kAbsent` comes first because the id is then used as an index.
    if (id == NUVPCMetaDataInfo::kAbsent || !cache_.Attributes()[id].as_stored ||
        !cache_.IsInL1(cache_.FindPage(node.GetFirstPoint()))) {
      return stored.Read(name, column);
    }
    const Column cached = cache_.ColumnOf(node, cache_.Attributes()[id]);
    column = {cached.data, cached.stride};
    return kOk;
  };
  return ComputePassMask(cloud_, expression_, node, node.GetClusterPoints(), std::ref(find_column),
                         passes);
}

void NodeFilter::Gather(const NUVPointCloudNode& node, WorkBuffer& buffer) const {
  const u32 record_size = cache_.RecordSize();
  // Sized for all points of the node, not just the passing ones: 100 points of 24 bytes take 2400
  // bytes even if 10 pass. Growing can move the storage, so it happens before any pointer into it
  // is taken.
  if (const u64 bytes = buffer.mask.size() * record_size; buffer.records.size() < bytes) {
    buffer.records.resize(bytes);
  }
  const auto gather = [&](Column from, Column to, u32 size) {
    ForEachRun(buffer, [&](PointRun run, u64 record) {
      CopyValues(from.From(run.first), to.From(record), size, run.count);
    });
  };
  // With whole records side by side, the record counts as one wide column and each run is a single
  // copy.
  if (cache_.Config().format.point_major) {
    gather({cache_.RecordsOf(node), record_size}, {buffer.records.data(), record_size},
           record_size);
    return;
  }
  for (const CachedAttribute& attribute : cache_.Attributes()) {
    gather(cache_.ColumnOf(node, attribute), BufferColumn(cache_, buffer, attribute),
           attribute.size);
  }
}

}  // namespace nuvpc
