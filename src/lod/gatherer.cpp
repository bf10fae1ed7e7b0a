/*
 * Turns a set's point ids into a plan of which points each stretch of ids fills, then carries the
 * plan out for one attribute at a time. Grouping must succeed before gathering: it cuts the ids
 * into blocks, gives each block consecutive places on every level it touches, and records these
 * places as sorted runs. A gather looks up the runs that overlap the requested points, reads their
 * blocks in parallel and writes the values to their places. The plan is only read while gathering,
 * so the threads share it without a lock.
 */
#include "lod/gatherer.h"

#include <algorithm>

#include "core/parallel.h"

namespace nuvpc {
namespace {

constexpr u64 kIdsPerBlock = 8192;
/// One read stays in the processor's cache, and passes over no gap that costs more than a new read.
constexpr u64 kMaxReadBytes = 256 * kKiB;
constexpr u64 kMaxGapBytes = 16 * kKiB;

}  // namespace

/// One thread's reader and buffers.
class LODGatherer::BlockReader {
 public:
  // Seek and Read are separate steps on one position, so each thread works on its own clone.
  explicit BlockReader(const NUVPCContainer& source) : source_(source.Clone()) {}

  Result Read(const Block& block, u64 first, u64 count, char* values) {
    wanted_.clear();
    std::array<u32, kLevels> next = block.first_points;
    for (const LODPointIdEntry& id : block.ids) {
      // Each id takes the next point of its level, wanted or not, so the count stays right. A
      // point before `first` wraps to a huge place: with `first` 100, point 90 fails the test just
      // as one past the end does.
      const u64 place = next[id.GetLevel() - kRootDepth]++ - first;
      if (place < count) wanted_.push_back({id.GetIndex(), place});
    }
    for (std::span<const Wanted> rest = wanted_; !rest.empty();) {
      const std::size_t length = CountForOneRead(rest);
      NUVPC_TRY(ReadAtOnce(rest.first(length), values));
      rest = rest.subspan(length);
    }
    return kOk;
  }

 private:
  struct Wanted {
    u64 index;
    u64 place;
  };

  std::size_t CountForOneRead(std::span<const Wanted> wanted) const {
    // Both limits are in elements: 4-byte values allow a reach of 65536 and a gap of 4096. Gather
    // has already turned away an element size of zero.
    const u64 reach = kMaxReadBytes / source_->GetElementSize();
    const u64 gap = kMaxGapBytes / source_->GetElementSize();
    // Starting at one guarantees progress, even for elements larger than the limits.
    std::size_t length = 1;
    // The differences wrap, so an index that goes backwards ends the read too.
    while (length < wanted.size() && wanted[length].index - wanted[length - 1].index <= gap &&
           wanted[length].index - wanted[0].index < reach) {
      ++length;
    }
    return length;
  }

  Result ReadAtOnce(std::span<const Wanted> wanted, char* values) {
    const u64 size = source_->GetElementSize();
    const u64 start = wanted.front().index;
    const u64 count = wanted.back().index - start + 1;
    if (window_.size() < count * size) window_.resize(count * size);
    source_->Seek(start);
    NUVPC_TRY(source_->Read(window_.data(), count));
    for (const Wanted& value : wanted) {
      std::memcpy(values + value.place * size, &window_[(value.index - start) * size], size);
    }
    return kOk;
  }

  std::unique_ptr<NUVPCContainer> source_;
  std::vector<Wanted> wanted_;
  std::vector<char> window_;
};

Result LODGatherer::GroupLODPointIdsByNode(const LODSet& set) {
  blocks_.clear();
  runs_.clear();
  if (set.info.header.version < kLODVersionWithIds || !set.values_loaded) return kFail;
  // The index drops repeated keys, so a smaller size means two nodes share one and the ids' owners
  // would be ambiguous.
  if (set.by_key.size() != set.nodes.size()) return kFail;
  std::vector<u64> assigned(set.nodes.size());
  for (std::size_t i = 0; i < set.nodes.size(); ++i) {
    // The companion streams follow the ids in set order; an older set's nodes take turns by key.
    const LODNodeEntry& node = set.nodes[set.info.HasCompanions() ? i : set.by_key[i]];
    for (std::span<const LODPointIdEntry> rest = set.IdsOf(node); !rest.empty();) {
      const std::size_t length = std::min<std::size_t>(rest.size(), kIdsPerBlock);
      NUVPC_TRY(AddBlock(set, node.key, rest.first(length), assigned));
      rest = rest.subspan(length);
    }
  }
  std::sort(runs_.begin(), runs_.end(),
            [](const Run& a, const Run& b) { return a.end_point < b.end_point; });
  return kOk;
}

// A set has as many ids as points, so when no node gets too many, each gets all of its own.
Result LODGatherer::AddBlock(const LODSet& set, const LODKey& key,
                             std::span<const LODPointIdEntry> ids, std::vector<u64>& assigned) {
  std::array<u32, kLevels> counts{};
  for (const LODPointIdEntry& id : ids) {
    if (id.GetLevel() < kRootDepth || id.GetLevel() > key.depth) return kFail;
    ++counts[id.GetLevel() - kRootDepth];
  }
  Block block{ids};
  for (i32 depth = kRootDepth; depth <= key.depth; ++depth) {
    const u32 count = counts[depth - kRootDepth];
    if (count == 0) continue;
    const LODNodeEntry* holder = set.Find(key.Ancestor(depth));
    if (!holder || assigned[holder->index] + count > holder->point_count) return kFail;
    // If the holder starts at point 1000 and has 30 points assigned, a block with 20 ids for it
    // starts at 1030 and its run ends at 1050.
    const auto first = static_cast<u32>(holder->first_point + assigned[holder->index]);
    assigned[holder->index] += count;
    block.first_points[depth - kRootDepth] = first;
    // The block is appended after its runs, so the present size is the index it will get.
    runs_.push_back({first + count, static_cast<u32>(blocks_.size())});
  }
  blocks_.push_back(block);
  return kOk;
}

Result LODGatherer::Gather(const NUVPCContainer& source, u64 first, u64 count, char* values) const {
  if (source.GetElementSize() == 0) return kOk;
  std::vector<u32> blocks;
  auto run = std::partition_point(runs_.begin(), runs_.end(),
                                  [&](const Run& before) { return before.end_point <= first; });
  // Only the end of the range stops this walk, so the range must lie within the set.
  for (u64 covered = first; covered < first + count; covered = (run++)->end_point) {
    blocks.push_back(run->block);
  }
  // A block has one run for each level it touches and may turn up repeatedly. Reading it twice
  // would let two threads write the same places.
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());

  PerThread<BlockReader> readers;
  return ParallelFor(blocks.size(), [&](u64 i) {
    return readers.Local(source).Read(blocks_[blocks[i]], first, count, values);
  });
}

}  // namespace nuvpc
