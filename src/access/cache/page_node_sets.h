#pragma once

#include <memory>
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

/// For each page, the leaves that hold nothing new for one client of the background walks. Such a
/// walk does not ask for a page once that goes for all its leaves. Where every wanted node is to be
/// offered once, it neither asks again for a page that has had its turn in memory, until every
/// wanted page has had one.
class PageNodeSets {
 public:
  explicit PageNodeSets(const std::vector<u32>& leaf_counts);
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
  /// For another filter of the client's own.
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

/// What filters a client's walks besides the cloud's query: its own query, and the slicing plane
/// where it asks for it. Only which objects they are counts.
struct ClientFilter {
  std::shared_ptr<const void> query;
  std::shared_ptr<const void> plane;
};

/// The page node sets of the few clients that walked in the background last. They are kept across
/// the walks of others, so that a view which shares the cloud with other walks still has its round
/// of turns. For one thread at a time.
class ClientNodeSets {
 public:
  /// Starts afresh with pages of these numbers of leaves, for no client.
  void Reset(const std::vector<u32>& leaf_counts);

  /// The sets of a client's background walk: fresh ones for a client that has not walked in the
  /// background of late, or that now filters by something else. They stay valid until the next call
  /// of `Of`, `Drop` or `Reset`, and so for the rest of the walk.
  PageNodeSets& Of(const void* client, const ClientFilter& filter);
  /// For a client that has never walked, which may lie where one that did has been.
  void Drop(const void* client);

  // For every client.

  /// The cloud's query has changed, but the leaf passes whole as it did: it has nothing new for the
  /// clients that it was offered to.
  void Settle(u32 page, const NUVPointCloudNode& leaf);
  void ForgetTurns();
  void ClearPageNodeSets();
  void Forget(u32 page);

 private:
  /// Few, since each holds a set of leaves for every page.
  static constexpr std::size_t kClientsKept = 4;

  struct Client {
    const void* id;  // Only ever compared.
    std::weak_ptr<const void> query;
    std::weak_ptr<const void> plane;
    PageNodeSets sets;
  };

  std::vector<u32> leaf_counts_;
  std::vector<Client> clients_;  // The one that walked last first.
};

}  // namespace nuvpc
