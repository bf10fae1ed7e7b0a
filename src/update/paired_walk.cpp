/*
 * Lists the clusters for a walk that holds at most two leaves at a time, by descending both
 * octrees and cutting off each subtree that is empty or out of reach.
 */
#include "update/paired_walk.h"

namespace nuvpc {
namespace {

// Boxes that only touch do meet, so a leaf exactly at the reach is still paired.
bool Meet(const WYNMathBox& a, const WYNMathBox& b) {
  return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y &&
         a.min.z <= b.max.z && b.min.z <= a.max.z;
}

/// The leaves with points below `entry` whose boxes meet `box`, in octant order.
void CollectLeaves(const NodeStore& store, const NodeEntry& entry, const WYNMathBox& box,
                   std::vector<const NodeEntry*>& leaves) {
  if (entry.point_count == 0 || !Meet(entry.box, box)) return;
  if (!entry.HasChildren()) leaves.push_back(&entry);
  for (unsigned octant = 0; octant < 8; ++octant) {
    if (entry.HasChild(octant))
      CollectLeaves(store, store.Entries()[entry.Child(octant)], box, leaves);
  }
}

}  // namespace

std::vector<NUVPCNodeCluster> PairLeaves(const NodeStore& main, const NodeStore& near,
                                         double reach) {
  std::vector<const NodeEntry*> leaves;
  constexpr double kFar = WYNMathBox::kFar;
  const WYNMathBox everywhere{{-kFar, -kFar, -kFar}, {kFar, kFar, kFar}};
  CollectLeaves(main, main.Entries().back(), everywhere, leaves);

  std::vector<NUVPCNodeCluster> clusters;
  std::vector<const NodeEntry*> around;
  for (const NodeEntry* leaf : leaves) {
    const NUVPointCloudNode node = main.NodeAt(leaf->index);
    // The leaf goes first alone, so it is visited even if nothing is near. Three near leaves make
    // four clusters in a row.
    clusters.emplace_back(node);
    around.clear();
    CollectLeaves(near, near.Entries().back(), leaf->box.Grown(reach), around);
    for (const NodeEntry* other : around) {
      // Only the pair with itself is left out. Within one store, two near leaves are listed both
      // ways round, so each gets its turn as the main node.
      if (&near == &main && other == leaf) continue;
      NUVPCNodeCluster& pair = clusters.emplace_back(node);
      (&near == &main ? pair.Neighbours() : pair.OtherNodes()).push_back(near.NodeAt(other->index));
    }
  }
  return clusters;
}

}  // namespace nuvpc
