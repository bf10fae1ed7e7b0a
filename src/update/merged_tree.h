// The octree of cells over the node tables of the old and the new cloud, in the new cloud's frame.
// It has a cell wherever either table has a node, so that each of its leaves meets at most one leaf
// of each. The exception is a finest cell into which the frame's growth has sunk an old subtree.
#pragma once

#include <array>
#include <deque>
#include <vector>

#include "core/morton.h"
#include "core/node_records.h"
#include "core/node_store.h"

namespace nuvpc {

class TempStreamWriter;

/// Carries a cell into a frame that has grown around the one it was given in. False if `to` is the
/// smaller frame.
bool TranslateNodeCode(const SeedPlacement& from, const SeedPlacement& to, u64& code, i32& depth);

/// The node of one table that has to do with a cell.
struct TableLink {
  enum class Relation {
    kUnrelated,
    kIsCell,
    kHoldsCell,   ///< A leaf that is larger than the cell.
    kInsideCell,  ///< The root, which is smaller than the cell.
  };

  const NodeEntry* entry = nullptr;
  Relation relation = Relation::kUnrelated;

  bool IsCell() const { return relation == Relation::kIsCell; }
  /// Whether the table's points in the cell all belong to the one leaf `entry`.
  bool CoversWithLeaf() const {
    return relation == Relation::kHoldsCell || (IsCell() && !entry->HasChildren());
  }
};

/// Gathers the count, box and mean colour of some points.
class PointSummary {
 public:
  template <class Real>
  void Add(const RecordLayout& layout, const char* record) {
    box_.Add(layout.Position<Real>(record));
    AddColour(layout.ColourOf(record));
  }
  /// Counts a group of points as one.
  void Add(const WYNMathBox& box, const Colour& colour) {
    box_.Add(box);
    AddColour(colour);
  }

  u64 GetCount() const { return count_; }
  const WYNMathBox& GetBox() const { return box_; }
  Colour GetMeanColour() const;

 private:
  void AddColour(const Colour& colour) {
    ++count_;
    for (std::size_t i = 0; i < colour.size(); ++i) colour_sums_[i] += colour[i];
  }

  u64 count_ = 0;
  WYNMathBox box_;
  std::array<u64, 4> colour_sums_{};
};

/// One cell. It stands for a node that keeps its record, for a run of old points that gets a record
/// of its own (both not `rewritten`), or for points that are written anew.
struct MergedNode {
  u64 code = 0;
  i32 depth = kRootDepth;
  MergedNode* parent = nullptr;
  std::array<MergedNode*, 8> children{};
  TableLink old_node;
  TableLink new_node;

  bool rewritten = true;
  u64 index = kNoNode;  ///< Of its record in the node table.
  /// The stream that holds the cell's merged records, until they are stored.
  const TempStreamWriter* stream = nullptr;
  u64 first_point = 0;  ///< In `stream` if there is one, else in the attribute streams.
  u64 point_count = 0;
  WYNMathBox box;
  Colour colour{};

  bool IsLeaf() const { return children == std::array<MergedNode*, 8>{}; }
  bool KeepsRecord() const { return !rewritten && old_node.IsCell(); }

  void SetPoints(u64 first, const PointSummary& points);
  /// Takes count and box from the children that have points, and the plain mean of their colours.
  void AggregateChildren();
  /// The node, its parent and its children must have their indices.
  AcceleratorNodeRecord5 ExportNodeRecord() const;
};

/// Owns the cells and borrows the stores' tables. While the merge runs its shape is only read, and
/// each leaf is written by the one thread that handles it.
class MergedTree {
 public:
  /// Once for each tree. `kInvalidArgument` if the new frame does not hold the old one.
  Result Build(const NodeStore& old_store, const SeedPlacement& old_seed,
               const NodeStore& new_store, const SeedPlacement& new_seed);

  MergedNode& GetRoot() { return nodes_.front(); }
  /// The leaves that `Build` made, in Morton order.
  const std::vector<MergedNode*>& Leaves() const { return leaves_; }
  const NodeStore& GetOldStore() const { return *old_.store; }
  const NodeStore& GetNewStore() const { return *new_.store; }

  /// A fresh cell, linked in. No other cell moves.
  MergedNode& AddChild(MergedNode& parent, unsigned octant);

 private:
  /// A node table, and the cell in which its root lies.
  struct Table {
    const NodeStore* store = nullptr;
    u64 root_code = 0;
    i32 root_depth = kRootDepth;

    TableLink LinkRoot(i32 cell_depth) const;
    /// Whether the table has a node in that octant of a cell which has the given link and depth.
    bool Enters(const TableLink& link, i32 depth, unsigned octant) const;
    TableLink LinkChild(const TableLink& link, i32 depth, unsigned octant) const;
  };

  void BuildNode(MergedNode& node);

  Table old_;
  Table new_;
  std::deque<MergedNode> nodes_;
  std::vector<MergedNode*> leaves_;
};

}  // namespace nuvpc
