/*
 * Hands on the records in sorted order, batch by batch, until a batch with a count of 0 marks the
 * end. One source merges sorted pieces in memory, whose order is cut into rounds beforehand;
 * another merges runs that it reads through windows. Both fill two buffers by turns, so a batch
 * stays intact while the next one is made. The third source relies on this: it wraps another one
 * and has a task prepare one batch ahead of the caller.
 */
#include "builder/sorted_source.h"

#include <array>
#include <cstring>

#include "base/util/guard.h"

namespace nuvpc {
namespace {

/// Each round merges a part of the order on all cores.
template <class Real>
class PieceMergingSource final : public SortedSource {
 public:
  // Takes the sorted chunk and its pieces out of the job. The cuts are computed from `pieces_`
  // with room from `scratch_`, so both must be declared before `cuts_`. `order` is kept by
  // reference and must outlive the source.
  PieceMergingSource(BuildJob& job, const MortonOrder<Real>& order)
      : order_(order),
        thread_bytes_(job.plan.thread_bytes),
        sorted_(std::move(job.sorted)),
        pieces_(std::move(job.sorted_pieces)),
        cuts_(ChooseCuts(order, pieces_,
                         std::max<u64>(job.plan.round_bytes / order.layout.stride, 1),
                         scratch_.samples)) {
    // Allocated once and left as the system hands it out: a first touch is costly enough.
    u64 largest = 0;
    for (u64 round = 0; round + 1 < cuts_.size(); ++round) {
      // Rounds differ in size, as the cuts are chosen from samples, so the buffers are measured by
      // the largest one.
      largest = std::max(largest, CountShares(round, nullptr));
    }
    for (LargeBuffer& buffer : merged_) buffer = LargeBuffer(largest * order.layout.stride);
  }

  Result Next(RecordRange& records) override {
    records = {nullptr, 0};
    // There is one cut more than there are rounds. Each cut but the last stands just before a
    // sampled record, so no round is empty and could be taken for the end.
    if (round_ + 1 >= cuts_.size()) return kOk;
    std::vector<RecordRange> shares;
    records.count = CountShares(round_, &shares);
    ++round_;
    // Round 0 goes to buffer 1, round 1 to buffer 0, and so on. A batch is overwritten by the
    // second call after the one that returned it.
    char* merged = merged_[round_ % 2].data();
    records.data = merged;
    return MergeSortedRecords<Real>(order_, shares, thread_bytes_, scratch_,
                                    WriterTo(merged, order_.layout.stride));
  }

 private:
  /// The records of the round, and with `shares` where they lie in each piece.
  u64 CountShares(u64 round, std::vector<RecordRange>* shares) const {
    const u32 stride = order_.layout.stride;
    u64 count = 0;
    for (u64 piece = 0; piece < pieces_.size(); ++piece) {
      const RecordRange& records_of_piece = pieces_[piece];
      // Neighbouring rounds count up to the same cut, so the end of one share is the start of the
      // next, and no record is lost or handed on twice.
      const u64 begin = cuts_[round].CountBefore(order_, records_of_piece, piece);
      const u64 end = cuts_[round + 1].CountBefore(order_, records_of_piece, piece);
      if (shares && begin < end) {
        shares->push_back({records_of_piece.data + begin * stride, end - begin});
      }
      count += end - begin;
    }
    return count;
  }

  const MortonOrder<Real>& order_;
  u64 thread_bytes_;
  MergeScratch scratch_;
  LargeBuffer sorted_;
  std::vector<RecordRange> pieces_;
  std::vector<MergeCut> cuts_;
  u64 round_ = 0;
  std::array<LargeBuffer, 2> merged_;  // By turns.
};

/// Each run has a window in memory, and a round hands on all that is sure to come before the
/// records still on disk.
template <class Real>
class MergingSource final : public SortedSource {
 public:
  // Half a block is shared out among the windows: 1000 points and 4 runs give 125 each. The
  // minimum of one point lets each run move on even if the division gives 0. A round takes no more
  // than all windows hold, so each merged buffer is as large as `memory_`.
  MergingSource(const BuildJob& job, const MortonOrder<Real>& order)
      : job_(job),
        order_(order),
        stride_(order.layout.stride),
        window_points_(std::max<u64>(job.plan.block_points / 2 / job.plan.run_count, 1)),
        memory_(job.plan.run_count * window_points_ * stride_),
        merged_{LargeBuffer(memory_.size()), LargeBuffer(memory_.size())},
        windows_(job.plan.run_count),
        records_read_(job.plan.run_count) {}

  Result Next(RecordRange& records) override {
    const LargeBuffer& merged = merged_[++turn_ % 2];
    records = {merged.data(), 0};
    if (Exhausted()) return kOk;
    NUVPC_TRY(RefillWindows());
    const MergeCut horizon = Horizon();
    std::vector<RecordRange> ready;
    for (u64 run = 0; run < windows_.size(); ++run) {
      RecordRange& window = windows_[run];
      const u64 count = horizon.CountBefore(order_, window, run);
      if (count == 0) continue;
      ready.push_back({window.data, count});
      // The window gives up its records before they are merged, but their bytes stay until the
      // next call refills it.
      window = {window.data + count * stride_, window.count - count};
      records.count += count;
    }
    return MergeSortedRecords<Real>(order_, ready, job_.plan.thread_bytes, scratch_,
                                    WriterTo(merged.data(), stride_));
  }

 private:
  u64 Unread(u64 run) const {
    return job_.plan.RunPoints(run, job_.point_count) - records_read_[run];
  }

  bool Exhausted() const {
    for (u64 run = 0; run < windows_.size(); ++run) {
      if (windows_[run].count > 0 || Unread(run) > 0) return false;
    }
    return true;
  }

  /// Tops up the windows that are half empty, so that every read and every round is large.
  Result RefillWindows() {
    std::vector<u64> low;
    for (u64 run = 0; run < windows_.size(); ++run) {
      // Each run is listed at most once, so the parallel refills touch separate windows, counters
      // and streams.
      if (Unread(run) > 0 && windows_[run].count <= window_points_ / 2) low.push_back(run);
    }
    return ParallelFor(low.size(), [&](u64 i) { return Refill(low[i]); });
  }

  Result Refill(u64 run) {
    RecordRange& window = windows_[run];
    char* start = memory_.data() + run * window_points_ * stride_;
    // What is left moves to the front, so that one read can fill the rest: a window of 100 with 40
    // left reads up to 60 more. An empty window may not have any data yet.
    if (window.count > 0) std::memmove(start, window.data, window.count * stride_);
    const u64 count = std::min(window_points_ - window.count, Unread(run));
    SegmentedStream& stream = *job_.runs[run];
    NUVPC_TRY(
        stream.Read(records_read_[run] * stride_, start + window.count * stride_, count * stride_));
    window = {start, window.count + count};
    records_read_[run] += count;
    // Must follow the read, as it removes the files that the run has now passed.
    stream.DropBefore(records_read_[run] * stride_);
    return kOk;
  }

  /// The earliest end of a window behind which its run goes on.
  MergeCut Horizon() const {
    MergeCut horizon{kCodeLimit, windows_.size(), 0};
    for (u64 run = 0; run < windows_.size(); ++run) {
      if (Unread(run) == 0) continue;
      const RecordRange& window = windows_[run];
      // Needs a window that is not empty, which the refill ensures for runs with unread records.
      // The run that sets the horizon gives its whole window, so a round hands on at least one
      // record and its count is not mistaken for the end.
      horizon = std::min(horizon, {order_.CodeAt(window, window.count - 1), run, window.count});
    }
    return horizon;
  }

  const BuildJob& job_;
  const MortonOrder<Real>& order_;
  u32 stride_;
  u64 window_points_;
  LargeBuffer memory_;
  std::array<LargeBuffer, 2> merged_;  // What the rounds hand on, by turns.
  u64 turn_ = 0;
  std::vector<RecordRange> windows_;
  std::vector<u64> records_read_;
  MergeScratch scratch_;
};

// Runs the wrapped source one batch ahead. `prepared_` belongs to the task from Prepare until Wait
// returns, and only then may Next copy it. The caller's batch is valid until its next call, which
// starts work on the buffer that holds it.
class AheadSource final : public SortedSource {
 public:
  explicit AheadSource(std::unique_ptr<SortedSource> source) : source_(std::move(source)) {
    Prepare();
  }

  Result Next(RecordRange& records) override {
    NUVPC_TRY(preparing_.Wait());
    records = prepared_;
    // After an empty batch nothing more is started, so `prepared_` stays empty.
    if (records.count > 0) Prepare();
    return kOk;
  }

 private:
  void Prepare() {
    preparing_.Run([this] { return source_->Next(prepared_); });
  }

  std::unique_ptr<SortedSource> source_;
  RecordRange prepared_;
  TaskGroup preparing_;  // Goes first, while the source is still there.
};

}  // namespace

// The first batch is begun at once, before anyone calls Next, so whatever the source refers to
// must be ready by now.
std::unique_ptr<SortedSource> MakeAheadSource(std::unique_ptr<SortedSource> source) {
  return std::make_unique<AheadSource>(std::move(source));
}

template <class Real>
std::unique_ptr<SortedSource> MakePieceMergingSource(BuildJob& job,
                                                     const MortonOrder<Real>& order) {
  return std::make_unique<PieceMergingSource<Real>>(job, order);
}

template <class Real>
Result MakeMergingSource(const BuildJob& job, const MortonOrder<Real>& order,
                         std::unique_ptr<SortedSource>& source) {
  // Refill looks up `job.runs` by the run's number, so there must be one stream for each planned
  // run.
  if (job.plan.block_points < job.plan.run_count || job.runs.size() != job.plan.run_count) {
    return kFail;
  }
  source = std::make_unique<MergingSource<Real>>(job, order);
  return kOk;
}

template std::unique_ptr<SortedSource> MakePieceMergingSource(BuildJob&, const MortonOrder<float>&);
template std::unique_ptr<SortedSource> MakePieceMergingSource(BuildJob&,
                                                              const MortonOrder<double>&);
template Result MakeMergingSource(const BuildJob&, const MortonOrder<float>&,
                                  std::unique_ptr<SortedSource>&);
template Result MakeMergingSource(const BuildJob&, const MortonOrder<double>&,
                                  std::unique_ptr<SortedSource>&);

}  // namespace nuvpc
