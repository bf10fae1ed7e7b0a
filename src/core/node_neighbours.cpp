// Neighbours, found by arithmetic on a node's cell and searches of the sorted index.
#include <queue>

#include "core/morton.h"
#include "core/node_store.h"

namespace nuvpc {
namespace {

// A step with one nonzero axis crosses a face, with two an edge and with three a corner. The step
// counts cells of the asking node's own depth.
struct Direction {
  eNeighbours kind;
  Vec3<i32> step;
};

constexpr eNeighbours kFace = kFaceNeighbours;
constexpr eNeighbours kCorner = kCornerNeighbours;
constexpr eNeighbours kEdge = kEdgeNeighbours;

/// In the order in which a host gets them.
constexpr Direction kDirections[] = {
    {kFace, {-1, 0, 0}},     {kFace, {1, 0, 0}},     {kFace, {0, -1, 0}},   {kFace, {0, 1, 0}},
    {kFace, {0, 0, -1}},     {kFace, {0, 0, 1}},     {kCorner, {1, 1, 1}},  {kCorner, {1, -1, 1}},
    {kCorner, {-1, -1, 1}},  {kCorner, {-1, 1, 1}},  {kCorner, {1, 1, -1}}, {kCorner, {1, -1, -1}},
    {kCorner, {-1, -1, -1}}, {kCorner, {-1, 1, -1}}, {kEdge, {1, 1, 0}},    {kEdge, {1, -1, 0}},
    {kEdge, {-1, -1, 0}},    {kEdge, {-1, 1, 0}},    {kEdge, {0, 1, -1}},   {kEdge, {1, 0, -1}},
    {kEdge, {0, -1, -1}},    {kEdge, {-1, 0, -1}},   {kEdge, {0, 1, 1}},    {kEdge, {1, 0, 1}},
    {kEdge, {0, -1, 1}},     {kEdge, {-1, 0, 1}}};

/// Whether this octant of the cell that lies one `step` away faces back.
bool FacesBack(const Vec3<i32>& step, unsigned octant) {
  // Bit 2 of the octant is the x half, bit 1 the y half and bit 0 the z half. A step of {1, 0, 0}
  // keeps octants 0 to 3, the lower x half; {1, 1, 1} keeps only octant 0.
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const bool upper = (octant >> (2 - axis) & 1) != 0;
    if (step[axis] == (upper ? 1 : -1)) return false;
  }
  return true;
}

}  // namespace

bool NodeStore::GetNeighbours(u64 id, eNeighbours mode, std::vector<NUVPointCloudNode>& neighbours,
                              bool loadable_only) const {
  // Slices have no neighbours, and a node without a code has no cell to step from.
  if (!IsTableNode(id) || table_[id].code == kNoCode) return false;
  const i32 depth = table_[id].depth;
  const Cell cell = MortonDecode(table_[id].code);
  const u32 threshold = cloud_.GetSettings().GetLoadableNode();
  const std::size_t before = neighbours.size();

  for (const Direction& direction : kDirections) {
    if ((mode & direction.kind) == 0) continue;
    // A step off the grid, on either side, sets a coordinate's top bit.
    const u64 code = MortonEncode(cell + direction.step.As<u32>() * CellEdge(depth));
    // This may be a shallower node when the cell has none of its own. One that covers the cells of
    // several directions is appended once for each.
    const NodeEntry* found = FindContainingNode(code, depth);
    if (!found) continue;
    if (!loadable_only || IsLoadableEntry(*found, threshold)) {
      neighbours.push_back(Handle(*found));
    } else if (found->depth == depth) {
      // Only a node of the same depth is searched. A shallower one was found because the cell
      // itself has no node, so its other descendants lie elsewhere.
      CollectLoadableDescendants(*found, direction.step, neighbours);
    }
  }
  // Results are appended, so what the caller's vector already held does not count as success.
  return neighbours.size() > before;
}

void NodeStore::CollectLoadableDescendants(const NodeEntry& from, const Vec3<i32>& step,
                                           std::vector<NUVPointCloudNode>& found) const {
  const u32 threshold = cloud_.GetSettings().GetLoadableNode();
  std::queue<const NodeEntry*> queue;
  for (queue.push(&from); !queue.empty(); queue.pop()) {
    const NodeEntry& parent = *queue.front();
    for (unsigned octant = 0; octant < 8; ++octant) {
      // Skipping a child drops its whole subtree, since nothing inside it can touch the side
      // shared with the asking node.
      if (!parent.HasChild(octant) || !FacesBack(step, octant)) continue;
      const NodeEntry& child = table_[parent.Child(octant)];
      // Every leaf is loadable, so the search ends at the leaves at the latest.
      if (IsLoadableEntry(child, threshold)) {
        found.push_back(Handle(child));
      } else {
        queue.push(&child);
      }
    }
  }
}

}  // namespace nuvpc
