#pragma once

#include <unordered_set>
#include <vector>

#include "nuvpc/node.h"

namespace nuvpc {

/// Visits the leaves of the node table at and below `node` that have points, in octant order.
template <class Visit>
void ForEachLeaf(const NUVPointCloudNode& node, const Visit& visit) {
  if (node.GetClusterPoints() == 0 || node.IsSlice()) return;
  if (ChildNodes children; node.GetChildren(children)) {
    for (const NUVPointCloudNode& child : children) ForEachLeaf(child, visit);
  } else {
    visit(node);
  }
}

/// Visits the nodes of the node table at and below `node` that have points, parents first.
template <class Visit>
void ForEachNode(const NUVPointCloudNode& node, const Visit& visit) {
  if (node.GetClusterPoints() == 0 || node.IsSlice()) return;
  visit(node);
  if (ChildNodes children; node.GetChildren(children)) {
    for (const NUVPointCloudNode& child : children) ForEachNode(child, visit);
  }
}

/// For each page, the leaves that hold nothing new for the client of the background walks. Such a
/// walk does not ask for a page once that goes for all its leaves. Where every wanted node is to be
/// offered once, it neither asks again for a page that has had its turn in memory, until every
/// wanted page has had one. For one thread at a time.
class PageNodeSets {
 public:
  /// Starts afresh with pages of these numbers of leaves.
  void Reset(const std::vector<u32>& leaf_counts);
  static u32 CountLeaves(const NUVPointCloudNode& node);

  /// Adds the leaves below a node of the page.
  void AddNodeToPage(u32 page, const NUVPointCloudNode& node);
  /// Remembers that the client was handed every point below a node of the page.
  void NoteOffered(u32 page, const NUVPointCloudNode& node);
  bool WasOffered(u32 page, u64 leaf) const { return sets_[page].offered.contains(leaf); }
  bool IsPageComplete(u32 page) const;

  /// Remembers that a walk found the page in memory, and so offered each wanted node on it.
  void NoteTurn(u32 page) { sets_[page].had_turn = true; }
  bool HadTurn(u32 page) const { return sets_[page].had_turn; }
  /// For a round of turns that is over, or for nodes that have changed.
  void ForgetTurns();

  /// For a change of the cloud's query: what was offered stays so.
  void ClearPageNodeSets();
  /// For an edit of the page.
  void Forget(u32 page);
  /// For another client, or another filter of the client's own.
  void ForgetAll();

 private:
  struct PageNodeSet {
    u32 leaf_count = 0;
    std::unordered_set<u64> settled;
    std::unordered_set<u64> offered;
    bool had_turn = false;
  };

  std::vector<PageNodeSet> sets_;
};

}  // namespace nuvpc
