// Handles of octree nodes. A handle owns nothing. It answers through its cloud, from any thread,
// until the cloud switches iteration or closes. A slice's handle lasts until a walk ends, on any
// thread, and never names another slice after that.
#pragma once

#include <array>
#include <vector>

#include "nuvpc/meta_data.h"

namespace nuvpc {

class NUVPointCloudImpl;
class NUVPointCloudNode;

inline constexpr u64 kNoNode = ~u64{0};
inline constexpr u64 kNoCode = u64{1} << 63;
inline constexpr i32 kRootDepth = -1;
/// The depth of the grid's finest cells. Nodes lie deeper only after an update has grown the frame.
inline constexpr i32 kMaxDepth = 19;
inline constexpr i32 kNoDepth = -2;

/// Indexed by octant: bit 2 is the upper half in x, bit 1 in y, bit 0 in z.
using ChildNodes = std::array<NUVPointCloudNode, 8>;
using SiblingNodes = std::array<NUVPointCloudNode, 7>;

/// Which nodes count as neighbours; combine with `|`.
enum eNeighbours : u16 {
  kNoNeighbours = 0,
  kFaceNeighbours = 1,
  kCornerNeighbours = 2,
  kEdgeNeighbours = 4,
  kAllNeighbours = 7,
  kColumnNeighbours = 8,  ///< Alone, in the column order: the other nodes of the column.
  kWithinDistance = 16,   ///< Nodes whose box is at most the given distance away.
  kIgnoreHeight = 32,     ///< With `kWithinDistance`: measure in x and y only.
  kMeasureToCell = 64,    ///< With `kWithinDistance`: to the node's cell, not its points' box.
};

constexpr eNeighbours operator|(eNeighbours a, eNeighbours b) {
  return static_cast<eNeighbours>(static_cast<u16>(a) | static_cast<u16>(b));
}

/// Some of a cloud's records in memory, in Morton order, with positions as they are stored.
struct NodeRecords {
  const char* data = nullptr;
  u32 stride = 0;
  u32 position_offset = 0;
};

class NUVPC_BASE_API NUVPointCloudNode {
 public:
  /// An invalid node, whose questions all get the answer for "none".
  NUVPointCloudNode() = default;
  NUVPointCloudNode(const NUVPointCloudImpl* cloud, u64 id, u64 point_count, u64 first_point)
      : cloud_(cloud), id_(id), point_count_(point_count), first_point_(first_point) {}

  bool IsValid() const { return cloud_ != nullptr && id_ != kNoNode; }
  const NUVPointCloudImpl* GetCloud() const { return cloud_; }
  /// The node's number in the current iteration.
  u64 GetId() const { return id_; }
  /// The index of its stored record, which is the same in every iteration that shares the node.
  u64 GetNUVId() const;
  /// The points below the node; for a node handed over with filtered records, those that passed.
  u64 GetClusterPoints() const { return point_count_; }
  /// The index of its first point in the attribute streams.
  u64 GetFirstPoint() const { return first_point_; }

  u64 GetCode() const;
  i32 GetDepth() const;
  /// Whether its points lie in one run that a walk hands over as a whole.
  bool IsLoadable() const;
  /// Whether it is a piece of a stored node, cut out on demand.
  bool IsSlice() const;
  /// The box of its points; for a slice, which is cut without reading them, the box of its cell.
  bool GetBoundingBox(WYNMathBox& box) const;
  /// The box of its cell.
  bool GetSpaceBoundingBox(WYNMathBox& box) const;

  bool HasChildren() const;
  bool GetChild(unsigned octant, NUVPointCloudNode& child) const;
  bool GetChildren(ChildNodes& children) const;
  bool GetSibling(SiblingNodes& siblings) const;

  /// Finds the part of this node, whose `GetClusterPoints` records are `records` in Morton order,
  /// that lies in a cell. An empty part is a success with an invalid node of no points and null
  /// records; null records of any point are a failure.
  bool TargetSpaceCode(u64 code, i32 depth, const NodeRecords& records, const char*& part_records,
                       NUVPointCloudNode& part) const;

 private:
  const NUVPointCloudImpl* cloud_ = nullptr;
  u64 id_ = kNoNode;
  u64 point_count_ = 0;
  u64 first_point_ = ~u64{0};
};

/// What a dispatcher gets at one time: a main node or a bare cell, with the nodes around it.
class NUVPC_BASE_API NUVPCNodeCluster {
 public:
  NUVPCNodeCluster() = default;
  explicit NUVPCNodeCluster(const NUVPointCloudNode& main) : main_(main) {}
  NUVPCNodeCluster(u64 code, i32 depth) : code_(code), depth_(depth) {}

  bool IsValid() const { return main_.IsValid() || depth_ != kNoDepth; }
  /// Whether every valid node in it is loadable.
  bool IsLoadable() const;

  const NUVPointCloudNode& GetMainNode() const { return main_; }
  void SetMainNode(const NUVPointCloudNode& main) { main_ = main; }
  std::vector<NUVPointCloudNode>& Neighbours() { return neighbours_; }
  const std::vector<NUVPointCloudNode>& Neighbours() const { return neighbours_; }
  /// The nodes of the second cloud of a double dispatch.
  std::vector<NUVPointCloudNode>& OtherNodes() { return other_nodes_; }
  const std::vector<NUVPointCloudNode>& OtherNodes() const { return other_nodes_; }

  /// Those of the cell if one was given, else those of the main node.
  u64 GetCode() const { return depth_ != kNoDepth ? code_ : main_.GetCode(); }
  i32 GetDepth() const { return depth_ != kNoDepth ? depth_ : main_.GetDepth(); }
  /// The cell's octant in its parent; 0 for the root.
  unsigned GetOctant() const;

  /// A pointer of the dispatcher's own that travels with the cluster.
  void* GetExtendedData() const { return extended_data_; }
  void SetExtendedData(void* data) { extended_data_ = data; }

 private:
  NUVPointCloudNode main_;
  std::vector<NUVPointCloudNode> neighbours_;
  std::vector<NUVPointCloudNode> other_nodes_;
  u64 code_ = kNoCode;
  i32 depth_ = kNoDepth;
  void* extended_data_ = nullptr;
};

}  // namespace nuvpc

using nuvpc::NUVPCNodeCluster;
using nuvpc::NUVPointCloudNode;
