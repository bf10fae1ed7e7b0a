#include "builder/raw_buffer.h"

#include <array>
#include <cstring>
#include <limits>

#include "base/util/guard.h"
#include "builder/position_bounds.h"

namespace nuvpc {
namespace {

/// A position and whatever follows it in the record, measured lane by lane: one step for a record.
template <class Real>
struct LaneType;
template <>
struct LaneType<float> {
  using Type = float __attribute__((vector_size(4 * sizeof(float))));
};
template <>
struct LaneType<double> {
  using Type = double __attribute__((vector_size(4 * sizeof(double))));
};
template <class Real>
using Lanes = typename LaneType<Real>::Type;

template <class Real>
struct LaneBounds {
  static constexpr Real kFar = std::numeric_limits<Real>::infinity();

  void Add(const char* position) {
    Lanes<Real> lanes;
    std::memcpy(&lanes, position, sizeof(lanes));
    min = lanes < min ? lanes : min;
    max = lanes > max ? lanes : max;
    probe += lanes * Real{0};  // Stays zero unless a lane is infinite or not a number.
  }
  void AddTo(PositionBounds<Real>& bounds, Vec3<Real>& finite) const {
    bounds.Add({min[0], min[1], min[2]});
    bounds.Add({max[0], max[1], max[2]});
    finite = finite + Vec3<Real>{probe[0], probe[1], probe[2]};
  }

  Lanes<Real> min = {kFar, kFar, kFar, kFar};
  Lanes<Real> max = {-kFar, -kFar, -kFar, -kFar};
  Lanes<Real> probe = {};
};

template <class Real>
Result MeasureRecords(const RecordLayout& layout, std::span<const char> records, WYNMathBox& box) {
  if (records.size() % layout.stride != 0) return kInvalidArgument;
  const u64 count = records.size() / layout.stride;
  const char* const first = records.data() + layout.position_offset;
  // The last records may lack the room of all four lanes.
  u64 wide = count;
  while (wide > 0 && layout.position_offset + (wide - 1) * layout.stride + sizeof(Lanes<Real>) >
                         records.size()) {
    --wide;
  }
  // Two sets of lanes, so that a step need not wait for the one just before it.
  std::array<LaneBounds<Real>, 2> lanes;
  u64 i = 0;
  for (; i + 1 < wide; i += 2) {
    lanes[0].Add(first + i * layout.stride);
    lanes[1].Add(first + (i + 1) * layout.stride);
  }
  PositionBounds<Real> bounds;
  Vec3<Real> probe;
  if (i > 0) {
    for (const LaneBounds<Real>& set : lanes) set.AddTo(bounds, probe);
  }
  for (; i < count; ++i) {
    const Vec3<Real> position = layout.Position<Real>(records.data() + i * layout.stride);
    bounds.Add(position);
    probe = probe + position * Real{0};
  }
  box = bounds.Box();
  return probe.IsFinite() ? kOk : kInvalidArgument;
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
