/*
 * Rewrites a node table whose boxes are floats as one with double boxes, taking the new boxes from
 * the stored positions instead of widening the old ones. UpgradeRecords copies what precedes the
 * box in each record, then BoxComputer descends from each root and fills in the boxes from the
 * leaves up. A kNodeTable2 container also has an index table, whose byte offsets are recomputed
 * for the new record size. The new streams are written before the container's header and chunk
 * type change. RescaleNodeRanges adapts the byte ranges held by the update iterations.
 */
#include "core/table_upgrade.h"

#include <cstring>

#include "core/node_records.h"

namespace nuvpc {
namespace {

constexpr std::string_view kUpgradedTableName = "DEF_OCTREE_ACCEL_DOUBLE_BBOX";
constexpr std::string_view kOldIndexName = "DEF_OCTREE_ACCEL_ITABLE";
constexpr std::string_view kUpgradedIndexName = "DEF_OCTREE_ACCEL_DOUBLE_BBOX_ITABLE";

/// What a record that no root leads to keeps as its box.
constexpr WYNMathBox kBoxNotComputed{{0, 0, 0}, {-1, -1, -1}};

// The opaque parts are carried over as read; only `first_byte` depends on the record size.
struct IndexTableEntry {
  u64 first_byte;
  u32 opaque;
  u32 record_count;
  std::array<char, 16> more_opaque;
};
// Entries are moved as raw bytes, so the struct must match the stored form: 8 + 4 bytes put
// `record_count` at 12, and 4 + 16 more make 32.
static_assert(sizeof(IndexTableEntry) == 32 && offsetof(IndexTableEntry, record_count) == 12);

template <class T>
Result WriteStream(NUVPCIDataRepository& repository, std::string_view name,
                   const std::vector<T>& elements) {
  const u64 bytes = elements.size() * sizeof(T);
  NUVPC_TRY(repository.Reserve(bytes));
  const std::unique_ptr<NUVPCOutputStream> stream = repository.CreateStream(name);
  if (!stream) return kUpgradeStreamMissing;
  return stream->WriteAt(0, elements.data(), bytes) == bytes ? kOk : kUpgradeWriteFault;
}

template <class Record>
class BoxComputer {
 public:
  BoxComputer(std::vector<Record>& records, const NUVPCInputStream& positions,
              CoordinateSystem system)
      : records_(records),
        positions_(positions),
        system_(system),
        stored_points_(positions.GetSize() / PositionSize(system)),
        known_(records.size()) {}

  // Works from the bottom up: a parent's box is the union of its children's boxes, so they must be
  // finished first. The points of an inner record are not read.
  Result ComputeNodeBoxRecursive(u64 index, i32 depth) {
    // A cycle ends here too.
    if (index >= records_.size() || depth > kMaxStoredDepth) return kOldTableDamaged;
    if (known_[index]) return kRemark;
    Record& record = records_[index];

    WYNMathBox box;
    bool is_leaf = true;
    for (unsigned octant = 0; octant < 8; ++octant) {
      const u64 child = record.ChildIndex(octant);
      // An octant without a child holds the record's own index, so a record that names itself
      // eight times is a leaf.
      if (child == record.index) continue;
      is_leaf = false;
      NUVPC_TRY(ComputeNodeBoxRecursive(child, depth + 1));
      box.Add(records_[child].Box());
    }
    if (is_leaf) {
      NUVPC_TRY(WithReal(system_, [&]<class Real>(Real) { return AddPoints<Real>(record, box); }));
    }
    record.box_min = box.min;
    record.box_max = box.max;
    // Set only once the box is stored. A record still being computed does not count as known, so a
    // cycle keeps descending until the depth limit stops it.
    known_[index] = true;
    return kOk;
  }

 private:
  template <class Real>
  Result AddPoints(const Record& leaf, WYNMathBox& box) const {
    // Subtracting instead of adding keeps a huge `first_point` from wrapping around. With 100
    // stored points and a leaf of 30, the last valid start is 70, so 80 is refused.
    if (leaf.point_count > stored_points_ || leaf.first_point > stored_points_ - leaf.point_count) {
      return kOldTableDamaged;
    }
    std::vector<Vec3<Real>> points(leaf.point_count);
    const u64 bytes = points.size() * sizeof(Vec3<Real>);
    if (positions_.ReadAt(leaf.first_point * sizeof(Vec3<Real>), points.data(), bytes) != bytes) {
      return kFail;
    }
    for (const Vec3<Real>& point : points) box.Add(point);
    return kOk;
  }

  std::vector<Record>& records_;
  const NUVPCInputStream& positions_;
  CoordinateSystem system_;
  u64 stored_points_;
  std::vector<bool> known_;
};

template <class Child>
Result UpgradeRecords(NUVPCIDataRepository& repository, const NUVPCAcceleratorContainer& container,
                      CoordinateSystem system) {
  using Old = OldNodeRecord<Child, float>;
  using New = OldNodeRecord<Child, double>;
  // `Old` sets the step through the raw bytes below, so records of another size would be cut at
  // the wrong places.
  if (container.GetHeader().record_size != sizeof(Old)) return kOldTableDamaged;
  std::vector<char> old_records;
  if (Failed(container.Read(old_records, 0, container.GetRecordCount()))) return kUpgradeReadFault;

  std::vector<New> records(container.GetRecordCount());
  for (u64 i = 0; i < records.size(); ++i) {
    // The layouts agree up to the box.
    std::memcpy(static_cast<void*>(&records[i]), &old_records[i * sizeof(Old)],
                offsetof(Old, box_min));
    records[i].box_min = kBoxNotComputed.min;
    records[i].box_max = kBoxNotComputed.max;
  }

  const std::unique_ptr<NUVPCInputStream> positions = repository.OpenStream(kPositionName);
  if (!positions) return kUpgradeStreamMissing;
  BoxComputer<New> boxes(records, *positions, system);
  // Roots are recognised by their missing parent, not by their position, so a table may hold
  // several. `boxes` remembers the finished records across them.
  for (u64 i = 0; i < records.size(); ++i) {
    if (records[i].parent == kNoParentRecord) {
      NUVPC_TRY(boxes.ComputeNodeBoxRecursive(i, kRootDepth));
    }
  }
  return WriteStream(repository, kUpgradedTableName, records);
}

Result UpgradeIndexTable(NUVPCIDataRepository& repository, u32 entry_count) {
  const std::unique_ptr<NUVPCInputStream> old_table = repository.OpenStream(kOldIndexName);
  if (!old_table) return kUpgradeStreamMissing;
  const u64 bytes = u64{entry_count} * sizeof(IndexTableEntry);
  // Checked before the allocation, so that a damaged count cannot ask for more memory than the
  // stream has bytes.
  if (bytes > old_table->GetSize()) return kUpgradeReadFault;
  std::vector<IndexTableEntry> entries(entry_count);
  if (old_table->ReadAt(0, entries.data(), bytes) != bytes) return kUpgradeReadFault;

  u64 records_before = 0;
  for (IndexTableEntry& entry : entries) {
    // The old offset is ignored and a running sum takes its place, which needs the entries to be
    // in record order. Counts of 3, 2 and 4 give starts at records 0, 3 and 5, each times the new
    // record size.
    entry.first_byte = records_before * sizeof(AcceleratorNodeRecord4);
    records_before += entry.record_count;
  }
  return WriteStream(repository, kUpgradedIndexName, entries);
}

}  // namespace

bool NeedsUpgrade(const NUVPCAcceleratorContainer& container) {
  return container.GetChunkType() == ContainerChunkType::kNodeTable1 ||
         container.GetChunkType() == ContainerChunkType::kNodeTable2;
}

Result UpgradeAcceleratorToDoubleBBox(NUVPCIDataRepository& repository,
                                      NUVPCAcceleratorContainer& container,
                                      const CloudHeader& header) {
  NUVPCAcceleratorContainer::Header table = container.GetHeader();
  // Kept in a variable because the chunk type is replaced at the end. True selects 32-bit child
  // values and ends in kNodeTable3, false selects 64-bit ones and ends in kNodeTable4.
  const bool has_offsets = container.GetChunkType() == ContainerChunkType::kNodeTable1;
  if (has_offsets) {
    NUVPC_TRY(UpgradeRecords<u32>(repository, container, header.coordinate_system));
  } else {
    NUVPC_TRY(UpgradeRecords<u64>(repository, container, header.coordinate_system));
    NUVPC_TRY(UpgradeIndexTable(repository, table.index_entry_count));
  }
  table.record_kind = has_offsets ? 3 : 4;
  table.record_size = has_offsets ? sizeof(AcceleratorNodeRecord3) : sizeof(AcceleratorNodeRecord4);
  // `table` is a copy, so the container is first touched here, after the streams are complete. The
  // chunk type follows only if the header was accepted.
  NUVPC_TRY(container.SetHeader(table, kUpgradedTableName));
  container.SetChunkType(has_offsets ? ContainerChunkType::kNodeTable3
                                     : ContainerChunkType::kNodeTable4);
  return kOk;
}

// Maps whole records to whole records and keeps the offset within one: from size 100 to 150, byte
// 200 becomes 300 and byte 230 becomes 330. `old_size` must not be zero, and a second call would
// scale the ranges again.
void RescaleNodeRanges(NUVPCUpdateIterationContainer& iterations, u32 old_size, u32 new_size) {
  // A byte that lay inside a record still does, so a damaged range is still refused.
  const auto rescale = [&](u64& byte) { byte = byte / old_size * new_size + byte % old_size; };
  for (NUVPCUpdateIteration& iteration : iterations.Iterations()) {
    rescale(iteration.accelerator.first_node_byte);
    rescale(iteration.accelerator.end_node_byte);
  }
}

}  // namespace nuvpc
