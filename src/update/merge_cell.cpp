/*
 * Merges the old and new points of one cell, working on pointers into the records of the loaded
 * nodes. The points of the cell are gathered by their code, and the old ones that the scan does
 * away with are dropped, by their marks or by a search near them. A cell then either refers to its
 * old points where they are stored, or has both lists interleaved in code order into a temporary
 * stream. `DispatchedRecords` turns a record of either cloud into the stored layout on the way.
 * The gathered pointers hold only as long as the nodes' records stay in memory.
 */
#include "update/merge_cell.h"

#include <cassert>
#include <cstring>

#include "update/marks.h"
#include "update/point_kd_tree.h"

namespace nuvpc {

DispatchedRecords::DispatchedRecords(const RecordLayout& layout, const MetaDataMapping& mapping,
                                     u32 mark_offset)
    : layout_(layout), mark_offset_(mark_offset) {
  // Joins attributes that also follow each other in the source, to save copies. Sizes 12 and 4 at
  // offsets 0 and 12 become one piece of 16 bytes. An attribute the source lacks has no offset, so
  // it gets a piece of its own.
  for (u32 id = 0; id < mapping.Source().GetMetaDataCount(); ++id) {
    const Piece piece{mapping.DestinationOffset(id), mapping.Source().Attributes()[id].size};
    Piece* last = pieces_.empty() ? nullptr : &pieces_.back();
    if (last && last->source && *last->source + last->size == piece.source) {
      last->size += piece.size;
    } else {
      pieces_.push_back(piece);
    }
  }
}

void DispatchedRecords::Remap(const char* record, char* stored) const {
  for (const Piece& piece : pieces_) {
    if (piece.source) {
      std::memcpy(stored, record + *piece.source, piece.size);
    } else {
      // The stored record may hold leftovers, so an attribute without a source is zeroed rather
      // than skipped.
      std::memset(stored, 0, piece.size);
    }
    stored += piece.size;
  }
}

template <class Real>
auto CellMerger<Real>::GatherRecordsForCell(const NodeTuples& tuples, const RecordLayout& layout,
                                            const MergedNode& cell) const -> Records {
  Records found;
  for (const NodeTuple& tuple : tuples) {
    const char* records = std::get<const char*>(tuple);
    // Halves the range to find the first record whose code is not below the given one, so a node's
    // records must be in code order. For codes 3, 5, 5, 9 and the code 5 it tries places 2, 1 and
    // 0 and returns 1. If all the codes are lower, it returns the count.
    const auto first_not_below = [&](u64 code) {
      u64 low = 0;
      for (u64 high = std::get<NUVPointCloudNode>(tuple).GetClusterPoints(); low < high;) {
        const u64 middle = (low + high) / 2;
        if (CodeOf(layout, layout.Record(records, middle)) < code) {
          low = middle + 1;
        } else {
          high = middle;
        }
      }
      return low;
    };
    // The end is exclusive: a cell with code 64 and a span of 8 takes the codes 64 to 71. Nodes
    // are taken in the order given, so the whole list is in code order only if they are, and
    // `InterleaveCell` relies on that.
    const u64 end = first_not_below(cell.code + CodeSpan(cell.depth));
    for (u64 i = first_not_below(cell.code); i < end; ++i) {
      found.push_back(layout.Record(records, i));
    }
  }
  return found;
}

template <class Real>
void CellMerger<Real>::SelectKeptOldPoints(Records& old_records,
                                           const NodeTuples& new_nodes) const {
  if (config.GetUpdateScanType() == UpdateScanType::kOverlap) {
    SelectOverlapKeptPoints(old_records, new_nodes);
  } else {
    std::erase_if(old_records, [&](const char* old) { return IsGone(old_points.MarkOf(old)); });
  }
}

// Seen from above, a new point does away with the old ones within the proximity distance, and a
// point on the scan's border only with those of them that are within the border distance too.
template <class Real>
void CellMerger<Real>::SelectOverlapKeptPoints(Records& old_records,
                                               const NodeTuples& new_nodes) const {
  const auto position = [&](const char* old) { return old_points.Layout().Position<Real>(old); };
  WYNMathBox column;
  for (const char* old : old_records) column.Add(position(old));
  // Distance is measured only in x and y, so the box is grown by the reach and opened over all
  // heights. The border's reach is never the larger one, so this box does for both searches.
  column = column.Grown(ReachOf(config.GetDeltaProximityDistance()));
  column.min.z = -WYNMathBox::kFar;
  column.max.z = WYNMathBox::kFar;

  const auto index_nearby = [&](bool on_border) {
    return PointKdTree<Real>::BuildXY(
        GatherPointsInBox<Real>(new_nodes, new_points.Layout(), column, [&](const char* record) {
          return UpdOverlapIsBd(new_points.MarkOf(record)) == on_border;
        }));
  };
  const PointKdTree<Real> inner = index_nearby(false);
  const PointKdTree<Real> border = index_nearby(true);

  const auto square = [](double distance) {
    return static_cast<Real>(distance) * static_cast<Real>(distance);
  };
  const Real inner_reach = square(config.GetDeltaProximityDistance());
  // Reaches are squared distances. With a proximity of 0.5 and a border distance of 0.2, an old
  // point 0.3 away (0.09) goes if the new point is an inner one (0.25) and stays if it is on the
  // border (about 0.04). A border distance of 0.8 is cut down to 0.25.
  const Real border_reach =
      std::min(inner_reach, Inclusive<Real>(square(config.GetDeltaBDProximityDistance())));
  std::erase_if(old_records, [&](const char* old) {
    return inner.RadiusSearchXY(position(old), inner_reach) ||
           border.RadiusSearchXY(position(old), border_reach);
  });
}

template <class Real>
void CellMerger<Real>::ReferenceOldSlice(MergedNode& cell, const NodeTuple& old_node,
                                         const Records& slice) const {
  const auto& [records, node] = old_node;
  PointSummary summary;
  for (const char* record : slice) summary.Add<Real>(old_points.Layout(), record);
  cell.rewritten = false;
  // No point is copied, so the slice must not be empty and must be one unbroken run in this node.
  // If the node starts at point 5000 and the slice 320 bytes into its records, a stride of 16
  // gives point 5020.
  cell.SetPoints(node.GetFirstPoint() + (slice.front() - records) / old_points.Layout().stride,
                 summary);
}

template <class Real>
u64 CellMerger<Real>::StreamIndexOf(const NodeTuples& nodes, const RecordLayout& layout,
                                    const char* record) {
  for (const auto& [records, node] : nodes) {
    const u64 offset = static_cast<u64>(record - records);
    // For a record that lies before the node's, the unsigned offset would wrap round, so the
    // pointers are compared as well.
    if (record >= records && offset < node.GetClusterPoints() * layout.stride) {
      return node.GetFirstPoint() + offset / layout.stride;
    }
  }
  assert(false && "a gathered record lies in a node of the cluster");
  return 0;
}

template <class Real>
Result CellMerger<Real>::InterleaveCell(MergedNode& cell, const NodeTuples& old_nodes,
                                        const Records& old_records, const Records& new_records,
                                        TempStreamWriter& writer) const {
  const u64 first = writer.GetRecordCount();
  PointSummary summary;
  const auto emit = [&](const DispatchedRecords& source, const char* record) {
    char* merged = writer.NextRecord();
    source.Remap(record, merged);
    if (stored.source_offset) {
      // Compares addresses, so `emit` has to be given the members themselves and not copies of
      // them.
      const bool is_old = &source == &old_points;
      // Old points store their index plus one, which leaves 0 to mean a new point: the cloud's
      // very first point is stored as 1.
      const u64 index = is_old ? StreamIndexOf(old_nodes, source.Layout(), record) + 1 : 0;
      StoreUnaligned(merged + *stored.source_offset, index);
    }
    // Summed up from the merged record, hence with the stored layout and not the source's.
    summary.Add<Real>(stored, merged);
    return writer.Advance();
  };

  auto next_new = new_records.begin();
  const auto next_new_code = [&] {
    // `kNoCode` must not be below any real code, so that the inner loop stops once the new points
    // have run out.
    return next_new == new_records.end() ? kNoCode : CodeOf(new_points.Layout(), *next_new);
  };
  u64 new_code = next_new_code();
  for (const char* old : old_records) {
    // The comparison is strict, so at equal codes the old point goes first. Old codes 4 and 9 with
    // new codes 4 and 6 come out as old 4, new 4, new 6, old 9.
    for (const u64 old_code = CodeOf(old_points.Layout(), old); new_code < old_code;
         new_code = next_new_code()) {
      NUVPC_TRY(emit(new_points, *next_new++));
    }
    NUVPC_TRY(emit(old_points, old));
  }
  while (next_new != new_records.end()) NUVPC_TRY(emit(new_points, *next_new++));

  cell.rewritten = true;
  // `first` counts records in this writer's stream, not points of the cloud, so it means nothing
  // without the stream. `MarkChangedAndCount` also tells merged cells by it.
  cell.stream = &writer;
  cell.SetPoints(first, summary);
  return kOk;
}

// The member templates are defined in this source file, so another type would have to be
// instantiated here as well.
template struct CellMerger<float>;
template struct CellMerger<double>;

}  // namespace nuvpc
