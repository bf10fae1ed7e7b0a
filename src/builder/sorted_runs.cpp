#include <mutex>
#include <vector>

#include "base/platform/platform.h"
#include "builder/passes.h"

namespace nuvpc {
namespace {

template <class Real>
void SubtractOrigin(const RecordLayout& layout, const Vec3<Real>& origin, char* records,
                    u64 count) {
  for (u64 i = 0; i < count; ++i) {
    char* record = layout.Record(records, i);
    StoreUnaligned(record + layout.position_offset, layout.Position<Real>(record) - origin);
  }
}

/// Which pieces of a chunk have been read, so that the raw records before the first gap can go
/// while the others are still read.
class ReadPieces {
 public:
  explicit ReadPieces(u64 count) : read_(count, false) {}

  /// Notes the piece, and gives the number of pieces now read without a gap.
  u64 Note(u64 piece) {
    const std::lock_guard lock(mutex_);
    read_[piece] = true;
    while (unbroken_ < read_.size() && read_[unbroken_]) ++unbroken_;
    return unbroken_;
  }

 private:
  std::mutex mutex_;  // Guards the members below.
  std::vector<bool> read_;
  u64 unbroken_ = 0;
};

/// Sorts a chunk in two sweeps that both stay in the cores' caches: pieces are sorted as they are
/// read, and merged as they are written.
template <class Real>
class ChunkSorter {
 public:
  ChunkSorter(const MortonOrder<Real>& order, const Vec3<Real>& origin, const BuildPlan& plan)
      : order_(order),
        origin_(origin),
        thread_bytes_(plan.thread_bytes),
        chunk_(plan.chunk_points * order.layout.stride) {}

  /// Reads and sorts the chunk's pieces, and lets its raw records go as soon as they are read.
  Result ReadRawChunk(RawBuffer<Real>& raw, u64 first, u64 count) {
    const u32 stride = order_.layout.stride;
    const u64 piece_points = SortTaskPoints(count, stride, thread_bytes_);
    pieces_.resize(DivideRoundingUp(count, piece_points));
    ReadPieces read(pieces_.size());
    return ParallelFor(pieces_.size(), [&](u64 piece) {
      const u64 start = piece * piece_points;
      const u64 size = std::min(piece_points, count - start);
      SortScratch& scratch = scratch_.threads.Local();
      char* records = scratch.Records(size * stride);
      NUVPC_TRY(raw.Read(first + start, size, records));
      // Their files go on the sorting cores, rather than on the build's own path afterwards.
      raw.Release(first + std::min(read.Note(piece) * piece_points, count));
      if (origin_ != Vec3<Real>{}) SubtractOrigin(order_.layout, origin_, records, size);

      const RecordRange unsorted{records, size};
      char* sorted = chunk_.data() + start * stride;
      SortRecords(order_, {&unsorted, 1}, scratch, sorted);
      pieces_[piece] = {sorted, size};
      return kOk;
    });
  }

  Result WriteSortedRun(SegmentedStream& run) {
    const u32 stride = order_.layout.stride;
    const auto write = [&](u64 first, const char* records, u64 count) {
      return run.Write(first * stride, records, count * stride);
    };
    return MergeSortedRecords<Real>(order_, pieces_, thread_bytes_, scratch_, write);
  }

  /// Hands the chunk over, its pieces sorted but not yet merged.
  void Keep(BuildJob& job) {
    job.sorted = std::move(chunk_);
    job.sorted_pieces = std::move(pieces_);
  }

 private:
  const MortonOrder<Real>& order_;
  Vec3<Real> origin_;
  u64 thread_bytes_;
  LargeBuffer chunk_;
  std::vector<RecordRange> pieces_;  // Each sorted, and together the chunk.
  MergeScratch scratch_;
};

}  // namespace

template <class Real>
Result SortRuns(BuildJob& job, const MortonOrder<Real>& order, const Vec3<Real>& origin,
                RawBuffer<Real>& raw) {
  const BuildPlan& plan = job.plan;
  if (plan.run_count == 0) return kFail;
  const u32 stride = order.layout.stride;
  ObservedStep step(job.observer, job.point_count * stride, kStepSortRuns);

  ChunkSorter<Real> sorter(order, origin, plan);
  for (u64 number = 0; number < plan.run_count; ++number) {
    const u64 count = plan.RunPoints(number, job.point_count);
    // The run takes over the room of the raw records, on disk and in the file cache.
    NUVPC_TRY(sorter.ReadRawChunk(raw, number * plan.chunk_points, count));
    if (plan.run_count == 1) {
      sorter.Keep(job);
    } else {
      NUVPC_TRY(job.Repository().Reserve(count * stride));
      job.runs.push_back(std::make_unique<SegmentedStream>(job.streams, RunName(number)));
      NUVPC_TRY(sorter.WriteSortedRun(*job.runs.back()));
    }
    step.Progress(count * stride);
  }
  step.End();
  return kOk;
}

template Result SortRuns(BuildJob&, const MortonOrder<float>&, const Vec3<float>&,
                         RawBuffer<float>&);
template Result SortRuns(BuildJob&, const MortonOrder<double>&, const Vec3<double>&,
                         RawBuffer<double>&);

}  // namespace nuvpc
