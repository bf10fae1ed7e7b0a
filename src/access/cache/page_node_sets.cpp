/*
 * Tracks by leaf id, for each page and each recent client, what was offered and what is settled; a
 * page is complete once its settled leaves reach its leaf count. `ClientNodeSets::Of` finds or
 * makes a client's sets and empties them if its filter has changed. Calls such as `Settle` and
 * `Forget` apply a change of the cloud to every client kept.
 */
#include "access/cache/page_node_sets.h"

#include <algorithm>

namespace nuvpc {
namespace {

/// Whether `seen` was something other than `now`, which it then becomes.
bool Replace(std::weak_ptr<const void>& seen, const std::shared_ptr<const void>& now) {
  // Compares ownership, not addresses: the weak pointer keeps the old control block, so a new
  // object at the same address still counts as a change. Two empty pointers count as equal.
  const bool changed = seen.owner_before(now) || now.owner_before(seen);
  seen = now;
  return changed;
}

}  // namespace

PageNodeSets::PageNodeSets(const std::vector<u32>& leaf_counts) {
  for (const u32 count : leaf_counts) sets_.push_back({count, {}, {}, false});
}

u32 PageNodeSets::CountLeaves(const NUVPointCloudNode& node) {
  u32 count = 0;
  ForEachLeaf(node, [&](const NUVPointCloudNode&) { ++count; });
  return count;
}

void PageNodeSets::AddNodeToPage(u32 page, const NUVPointCloudNode& node) {
  ForEachLeaf(node, [&](const auto& leaf) { sets_[page].settled.insert(leaf.GetId()); });
}

void PageNodeSets::NoteOffered(u32 page, const NUVPointCloudNode& node) {
  ForEachLeaf(node, [&](const auto& leaf) { sets_[page].offered.insert(leaf.GetId()); });
}

bool PageNodeSets::IsPageComplete(u32 page) const {
  // Both numbers come from `ForEachLeaf`, so leaves without points are in neither, and a leaf
  // settled twice counts once.
  return sets_[page].settled.size() == sets_[page].leaf_count;
}

void PageNodeSets::ForgetTurns() {
  for (PageNodeSet& set : sets_) set.had_turn = false;
}

void PageNodeSets::ClearPageNodeSets() {
  for (PageNodeSet& set : sets_) {
    // `offered` is kept, since `Settle` needs it to put leaves back.
    set.settled.clear();
    set.had_turn = false;
  }
}

void PageNodeSets::Forget(u32 page) {
  sets_[page].settled.clear();
  sets_[page].offered.clear();
  sets_[page].had_turn = false;
}

void PageNodeSets::ForgetAll() {
  for (u32 page = 0; page < sets_.size(); ++page) Forget(page);
}

void ClientNodeSets::Reset(const std::vector<u32>& leaf_counts) {
  leaf_counts_ = leaf_counts;
  clients_.clear();
}

PageNodeSets& ClientNodeSets::Of(const void* client, const ClientFilter& filter) {
  const auto known = std::ranges::find(clients_, client, &Client::id);
  if (known != clients_.end()) {
    // Moves the client to the front and keeps the others in order: A B C D becomes C A B D for C.
    std::rotate(clients_.begin(), known, known + 1);
  } else {
    if (clients_.size() == kClientsKept) clients_.pop_back();
    clients_.insert(clients_.begin(), {client, {}, {}, PageNodeSets(leaf_counts_)});
  }
  Client& front = clients_.front();
  // Two separate statements, since a short-circuit would leave the plane out of date when the
  // query changes too.
  const bool new_query = Replace(front.query, filter.query);
  const bool new_plane = Replace(front.plane, filter.plane);
  if (new_query || new_plane) front.sets.ForgetAll();
  return front.sets;
}

void ClientNodeSets::Drop(const void* client) {
  std::erase_if(clients_, [&](const Client& known) { return known.id == client; });
}

void ClientNodeSets::Settle(u32 page, const NUVPointCloudNode& leaf) {
  for (Client& client : clients_) {
    if (client.sets.WasOffered(page, leaf.GetId())) client.sets.AddNodeToPage(page, leaf);
  }
}

void ClientNodeSets::ForgetTurns() {
  for (Client& client : clients_) client.sets.ForgetTurns();
}

void ClientNodeSets::ClearPageNodeSets() {
  for (Client& client : clients_) client.sets.ClearPageNodeSets();
}

void ClientNodeSets::Forget(u32 page) {
  for (Client& client : clients_) client.sets.Forget(page);
}

}  // namespace nuvpc
