// Sorting and merging point records in memory. Both are stable, so their outcome does not depend on
// the number of threads.
#pragma once

#include <functional>
#include <span>
#include <tuple>
#include <vector>

#include "core/morton.h"
#include "core/parallel.h"

namespace nuvpc {

/// Records that lie one after the other.
struct RecordRange {
  const char* data = nullptr;
  u64 count = 0;
};

/// The order of a build's records.
template <class Real>
struct MortonOrder {
  RecordLayout layout;
  MortonQuantizer<Real> frame;

  u64 CodeOf(const char* record) const {
    return ComputeMortonCode(frame, layout.Position<Real>(record));
  }
  u64 CodeAt(const RecordRange& range, u64 index) const {
    return CodeOf(layout.Record(range.data, index));
  }

  /// The number of records of a sorted range whose code is below `limit`.
  u64 CountBelow(const RecordRange& range, u64 limit) const {
    if (range.count == 0 || CodeAt(range, 0) >= limit) return 0;
    u64 low = 1;
    u64 high = range.count;
    while (low < high) {
      const u64 middle = low + (high - low) / 2;
      if (CodeAt(range, middle) < limit) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return low;
  }
};

/// A place in the merged order of several sorted ranges: just before the record `index` of the
/// range `range`. Equal codes merge by range.
struct MergeCut {
  u64 code = 0;
  u64 range = 0;
  u64 index = 0;

  friend bool operator<(const MergeCut& a, const MergeCut& b) {
    return std::tie(a.code, a.range, a.index) < std::tie(b.code, b.range, b.index);
  }

  /// How many of `records`, which are the range `number`, come before the cut.
  template <class Real>
  u64 CountBefore(const MortonOrder<Real>& order, const RecordRange& records, u64 number) const {
    if (number == range) return index;
    return order.CountBelow(records, number < range ? code + 1 : code);
  }
};

template <class T>
T* Grown(std::vector<T>& buffer, u64 count) {
  if (buffer.size() < count) buffer.resize(count);
  return buffer.data();
}

/// The memory with which one thread sorts. It grows to the largest task and is then reused.
struct SortScratch {
  struct Key {
    u64 code;
    const char* record;
  };

  std::vector<Key> keys;
  std::vector<Key> spare_keys;
  std::vector<char> records;

  /// Room for records that are about to be sorted, or have just been.
  char* Records(u64 bytes) { return Grown(records, bytes); }
};

/// The memory with which sorted ranges are merged on all cores, kept from one merge to the next.
/// The samples that cut a merge up are as many as its records when the ranges are many, and each
/// thread that had once made them would keep that much of its own.
struct MergeScratch {
  std::vector<MergeCut> samples;   // For the calling thread.
  PerThread<SortScratch> threads;  // For the tasks.
};

/// The records that one task of a sort or merge of `total` records should take, when each thread
/// may hold `thread_bytes` of records and keys.
u64 SortTaskPoints(u64 total, u32 stride, u64 thread_bytes);

/// Cuts the merged order of sorted ranges into parts of about `part_points`, from its start to its
/// end. The samples, for which `samples` gives the room, lie so close that no part gets more than
/// twice as many.
template <class Real>
std::vector<MergeCut> ChooseCuts(const MortonOrder<Real>& order,
                                 std::span<const RecordRange> ranges, u64 part_points,
                                 std::vector<MergeCut>& samples);

/// Copies the records of all `ranges` to `sorted`, in Morton order, on the calling thread.
template <class Real>
void SortRecords(const MortonOrder<Real>& order, std::span<const RecordRange> ranges,
                 SortScratch& scratch, char* sorted);

/// Where merged records go: `(index of the first, records, count)`, called from any thread.
using MergedRecordsWriter = std::function<Result(u64, const char*, u64)>;

/// Merges sorted ranges on all cores and hands them to `write`, counting the records from 0. Each
/// thread holds at most about twice `SortTaskPoints` records and their keys, and so no more than
/// `thread_bytes`.
template <class Real>
Result MergeSortedRecords(const MortonOrder<Real>& order, std::span<const RecordRange> ranges,
                          u64 thread_bytes, MergeScratch& scratch,
                          const MergedRecordsWriter& write);

/// A writer to memory that holds records of `stride` bytes.
MergedRecordsWriter WriterTo(char* memory, u32 stride);

}  // namespace nuvpc
