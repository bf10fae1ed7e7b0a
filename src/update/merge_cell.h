// The work on one leaf of the merged tree: which old points stay, and how they and the new points
// fall into Morton order.
#pragma once

#include <vector>

#include "core/meta_data_mapping.h"
#include "update/merge_output.h"
#include "update/merged_tree.h"
#include "update/temp_stream_writer.h"

namespace nuvpc {

/// The records of one cloud as a dispatch hands them over.
class DispatchedRecords {
 public:
  DispatchedRecords() = default;
  /// `mapping` leads from the stored layout into these records. `mark_offset` is that of the byte
  /// for which the keep rule asks.
  DispatchedRecords(const RecordLayout& layout, const MetaDataMapping& mapping, u32 mark_offset);

  const RecordLayout& Layout() const { return layout_; }
  u8 MarkOf(const char* record) const { return LoadUnaligned<u8>(record + mark_offset_); }
  /// Writes `record` in the stored layout, with zeros for the attributes that it lacks.
  void Remap(const char* record, char* stored) const;

 private:
  /// Attributes that follow each other in both layouts.
  struct Piece {
    std::optional<u32> source;
    u32 size;
  };

  RecordLayout layout_;
  u32 mark_offset_ = 0;
  std::vector<Piece> pieces_;
};

/// Const, so that all threads of the merge share one.
template <class Real>
struct CellMerger {
  /// Records of one cloud, in Morton order.
  using Records = std::vector<const char*>;

  const UpdateConfig& config;
  MortonQuantizer<Real> frame;
  MergeRecordLayout stored;
  DispatchedRecords old_points;
  DispatchedRecords new_points;

  /// Those of the nodes' records that lie in the cell, found by bisection.
  Records GatherRecordsForCell(const NodeTuples& tuples, const RecordLayout& layout,
                               const MergedNode& cell) const;
  /// Takes out the old points that the scan does away with. An overlap scan needs all the new nodes
  /// that are near them as seen from above.
  void SelectKeptOldPoints(Records& old_records, const NodeTuples& new_nodes) const;
  /// Has the cell stand for records that stay where they are, in the leaf `old_node`.
  void ReferenceOldSlice(MergedNode& cell, const NodeTuple& old_node, const Records& slice) const;
  /// Has the cell stand for both lists, merged into `writer`. Equal codes put old points first.
  /// `old_nodes` hold the old records.
  Result InterleaveCell(MergedNode& cell, const NodeTuples& old_nodes, const Records& old_records,
                        const Records& new_records, TempStreamWriter& writer) const;

 private:
  void SelectOverlapKeptPoints(Records& old_records, const NodeTuples& new_nodes) const;
  static u64 StreamIndexOf(const NodeTuples& nodes, const RecordLayout& layout, const char* record);
  u64 CodeOf(const RecordLayout& layout, const char* record) const {
    return ComputeMortonCode(frame, layout.Position<Real>(record));
  }
};

}  // namespace nuvpc
