// Slices, and the descent to a target cell through table nodes and slices.
#include <utility>

#include "base/util/guard.h"
#include "core/morton.h"
#include "core/node_store.h"

namespace nuvpc {
namespace {

/// A descent that finds the records at their address changed since they were cut starts again, and
/// cuts them anew. Only a caller that changes them during the descent makes it give up.
constexpr int kDescentAttempts = 2;

/// Calls `function` with the cloud's Morton frame, in the cloud's coordinate type.
template <class Function>
Result WithSeedFrame(const NUVPointCloudImpl& cloud, Function&& function) {
  return WithReal(cloud.GetCoordinateSystem(), [&]<class Real>(Real) {
    MortonQuantizer<Real> frame;
    NUVPC_TRY(GetSeedQuantizer(cloud, frame));
    return function(frame);
  });
}

}  // namespace

/// Records in Morton order, cut into the runs of their eight octants.
class NodeStore::OctantPartition {
 public:
  OctantPartition() = default;
  /// The runs of a slice's children; the caller holds the slice mutex.
  OctantPartition(const NodeStore& store, const SliceNode& slice) {
    for (unsigned octant = 0; octant < 8; ++octant) {
      const u64 child = slice.children[octant];
      bounds_[octant + 1] =
          bounds_[octant] + (child == slice.id ? 0 : store.SliceAt(child)->point_count);
    }
  }

  /// False for missing records, and for records that turn out not to be in order. Every record is
  /// looked at: a run that is out of order only inside would give a slice another octant's point.
  template <class Real>
  bool Build(const MortonQuantizer<Real>& frame, i32 child_depth, const NodeRecords& records,
             u64 count) {
    if (!records.data) return false;
    const OctantOf<Real> octant_of{frame, child_depth, records};
    u64 index = 0;
    for (unsigned octant = 0; octant < 8; ++octant) {
      bounds_[octant] = index;
      while (index < count && octant_of(index) == octant) ++index;
    }
    bounds_[8] = count;
    return index == count;
  }

  /// Whether these are the runs of `records`. Records in Morton order are theirs when the first
  /// and the last of every run lie in its octant.
  template <class Real>
  bool Fits(const MortonQuantizer<Real>& frame, i32 child_depth, const NodeRecords& records) const {
    if (!records.data) return false;
    const OctantOf<Real> octant_of{frame, child_depth, records};
    for (unsigned octant = 0; octant < 8; ++octant) {
      if (ChildCount(octant) == 0) continue;
      if (octant_of(bounds_[octant]) != octant || octant_of(bounds_[octant + 1] - 1) != octant) {
        return false;
      }
    }
    return true;
  }

  u64 ChildBegin(unsigned octant) const { return bounds_[octant]; }
  u64 ChildCount(unsigned octant) const { return bounds_[octant + 1] - bounds_[octant]; }
  friend bool operator==(const OctantPartition&, const OctantPartition&) = default;

 private:
  template <class Real>
  struct OctantOf {
    unsigned operator()(u64 index) const {
      const RecordLayout layout{records.stride, records.position_offset};
      const Vec3<Real> position = layout.Position<Real>(layout.Record(records.data, index));
      return OctantAt(ComputeMortonCode(frame, position), child_depth);
    }
    const MortonQuantizer<Real>& frame;
    i32 child_depth;
    const NodeRecords& records;
  };

  std::array<u64, 9> bounds_{};  // Of octant i: its first record.
};

const SliceNode* NodeStore::SliceAt(u64 id) const {
  const u64 first = table_.size() + discarded_slices_;
  return id >= first && id - first < slices_.size() ? &slices_[id - first] : nullptr;
}

SliceNode* NodeStore::SliceAt(u64 id) {
  return const_cast<SliceNode*>(std::as_const(*this).SliceAt(id));
}

std::optional<SliceNode> NodeStore::FindSlice(u64 id) const {
  if (IsTableNode(id)) return std::nullopt;
  const std::lock_guard lock(slice_mutex_);
  const SliceNode* slice = SliceAt(id);
  return slice ? std::optional(*slice) : std::nullopt;
}

SliceNode& NodeStore::AddSlice(SliceNode slice) {
  slice.id = table_.size() + discarded_slices_ + slices_.size();
  slice.children.fill(slice.id);
  return slices_.emplace_back(slice);
}

void NodeStore::AddChildren(SliceNode& parent, const OctantPartition& partition) {
  std::array<u64, 8> children = parent.children;
  for (unsigned octant = 0; octant < 8; ++octant) {
    if (partition.ChildCount(octant) == 0) continue;
    children[octant] = AddSlice({.depth = parent.depth + 1,
                                 .code = ChildCode(parent.code, parent.depth, octant),
                                 .first_point = parent.first_point + partition.ChildBegin(octant),
                                 .point_count = partition.ChildCount(octant),
                                 .parent = parent.id})
                           .id;
  }
  parent.children = children;
}

SliceNode* NodeStore::FindOrCreateSliceForNode(u64 id, bool create) {
  if (const auto known = slice_of_node_.find(id); known != slice_of_node_.end()) {
    return SliceAt(known->second);
  }
  if (!create || !IsTableNode(id) || !IsLoadableNode(id)) return nullptr;
  const NodeEntry& entry = table_[id];
  SliceNode& slice = AddSlice({.depth = entry.depth,
                               .code = entry.code,
                               .first_point = entry.first_point,
                               .point_count = entry.point_count,
                               .parent = id});
  slice_of_node_.emplace(id, slice.id);
  return &slice;
}

NUVPointCloudNode NodeStore::GetSliceForNode(u64 id, bool create) {
  const std::lock_guard lock(slice_mutex_);
  const SliceNode* slice = FindOrCreateSliceForNode(id, create);
  if (!slice) return {};
  return {&cloud_, slice->id, slice->point_count, slice->first_point};
}

u64 NodeStore::GetTableNodeOf(u64 id) const {
  while (const std::optional<SliceNode> slice = FindSlice(id)) id = slice->parent;
  return id;
}

void NodeStore::ResetSlices() {
  const std::lock_guard lock(slice_mutex_);
  slice_of_node_.clear();
  cuts_.clear();
  pending_resets_.emplace_back(resets_++, discarded_slices_ + slices_.size());
  DiscardResetSlices();
}

// A descent that began before a reset may go on using the slices made before it, and those it
// finds through the cuts made since.
void NodeStore::DiscardResetSlices() {
  const u64 oldest = running_descents_.empty() ? resets_ : *running_descents_.begin();
  while (!pending_resets_.empty() && pending_resets_.front().first < oldest) {
    const u64 made = pending_resets_.front().second;
    slices_.erase(slices_.begin(),
                  slices_.begin() + static_cast<std::ptrdiff_t>(made - discarded_slices_));
    discarded_slices_ = made;
    pending_resets_.pop_front();
  }
}

Result NodeStore::Partition(const SliceNode& slice, const NodeRecords& records,
                            OctantPartition& partition) const {
  return WithSeedFrame(cloud_, [&](const auto& frame) {
    return partition.Build(frame, slice.depth + 1, records, slice.point_count) ? kOk
                                                                               : kPartitionFailed;
  });
}

Result NodeStore::SplitSlice(u64 id, const NodeRecords& records) {
  const std::optional<SliceNode> slice = FindSlice(id);
  if (!slice) return kNotASlice;
  if (slice->depth >= kMaxDepth) return kSliceTooDeep;
  if (slice->HasChildren()) return kRemark;

  OctantPartition partition;
  NUVPC_TRY(Partition(*slice, records, partition));
  const std::lock_guard lock(slice_mutex_);
  // While the mutex was released, another thread may have split the slice, or a reset discarded it.
  SliceNode* parent = SliceAt(id);
  if (!parent) return kNotASlice;
  if (!parent->HasChildren()) AddChildren(*parent, partition);
  return kRemark;
}

std::optional<u64> NodeStore::CutSliceFor(const CutKey& key) {
  const std::lock_guard lock(slice_mutex_);
  if (const auto known = cuts_.find(key); known != cuts_.end()) return known->second;
  if (!IsLoadableNode(key.node)) return std::nullopt;
  const NodeEntry& entry = table_[key.node];
  const SliceNode& slice = AddSlice({.depth = entry.depth,
                                     .code = entry.code,
                                     .first_point = entry.first_point,
                                     .point_count = key.count,
                                     .parent = key.node});
  cuts_.emplace(key, slice.id);
  return slice.id;
}

NodeStore::Descent NodeStore::StepIntoSlice(u64 id, const NodeRecords& records, unsigned octant,
                                            NUVPointCloudNode& child) {
  SliceNode slice;
  OctantPartition runs;
  {
    const std::lock_guard lock(slice_mutex_);
    const SliceNode* found = SliceAt(id);
    // Resets keep a running descent's slices; only a load, which no reader may run beside, does
    // not.
    if (!found) return Descent::kFailed;
    slice = *found;
    if (slice.HasChildren()) runs = OctantPartition(*this, slice);
  }
  if (slice.HasChildren()) {
    const Result fits = WithSeedFrame(cloud_, [&](const auto& frame) {
      return runs.Fits(frame, slice.depth + 1, records) ? kOk : kPartitionFailed;
    });
    if (Failed(fits)) return Descent::kStale;
  } else {
    if (Failed(Partition(slice, records, runs))) return Descent::kFailed;
    const std::lock_guard lock(slice_mutex_);
    SliceNode* found = SliceAt(id);
    if (!found) return Descent::kFailed;
    // Another descent may have cut it while the mutex was released, from records of its own.
    if (!found->HasChildren()) {
      AddChildren(*found, runs);
    } else if (OctantPartition(*this, *found) != runs) {
      return Descent::kStale;
    }
    slice = *found;
  }
  if (slice.children[octant] == id) return Descent::kEmpty;
  child = {&cloud_, slice.children[octant], runs.ChildCount(octant),
           slice.first_point + runs.ChildBegin(octant)};
  return Descent::kFound;
}

NodeStore::Descent NodeStore::Descend(u64 id, u64 code, i32 depth, const NodeRecords& records,
                                      u64 point_count, const char*& part_records,
                                      NUVPointCloudNode& part) {
  const NodeEntry& start = table_[id];
  NUVPointCloudNode node(&cloud_, id, point_count, start.first_point);
  NodeRecords rest = records;
  std::optional<CutKey> cut;  // Where the descent left the table's nodes for slices.
  for (i32 reached = start.depth; reached < depth; ++reached) {
    const unsigned octant = OctantAt(code, reached + 1);
    NUVPointCloudNode child;
    Descent step = Descent::kEmpty;
    if (node.GetClusterPoints() == 0) {
      // Nothing to cut: every cell below is empty.
    } else if (!IsTableNode(node.GetId())) {
      step = StepIntoSlice(node.GetId(), rest, octant, child);
    } else if (const NodeEntry& entry = table_[node.GetId()];
               entry.HasChildren() && node.GetClusterPoints() == entry.point_count) {
      // All of the node's points: its own children hold them.
      if (entry.HasChild(octant)) {
        child = Handle(table_[entry.Child(octant)]);
        step = Descent::kFound;
      }
    } else {
      cut = {node.GetId(), reinterpret_cast<std::uintptr_t>(rest.data), node.GetClusterPoints()};
      const std::optional<u64> slice = CutSliceFor(*cut);
      step = slice ? StepIntoSlice(*slice, rest, octant, child) : Descent::kFailed;
    }

    if (step == Descent::kStale) {
      // The records at this address have changed since the cut: the next attempt cuts them anew.
      const std::lock_guard lock(slice_mutex_);
      cuts_.erase(*cut);
    }
    if (step == Descent::kEmpty) {
      part_records = nullptr;
      part = NUVPointCloudNode(&cloud_, kNoNode, 0, NUVPointCloudNode().GetFirstPoint());
    }
    if (step != Descent::kFound) return step;
    rest.data += (child.GetFirstPoint() - node.GetFirstPoint()) * rest.stride;
    node = child;
  }
  part_records = rest.data;
  part = node;
  return Descent::kFound;
}

bool NodeStore::TargetSpaceCode(u64 id, u64 code, i32 depth, const NodeRecords& records,
                                u64 point_count, const char*& part_records,
                                NUVPointCloudNode& part) {
  if (!IsTableNode(id) || !cloud_.HasMortonSeed() || depth < kRootDepth || depth > kMaxDepth) {
    return false;
  }
  // Parts of null records would be addresses that nobody gave.
  if (!records.data && point_count > 0) return false;
  const NodeEntry& start = table_[id];
  if (CommonDepth(start.code, code) < std::min(start.depth, depth)) return false;

  u64 began = 0;
  {
    const std::lock_guard lock(slice_mutex_);
    began = *running_descents_.insert(resets_);
  }
  const ScopeExit ended([&] {
    const std::lock_guard lock(slice_mutex_);
    running_descents_.erase(running_descents_.find(began));
    DiscardResetSlices();
  });
  for (int attempt = 0; attempt < kDescentAttempts; ++attempt) {
    const Descent found = Descend(id, code, depth, records, point_count, part_records, part);
    if (found != Descent::kStale) return found != Descent::kFailed;
  }
  return false;
}

}  // namespace nuvpc
