/*
 * Rewrites the sorted stream without records that repeat the position and the first three colour
 * channels of the one before. The records are read chunk by chunk, compacted in memory and
 * appended to a copy, which then replaces the sorted stream by a rename. Only neighbours are
 * compared, so the pass relies on the sort having brought equal points together.
 */
#include <cstring>
#include <limits>

#include "base/util/guard.h"
#include "builder/passes.h"

namespace nuvpc {
namespace {

/// What makes a point a duplicate. Equal positions have equal codes, so the code is not needed.
template <class Real>
struct Appearance {
  Vec3<Real> position;
  u8 red, green, blue;

  friend bool operator==(const Appearance&, const Appearance&) = default;
};

/// Copies a stream front to back without its repeated records.
template <class Real>
class DistinctCopier {
 public:
  DistinctCopier(const BuildJob& job, const NUVPCInputStream& input, NUVPCOutputStream& output)
      : repository_(job.Repository()),
        layout_(RecordLayout::Of(job.attributes)),
        input_(input),
        output_(output) {}

  // Reads records `first` up to but not including `end`. Calls must go front to back, because
  // `kept_` and `previous_` carry over from one to the next.
  Result Copy(u64 first, u64 end) {
    const u32 stride = layout_.stride;
    while (first < end) {
      const u64 count = std::min(PiecePoints(stride), end - first);
      char* records = Grown(buffer_, count * stride);
      NUVPC_TRY(ReadExactly(input_, first * stride, records, count * stride));
      const u64 distinct = Compact(records, count);
      NUVPC_TRY(FailAs(repository_.Reserve(distinct * stride), kFail));
      // The write position counts kept records, not read ones, so the copy has no gaps.
      NUVPC_TRY(WriteExactly(output_, kept_ * stride, records, distinct * stride));
      kept_ += distinct;
      first += count;
    }
    return kOk;
  }

  u64 Kept() const { return kept_; }

 private:
  // Moves the distinct records to the front of the buffer, in order, and returns their number. For
  // A A B, the second A is skipped, B moves from slot 2 to slot 1, and the result is 2.
  u64 Compact(char* records, u64 count) {
    u64 distinct = 0;
    for (u64 i = 0; i < count; ++i) {
      const char* record = layout_.Record(records, i);
      const Colour colour = layout_.ColourOf(record);
      const Appearance<Real> point{layout_.Position<Real>(record), colour[0], colour[1], colour[2]};
      if (point == previous_) continue;
      // Held by value, since the next piece overwrites the buffer; a repeat across two pieces is
      // thus still found.
      previous_ = point;
      if (distinct != i) std::memcpy(layout_.Record(records, distinct), record, layout_.stride);
      ++distinct;
    }
    return distinct;
  }

  NUVPCIDataRepository& repository_;
  RecordLayout layout_;
  const NUVPCInputStream& input_;
  NUVPCOutputStream& output_;
  std::vector<char> buffer_;
  // Starts as not a number, which no point equals.
  Appearance<Real> previous_{{std::numeric_limits<Real>::quiet_NaN()}, 0, 0, 0};
  u64 kept_ = 0;
};

/// `kUnchanged` if a stream is missing.
template <class Real>
Result WriteDistinctCopy(BuildJob& job, ObservedStep& step, u64& kept) {
  const std::unique_ptr<NUVPCInputStream> input = job.Repository().OpenInputStream(kSortedName);
  const std::unique_ptr<NUVPCOutputStream> output = job.streams.Create(kSortedCopyName);
  if (!input || !output) return kUnchanged;
  DistinctCopier<Real> copier(job, *input, *output);
  for (u64 first = 0; first < job.point_count; first += job.plan.chunk_points) {
    const u64 count = std::min(job.plan.chunk_points, job.point_count - first);
    NUVPC_TRY(copier.Copy(first, first + count));
    step.Progress(count);
  }
  kept = copier.Kept();
  return kOk;
}

}  // namespace

template <class Real>
Result RemoveDuplicatePoints(BuildJob& job) {
  ObservedStep step(job.observer, job.point_count, kStepRemoveDuplicates);
  // Covers each early return as well as `kUnchanged`, where the sorted stream stays as it was.
  ScopeExit drop_copy([&] { job.streams.Drop(kSortedCopyName); });
  u64 kept = 0;
  const Result copied = WriteDistinctCopy<Real>(job, step, kept);
  NUVPC_TRY(copied);
  if (copied != kUnchanged) {
    // Both streams were closed when WriteDistinctCopy returned. The point count changes only after
    // the rename, so it matches the stream under the sorted name.
    NUVPC_TRY(job.streams.Rename(kSortedCopyName, kSortedName));
    drop_copy.Dismiss();
    job.point_count = kept;
  }
  step.End();
  return copied;
}

template Result RemoveDuplicatePoints<float>(BuildJob&);
template Result RemoveDuplicatePoints<double>(BuildJob&);

}  // namespace nuvpc
