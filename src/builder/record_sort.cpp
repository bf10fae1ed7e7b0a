#include "builder/record_sort.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "builder/build_plan.h"
#include "builder/build_streams.h"

namespace nuvpc {
namespace {

using Key = SortScratch::Key;

/// Finding the cuts of a merge costs the number of tasks times the number of ranges.
constexpr u64 kMostTasks = 256;
constexpr int kMostDigitBits = 11;
/// Groups up to this size are left to the insertion sort.
constexpr u32 kSmallGroup = 24;
/// How many records ahead the copy into the sorted order asks for the one that it will need.
constexpr u64 kFetchAhead = 16;

void InsertionSort(Key* keys, u64 count) {
  for (u64 i = 1; i < count; ++i) {
    if (keys[i - 1].code <= keys[i].code) continue;
    const Key key = keys[i];
    u64 place = i;
    for (; place > 0 && keys[place - 1].code > key.code; --place) keys[place] = keys[place - 1];
    keys[place] = key;
  }
}

/// Orders the keys by their leading digits until only small groups are left unordered. Each level
/// starts at the highest bit in which its keys differ, so dense spots cost no extra levels.
void GroupByLeadingDigits(Key* keys, Key* spare, u32 count) {
  u64 differing = 0;
  for (u32 i = 1; i < count; ++i) differing |= keys[i].code ^ keys[0].code;
  if (differing == 0) return;
  const int bits = std::min(static_cast<int>(std::bit_width(count)), kMostDigitBits);
  const int shift = std::max(static_cast<int>(std::bit_width(differing)) - bits, 0);
  const u32 digits = u32{1} << bits;
  const auto digit_of = [&](const Key& key) { return (key.code >> shift) & (digits - 1); };

  std::array<u32, 1 << kMostDigitBits> ends;
  std::fill_n(ends.begin(), digits, 0);
  for (u32 i = 0; i < count; ++i) ++ends[digit_of(keys[i])];
  u32 largest = 0;
  for (u32 digit = 0, start = 0; digit < digits; ++digit) {
    largest = std::max(largest, ends[digit]);
    start += std::exchange(ends[digit], start);
  }
  for (u32 i = 0; i < count; ++i) spare[ends[digit_of(keys[i])]++] = keys[i];
  std::copy_n(spare, count, keys);

  if (largest <= kSmallGroup) return;
  for (u32 digit = 0, start = 0; digit < digits; start = ends[digit++]) {
    const u32 size = ends[digit] - start;
    if (size > kSmallGroup) GroupByLeadingDigits(keys + start, spare, size);
  }
}

/// Copies in pieces of a fixed size, which need no call; the last piece may overlap the others.
void CopyRecord(char* to, const char* from, u32 stride) {
  constexpr u32 kPiece = sizeof(u64);
  static_assert(kPiece <= sizeof(Vec3<float>), "every record holds a position");
  for (u32 offset = 0; offset + kPiece < stride; offset += kPiece) {
    std::memcpy(to + offset, from + offset, kPiece);
  }
  std::memcpy(to + stride - kPiece, from + stride - kPiece, kPiece);
}

u64 CountRecords(std::span<const RecordRange> ranges) {
  u64 total = 0;
  for (const RecordRange& range : ranges) total += range.count;
  return total;
}

}  // namespace

u64 SortTaskPoints(u64 total, u32 stride, u64 thread_bytes) {
  constexpr u64 kMostPoints = u64{1} << 30;  // Twice as many can be counted in 32 bits.
  // A merge's task may take twice its share, and each record comes with two keys.
  const u64 point_bytes = 2 * (stride + 2 * sizeof(Key));
  const u64 affordable = std::max<u64>(thread_bytes / point_bytes, 1);
  return std::min(std::clamp(DivideRoundingUp(total, kMostTasks), PiecePoints(stride), kMostPoints),
                  affordable);
}

template <class Real>
void SortRecords(const MortonOrder<Real>& order, std::span<const RecordRange> ranges,
                 SortScratch& scratch, char* sorted) {
  const MortonOrder<Real> local = order;  // Stays in registers across the stores.
  const u64 count = CountRecords(ranges);
  Key* const keys = Grown(scratch.keys, count);
  Key* next = keys;
  for (const RecordRange range : ranges) {
    for (u64 i = 0; i < range.count; ++i) {
      const char* record = local.layout.Record(range.data, i);
      *next++ = {local.CodeOf(record), record};
    }
  }
  GroupByLeadingDigits(keys, Grown(scratch.spare_keys, count), static_cast<u32>(count));
  InsertionSort(keys, count);
  for (u64 i = 0; i < count; ++i) {
    // The records lie in their old order, beyond the core's own cache.
    if (i + kFetchAhead < count) __builtin_prefetch(keys[i + kFetchAhead].record);
    CopyRecord(local.layout.Record(sorted, i), keys[i].record, local.layout.stride);
  }
}

template <class Real>
std::vector<MergeCut> ChooseCuts(const MortonOrder<Real>& order,
                                 std::span<const RecordRange> ranges, u64 part_points,
                                 std::vector<MergeCut>& samples) {
  const u64 spacing = std::max<u64>(part_points / ranges.size(), 1);
  samples.clear();
  for (u64 range = 0; range < ranges.size(); ++range) {
    for (u64 index = 0; index < ranges[range].count; index += spacing) {
      samples.push_back({order.CodeAt(ranges[range], index), range, index});
    }
  }
  std::sort(samples.begin(), samples.end());

  std::vector<MergeCut> cuts;
  for (u64 i = 0; i < samples.size(); i += part_points / spacing) cuts.push_back(samples[i]);
  cuts.push_back({kCodeLimit, ranges.size(), 0});
  return cuts;
}

MergedRecordsWriter WriterTo(char* memory, u32 stride) {
  return [memory, stride](u64 first, const char* records, u64 count) {
    if (count > 0) std::memcpy(memory + first * stride, records, count * stride);
    return kOk;
  };
}

// Within a part, sorting by digits is faster than any heap of ranges.
template <class Real>
Result MergeSortedRecords(const MortonOrder<Real>& order, std::span<const RecordRange> ranges,
                          u64 thread_bytes, MergeScratch& scratch,
                          const MergedRecordsWriter& write) {
  const u32 stride = order.layout.stride;
  const std::vector<MergeCut> cuts = ChooseCuts(
      order, ranges, SortTaskPoints(CountRecords(ranges), stride, thread_bytes), scratch.samples);

  return ParallelFor(cuts.size() - 1, [&](u64 part) {
    std::vector<RecordRange> shares;
    u64 start = 0;
    for (u64 range = 0; range < ranges.size(); ++range) {
      const u64 begin = cuts[part].CountBefore(order, ranges[range], range);
      const u64 end = cuts[part + 1].CountBefore(order, ranges[range], range);
      start += begin;
      if (begin < end) shares.push_back({ranges[range].data + begin * stride, end - begin});
    }
    const u64 count = CountRecords(shares);
    if (shares.size() == 1) return write(start, shares[0].data, count);

    SortScratch& own = scratch.threads.Local();
    char* merged = own.Records(count * stride);
    SortRecords<Real>(order, shares, own, merged);
    return write(start, merged, count);
  });
}

template std::vector<MergeCut> ChooseCuts(const MortonOrder<float>&, std::span<const RecordRange>,
                                          u64, std::vector<MergeCut>&);
template std::vector<MergeCut> ChooseCuts(const MortonOrder<double>&, std::span<const RecordRange>,
                                          u64, std::vector<MergeCut>&);
template void SortRecords(const MortonOrder<float>&, std::span<const RecordRange>, SortScratch&,
                          char*);
template void SortRecords(const MortonOrder<double>&, std::span<const RecordRange>, SortScratch&,
                          char*);
template Result MergeSortedRecords(const MortonOrder<float>&, std::span<const RecordRange>, u64,
                                   MergeScratch&, const MergedRecordsWriter&);
template Result MergeSortedRecords(const MortonOrder<double>&, std::span<const RecordRange>, u64,
                                   MergeScratch&, const MergedRecordsWriter&);

}  // namespace nuvpc
