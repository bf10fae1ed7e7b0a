// The octree of one update iteration, in memory.
//
// Identifiers 0 to N - 1 name the N table nodes, every child before its parent and the root last.
// Higher ones name slices: pieces of a loadable node, cut on demand from its records in memory.
//
// Table nodes are read without a lock, so a load must not run beside any reader. Slices may be read
// and made from any thread. A reset must not run during a walk, but may beside a host's descent:
// the slices that the descent may use stay until it ends. Identifiers are never given twice, so one
// from before a reset names no node once its slice is gone.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "nuvpc/point_cloud.h"

namespace nuvpc {

struct NodeEntry {
  u64 index = kNoNode;
  u64 parent = kNoNode;
  std::array<u32, 8> child_offsets{};  ///< Own number minus the child's; 0 for none.
  u64 first_point = 0;
  u64 point_count = 0;  ///< Of the whole subtree.
  u64 code = 0;         ///< `kNoCode` below the finest depth.
  i32 depth = kRootDepth;
  Colour colour{};
  WYNMathBox box;

  bool HasChild(unsigned octant) const { return child_offsets[octant] != 0; }
  bool HasChildren() const { return child_offsets != std::array<u32, 8>{}; }
  /// The node's own number where there is no child.
  u64 Child(unsigned octant) const { return index - child_offsets[octant]; }
};

struct SliceNode {
  i32 depth = kRootDepth;
  u64 code = 0;
  u64 first_point = 0;
  u64 point_count = 0;
  u64 id = kNoNode;
  u64 parent = kNoNode;           ///< For a slice that stands for a table node, that node.
  std::array<u64, 8> children{};  ///< Its own identifier where there is no child.

  bool HasChildren() const;
};

/// Record indices, as `GetNodeNUVId` gives them.
using NodeIdSet = std::set<u64>;

class NodeStore {
 public:
  /// The cloud supplies the settings, the Morton frame and the length of the attribute streams.
  explicit NodeStore(const NUVPointCloudImpl& cloud) : cloud_(cloud) {}
  virtual ~NodeStore() = default;

  // Loading.

  /// The container is borrowed.
  Result AttachContainer(const NUVPCAcceleratorContainer* container);
  struct Tree;

  /// Replaces the tree by that of a committed or the started iteration, and lists the records that
  /// left and entered. The stored table is not trusted: every point run must lie within the
  /// header's point count. A failure leaves the tree as it was. After a success the tree that was
  /// replaced is kept for `TakeReplacedTree`, until the next load.
  virtual Result LoadIteration(u64 iteration, const NUVPCUpdateIterationCache& iterations,
                               NodeIdSet& removed, NodeIdSet& added);
  /// The tree that the last successful load replaced; empty once it has been taken.
  std::optional<Tree> TakeReplacedTree() { return std::exchange(replaced_, std::nullopt); }
  /// Puts back a tree that this store held, without reading anything, and discards the slices.
  virtual void RestoreTree(Tree tree);

  // The table.

  std::span<const NodeEntry> Entries() const { return table_; }
  virtual bool GetNodeEntry(u64 id, NodeEntry& entry) const;
  u64 GetNodeCount() const { return table_.size(); }
  u64 GetAllUpdateIterationNodeCount() const;

  /// Whether the entry is a leaf, or small enough for a `threshold` other than 0.
  static bool IsLoadableEntry(const NodeEntry& entry, u32 threshold);
  /// The numbers of the highest loadable nodes by ascending first point, for the `LoadableNode`
  /// setting as it is now. Valid until the next call or load; one thread at a time.
  std::span<const u64> GetLoadableNodes();

  // Questions about table nodes and slices.

  virtual bool GetNode(u64 id, NUVPointCloudNode& node) const;
  NUVPointCloudNode NodeAt(u64 id) const;
  NUVPointCloudNode GetRootNode() const { return NodeAt(root_); }
  bool GetParentNode(u64 id, NUVPointCloudNode& parent) const;
  bool GetChildNode(u64 id, unsigned octant, NUVPointCloudNode& child) const;
  bool GetChildrenNodes(u64 id, ChildNodes& children) const;
  bool GetSiblingNodes(u64 id, SiblingNodes& siblings) const;
  bool HasChildren(u64 id) const;
  bool GetNodeBoundingBox(u64 id, WYNMathBox& box) const;
  bool GetSpaceBoundingBox(u64 id, WYNMathBox& box) const;
  i32 GetNodeDepth(u64 id) const;
  u64 GetCode(u64 id) const;
  bool GetClusterColor(u64 id, Colour& colour) const;
  /// `kNoNode` for a slice.
  u64 GetNodeNUVId(u64 id) const;
  bool IsContiguousNode(u64 id) const;
  bool IsLoadableNode(u64 id) const;
  bool IsNodeSlice(u64 id) const;

  // Searches among the table nodes.

  NUVPointCloudNode FindNodeByCodeDepth(u64 code, i32 depth) const;
  /// The deepest node with the greatest code that is not above `code`.
  NUVPointCloudNode FindNearestNodeByCode(u64 code) const;
  /// The node of this cell, else the deepest that holds it; null outside the grid.
  const NodeEntry* FindContainingNode(u64 code, i32 depth) const;
  bool GetNeighbours(u64 id, eNeighbours mode, std::vector<NUVPointCloudNode>& neighbours,
                     bool loadable_only) const;

  // Slices. `records` start at the first point of the slice or node in question.

  /// The slice that stands for a loadable table node; invalid if there is none.
  NUVPointCloudNode GetSliceForNode(u64 id, bool create);
  /// Gives a slice its children, unless it has them. Succeeds with `kRemark`.
  Result SplitSlice(u64 id, const NodeRecords& records);
  /// The table node of which `id` is a piece; `id` itself if it is none.
  u64 GetTableNodeOf(u64 id) const;
  /// Descends from a table node to a cell. Below the node's own children it cuts slices from the
  /// records, which must be in Morton order, and reuses a cut only where these records fit it.
  /// False for null records of any point.
  bool TargetSpaceCode(u64 id, u64 code, i32 depth, const NodeRecords& records, u64 point_count,
                       const char*& part_records, NUVPointCloudNode& part);
  void ResetSlices();

 protected:
  struct Identity {
    u64 record = kNoNode;
    bool contiguous = false;
  };

  NUVPointCloudNode Handle(const NodeEntry& entry) const;
  /// What the questions about a table node are answered from; null for a slice or an identifier
  /// that names no node.
  virtual const NodeEntry* FindTableEntry(u64 id, Identity* identity) const;
  const NodeEntry* TableEntry(u64 id) const { return FindTableEntry(id, nullptr); }

  const NUVPointCloudImpl& cloud_;
  const NUVPCAcceleratorContainer* container_ = nullptr;
  u64 root_ = kNoNode;

 private:
  struct IndexEntry {
    u64 code;
    i32 depth;
    u32 number;
    // NOLINTNEXTLINE(modernize-use-nullptr): it takes the implied "!= 0" for a pointer test.
    friend auto operator<=>(const IndexEntry&, const IndexEntry&) = default;
  };
  /// The records that a descent cuts a table node by.
  struct CutKey {
    u64 node;
    std::uintptr_t records;
    u64 count;
    // NOLINTNEXTLINE(modernize-use-nullptr): it takes the implied "!= 0" for a pointer test.
    friend auto operator<=>(const CutKey&, const CutKey&) = default;
  };
  class OctantPartition;
  /// How a descent gets on. `kStale`: it found children that were cut from other records.
  enum class Descent { kFound, kEmpty, kFailed, kStale };

 public:
  /// All that a load replaces. Only the store that held it can take it back. Without default
  /// member initialisers, which a nested type cannot offer before its class is complete.
  struct Tree {
    std::vector<NodeEntry> table;
    std::vector<Identity> identities;
    std::vector<IndexEntry> index;
    std::vector<u64> loadable;
    u32 loadable_threshold;
    u64 root;
    NodeEntry root_entry;  ///< Of a store that knows only the root.
  };

 protected:
  std::optional<Tree> replaced_;

 private:
  template <class Record>
  Result Load(u64 iteration, const NUVPCUpdateIterationCache& iterations, NodeIdSet& removed,
              NodeIdSet& added);
  Result ComputeContiguity();
  void UpdateLoadableSet();
  /// Leaves the store empty.
  Tree TakeTree();
  void PutTree(Tree tree);

  bool IsTableNode(u64 id) const { return id < table_.size(); }
  /// For a slice that stands for a table node, that node; else `id`.
  u64 PlaceOf(u64 id) const;
  const NodeEntry* FindEntry(u64 code, i32 depth) const;
  /// Those that face back against `step`, the direction in which `from` was found.
  void CollectLoadableDescendants(const NodeEntry& from, const Vec3<i32>& step,
                                  std::vector<NUVPointCloudNode>& found) const;

  /// A copy, since another thread may be splitting the slice.
  std::optional<SliceNode> FindSlice(u64 id) const;
  // The caller of the six below holds the slice mutex.
  const SliceNode* SliceAt(u64 id) const;
  SliceNode* SliceAt(u64 id);
  SliceNode* FindOrCreateSliceForNode(u64 id, bool create);
  SliceNode& AddSlice(SliceNode slice);
  void AddChildren(SliceNode& parent, const OctantPartition& partition);
  /// Drops the slices of the resets that no running descent began before.
  void DiscardResetSlices();

  Result Partition(const SliceNode& slice, const NodeRecords& records,
                   OctantPartition& partition) const;
  /// One attempt; it sets the answer only when it finds the part or an empty cell.
  Descent Descend(u64 id, u64 code, i32 depth, const NodeRecords& records, u64 point_count,
                  const char*& part_records, NUVPointCloudNode& part);
  /// The slice that stands for table node `node` in the descent's records; made if there is none.
  std::optional<u64> CutSliceFor(const CutKey& key);
  /// The child of a slice, which is cut from `records` unless it has children.
  Descent StepIntoSlice(u64 id, const NodeRecords& records, unsigned octant,
                        NUVPointCloudNode& child);

  std::vector<NodeEntry> table_;
  std::vector<Identity> identities_;  // By node number.
  std::vector<IndexEntry> index_;     // Sorted.
  std::vector<u64> loadable_;
  u32 loadable_threshold_ = 0;

  mutable std::mutex slice_mutex_;  // Guards the members below.
  std::deque<SliceNode> slices_;
  u64 discarded_slices_ = 0;  // From the front of the deque; identifiers go on counting.
  std::unordered_map<u64, u64> slice_of_node_;  // A walk's, cut from the node's own points.
  std::map<CutKey, u64> cuts_;                  // The descents'.
  u64 resets_ = 0;
  /// A reset's number, and the number of slices made before it, which it discards.
  std::deque<std::pair<u64, u64>> pending_resets_;
  std::multiset<u64> running_descents_;  // The number of resets as each began.
};

/// The store of a cloud in the streamed storage mode: it knows the root and has no table. The root
/// answers as that of the whole table would, with its record index for its identifier, but it
/// stands alone: it gives no children, and it is neither contiguous nor loadable, which only the
/// whole tree could tell. `GetNodeCount` is 0, and the searches by code find nothing.
class RootOnlyNodeStore final : public NodeStore {
 public:
  using NodeStore::NodeStore;

  Result LoadIteration(u64 iteration, const NUVPCUpdateIterationCache& iterations,
                       NodeIdSet& removed, NodeIdSet& added) override;
  void RestoreTree(Tree tree) override;
  bool GetNode(u64 id, NUVPointCloudNode& node) const override;

 protected:
  const NodeEntry* FindTableEntry(u64 id, Identity* identity) const override;

 private:
  NodeEntry root_entry_;
};

}  // namespace nuvpc
