#include "builder/raw_buffer.h"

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
  if (!flush && pending_.size() > kSpillBytes) NUVPC_TRY(Spill());
  pending_.insert(pending_.end(), records.begin(), records.end());
  box_.Add(box);
  return flush ? Guarded([this] { return Spill(); }) : kOk;
}

template <class Real>
Result RawBuffer<Real>::Close() {
  if (!pending_.empty()) return kFail;
  pending_.shrink_to_fit();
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
Result RawBuffer<Real>::Spill() {
  if (pending_.empty()) return kOk;
  NUVPC_TRY(FailAs(streams_.Repository().Reserve(pending_.size()), kFail));
  // A positional write, so that the next spill overwrites what a failed one has left.
  NUVPC_TRY(stream_.Write(spilled_bytes_, pending_.data(), pending_.size()));
  spilled_bytes_ += pending_.size();
  pending_.clear();
  return kOk;
}

template class RawBuffer<float>;
template class RawBuffer<double>;

}  // namespace nuvpc
