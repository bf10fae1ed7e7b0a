/*
 * Merges the sorted runs into one sorted stream, or just renames the run if there is only one.
 * MergeRuns checks the plan and reports progress, MergeIntoSorted creates the output and asks for
 * rounds until `point_count` records are written, and RunMerger does the rounds. A round refills
 * the windows, finds the horizon up to which the order is settled, and merges what lies before it.
 * The refill must come first, since the horizon is read from the last record of each window.
 */
#include <cstring>

#include "base/platform/platform.h"
#include "base/util/guard.h"
#include "builder/passes.h"

namespace nuvpc {
namespace {

/// Merges in rounds. Each run has a window in memory, and a round writes all that is sure to come
/// before the records still on disk.
template <class Real>
class RunMerger {
 public:
  // The block is shared out evenly: 1000 points and 8 runs give windows of 125. With fewer points
  // than runs a window would hold nothing, which MergeRuns rules out beforehand.
  RunMerger(const BuildJob& job, const MortonOrder<Real>& order)
      : job_(job),
        order_(order),
        stride_(order.layout.stride),
        window_points_(job.plan.block_points / job.plan.run_count),
        memory_(job.plan.run_count * window_points_ * stride_),
        windows_(job.plan.run_count),
        records_read_(job.plan.run_count) {}

  /// Advances `written`, the number of records in `output`.
  Result MergeRound(NUVPCOutputStream& output, u64& written) {
    NUVPC_TRY(RefillWindows());
    const MergeCut horizon = Horizon();
    std::vector<RecordRange> ready;
    const u64 first = written;
    for (u64 run = 0; run < windows_.size(); ++run) {
      RecordRange& window = windows_[run];
      const u64 count = horizon.CountBefore(order_, window, run);
      if (count == 0) continue;
      ready.push_back({window.data, count});
      // Only the view moves on. The records stay in place until the next refill, so `ready` can
      // still point to them.
      window = {window.data + count * stride_, window.count - count};
      written += count;
    }
    return MergeSortedRecords<Real>(order_, ready, scratches_, output, first);
  }

 private:
  u64 Unread(u64 run) const {
    return job_.plan.RunPoints(run, job_.point_count) - records_read_[run];
  }

  /// Tops up the windows that are half empty, so that every read and every round is large.
  Result RefillWindows() {
    std::vector<u64> low;
    for (u64 run = 0; run < windows_.size(); ++run) {
      if (Unread(run) > 0 && windows_[run].count <= window_points_ / 2) low.push_back(run);
    }
    return ParallelFor(low.size(), [&](u64 i) { return Refill(low[i]); });
  }

  Result Refill(u64 run) {
    // Opened anew each time, since there may be more runs than a process may have open files.
    const std::unique_ptr<NUVPCInputStream> input = job_.Repository().OpenStream(RunName(run));
    if (!input) return kFail;
    RecordRange& window = windows_[run];
    char* start = memory_.data() + run * window_points_ * stride_;
    if (window.count > 0) std::memmove(start, window.data, window.count * stride_);
    const u64 count = std::min(window_points_ - window.count, Unread(run));
    NUVPC_TRY(ReadExactly(*input, records_read_[run] * stride_, start + window.count * stride_,
                          count * stride_));
    window = {start, window.count + count};
    records_read_[run] += count;
    return kOk;
  }

  /// The earliest end of a window behind which its run goes on.
  MergeCut Horizon() const {
    // Holds if no run has unread records, and then lets through all that is left.
    MergeCut horizon{kCodeLimit, windows_.size(), 0};
    for (u64 run = 0; run < windows_.size(); ++run) {
      if (Unread(run) == 0) continue;
      const RecordRange& window = windows_[run];
      // The cut lies just behind the window's last record, which exists because a refill leaves no
      // window empty while its run has unread records. That run gives its whole window, so each
      // round makes progress. With the cut behind code 50 of run 1, run 0 gives its codes up to 50
      // but run 2 only those below 50, which keeps equal codes in the order of the runs.
      horizon = std::min(horizon, {order_.CodeAt(window, window.count - 1), run, window.count});
    }
    return horizon;
  }

  const BuildJob& job_;
  const MortonOrder<Real>& order_;
  u32 stride_;
  u64 window_points_;
  LargeBuffer memory_;
  std::vector<RecordRange> windows_;
  std::vector<u64> records_read_;
  PerThread<SortScratch> scratches_;
};

template <class Real>
Result MergeIntoSorted(BuildJob& job, const MortonOrder<Real>& order,
                       const std::function<void(u64)>& on_written) {
  NUVPC_TRY(FailAs(job.Repository().Reserve(job.point_count * order.layout.stride), kFail));
  const std::unique_ptr<NUVPCOutputStream> output = job.streams.Create(kSortedName);
  if (!output) return kFail;
  RunMerger<Real> merger(job, order);
  for (u64 written = 0; written < job.point_count;) {
    NUVPC_TRY(merger.MergeRound(*output, written));
    on_written(written);
  }
  // The runs go only after the last round, so until then they take up room beside the output.
  for (u64 run = 0; run < job.plan.run_count; ++run) job.streams.Drop(RunName(run));
  return kOk;
}

}  // namespace

template <class Real>
Result MergeRuns(BuildJob& job, const MortonOrder<Real>& order) {
  const u32 stride = order.layout.stride;
  const u64 block = job.plan.block_points;
  ObservedStep step(job.observer, job.point_count * stride, kStepMergeRuns);
  if (block < job.plan.run_count) return kFail;

  u64 reported = 0;
  const auto report_whole_blocks = [&](u64 written) {
    // With blocks of 100 records, 250 written ones report two blocks; the other 50 wait for a
    // later call or for the final step of MergeRuns.
    for (; written - reported >= block; reported += block) step.Progress(block * stride);
  };
  if (job.plan.run_count == 1) {
    NUVPC_TRY(FailAs(job.streams.Rename(RunName(0), kSortedName), kFail));
    report_whole_blocks(job.point_count);
  } else {
    NUVPC_TRY(MergeIntoSorted(job, order, report_whole_blocks));
  }
  step.Progress((job.point_count - reported) * stride);
  step.End();
  return kOk;
}

template Result MergeRuns(BuildJob&, const MortonOrder<float>&);
template Result MergeRuns(BuildJob&, const MortonOrder<double>&);

}  // namespace nuvpc
