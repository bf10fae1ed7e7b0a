/*
 * Splits the sorted stream of whole records into one output stream per attribute. The points are
 * taken block by block, and the pieces of a block run in parallel: each reads its records, copies
 * out one column per attribute and writes it at the place that its point numbers give. No two
 * pieces share a range of an output, so they may finish in any order.
 */
#include <cstring>

#include "builder/passes.h"

namespace nuvpc {
namespace {

using Attribute = NUVPCMetaDataInfo::Attribute;

/// Reads the points [first, first + count), passing over the records that were dropped.
Result ReadKeptRecords(const NUVPCInputStream& sorted, std::span<const DroppedRange> dropped,
                       u32 stride, u64 first, u64 count, char* records) {
  // `first` and `before_point` count kept points, and `total` is the number of records dropped up
  // to and including a range, so the ranges must be in order. With ranges {before 10, total 3} and
  // {before 20, total 5}, the points 8 to 22 are read as the records 8 to 9, 13 to 22 and 25 to
  // 27.
  auto next = std::partition_point(dropped.begin(), dropped.end(), [&](const DroppedRange& range) {
    return range.before_point <= first;
  });
  u64 skipped = next == dropped.begin() ? 0 : std::prev(next)->total;
  // The step to the next range runs only if `stop` fell short of `end`, which proves that `next`
  // is a real range.
  for (const u64 end = first + count;; skipped = next++->total) {
    const u64 stop = next == dropped.end() ? end : std::min(end, next->before_point);
    const u64 bytes = (stop - first) * stride;
    NUVPC_TRY(ReadExactly(sorted, (first + skipped) * stride, records, bytes));
    if (stop == end) return kOk;
    records += bytes;
    first = stop;
  }
}

/// `Size` is a constant for the common sizes, whose copies then need no call.
template <class Size>
void CopyValues(const char* from, u32 stride, u64 count, Size size, char* to) {
  for (u64 i = 0; i < count; ++i) std::memcpy(to + i * size, from + i * stride, size);
}

template <u32... kCommonSizes>
void ExtractColumn(const RecordRange& records, u32 stride, const Attribute& attribute, char* to) {
  const auto copy = [&](auto size) {
    if (size != attribute.size) return false;
    CopyValues(records.data + attribute.offset, stride, records.count, size, to);
    return true;
  };
  // The fold stops at the first constant that equals the size. A size of 4 gets a copy with a
  // fixed length; a size of 6 matches none and takes the last call, with the length known only at
  // run time.
  if (!(copy(std::integral_constant<u32, kCommonSizes>{}) || ...)) copy(attribute.size);
}

class AttributeWriter {
 public:
  explicit AttributeWriter(BuildJob& job)
      : job_(job),
        attributes_(job.attributes.Attributes()),
        stride_(job.attributes.GetTotalMetaDataSize()) {}

  Result Open() {
    sorted_ = job_.Repository().OpenInputStream(kSortedName);
    if (!sorted_) return kFail;
    for (const Attribute& attribute : attributes_) {
      // In the order of the attributes, since WritePiece finds an attribute's output by the same
      // index.
      outputs_.push_back(job_.streams.Create(attribute.name));
      if (!outputs_.back()) return kFail;
    }
    return kOk;
  }

  Result WriteBlock(u64 first, u64 count) {
    // Asked for the whole block at once, so a refusal comes before any of its pieces has written.
    NUVPC_TRY(job_.Repository().Reserve(count * stride_));
    // At a stride of 32 a piece has 8 * 16,384 = 131,072 points, so a block of 300,000 makes three
    // pieces, the last of 37,856.
    const u64 piece_points = kPiecesPerTask * PiecePoints(stride_);
    return ParallelFor(DivideRoundingUp(count, piece_points), [&](u64 piece) {
      const u64 start = piece * piece_points;
      return WritePiece(first + start, std::min(piece_points, count - start));
    });
  }

 private:
  /// Each attribute gets only its share of a task's bytes, and the disk wants large writes.
  static constexpr u64 kPiecesPerTask = 8;

  struct Buffers {
    std::vector<char> records;
    std::vector<char> column;
  };

  Result WritePiece(u64 first, u64 count) {
    // Each thread uses its buffers again for its next piece. Records and column are separate, so
    // growing the column leaves `records` valid.
    Buffers& buffers = buffers_.Local();
    char* records = Grown(buffers.records, count * stride_);
    NUVPC_TRY(ReadKeptRecords(*sorted_, job_.dropped, stride_, first, count, records));
    for (std::size_t i = 0; i < attributes_.size(); ++i) {
      const u32 size = attributes_[i].size;
      if (size == 0) continue;
      char* column = Grown(buffers.column, count * size);
      ExtractColumn<1, 2, 4, 8, 12, 24>({records, count}, stride_, attributes_[i], column);
      NUVPC_TRY(WriteExactly(*outputs_[i], first * size, column, count * size));
    }
    return kOk;
  }

  BuildJob& job_;
  std::span<const Attribute> attributes_;
  u32 stride_;
  std::unique_ptr<NUVPCInputStream> sorted_;
  std::vector<std::unique_ptr<NUVPCOutputStream>> outputs_;
  PerThread<Buffers> buffers_;
};

Result WriteBlocks(BuildJob& job, ObservedStep& step) {
  AttributeWriter writer(job);
  NUVPC_TRY(writer.Open());
  for (u64 first = 0; first < job.point_count; first += job.plan.block_points) {
    const u64 count = std::min(job.plan.block_points, job.point_count - first);
    NUVPC_TRY(writer.WriteBlock(first, count));
    step.Progress(count);
  }
  return kOk;
}

}  // namespace

Result WriteAttributeStreams(BuildJob& job) {
  ObservedStep step(job.observer, job.point_count, kStepAttributeStreams);
  // On failure the sorted stream is kept. On success the writer is gone by now, and with it the
  // open input, before the stream is dropped.
  NUVPC_TRY(WriteBlocks(job, step));
  job.streams.Drop(kSortedName);
  step.End();
  return kOk;
}

}  // namespace nuvpc
