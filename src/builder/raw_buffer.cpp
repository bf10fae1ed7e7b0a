#include "builder/raw_buffer.h"

#include <utility>

#include "base/util/guard.h"
#include "builder/position_bounds.h"

namespace nuvpc {
namespace {

template <class Real>
Result MeasureRecords(const RecordLayout& layout, std::span<const char> records, WYNMathBox& box) {
  if (records.size() % layout.stride != 0) return kInvalidArgument;
  PositionBounds<Real> bounds;
  const bool finite = bounds.AddAll(layout, records.data(), records.size() / layout.stride);
  box = bounds.Box();
  return finite ? kOk : kInvalidArgument;
}

}  // namespace

template <class Real>
Result RawBuffer<Real>::Append(std::span<const char> records, bool flush) {
  WYNMathBox box;
  NUVPC_TRY(MeasureRecords<Real>(layout_, records, box));
  NUVPC_TRY(FinishSpill());
  if (!flush && pending_.size() > kSpillBytes) NUVPC_TRY(StartSpill());
  pending_.insert(pending_.end(), records.begin(), records.end());
  box_.Add(box);
  return flush ? Guarded([this] { return Spill(); }) : kOk;
}

template <class Real>
Result RawBuffer<Real>::Close() {
  // What a failed spill left is tried once more, so that the build fails for the reason that the
  // disk gives, or goes on if the disk has room again.
  NUVPC_TRY(Spill());
  pending_.shrink_to_fit();
  writing_.shrink_to_fit();
  return kOk;
}

template <class Real>
Result RawBuffer<Real>::Read(u64 first, u64 count, char* records) const {
  return stream_.Read(first * layout_.stride, records, count * layout_.stride);
}

template <class Real>
void RawBuffer<Real>::Release(u64 end) {
  const u64 bytes = end * layout_.stride;
  if (bytes < spilled_bytes_) {
    stream_.DropBefore(bytes);
  } else {
    stream_.DropAll();
  }
}

template <class Real>
Result RawBuffer<Real>::FinishSpill() {
  if (writing_.empty()) return kOk;
  const Result written = std::exchange(in_flight_, false) ? writer_.Wait() : WriteBlock();
  NUVPC_TRY(written);
  spilled_bytes_ += writing_.size();
  writing_.clear();
  return kOk;
}

template <class Real>
Result RawBuffer<Real>::StartSpill() {
  // Refused here, on the caller's thread, so that a full disk takes none of the call's records.
  NUVPC_TRY(streams_.Repository().Reserve(pending_.size()));
  // The two blocks trade their storage, so neither grows again.
  pending_.swap(writing_);
  // Should the task not start, the next call writes the block itself.
  writer_.Run([this] { return WriteBlock(); });
  in_flight_ = true;
  return kOk;
}

template <class Real>
Result RawBuffer<Real>::Spill() {
  NUVPC_TRY(FinishSpill());
  if (pending_.empty()) return kOk;
  NUVPC_TRY(streams_.Repository().Reserve(pending_.size()));
  pending_.swap(writing_);
  return FinishSpill();
}

// The task in flight reads only the block and writes only the stream; the caller counts what it
// wrote once it has ended.
template <class Real>
Result RawBuffer<Real>::WriteBlock() {
  // A positional write, so that the next try overwrites what a failed one has left.
  return stream_.Write(spilled_bytes_, writing_.data(), writing_.size());
}

template class RawBuffer<float>;
template class RawBuffer<double>;

}  // namespace nuvpc
