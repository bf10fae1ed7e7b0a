#include "access/cache/page_node_sets.h"

namespace nuvpc {

void PageNodeSets::Reset(const std::vector<u32>& leaf_counts) {
  sets_.clear();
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
  return sets_[page].settled.size() == sets_[page].leaf_count;
}

void PageNodeSets::ForgetTurns() {
  for (PageNodeSet& set : sets_) set.had_turn = false;
}

void PageNodeSets::ClearPageNodeSets() {
  for (PageNodeSet& set : sets_) {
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

}  // namespace nuvpc
