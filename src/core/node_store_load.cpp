// Reading an iteration's tree from a node table that cannot be trusted.
#include <algorithm>
#include <type_traits>

#include "base/util/guard.h"
#include "core/morton.h"
#include "core/node_checks.h"
#include "core/node_records.h"
#include "core/node_store.h"

namespace nuvpc {
namespace {

/// The records [first, end) that an iteration added.
struct RecordRange {
  u64 first = 0;
  u64 end = 0;
};

Result RangeOf(const NUVPCUpdItrAcceleratorPayload& payload,
               const NUVPCAcceleratorContainer& container, RecordRange& range) {
  const u64 size = container.GetHeader().record_size;
  range = {payload.first_node_byte / size, payload.end_node_byte / size};
  const bool whole = payload.first_node_byte % size == 0 && payload.end_node_byte % size == 0;
  return whole && range.first < range.end && range.end <= container.GetRecordCount()
             ? kOk
             : kBadNodeRange;
}

bool IsPlacement(const SeedPlacement& seed) {
  return seed.level >= kRootDepth && seed.level <= kMaxDepth && seed.code < kCodeLimit;
}

template <class Record>
NodeEntry EntryOf(const Record& record, u64 number) {
  return {.index = number,
          .first_point = record.first_point,
          .point_count = record.point_count,
          .colour = record.colour,
          .box = record.Box()};
}

/// Numbers the nodes downwards from the root. An iteration shares subtrees with earlier ones, so
/// the walk reads one iteration's records at a time and puts off those that lie further back.
template <class Record>
class TreeReader {
 public:
  TreeReader(const NUVPCAcceleratorContainer& container,
             const NUVPCUpdateIterationCache& iterations)
      : container_(container), iterations_(iterations) {}

  Result Read(u64 iteration) {
    const NUVPCUpdItrAcceleratorPayload& payload = Payload(iteration);
    NUVPC_TRY(ReadRange(payload));
    // Only now is the end of the range known to exist, and a safe bound for what is allocated.
    if (payload.tree_node_count == 0 || payload.tree_node_count > range_.end) {
      return kNodeCountMismatch;
    }
    if (!IsPlacement(payload.seed)) return kTreeDamaged;
    unnumbered_ = payload.tree_node_count;
    entries.resize(unnumbered_);
    records.resize(unnumbered_);
    origins.resize(unnumbered_);
    // Earlier iterations lie below this one (see `ReadEarlierRange`), so no record that the walk
    // can reach lies beyond it. The table's stated record count is not trusted for a size.
    seen_.resize(range_.end);

    std::vector<Link> stack{{range_.end - 1, kNoNode, 0}};
    while (true) {
      reading_ = iteration;
      NUVPC_TRY(Walk(stack));
      if (stack.empty()) return unnumbered_ == 0 ? kOk : kNodeCountMismatch;
      NUVPC_TRY(FindIterationOf(stack, iteration));
      NUVPC_TRY(ReadEarlierRange(Payload(iteration)));
    }
  }

  std::vector<NodeEntry> entries;
  std::vector<u64> records;  // By node number.
  std::vector<u64> origins;  // By node number: the iteration that added its record.

 private:
  struct Link {
    u64 record;
    u64 parent;
    unsigned octant;
  };

  const NUVPCUpdItrAcceleratorPayload& Payload(u64 iteration) const {
    return iterations_.GetUpdateIteration(iteration)->accelerator;
  }

  Result ReadRange(const NUVPCUpdItrAcceleratorPayload& payload) {
    NUVPC_TRY(RangeOf(payload, container_, range_));
    return container_.Read(bytes_, range_.first, range_.end);
  }

  /// Iterations only append to the table, so an earlier one ends where a later one begins or
  /// before. A range that overlaps the one read last would let the walk meet records twice.
  Result ReadEarlierRange(const NUVPCUpdItrAcceleratorPayload& payload) {
    const u64 later_first = range_.first;
    NUVPC_TRY(RangeOf(payload, container_, range_));
    if (range_.end > later_first) return kBadNodeRange;
    return container_.Read(bytes_, range_.first, range_.end);
  }

  /// Leaves in `stack` the links that lead out of the range, the first that was met on top.
  Result Walk(std::vector<Link>& stack) {
    std::vector<Link> put_off;
    while (!stack.empty()) {
      const Link link = stack.back();
      stack.pop_back();
      if (unnumbered_ == 0) return kNodeCountMismatch;
      if (link.record >= range_.end || link.record >= seen_.size()) return kChildOutsideRange;
      if (link.record < range_.first) {
        put_off.push_back(link);
      } else {
        NUVPC_TRY(Number(link, stack));
      }
    }
    stack.assign(put_off.rbegin(), put_off.rend());
    return kOk;
  }

  Result Number(const Link& link, std::vector<Link>& stack) {
    if (seen_[link.record]) return kTreeDamaged;
    seen_[link.record] = true;
    const auto record =
        LoadUnaligned<Record>(bytes_.data() + (link.record - range_.first) * sizeof(Record));
    const u64 number = --unnumbered_;
    records[number] = link.record;
    origins[number] = reading_;
    NodeEntry& entry = entries[number] = EntryOf(record, number);

    if (link.parent != kNoNode) {
      NodeEntry& parent = entries[link.parent];
      if (parent.depth == kMaxStoredDepth) return kTreeDamaged;
      parent.child_offsets[link.octant] = static_cast<u32>(parent.index - number);
      entry.parent = parent.index;
      entry.depth = parent.depth + 1;
      entry.code = ChildCode(parent.code, parent.depth, link.octant);
    }
    for (unsigned octant = 0; octant < 8; ++octant) {
      const u64 child = record.ChildIndex(octant);
      if (child != record.index) stack.push_back({child, number, octant});
    }
    return kOk;
  }

  /// Goes back from `iteration` to the one that added the latest of the records.
  Result FindIterationOf(const std::vector<Link>& links, u64& iteration) const {
    u64 latest = 0;
    for (const Link& link : links) latest = std::max(latest, link.record * sizeof(Record));
    while (iteration-- > 0) {
      const NUVPCUpdItrAcceleratorPayload& payload = Payload(iteration);
      if (payload.first_node_byte <= latest && latest < payload.end_node_byte) return kOk;
    }
    return kIterationNotInTable;
  }

  const NUVPCAcceleratorContainer& container_;
  const NUVPCUpdateIterationCache& iterations_;
  u64 reading_ = 0;  // The iteration of `range_`.
  RecordRange range_;
  std::vector<char> bytes_;  // Of `range_`.
  std::vector<bool> seen_;   // By record.
  u64 unnumbered_ = 0;
};

/// Points that belong to one node and to none of its children.
struct OwnRun {
  u64 first;
  u64 end;
  // NOLINTNEXTLINE(modernize-use-nullptr): it takes the implied "!= 0" for a pointer test.
  friend auto operator<=>(const OwnRun&, const OwnRun&) = default;
};

bool AreDisjoint(std::vector<OwnRun>& runs) {
  std::sort(runs.begin(), runs.end());
  const auto overlap = [](const OwnRun& a, const OwnRun& b) { return a.end > b.first; };
  return std::adjacent_find(runs.begin(), runs.end(), overlap) == runs.end();
}

}  // namespace

Result NodeStore::AttachContainer(const NUVPCAcceleratorContainer* container) {
  if (!container) return kNullNodeTable;
  container_ = container;
  return kOk;
}

Result NodeStore::LoadIteration(u64 iteration, const NUVPCUpdateIterationCache& iterations,
                                NodeIdSet& removed, NodeIdSet& added) {
  if (!container_) return kBadNodeRange;
  if (!iterations.GetUpdateIteration(iteration)) return kIterationNotInTable;
  switch (container_->GetHeader().record_kind) {
    case 1:
      return Load<AcceleratorNodeRecord1>(iteration, iterations, removed, added);
    case 2:
      return Load<AcceleratorNodeRecord2>(iteration, iterations, removed, added);
    case 3:
      return Load<AcceleratorNodeRecord3>(iteration, iterations, removed, added);
    case 4:
      return Load<AcceleratorNodeRecord4>(iteration, iterations, removed, added);
    case AcceleratorNodeRecord5::kKind:
      return Load<AcceleratorNodeRecord5>(iteration, iterations, removed, added);
    default:
      return kBadRecordKind;
  }
}

template <class Record>
Result NodeStore::Load(u64 iteration, const NUVPCUpdateIterationCache& iterations,
                       NodeIdSet& removed, NodeIdSet& added) {
  if (container_->GetHeader().record_size != sizeof(Record)) return kBadRecordKind;
  removed.clear();
  added.clear();
  for (const Identity& identity : identities_) removed.insert(identity.record);
  // The new tree is built in the members, and the old one comes back if that fails. The slices
  // belong to the old one until the new one is whole.
  Tree previous = TakeTree();
  ScopeExit restore_on_failure([&] { PutTree(std::move(previous)); });

  TreeReader<Record> reader(*container_, iterations);
  NUVPC_TRY(reader.Read(iteration));
  NUVPC_TRY(CheckTreeShape(reader.entries, cloud_.GetAllUpdateIterationPointCount()));
  // A table of an older layout comes from elsewhere, whose iterations may not count their points.
  if constexpr (std::is_same_v<Record, AcceleratorNodeRecord5>) {
    NUVPC_TRY(CheckIterationPoints(reader.entries, reader.origins, iterations, iteration));
  }
  // A cloud of an old layout may have no frame yet.
  if (const std::optional<WYNMathBox>& cube = cloud_.GetMortonSeed()) {
    const SeedPlacement& seed = iterations.GetUpdateIteration(iteration)->accelerator.seed;
    NUVPC_TRY(CheckCells(reader.entries, InitMortonQuantizer<double>(*cube, seed)));
  }
  table_ = std::move(reader.entries);
  for (const NodeEntry& entry : table_) {
    const u64 record = reader.records[entry.index];
    identities_.push_back({record, false});
    index_.push_back({entry.code, entry.depth, static_cast<u32>(entry.index)});
    if (removed.erase(record) == 0) added.insert(record);
  }
  std::sort(index_.begin(), index_.end());
  NUVPC_TRY(ComputeContiguity());
  root_ = table_.size() - 1;
  UpdateLoadableSet();
  restore_on_failure.Dismiss();
  ResetSlices();
  replaced_ = std::move(previous);
  return kOk;
}

void NodeStore::RestoreTree(Tree tree) {
  ResetSlices();
  PutTree(std::move(tree));
}

// Readers address a node's records from the page that holds its first point. That is safe only
// when runs nest as their nodes do and share no point otherwise, so that is checked here too.
Result NodeStore::ComputeContiguity() {
  const u64 stored_points = cloud_.GetAllUpdateIterationPointCount();
  std::vector<OwnRun> runs;
  for (const NodeEntry& entry : table_) {  // Children come first.
    if (entry.point_count > stored_points) return kTreeDamaged;
    bool contiguous = true;
    u64 next = entry.first_point;
    for (unsigned octant = 0; octant < 8 && contiguous; ++octant) {
      if (!entry.HasChild(octant)) continue;
      const NodeEntry& child = table_[entry.Child(octant)];
      contiguous = identities_[child.index].contiguous && child.first_point == next;
      next += child.point_count;
    }
    identities_[entry.index].contiguous = contiguous;
    if (!contiguous) continue;

    const u64 end = entry.first_point + entry.point_count;
    if (entry.first_point > stored_points - entry.point_count || next > end) return kTreeDamaged;
    if (next < end) runs.push_back({next, end});
  }
  return AreDisjoint(runs) ? kOk : kTreeDamaged;
}

void NodeStore::UpdateLoadableSet() {
  const u32 threshold = cloud_.GetSettings().GetLoadableNode();
  std::vector<u64> loadable;
  std::vector<u64> stack;
  if (IsTableNode(root_)) stack.push_back(root_);
  while (!stack.empty()) {
    const NodeEntry& entry = table_[stack.back()];
    stack.pop_back();
    if (identities_[entry.index].contiguous && IsLoadableEntry(entry, threshold)) {
      loadable.push_back(entry.index);
      continue;
    }
    for (unsigned octant = 0; octant < 8; ++octant) {
      if (entry.HasChild(octant)) stack.push_back(entry.Child(octant));
    }
  }
  // Only a node without points can share a first point, and it gives way.
  std::sort(loadable.begin(), loadable.end(), [this](u64 a, u64 b) {
    return std::pair(table_[a].first_point, table_[b].point_count) <
           std::pair(table_[b].first_point, table_[a].point_count);
  });
  const auto same_start = [this](u64 a, u64 b) {
    return table_[a].first_point == table_[b].first_point;
  };
  loadable.erase(std::unique(loadable.begin(), loadable.end(), same_start), loadable.end());
  loadable_ = std::move(loadable);
  loadable_threshold_ = threshold;
}

std::span<const u64> NodeStore::GetLoadableNodes() {
  if (loadable_threshold_ != cloud_.GetSettings().GetLoadableNode()) UpdateLoadableSet();
  return loadable_;
}

NodeStore::Tree NodeStore::TakeTree() {
  Tree tree{.table = std::move(table_),
            .identities = std::move(identities_),
            .index = std::move(index_),
            .loadable = std::move(loadable_),
            .loadable_threshold = loadable_threshold_,
            .root = root_,
            .root_entry = {}};
  table_.clear();
  identities_.clear();
  index_.clear();
  loadable_.clear();
  root_ = kNoNode;
  return tree;
}

void NodeStore::PutTree(Tree tree) {
  table_ = std::move(tree.table);
  identities_ = std::move(tree.identities);
  index_ = std::move(tree.index);
  loadable_ = std::move(tree.loadable);
  loadable_threshold_ = tree.loadable_threshold;
  root_ = tree.root;
}

Result RootOnlyNodeStore::LoadIteration(u64 iteration, const NUVPCUpdateIterationCache& iterations,
                                        NodeIdSet& /*removed*/, NodeIdSet& /*added*/) {
  if (!container_) return kAborted;
  NUVPCUpdItrAcceleratorPayload payload;
  NUVPC_TRY(iterations.GetUpdItrAcceleratorPayload(iteration, payload));
  AcceleratorNodeRecord5 record;
  RecordRange range;
  if (container_->GetHeader().record_kind != AcceleratorNodeRecord5::kKind ||
      container_->GetHeader().record_size != sizeof record || !IsPlacement(payload.seed) ||
      Failed(RangeOf(payload, *container_, range)) ||
      Failed(container_->ReadNode(range.end - 1, &record))) {
    return kFail;
  }
  const NodeEntry entry = EntryOf(record, range.end - 1);
  NUVPC_TRY(CheckRootRecord(entry, cloud_.GetAllUpdateIterationPointCount()));
  replaced_ = Tree{{}, {}, {}, {}, 0, root_, root_entry_};
  root_ = range.end - 1;
  root_entry_ = entry;
  return kOk;
}

void RootOnlyNodeStore::RestoreTree(Tree tree) {
  root_ = tree.root;
  root_entry_ = tree.root_entry;
}

}  // namespace nuvpc
