#include "builder/column_writer.h"

#include <cstring>

#include "base/util/guard.h"

namespace nuvpc {
namespace {

using Attribute = NUVPCMetaDataInfo::Attribute;

/// The records of one task: the disk wants large writes, and each attribute gets only its share.
constexpr u64 kPieceBytes = 2 * kMiB;
/// Each thread keeps a column as large as a piece, so a small block has at least this many pieces.
constexpr u64 kLeastPiecesPerBlock = 8;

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
  if (!(copy(std::integral_constant<u32, kCommonSizes>{}) || ...)) copy(attribute.size);
}

}  // namespace

ColumnWriter::ColumnWriter(BuildJob& job)
    : job_(job),
      attributes_(job.attributes.Attributes()),
      stride_(job.attributes.GetTotalMetaDataSize()) {
  const u64 block_bytes = job.plan.stream_block_bytes;
  block_points_ = std::clamp<u64>(block_bytes / stride_, 1, std::max<u64>(job.point_count, 1));
  piece_points_ =
      std::max<u64>(std::min(kPieceBytes, block_bytes / kLeastPiecesPerBlock) / stride_, 1);
}

Result ColumnWriter::Open() {
  for (const Attribute& attribute : attributes_) {
    outputs_.push_back(job_.streams.Create(attribute.name));
    if (!outputs_.back()) return kFail;
  }
  // Not cleared: each block is filled before it is written.
  filling_ = std::make_unique_for_overwrite<char[]>(block_points_ * stride_);
  writing_ = std::make_unique_for_overwrite<char[]>(block_points_ * stride_);
  return kOk;
}

Result ColumnWriter::Take(RecordRange records) {
  while (records.count > 0) {
    if (held_ == block_points_) NUVPC_TRY(Flush());
    const u64 count = std::min(records.count, block_points_ - held_);
    std::memcpy(filling_.get() + held_ * stride_, records.data, count * stride_);
    held_ += count;
    records = {records.data + count * stride_, records.count - count};
  }
  return kOk;
}

Result ColumnWriter::Finish() {
  NUVPC_TRY(Flush());
  NUVPC_TRY(writing_task_.Wait());
  written_ = flushed_;
  return kOk;
}

Result ColumnWriter::Flush() {
  NUVPC_TRY(writing_task_.Wait());
  written_ = flushed_;
  if (held_ == 0) return kOk;
  std::swap(filling_, writing_);
  writing_task_.Run([this, first = flushed_, count = held_] {
    NUVPC_TRY(WriteBlock(writing_.get(), first, count));
    // The disk flushes only when asked, so each written block asks at once unless a sync is
    // still running; a later one then takes all that came meanwhile.
    job_.syncer.SyncAhead();
    return kOk;
  });
  flushed_ += std::exchange(held_, 0);
  return kOk;
}

// Several cores fill the file cache faster than one, even for one file.
Result ColumnWriter::WriteBlock(const char* records, u64 first, u64 count) {
  NUVPC_TRY(job_.Repository().Reserve(count * stride_));
  return ParallelFor(DivideRoundingUp(count, piece_points_), [&](u64 piece) {
    const u64 start = piece * piece_points_;
    const RecordRange part{records + start * stride_, std::min(piece_points_, count - start)};
    std::vector<char>& column = columns_.Local();
    for (std::size_t i = 0; i < attributes_.size(); ++i) {
      const u64 bytes = part.count * attributes_[i].size;
      if (bytes == 0) continue;
      ExtractColumn<1, 2, 4, 8, 12, 24>(part, stride_, attributes_[i], Grown(column, bytes));
      NUVPC_TRY(
          WriteExactly(*outputs_[i], (first + start) * attributes_[i].size, column.data(), bytes));
    }
    return kOk;
  });
}

}  // namespace nuvpc
