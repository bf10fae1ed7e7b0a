/*
 * Tests node records against the header's totals and one another, so that later code can use their
 * indices and offsets. One pass carries running sums; sets with companion streams also have keys,
 * links and order tested.
 */
#include "lod/set_checks.h"

#include "base/util/guard.h"

namespace nuvpc {
namespace {

bool FitsItsDepth(const LODKey& key) {
  if (key.depth == kRootDepth) return key.code == 0;
  // Each level takes 3 bits, so depth 0 allows codes 0 to 7. Testing the depth first keeps the
  // shift between 3 and 30.
  return key.depth >= 0 && key.depth <= kMaxLODDepth && u64{key.code} >> 3 * (key.depth + 1) == 0;
}

bool LinksItsChildren(std::span<const LODNodeEntry> nodes, const LODNodeEntry& node) {
  for (u32 octant = 0; octant < node.children.size(); ++octant) {
    const u32 child = node.children[octant];
    if (child == 0) continue;
    // Octant 3 of code 5 at depth 1 must lead to code 43 at depth 2.
    const LODKey expected{node.key.code << 3 | octant, node.key.depth + 1};
    if (child >= nodes.size() || nodes[child].key != expected) return false;
  }
  return true;
}

}  // namespace

Result CheckLODNodes(const LODSetInfo& info, std::span<const LODNodeEntry> nodes) {
  LODNodeEntry next;
  const LODNodeEntry* previous = nullptr;
  for (const LODNodeEntry& node : nodes) {
    // `next` holds the sums so far: after nodes of 3 and 4 points, the third needs index 2 and
    // first point 7.
    if (node.key.depth < kRootDepth || node.key.depth > kMaxDepth || node.index != next.index ||
        node.first_point != next.first_point || node.first_id != next.first_id) {
      return kLodSetDamaged;
    }
    if (info.HasCompanions()) {
      if (!FitsItsDepth(node.key) || !LinksItsChildren(nodes, node)) return kLodSetDamaged;
      if (previous && !PrecedesInSet(previous->key, node.key)) return kLodSetDamaged;
    }
    previous = &node;
    ++next.index;
    next.first_point += node.point_count;
    next.first_id += node.id_count;
  }
  const LODHeader& header = info.header;
  const u64 id_count = header.version >= kLODVersionWithIds ? header.point_count : 0;
  return next.index == header.lod_count && next.first_point == header.point_count &&
                 next.first_id == id_count
             ? kOk
             : kLodSetDamaged;
}

Result CheckLODStream(NUVPCIDataRepository& repository, std::string_view name) {
  return FailAs(repository.CheckStream(name), kStreamDamaged);
}

}  // namespace nuvpc
