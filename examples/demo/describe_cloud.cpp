/*
 * Prints a summary of an open cloud: its point count, the size of its box and its attributes, then
 * the shape of its octree, found by visiting each node id once.
 */
#include <algorithm>
#include <cstdio>

#include "demo.h"

namespace demo {

void DescribeCloud(const NUVPointCloudImpl& cloud) {
  WYNMathBox box;
  Check(cloud.GetBoundingBox(box), "asking for the box");
  const WYNMathVector size = box.Extent();
  std::printf("The cloud holds %ju points in %.2f x %.2f x %.2f m\n",
              std::uintmax_t{cloud.GetPointCount()}, size.x, size.y, size.z);

  std::printf("  attributes:");
  for (const auto& attribute : cloud.GetMetaDataInfo().Attributes()) {
    std::printf(" %s (%u bytes)", attribute.name.c_str(), attribute.size);
  }

  std::uintmax_t leaves = 0;
  // Starting from the root's depth, a tree of the root alone prints 1 level, and so does one with
  // no nodes.
  int deepest = nuvpc::kRootDepth;
  for (nuvpc::u64 id = 0; id < cloud.GetNodeCount(); ++id) {
    if (!cloud.HasChildren(id)) ++leaves;
    deepest = std::max(deepest, cloud.GetNodeDepth(id));
  }
  std::printf("\n  octree: %ju nodes, %ju of them leaves, on %d levels\n",
              std::uintmax_t{cloud.GetNodeCount()}, leaves, deepest - nuvpc::kRootDepth + 1);
}

}  // namespace demo
