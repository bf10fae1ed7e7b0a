// The level of detail: a sample of each iteration's points, called its set, spread over the
// octree's upper nodes. Each point is held by one node, so a view draws a node together with its
// ancestors.
//
// The node cache holds the set as it is stored. The view cache serves it with the attributes that a
// host asks for, filtered by the cloud's query and slicing plane:
//
//   cloud->GetLODCache(view);
//   view->Request({"DEF_POSITION", "INTENSITY"});   // again whenever view->NeedsUpdate()
//   view->WaitLoad();                               // or draw what is ready meanwhile
//   for (u32 i = 0; view->GetEntry(i, points) == kOk; ++i) Draw(points);
#pragma once

#include <array>
#include <atomic>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nuvpc/container.h"
#include "nuvpc/node.h"

namespace nuvpc {

/// Names a node of a set. The code is the octants on the way from the root, three bits each.
struct LODKey {
  u32 code = 0;
  i32 depth = kRootDepth;

  /// The key of the octree cell at `depth` that holds a Morton code.
  static constexpr LODKey Of(u64 morton_code, i32 depth) {
    return {static_cast<u32>(morton_code >> 3 * (kMaxDepth - depth)), depth};
  }
  constexpr LODKey Ancestor(i32 at_depth) const {
    return {static_cast<u32>(u64{code} >> 3 * (depth - at_depth)), at_depth};
  }

  friend constexpr bool operator==(const LODKey&, const LODKey&) = default;
  /// Key order: by code, then by depth.
  friend constexpr bool operator<(const LODKey& a, const LODKey& b) {
    return a.code != b.code ? a.code < b.code : a.depth < b.depth;
  }
};

/// Ties a point of the set to its source. Entries are packed, as they are stored.
class LODPointIdEntry {
 public:
  LODPointIdEntry() = default;
  LODPointIdEntry(u64 index, i32 level) : level_(static_cast<i8>(level)) {
    StoreUnaligned(index_.data(), index);
  }

  /// The point's index in the cloud's attribute streams.
  u64 GetIndex() const { return LoadUnaligned<u64>(index_.data()); }
  /// The depth of the node that holds the point: the one that lists the entry, or an ancestor.
  i32 GetLevel() const { return level_; }

 private:
  std::array<char, sizeof(u64)> index_{};
  i8 level_ = 0;
};
static_assert(sizeof(LODPointIdEntry) == 9);

struct LODHeader {
  i16 version = 0;
  u32 lod_count = 0;  ///< The number of nodes.
  u32 point_count = 0;
  u32 point_meta_size = 0;  ///< Of a point record: three floats or doubles, then the colour.
  i32 depth = 0;            ///< The number of levels, the root's included.
  u64 extended_header_size = 0;
};

/// One node of a set. It points into its cache, and is valid until that loads or is cleared.
struct LODNodeRecord {
  LODKey key;
  /// The node's cell, widened to the nearest floats outside it, so that it holds the points.
  WYNMathBox box;
  u32 point_count = 0;
  const char* points = nullptr;  ///< Point records; null when there are none.
  /// The sampled points of the cell, at any level. Only a node without children lists any.
  std::span<const LODPointIdEntry> ids;
};

/// The set of one iteration. The const operations may run on many threads, also while the set loads
/// in the background; the others need the cache to themselves. A cloud's cache follows the cloud's
/// iteration, and only the cloud loads and clears it.
class NUVPC_BASE_API NUVPCLODNodeCache {
 public:
  static constexpr i16 kVersion = 4;

  NUVPCLODNodeCache() = default;
  NUVPCLODNodeCache(const NUVPCLODNodeCache&) = delete;
  NUVPCLODNodeCache& operator=(const NUVPCLODNodeCache&) = delete;
  virtual ~NUVPCLODNodeCache();

  virtual const LODHeader& GetHeader() const = 0;
  /// The distance between the points of the finest level; it doubles from level to level.
  virtual double GetSpacing() const = 0;
  /// The centre of the cloud's box. False for a set older than version 3.
  virtual bool GetOrigin(WYNMathPoint& origin) const = 0;
  ContainerChunkType GetChunkType() const { return ContainerChunkType::kLod; }

  // Nodes in memory. Both fail for a node that is not in the set or not loaded yet. The cache of a
  // streamed cloud holds the nodes of a set of version 4 without their values: `points` is null
  // and `ids` empty, and the streams below give their points.

  /// `index` counts in key order.
  virtual Result GetNodeByIndex(u32 index, LODNodeRecord& node) const = 0;
  virtual Result FindNode(const LODKey& key, LODNodeRecord& node) const = 0;
  /// Where a node's points lie among those of the set. Sets nothing for an unknown key.
  virtual void GetNodePointRange(const LODKey& key, u64& first, u64& count) const = 0;

  // Nodes on disk, for a set of version 4 in either storage mode. They are numbered by depth, then
  // by code.

  /// Whether the current iteration's set has its streams open, as loading it leaves them; else why
  /// it could not be loaded.
  virtual Result Open() = 0;
  /// 0 for the root, and for a key that is not in the set.
  virtual u32 RetreiveLODNodeID(const LODKey& key) const = 0;
  /// Replaces `data` with the node's `count` positions, followed by as many colours.
  virtual Result GetLODPositionAndColorDataFromContainer(u32 node_id, u32& count,
                                                         std::vector<char>& data,
                                                         bool subtract_origin) const = 0;
  /// Replaces `data` with the node's `count` values of one stored attribute.
  virtual Result GetLODMetaDataFromContainer(u32 node_id, std::string_view name, u32 element_size,
                                             u32& count, std::vector<char>& data) const = 0;

  // Loading replaces the set, and a failure leaves none.

  /// Borrows the repository in which sets of version 4 keep their nodes and points.
  virtual void SetDataRepository(NUVPCIDataRepository* repository) = 0;
  /// Reads the set that takes at most `size` bytes from the stream's cursor on.
  virtual Result LoadFromStream(std::unique_ptr<NUVPCInputStream> stream, u32 size,
                                i16 highest_version = kVersion) = 0;
  /// The same, but it returns once the root is there, and a thread brings in the other nodes.
  virtual Result LoadFromStreamAsync(std::unique_ptr<NUVPCInputStream> stream, u32 size,
                                     i16 highest_version = kVersion) = 0;
  /// Returns the size of the set, or 0 on failure.
  virtual u32 LoadFromMemory(const void* data, u32 size) = 0;
  /// `kPending` while the thread runs; afterwards, how the last load ended.
  virtual Result GetLoadResult() const = 0;
  /// Stays false after a load that failed.
  bool IsLoadComplete() const { return Succeeded(GetLoadResult()); }
  virtual Result WaitForLoad() const = 0;
  virtual void Clear() = 0;

  /// Serialises the whole set into the empty `bytes`.
  virtual Result SaveToMemory(std::vector<char>& bytes) const = 0;
  /// Writes the header and the loaded nodes as text, for diagnosis.
  virtual Result Dump(std::ostream& out) const = 0;
};

/// What the view cache's next `Update` does.
enum class LODCacheState : u32 { kUpToDate = 0, kIncremental = 1, kRebuild = 2 };

/// The passing points of one node. They stay valid until the view cache's next `Update` or `Reset`.
struct LODPoints {
  LODKey key{0, kNoDepth};
  u32 count = 0;
  const char* records = nullptr;  ///< Of `GetRecordSize` bytes each.
  bool direct = false;            ///< They are the point records of a set older than version 4.
};

/// Serves the current set to one view, an entry per node, which a thread of its own fills. The
/// cloud resets it when it edits points or switches iteration. A host that lets another thread do
/// so holds the lock around its calls and its use of the points, and does not call the cloud
/// meanwhile.
///
/// A streamed cloud is served the same points. Its octree gives no node below the root, so the
/// query is asked of each point where the root leaves it open, and a change of the query or of the
/// slicing plane that the root does not decide empties every entry. A load that needs an attribute
/// that the set has no stream of, a volatile one, reads the set's point ids first and holds them
/// while it runs: 9 bytes a point.
class NUVPC_BASE_API NUVPCLODCache {
 public:
  using Names = std::vector<std::string>;

  NUVPCLODCache() = default;
  NUVPCLODCache(const NUVPCLODCache&) = delete;
  NUVPCLODCache& operator=(const NUVPCLODCache&) = delete;
  virtual ~NUVPCLODCache();

  /// All that a view needs to do: catches up with `names` and with the cloud's changes, and starts
  /// to load what is missing. `kUnchanged` if a load is doing that already.
  Result Request(const Names& names);
  /// Whether names are still to be set, a load is running, or the cloud has changed.
  virtual bool NeedsUpdate() const = 0;
  /// How the last load ended: the first failure of an entry that it could not fill, `kRemark` if
  /// no load was ever started. The next `Request` or load tries those entries again.
  virtual Result WaitLoad() = 0;

  // Reading, also during a load. Both answer `kRemark` for an entry that a load may still fill, and
  // the failure for one that the last load could not.

  /// `index` counts in key order; beyond the last entry the answer is `kRemark` too.
  virtual Result GetEntry(u32 index, LODPoints& points) const = 0;
  /// `kFail` for an octree node that has no node in the set.
  virtual Result GetNodeData(const NUVPointCloudNode& node, LODPoints& points) const = 0;
  virtual u32 GetRecordSize() const = 0;
  /// The requested attributes that the cloud has, in the order of the request.
  virtual const NUVPCMetaDataInfo& GetLayout() const = 0;
  /// Replaces `keys` with depth << 32 | code of each entry that no point has reached yet.
  virtual Result CollectUnloadedKeys(std::vector<u64>& keys) const = 0;

  /// Has `UpdateQuery` do nothing.
  void SetNoQuery(bool no_query) { no_query_ = no_query; }
  /// From the next rebuild on, delivers positions as three floats whatever is stored.
  void SetSinglePrecisionPositions(bool narrow) { narrow_positions_ = narrow; }
  /// True while the cloud changes what the cache serves. Updates and loads fail meanwhile.
  bool IsSuspended() const { return suspended_; }

  /// The lock re-enters.
  virtual void Lock() = 0;
  virtual bool TryLock() = 0;
  virtual void Unlock() = 0;

  // The steps of `Request`, for a host that wants to take them itself.

  /// The state that serving `names` calls for.
  virtual LODCacheState CompareMetaDataNames(const Names& names) const = 0;
  virtual Result SetMetaDataNames(const Names& names) = 0;
  virtual void SetState(LODCacheState state) = 0;
  /// Takes the cloud's query and slicing plane as the filter of the loads to come.
  virtual Result UpdateQuery() = 0;
  /// Lays the entries out afresh, or empties those of the changed nodes. Fails during a load.
  virtual Result Update() = 0;
  /// Has the thread run `Load`. Fails during a load.
  virtual Result StartLoad() = 0;
  /// Fills the incomplete entries on the calling thread, leaving out those that cannot be read.
  /// `kRemark` while the node cache is still loading.
  virtual Result Load() = 0;
  /// Asks a running load to stop before its next entry; `kRemark` if there is none.
  virtual Result AbortLoad() = 0;

  /// Marks the entries of a node, of its ancestors and of its descendants for the next incremental
  /// update.
  virtual Result AddChangedNode(const NUVPointCloudNode& node) = 0;
  virtual void InvalidateAll() = 0;
  /// Forgets entries, names and filter. Fails during a load.
  virtual Result Reset() = 0;

 protected:
  std::atomic<bool> suspended_ = false;
  std::atomic<bool> no_query_ = false;
  std::atomic<bool> narrow_positions_ = false;
};

}  // namespace nuvpc

using nuvpc::NUVPCLODCache;
using nuvpc::NUVPCLODNodeCache;
