// The view cache's entries: laying them out, marking them and reading them.
#include "lod/view_cache.h"

#include <algorithm>

#include "base/util/guard.h"

namespace nuvpc {

// A running load also counts as a reason, so a host that polls this keeps being told to come back
// until `loader_` is gone.
bool NUVPCLODCacheImpl::NeedsUpdate() const {
  const std::lock_guard lock(mutex_);
  return names_.empty() || loader_ || !changed_.empty() || invalidate_all_;
}

LODCacheState NUVPCLODCacheImpl::CompareMetaDataNames(const Names& names) const {
  const std::lock_guard lock(mutex_);
  // The order of the names matters as well as their set. The flag is compared because it changes
  // the size of the position, so entries laid out before it was switched no longer fit even under
  // the same names.
  if (names != names_ || narrowed_ != narrow_positions_) return LODCacheState::kRebuild;
  return !changed_.empty() || invalidate_all_ ? LODCacheState::kIncremental
                                              : LODCacheState::kUpToDate;
}

Result NUVPCLODCacheImpl::SetMetaDataNames(const Names& names) {
  return Guarded([&] {
    const std::lock_guard lock(mutex_);
    names_ = names;
    return kOk;
  });
}

void NUVPCLODCacheImpl::SetState(LODCacheState state) {
  const std::lock_guard lock(mutex_);
  state_ = state;
}

Result NUVPCLODCacheImpl::UpdateQuery() {
  if (no_query_) return kOk;
  return Guarded([this] {
    // The cloud is asked before `mutex_` is taken. The lock is also released before `expression`,
    // which holds the former query after the swap, is destroyed.
    Expression expression = cloud_.GetQueryExpression();
    AppendQueryToExpression(cloud_.GetSlicingPlaneQuery(), expression);
    const std::lock_guard lock(mutex_);
    expression_.swap(expression);
    return kOk;
  });
}

Result NUVPCLODCacheImpl::AddChangedNode(const NUVPointCloudNode& node) {
  return Guarded([&] {
    NUVPointCloudNode cell = node;
    // Below the finest depth a node has no code.
    for (NUVPointCloudNode parent; cell.GetDepth() > kMaxDepth; cell = parent) {
      if (!cloud_.GetParentNode(cell, parent)) return kInvalidArgument;
    }
    if (!cell.IsValid()) return kInvalidArgument;
    const u64 code = cell.GetCode();
    // In a set of depth 5, a cell at depth 3 marks itself and its ancestors and goes into
    // `changed_cells_`, so entries at depths 4 and 5 under it count as changed. A cell at depth 7
    // marks its ancestors down to depth 5 and leaves `changed_cells_` alone.
    const i32 deepest = std::min(cell.GetDepth(), nodes_.GetHeader().depth);
    const std::lock_guard lock(mutex_);
    for (i32 depth = kRootDepth; depth <= deepest; ++depth)
      changed_.insert(LODKey::Of(code, depth));
    // The entries below hold points of the node too: those of a node that was handed over whole,
    // or of the root of a streamed cloud, which gives no children. Below a leaf there are none.
    if (cell.GetDepth() == deepest) changed_cells_.insert(LODKey::Of(code, deepest));
    return kOk;
  });
}

void NUVPCLODCacheImpl::InvalidateAll() {
  const std::lock_guard lock(mutex_);
  invalidate_all_ = true;
}

Result NUVPCLODCacheImpl::Update() {
  const std::lock_guard lock(mutex_);
  // A load walks the entries and the layout without the lock, so they may not be touched until it
  // has ended.
  if (!IsIdle()) return kFail;
  if (state_ == LODCacheState::kUpToDate) return kUnchanged;
  if (state_ != LODCacheState::kRebuild) {
    EmptyChangedEntries();
  } else if (const Result rebuilt = Guarded([this] { return Rebuild(); }); Failed(rebuilt)) {
    // A half-built list must not be read. With the names gone too, `NeedsUpdate` stays true, and
    // the next non-empty list of names compares as a rebuild.
    Forget();
    return rebuilt;
  }
  // The marks go only once they have been acted on. After a rebuild they have no further use,
  // since the entries are all new.
  changed_.clear();
  changed_cells_.clear();
  invalidate_all_ = false;
  return kOk;
}

Result NUVPCLODCacheImpl::Rebuild() {
  entries_.clear();
  const LODSet& set = nodes_.GetSet();
  // `GetNodeData` searches the entries by halving, so they have to be added in key order.
  for (const u32 index : set.by_key) entries_.emplace_back(set.nodes[index]);

  layout_.Clear();
  narrowed_ = narrow_positions_;
  const NUVPCMetaDataInfo& offered = cloud_.GetRequestableMetaDataInfo();
  for (const std::string& name : names_) {
    // A name the cloud does not offer gets no room in the records but stays in `names_`, so asking
    // for the same list again does not force another rebuild.
    if (!offered.IsRegistered(name)) continue;
    const bool narrow = narrowed_ && name == kPositionName;
    NUVPC_TRY(layout_.RegisterMetaData(
        name, narrow ? PositionSize(CoordinateSystem::kFloat) : offered.GetMetaDataSize(name)));
  }
  return kOk;
}

// For a key at depth 5 the loop looks up its ancestors above that depth, so one changed cell at
// depth 3 is enough. The key itself needs no look in `changed_cells_`, because `AddChangedNode`
// puts such a cell into `changed_` too.
bool NUVPCLODCacheImpl::IsChanged(const LODKey& key) const {
  if (invalidate_all_ || changed_.contains(key)) return true;
  for (i32 depth = kRootDepth; depth < key.depth; ++depth) {
    if (changed_cells_.contains(key.Ancestor(depth))) return true;
  }
  return false;
}

void NUVPCLODCacheImpl::EmptyChangedEntries() {
  for (LODCacheEntry& entry : entries_) {
    if (!IsChanged(entry.node.key)) continue;
    // An incomplete entry is what `FillEntries` looks for, and until it is filled no reader gets
    // as far as `Describe`.
    entry.complete = false;
    entry.failure.store(kOk);
    // Assigning a new vector gives the memory back, where `clear` would keep the capacity.
    entry.passing_records = std::vector<char>();
  }
}

Result NUVPCLODCacheImpl::Reset() {
  const std::lock_guard lock(mutex_);
  if (loader_) return kFail;
  Forget();
  return kOk;
}

// Must not run during a load, which still walks `entries_`. The change marks stay, and the next
// successful `Update` that does any work drops them.
void NUVPCLODCacheImpl::Forget() {
  entries_.clear();
  names_.clear();
  layout_.Clear();
  expression_ = nullptr;
}

bool NUVPCLODCacheImpl::ServesPointRecords() const {
  const LODHeader& header = nodes_.GetHeader();
  // A streamed cloud keeps none in memory.
  if (!nodes_.GetSet().values_loaded) return false;
  if (header.version == 1) return true;
  // They do not serve where the entries' records are narrowed, or lack the colour.
  const u32 size = layout_.GetTotalMetaDataSize();
  // The order is fixed: position first, then colour. The size is 0 when, for instance, the names
  // have been set but no rebuild has laid them out yet.
  return !expression_ && names_.size() == 2 && names_[0] == kPositionName &&
         names_[1] == kColourName && (size == 0 || size == header.point_meta_size);
}

u32 NUVPCLODCacheImpl::GetRecordSize() const {
  const std::lock_guard lock(mutex_);
  const u32 size = layout_.GetTotalMetaDataSize();
  // The node cache may be changing while the view is suspended, so its header is not read then.
  if (suspended_) return size;
  const LODHeader& header = nodes_.GetHeader();
  if (header.version == 1) return sizeof(Vec3<float>) + sizeof(Colour);
  return size == 0 ? header.point_meta_size : size;
}

Result NUVPCLODCacheImpl::GetEntry(u32 index, LODPoints& points) const {
  const std::lock_guard lock(mutex_);
  // Tested first because it is final, while `kRemark` asks the host to try again. An index past
  // the end gets `kRemark` too, as happens after `Forget` has emptied the list.
  if (cloud_changed_) return kCloudChanged;
  if (suspended_ || index >= entries_.size()) return kRemark;
  const LODCacheEntry& entry = entries_[index];
  return entry.complete ? Describe(entry, points) : Incomplete(entry);
}

Result NUVPCLODCacheImpl::GetNodeData(const NUVPointCloudNode& node, LODPoints& points) const {
  points = {};
  const std::lock_guard lock(mutex_);
  if (cloud_changed_) return kCloudChanged;
  if (suspended_) return kRemark;
  const i32 depth = node.GetDepth();
  if (!node.IsValid() || depth > kMaxDepth) return kFail;
  const LODKey key = LODKey::Of(node.GetCode(), depth);
  if (ServesPointRecords()) return DescribePointRecords(key, points);

  // Finds the first entry whose key is not below the wanted one, in about 10 comparisons for 1000
  // entries. That may be a neighbour, hence the test for equality after it.
  const auto entry =
      std::partition_point(entries_.begin(), entries_.end(),
                           [&](const LODCacheEntry& before) { return before.node.key < key; });
  if (entry == entries_.end() || entry->node.key != key) return kFail;
  // Set before the entry is known to be complete, so the caller has the key even with a failure or
  // `kRemark`.
  points.key = key;
  return entry->complete ? Describe(*entry, points) : Incomplete(*entry);
}

Result NUVPCLODCacheImpl::Incomplete(const LODCacheEntry& entry) const {
  if (loader_) return kRemark;
  if (Failed(entry.failure)) return entry.failure;
  // The node cache could not be read, so no entry was tried.
  return Failed(load_result_) ? load_result_ : kRemark;
}

Result NUVPCLODCacheImpl::DescribePointRecords(const LODKey& key, LODPoints& points) const {
  points.direct = !nodes_.GetSet().info.HasCompanions();
  LODNodeRecord record;
  NUVPC_TRY(nodes_.FindNode(key, record));
  points.key = key;
  // A node without records in memory is reported with a count of 0, so that the null pointer is
  // not read through.
  points.count = record.points ? record.point_count : 0;
  points.records = record.points;
  return kOk;
}

Result NUVPCLODCacheImpl::Describe(const LODCacheEntry& entry, LODPoints& points) const {
  // If 1000 of 1000 points pass the query, the raw records serve as they are. If 999 pass, the
  // separate list of passing records is used. Only a pointer is handed out, so it must not outlive
  // the entry or its next emptying.
  const bool all = entry.accepted == entry.node.point_count;
  points = {entry.node.key, entry.accepted,
            (all ? entry.raw_records : entry.passing_records).data()};
  return kOk;
}

Result NUVPCLODCacheImpl::CollectUnloadedKeys(std::vector<u64>& keys) const {
  constexpr int kCodeBits = 32;
  keys.clear();
  return Guarded([&] {
    const std::lock_guard lock(mutex_);
    for (const LODCacheEntry& entry : entries_) {
      // A complete entry with no points is listed as well, not only those still to be filled.
      if (entry.complete && entry.node.point_count != 0) continue;
      const LODKey& key = entry.node.key;
      // The depth goes above the code: depth 3 and code 5 give 3 * 2^32 + 5 = 12884901893. The
      // code has to fit in the low 32 bits, or it would run into the depth.
      keys.push_back(u64{static_cast<u32>(key.depth)} << kCodeBits | key.code);
    }
    return kOk;
  });
}

}  // namespace nuvpc
