// Questions about a loaded tree, against brute force.
#include <atomic>
#include <set>
#include <thread>

#include "cloud/accelerator.h"
#include "core/parallel.h"
#include "support/hand_made_cloud.h"

namespace nuvpc {
namespace {

/// The number of axes along which two cells share a length; -1 if they do not touch.
int SharedAxes(const NUVPointCloudNode& a, const NUVPointCloudNode& b) {
  WYNMathBox first, second;
  EXPECT_TRUE(a.GetSpaceBoundingBox(first) && b.GetSpaceBoundingBox(second));
  const WYNMathVector shared = Min(first.max, second.max) - Max(first.min, second.min);
  if (std::min({shared.x, shared.y, shared.z}) < 0) return -1;
  return (shared.x > 0) + (shared.y > 0) + (shared.z > 0);
}

std::set<u64> IdsOf(const std::vector<NUVPointCloudNode>& nodes) {
  std::set<u64> ids;
  for (const NUVPointCloudNode& node : nodes) ids.insert(node.GetId());
  return ids;
}

class NodeStoreTest : public testing::TestWithParam<u32> {
 protected:
  static TestPoints PointsWithAPile() {
    TestPoints points = RandomPoints(700, GetParam(), HandMadeCloud::kCube);
    points.insert(points.end(), 13, points[0]);  // More than a leaf: it reaches the finest depth.
    points.push_back({{8, 8, 8}});               // On the low corner of its leaf.
    return points;
  }

  NodeStoreTest() {
    made_.Write(directory_.Path());
    EXPECT_OK(cloud_.Open(directory_.Path()));
  }

  static std::vector<Vec3<float>> PositionsOf(std::span<const TestPoint> points) {
    std::vector<Vec3<float>> positions;
    for (const TestPoint& point : points) positions.push_back(point.position.As<float>());
    return positions;
  }
  static NodeRecords RecordsOf(const std::vector<Vec3<float>>& positions) {
    return {reinterpret_cast<const char*>(positions.data()), sizeof positions[0], 0};
  }

  /// Descends from the root, whose records are `selection`, to the cell of depth `round % 21 - 1`
  /// around a stored point, and compares the part with the selection's points in that cell. Beside
  /// walks, whose ends discard the slices, the part may name no node by the time it is looked at.
  void ExpectCell(const std::vector<Vec3<float>>& selection, u64 round, bool beside_walks = false) {
    const i32 depth = static_cast<i32>(round % 21) - 1;
    const int shift = 3 * (19 - depth);
    const u64 prefix =
        HandMadeCloud::CodeOf(made_.points[round % made_.points.size()].position) >> shift;
    std::vector<Vec3<float>> expected = selection;
    std::erase_if(expected, [&](const Vec3<float>& p) {
      return HandMadeCloud::CodeOf(p.As<double>()) >> shift != prefix;
    });
    const NUVPointCloudNode root(&cloud_, cloud_.GetRootNode().GetId(), selection.size(), 0);
    const char* records = nullptr;
    NUVPointCloudNode part;
    const bool found =
        root.TargetSpaceCode(prefix << shift, depth, RecordsOf(selection), records, part);
    ASSERT_TRUE(found) << round;
    const auto* first = reinterpret_cast<const Vec3<float>*>(records);
    EXPECT_TRUE(std::vector(first, first + part.GetClusterPoints()) == expected) << round;
    if (!beside_walks) {
      EXPECT_EQ(part.GetCode(), expected.empty() ? kNoCode : prefix << shift) << round;
    }
  }

  TempDirectory directory_;
  HandMadeCloud made_{PointsWithAPile(), 12};
  NUVPCAcceleratorImpl cloud_;
};
INSTANTIATE_TEST_SUITE_P(Seeds, NodeStoreTest, testing::Values(1, 2));

TEST_P(NodeStoreTest, EveryStoredPointFindsItsLeaf) {
  for (const NUVPointCloudNode& leaf : Leaves(cloud_)) {
    for (u64 i = leaf.GetFirstPoint(); i < leaf.GetFirstPoint() + leaf.GetClusterPoints(); ++i) {
      ASSERT_EQ(cloud_.FindNearestNode(i).GetId(), leaf.GetId()) << made_.points[i];
    }
  }
  EXPECT_FALSE(cloud_.FindNearestNode(made_.points.size()).IsValid());
}

TEST_P(NodeStoreTest, TheLoadableSetHoldsTheHighestSmallEnoughNodes) {
  for (const u32 threshold : {0, 40, 1000}) {
    cloud_.GetSettings().SetLoadableNode(threshold);
    std::vector<u64> expected;
    for (u64 id = 0; id < cloud_.GetNodeCount(); ++id) {
      NUVPointCloudNode parent;
      const NUVPointCloudNode node = cloud_.GetNode(id);
      const bool covered =
          cloud_.GetParentNode(node, parent) && parent.GetClusterPoints() <= threshold;
      if (!covered && (!node.HasChildren() || node.GetClusterPoints() <= threshold)) {
        expected.push_back(id);
      }
    }
    EXPECT_THAT(cloud_.GetNodeStore()->GetLoadableNodes(), testing::ElementsAreArray(expected));
  }
}

TEST_P(NodeStoreTest, NeighboursAreTheLeavesWhoseCellsTouch) {
  const std::vector<NUVPointCloudNode> leaves = Leaves(cloud_);
  NUVPCDispatcher dispatcher;
  for (const NUVPointCloudNode& leaf : leaves) {
    std::set<u64> touching, facing;
    for (const NUVPointCloudNode& other : leaves) {
      const int axes = SharedAxes(leaf, other);
      if (axes == 3) continue;
      if (axes >= 0) touching.insert(other.GetId());
      if (axes == 2) facing.insert(other.GetId());
      for (const int wanted : {0, 1, 2}) {
        const eNeighbours mode =
            std::array{kCornerNeighbours, kEdgeNeighbours, kFaceNeighbours}[wanted];
        ASSERT_EQ(dispatcher.NodePairIntersection(leaf, other, mode, kNoDistance) == kAccepted,
                  axes == wanted);
      }
    }
    std::vector<NUVPointCloudNode> all, faces, containing;
    cloud_.GetNeighbours(leaf.GetId(), kAllNeighbours, all, true);
    cloud_.GetNeighbours(leaf.GetId(), kFaceNeighbours, faces, true);
    ASSERT_EQ(IdsOf(all), touching);
    ASSERT_EQ(IdsOf(faces), facing);

    // Without `loadable_only`, each face inside the grid gives the deepest node that holds its
    // cell.
    cloud_.GetNeighbours(leaf.GetId(), kFaceNeighbours, containing, false);
    WYNMathBox cell;
    ASSERT_TRUE(leaf.GetSpaceBoundingBox(cell));
    std::vector<u64> expected;
    for (int face = 0; face < 6; ++face) {
      WYNMathPoint beyond = cell.Centre();
      beyond[face / 2] += face % 2 ? cell.Extent().x : -cell.Extent().x;
      if (!HandMadeCloud::kCube.Contains(beyond)) continue;
      const auto holder =
          std::find_if(made_.nodes.begin(), made_.nodes.end(), [&](const auto& node) {
            const int shift = 3 * (19 - node.depth);
            return node.depth <= leaf.GetDepth() &&
                   node.code >> shift == HandMadeCloud::CodeOf(beyond) >> shift;
          });
      expected.push_back(holder - made_.nodes.begin());
    }
    ASSERT_EQ(containing.size(), expected.size());
    for (u64 i = 0; i < expected.size(); ++i) ASSERT_EQ(containing[i].GetNUVId(), expected[i]);
  }
}

TEST_P(NodeStoreTest, DescentsFromManyThreadsFindExactlyThePointsOfACellInTheirOwnRecords) {
  // The root is loadable, so a selection of its points is cut into slices from the root down.
  cloud_.GetSettings().SetLoadableNode(1000);
  const std::vector<Vec3<float>> all = PositionsOf(made_.points);
  TestPoints labelled = made_.points;
  std::erase_if(labelled, [](const TestPoint& p) { return p.label < 100; });
  const u64 half = all.size() / 2;
  // Two selections of one size, and the whole beside them: each is cut by its own records.
  const std::vector<std::vector<Vec3<float>>> selections = {
      all, PositionsOf(labelled), {all.begin(), all.begin() + half}, {all.end() - half, all.end()}};

  ASSERT_OK(ParallelFor(400 * selections.size(), [&](u64 round) {
    ExpectCell(selections[round % selections.size()], round / selections.size());
    return kOk;
  }));
  // One buffer refilled with another selection of the same size: the cuts of the first do not fit.
  std::vector<Vec3<float>> buffer;
  for (int refill = 0; refill < 4; ++refill) {
    buffer.assign(selections[2 + refill % 2].begin(), selections[2 + refill % 2].end());
    for (u64 round = 0; round < 100; ++round) ExpectCell(buffer, round);
  }
}

TEST_P(NodeStoreTest, ADescentBesideWalksThatEndFindsThePointsOfItsCell) {
  cloud_.GetSettings().SetLoadableNode(1000);
  const std::vector<Vec3<float>> all = PositionsOf(made_.points);
  std::atomic<bool> done = false;
  // Each walk discards the slices as it ends, here while the descents go on.
  std::thread walker([&] {
    struct Quiet : NUVPCDispatcher {
      Result Dispatch(const NodeTuples&) override { return kUnchanged; }
    } quiet;
    EXPECT_OK(quiet.RequestData(kPositionName, kRead));
    while (!done) EXPECT_OK(cloud_.Dispatch(&quiet, {}, Algorithm::kDepthFirst));
  });
  for (u64 round = 0; round < 20000; ++round) ExpectCell(all, round, true);
  done = true;
  walker.join();
}

TEST_P(NodeStoreTest, ADescentWithoutRecordsFails) {
  const NUVPointCloudNode root = cloud_.GetRootNode();
  ChildNodes children;
  ASSERT_TRUE(root.GetChildren(children));
  // Through the table's children, and through slices of a loadable root.
  for (const u32 threshold : {0, 1000}) {
    cloud_.GetSettings().SetLoadableNode(threshold);
    for (const NUVPointCloudNode& child : children) {
      if (!child.IsValid()) continue;
      for (const i32 depth : {kRootDepth, 0, 3}) {
        const char* records = nullptr;
        NUVPointCloudNode part;
        EXPECT_FALSE(root.TargetSpaceCode(child.GetCode(), depth, {nullptr, 12, 0}, records, part));
      }
    }
  }
}

TEST_P(NodeStoreTest, ASliceTakesItsNodesPlaceAndRecordsOutOfOrderFailItsSplit) {
  NodeStore& store = *cloud_.GetNodeStore();
  EXPECT_FALSE(store.GetSliceForNode(cloud_.GetRootNode().GetId(), true).IsValid());
  cloud_.GetSettings().SetLoadableNode(1000);
  NUVPointCloudNode node, parent;
  ASSERT_TRUE(cloud_.GetRootNode().GetChild(3, node));
  const NUVPointCloudNode slice = store.GetSliceForNode(node.GetId(), true);
  SiblingNodes siblings;
  ASSERT_TRUE(slice.IsSlice() && cloud_.GetParentNode(slice, parent) && slice.GetSibling(siblings));
  EXPECT_EQ(parent.GetId(), cloud_.GetRootNode().GetId());
  EXPECT_EQ(siblings[3].GetCode(), u64{4} << 57);

  const std::vector<Vec3<float>> sorted =
      PositionsOf(std::span(made_.points).subspan(node.GetFirstPoint(), node.GetClusterPoints()));
  EXPECT_EQ(store.SplitSlice(slice.GetId(), RecordsOf({sorted.rbegin(), sorted.rend()})),
            kPartitionFailed);
  // Only the inside of two octants' runs is out of order: 0, 1, 0, 1 in place of 0, 0, 1, 1.
  ChildNodes children;
  ASSERT_TRUE(node.GetChildren(children));
  std::vector<u64> starts;
  for (const NUVPointCloudNode& child : children) {
    if (child.IsValid() && child.GetClusterPoints() >= 3) starts.push_back(child.GetFirstPoint());
  }
  ASSERT_GE(starts.size(), 2U);
  std::vector<Vec3<float>> interleaved = sorted;
  std::swap(interleaved[starts[0] + 1 - node.GetFirstPoint()],
            interleaved[starts[1] + 1 - node.GetFirstPoint()]);
  EXPECT_EQ(store.SplitSlice(slice.GetId(), RecordsOf(interleaved)), kPartitionFailed);
  EXPECT_EQ(store.SplitSlice(node.GetId(), RecordsOf(sorted)), kNotASlice);
  ASSERT_EQ(store.SplitSlice(slice.GetId(), RecordsOf(sorted)), kRemark);
  ChildNodes cut, stored;
  ASSERT_TRUE(slice.GetChildren(cut) && node.GetChildren(stored));
  for (unsigned octant = 0; octant < 8; ++octant) {
    EXPECT_EQ(cut[octant].GetFirstPoint(), stored[octant].GetFirstPoint());
    EXPECT_EQ(cut[octant].GetClusterPoints(), stored[octant].GetClusterPoints());
  }
  store.ResetSlices();
  EXPECT_EQ(slice.GetDepth(), kNoDepth);
}

}  // namespace
}  // namespace nuvpc
