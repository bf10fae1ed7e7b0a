// Loading and upgrading stored tables.
#include <functional>

#include "cloud/accelerator.h"
#include "support/hand_made_cloud.h"

namespace nuvpc {
namespace {

/// Compares a loaded subtree with its records; returns the number of nodes.
u64 ExpectSubtree(const NUVPointCloudNode& node, const HandMadeCloud& made, u64 record) {
  const HandMadeNode& expected = made.nodes[record];
  WYNMathBox box;
  Colour colour{};
  EXPECT_TRUE(node.GetBoundingBox(box) && node.GetCloud()->GetClusterColor(node.GetId(), colour));
  EXPECT_EQ(std::tuple(node.GetNUVId(), node.GetFirstPoint(), node.GetClusterPoints(),
                       node.GetCode(), node.GetDepth(), colour, box),
            std::tuple(record, expected.first_point, expected.point_count, expected.code,
                       expected.depth, expected.colour, expected.box));
  u64 count = 1;
  for (unsigned octant = 0; octant < 8; ++octant) {
    NUVPointCloudNode child, parent;
    EXPECT_EQ(node.GetChild(octant, child), expected.children[octant].has_value());
    if (!child.IsValid()) continue;
    EXPECT_TRUE(node.GetCloud()->GetParentNode(child, parent) && parent.GetId() == node.GetId());
    EXPECT_LT(child.GetId(), node.GetId());
    count += ExpectSubtree(child, made, *expected.children[octant]);
  }
  return count;
}

class NodeTableTest : public testing::Test {
 protected:
  Result WriteAndOpen(u32 kind = 5, const RepositoryOptions& options = {.durable = false}) {
    EXPECT_OK(cloud_.DestroyDataRepository());
    EXPECT_OK(WYNDeleteDirectory(directory_.Path()));
    made_.Write(directory_.Path(), kind);
    std::vector<char> index(3 * 32, 'i');
    for (int entry = 0; entry < 3; ++entry) {
      StoreUnaligned(&index[entry * 32 + 12], std::array{10, 20, 5}[entry]);
    }
    WriteFile(directory_ / "DEF_OCTREE_ACCEL_ITABLE", index);
    return cloud_.Open(directory_.Path(), {}, options);
  }

  /// A second iteration without the root's octant 0; returns the record of that child.
  u64 DropFirstOctant() {
    HandMadeNode root = made_.nodes.back();
    const u64 dropped = *std::exchange(root.children[0], std::nullopt);
    root.point_count -= made_.nodes[dropped].point_count;
    made_.nodes.push_back(root);
    made_.EndIteration(made_.nodes.size() - 1 - (dropped + 1));
    return dropped;
  }

  /// A second iteration that rewrites every cell, as an update may: it stores the points again
  /// under records of its own, but for those of the first leaf, whose new record takes them where
  /// they are. Returns the number of points that it adds.
  u64 RewriteAllButTheFirstLeaf() {
    const u64 stored = made_.points.size();
    const u64 records = made_.nodes.size();
    // Records come in post-order, so the first is the first leaf, and only it and the nodes
    // above it start at point 0.
    const u64 kept = made_.nodes.front().point_count;
    const TestPoints copies(made_.points.begin() + static_cast<std::ptrdiff_t>(kept),
                            made_.points.end());
    made_.points.insert(made_.points.end(), copies.begin(), copies.end());
    for (u64 record = 0; record < records; ++record) {
      HandMadeNode node = made_.nodes[record];
      if (node.first_point > 0) node.first_point += stored - kept;
      for (std::optional<u64>& child : node.children) {
        if (child) *child += records;
      }
      made_.nodes.push_back(node);
    }
    made_.EndIteration(records);
    return made_.iterations.back().point_count = copies.size();
  }

  TempDirectory directory_;
  HandMadeCloud made_{RandomPoints(400, 1, HandMadeCloud::kCube), 8};
  NUVPCAcceleratorImpl cloud_;
};

TEST_F(NodeTableTest, AllFiveLayoutsGiveTheSameTreeAndTheOldestTwoAreUpgradedForGood) {
  for (u32 kind = 1; kind <= 5; ++kind) {
    SCOPED_TRACE(kind);
    ASSERT_OK(WriteAndOpen(kind));
    if (kind <= 2) {
      ASSERT_OK(cloud_.DestroyDataRepository());
      std::filesystem::remove(directory_ / "DEF_OCTREE_ACCEL");
      ASSERT_OK(cloud_.Open(directory_.Path()));
      const NUVPCContainer* table = cloud_.GetContainer(ContainerChunkType{(kind + 2) << 16});
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(table->GetName(), "DEF_OCTREE_ACCEL_DOUBLE_BBOX");
      EXPECT_EQ(LoadUnaligned<u16>(&table->SaveToChunk()[kind == 1 ? 15 : 19]),
                kind == 1 ? 136 : 168);
    }
    EXPECT_EQ(ExpectSubtree(cloud_.GetRootNode(), made_, made_.nodes.size() - 1),
              cloud_.GetNodeCount());
    if (kind != 2) continue;
    std::vector<char> index = ReadFile(directory_ / "DEF_OCTREE_ACCEL_ITABLE");
    for (int entry = 0; entry < 3; ++entry) {
      StoreUnaligned(&index[entry * 32], std::array<u64, 3>{0, 1680, 5040}[entry]);
    }
    EXPECT_EQ(ReadFile(directory_ / "DEF_OCTREE_ACCEL_DOUBLE_BBOX_ITABLE"), index);
  }
}

TEST_F(NodeTableTest, ALaterIterationSharesSubtreesAndListsOnlyTheRecordsThatDiffer) {
  const u64 old_root = made_.nodes.size() - 1;
  const u64 dropped = DropFirstOctant();
  ASSERT_OK(WriteAndOpen());
  EXPECT_EQ(ExpectSubtree(cloud_.GetRootNode(), made_, old_root + 1), cloud_.GetNodeCount());
  EXPECT_FALSE(cloud_.IsContiguousNode(cloud_.GetRootNode().GetId()));
  EXPECT_EQ(cloud_.GetAllUpdateIterationNodeCount(), made_.nodes.size());

  NodeIdSet removed, added, expected{old_root};
  for (u64 record = 0; record <= dropped; ++record) expected.insert(record);
  NodeStore& store = *cloud_.GetNodeStore();
  ASSERT_OK(store.LoadIteration(0, cloud_.GetUpdateIterationCache(), removed, added));
  EXPECT_THAT(removed, testing::ElementsAre(old_root + 1));
  EXPECT_EQ(added, expected);
  EXPECT_EQ(store.LoadIteration(2, cloud_.GetUpdateIterationCache(), removed, added),
            kIterationNotInTable);
}

TEST_F(NodeTableTest, TheStreamedModeKnowsOnlyTheRootOfEachIteration) {
  DropFirstOctant();
  ASSERT_OK(WriteAndOpen(5, {.storage_mode = StorageMode::kStreamed}));
  EXPECT_EQ(cloud_.GetPointCount(), made_.nodes.back().point_count);
  EXPECT_EQ(cloud_.GetNodeCount(), 0U);
  EXPECT_FALSE(cloud_.GetRootNode().HasChildren());
  EXPECT_FALSE(cloud_.FindNearestNode(made_.points[0].position).IsValid());
  EXPECT_EQ(cloud_.CBegin(kIdName).GetStatus(), kNoLoadableNode);
  ASSERT_OK(cloud_.SetUpdateIteration(0));
  EXPECT_EQ(cloud_.GetPointCount(), made_.points.size());

  // Of the tree it can check only the root.
  made_.nodes.back().point_count = ~0ULL >> 1;
  EXPECT_EQ(WriteAndOpen(5, {.storage_mode = StorageMode::kStreamed}), kTreeDamaged);
}

// All that a host can ask of the one node that the streamed mode knows, in either mode.
auto RootAnswers(const NUVPointCloudImpl& cloud) {
  const NUVPointCloudNode root = cloud.GetRootNode();
  const u64 id = root.GetId();
  WYNMathBox box, cell;
  Colour colour{};
  NUVPointCloudNode parent;
  SiblingNodes siblings;
  std::vector<NUVPointCloudNode> neighbours;
  return std::tuple(root.IsValid(), cloud.GetNode(id).GetFirstPoint(), root.GetNUVId(),
                    cloud.GetNodeNUVId(id), root.GetFirstPoint(), root.GetClusterPoints(),
                    root.GetCode(), root.GetDepth(), root.IsSlice(), root.GetBoundingBox(box), box,
                    root.GetSpaceBoundingBox(cell), cell, cloud.GetClusterColor(id, colour), colour,
                    cloud.GetParentNode(root, parent), root.GetSibling(siblings),
                    cloud.GetNeighbours(id, kAllNeighbours, neighbours, false));
}

TEST_F(NodeTableTest, TheStreamedModesRootAnswersAsTheRootInMemory) {
  DropFirstOctant();
  for (const u64 iteration : {1, 0}) {
    SCOPED_TRACE(iteration);
    ASSERT_OK(WriteAndOpen());
    ASSERT_OK(cloud_.SetUpdateIteration(iteration, true));
    const auto in_memory = RootAnswers(cloud_);
    EXPECT_EQ(std::get<2>(in_memory), made_.iterations[iteration].end_node_byte - 1);
    ASSERT_OK(WriteAndOpen(5, {.storage_mode = StorageMode::kStreamed, .durable = false}));
    ASSERT_OK(cloud_.SetUpdateIteration(iteration, true));
    EXPECT_EQ(RootAnswers(cloud_), in_memory);
  }
}

/// Replaces the tree by a chain of nodes of one point, the root included.
void MakeChain(HandMadeCloud& made, u32 length) {
  // Its one point lies in the corner that every cell of the chain shares.
  made.points.resize(1);
  made.points[0].position = {0, 0, 0};
  made.nodes.assign(length, {{}, 0, 1, 0, 0, {}, {{0, 0, 0}, {0, 0, 0}}});
  for (u64 i = 1; i < length; ++i) made.nodes[i].children[0] = i - 1;
  made.nodes.back().depth = kRootDepth;
  made.iterations.clear();
  made.EndIteration(length);
}

TEST_F(NodeTableTest, ADamagedTableIsRefusedInEveryLayout) {
  using Made = HandMadeCloud;
  const struct {
    const char* damage;
    std::function<void(Made&)> apply;
    Result expected;
  } cases[] = {
      {"huge count", [](Made& m) { m.iterations[0].tree_node_count = ~0U; }, kNodeCountMismatch},
      {"low count", [](Made& m) { --m.iterations[0].tree_node_count; }, kNodeCountMismatch},
      {"unreached", [](Made& m) { m.nodes.back().children[0].reset(); }, kNodeCountMismatch},
      {"range", [](Made& m) { m.iterations[0].end_node_byte = 1ULL << 40; }, kBadNodeRange},
      {"child", [](Made& m) { m.nodes.back().children[7] = 1 << 20; }, kChildOutsideRange},
      {"cycle", [](Made& m) { m.nodes.rbegin()[1].children[7] = m.nodes.size() - 1; },
       kTreeDamaged},
      {"chain", [](Made& m) { MakeChain(m, 100'000); }, kTreeDamaged},
      {"huge run", [](Made& m) { m.nodes[0].point_count = ~0ULL; }, kTreeDamaged},
      {"far run", [](Made& m) { m.nodes[0].first_point = ~0ULL; }, kTreeDamaged},
      {"shared points", [](Made& m) { ++m.nodes[0].first_point; }, kTreeDamaged},
      {"short parent", [](Made& m) { --m.nodes.back().point_count; }, kTreeDamaged},
      {"level", [](Made& m) { m.iterations[0].seed.level = 20; }, kTreeDamaged},
      {"sunken nodes", [](Made& m) { MakeChain(m, 30); }, kOk}};
  const Made good = made_;
  for (const auto& row : cases) {
    for (const u32 kind : {2, 5}) {
      made_ = good;
      row.apply(made_);
      EXPECT_EQ(WriteAndOpen(kind), row.expected) << row.damage << " in kind " << kind;
      EXPECT_EQ(cloud_.GetRootNode().IsValid(), row.expected == kOk);
    }
  }
}

// Every query judges a node by its box, so a node with points but no box would lose them or let
// through what it should not. An older layout gets its boxes computed from its roots, which a root
// that names a parent leaves without.
TEST_F(NodeTableTest, ANodeWithPointsButNoBoxIsRefused) {
  const HandMadeCloud good = made_;
  made_.nodes.front().box = {};
  EXPECT_EQ(WriteAndOpen(5), kTreeDamaged);
  for (const u32 kind : {1, 2}) {
    made_ = good;
    made_.nodes.back().depth = 0;
    EXPECT_EQ(WriteAndOpen(kind), kTreeDamaged) << kind;
    EXPECT_FALSE(cloud_.GetRootNode().IsValid());
  }
}

// A node's code follows from the octants on its path, and a query that descends by code would miss
// points filed under the wrong octant. Points on a cell's face may round into either cell.
TEST_F(NodeTableTest, ANodeWhosePointsLieOutsideItsCellIsRefused) {
  const HandMadeCloud good = made_;
  std::swap(made_.nodes.back().children[0], made_.nodes.back().children[1]);
  EXPECT_EQ(WriteAndOpen(), kTreeDamaged);

  made_ = good;
  for (HandMadeNode& node : made_.nodes) {
    if (node.box.max.x == 8) node.box.max.x = 8 + 1e-9;
  }
  EXPECT_OK(WriteAndOpen());
  // The first leaf that does not touch the cube's low face reaches a little below its cell, and
  // the boxes above it grow to hold its box.
  const std::function<std::optional<double>(u64)> reach_out = [&](u64 record) {
    HandMadeNode& node = made_.nodes[record];
    std::optional<double> low;
    for (const std::optional<u64>& child : node.children) {
      if (!low && child) low = reach_out(*child);
    }
    const double edge = HandMadeCloud::kCube.Extent().x / (1 << (node.depth - kRootDepth));
    const bool leaf = std::none_of(node.children.begin(), node.children.end(),
                                   [](const std::optional<u64>& child) { return child; });
    if (leaf && node.point_count > 0 && node.box.min.x >= edge) {
      low = std::floor(node.box.min.x / edge) * edge - 0.01;
    }
    if (low) node.box.min.x = std::min(node.box.min.x, *low);
    return low;
  };
  made_ = good;
  ASSERT_TRUE(reach_out(made_.nodes.size() - 1));
  EXPECT_EQ(WriteAndOpen(), kTreeDamaged);
}

TEST_F(NodeTableTest, AnEarlierIterationThatReachesIntoALaterOneIsRefusedAndTheTreeStays) {
  DropFirstOctant();
  const u64 first_of_later = made_.iterations[1].first_node_byte;
  // A third iteration of one leaf, which opens whatever the others hold.
  made_.nodes.push_back({{}, 0, made_.points.size(), 0, kRootDepth, {}, HandMadeCloud::kCube});
  made_.EndIteration(1);
  // The first iteration claims the whole table, and one of its leaves points at the last record.
  made_.iterations[0].end_node_byte = made_.nodes.size();
  // A leaf that the second iteration shares with the first.
  u64 leaf = first_of_later;
  const auto first_child = [&](u64 record) {
    for (const std::optional<u64>& child : made_.nodes[record].children) {
      if (child) return child;
    }
    return std::optional<u64>();
  };
  while (const std::optional<u64> child = first_child(leaf)) leaf = *child;
  ASSERT_NE(leaf, first_of_later);
  made_.nodes[leaf].children[0] = made_.nodes.size() - 1;
  ASSERT_OK(WriteAndOpen());

  EXPECT_EQ(cloud_.SetUpdateIteration(1), kBadNodeRange);
  EXPECT_EQ(cloud_.GetNodeCount(), 1U);
  EXPECT_EQ(cloud_.GetRootNode().GetNUVId(), made_.nodes.size() - 1);
  EXPECT_EQ(cloud_.GetPointCount(), made_.points.size());
}

// Builds and updates store the points of each iteration after those of the ones before, and store
// none that no leaf takes. A leaf may keep old points where they are, but a leaf that takes points
// which its iteration did not have yet, or a tree that leaves out some that its iteration added,
// would hand the points of another version.
TEST_F(NodeTableTest, LeavesThatTakePointsOfAnotherIterationAreRefused) {
  const u64 added = RewriteAllButTheFirstLeaf();
  const u64 first_new = made_.points.size() - added;
  const u64 records = made_.iterations[1].first_node_byte;
  u64 leaf = 1;  // Of the first iteration, and not the first leaf.
  while (made_.nodes[leaf].children != HandMadeNode().children) ++leaf;
  ASSERT_LT(leaf, records);

  using Made = HandMadeCloud;
  const struct {
    const char* damage;
    std::function<void(Made&)> apply;
    Result first, last;  // On switching to the first iteration, and on opening at the last.
  } cases[] = {
      {"none", [](Made&) {}, kOk, kOk},
      {"a first leaf on later points", [&](Made& m) { m.nodes[0].first_point = first_new; },
       kTreeDamaged, kOk},
      {"a later leaf on dropped points",
       [&](Made& m) { m.nodes[records + leaf].first_point -= first_new - m.nodes[0].point_count; },
       kOk, kTreeDamaged},
      {"too few new points", [](Made& m) { --m.iterations[1].point_count; }, kOk, kTreeDamaged},
      {"too many new points", [](Made& m) { ++m.iterations[1].point_count; }, kOk, kTreeDamaged},
      {"a point count that wraps",
       [](Made& m) { m.iterations[1].point_count = ~u64{0} - m.iterations[0].point_count + 1; },
       kOk, kTreeDamaged}};
  const Made good = made_;
  for (const auto& row : cases) {
    made_ = good;
    row.apply(made_);
    EXPECT_EQ(WriteAndOpen(), row.last) << row.damage;
    if (Succeeded(row.last)) {
      EXPECT_EQ(cloud_.SetUpdateIteration(0), row.first) << row.damage;
    }
  }
}

TEST_F(NodeTableTest, ContainersOfALaterVersionOrOfTheWrongTypeAreRefused) {
  ASSERT_OK(WriteAndOpen());
  NUVPCIDataRepository& repository = *cloud_.GetDataRepository();
  NUVPCAcceleratorContainer table(ContainerChunkType::kNodeTable5, repository);
  NUVPCUpdateIterationContainer iterations(repository, 5);
  NUVPCLODContainer lod(repository, "LOD");
  lod.SetHeader({.version = 5});
  const auto offer = [&](NUVPointCloudImpl::ChunkSelection selection) {
    bool upgraded = false;
    return cloud_.TryUpgradeChunkSelection(selection, upgraded);
  };
  EXPECT_EQ(offer({&cloud_.Header(), &table, nullptr, nullptr, {}}), kRemark);
  EXPECT_EQ(offer({&cloud_.Header(), &table, &iterations, nullptr, {}}), kIterationsAbandoned);
  EXPECT_EQ(offer({&cloud_.Header(), &table, nullptr, &lod, {}}), kLodAbandoned);

  const auto instantiate = [&](u32 type, bool replace) {
    auto container =
        std::make_unique<NUVPCAcceleratorContainer>(ContainerChunkType{type}, repository);
    return cloud_.InstanciateNodeCache(std::move(container), ContainerChunkType{type}, replace);
  };
  const u64 nodes = cloud_.GetNodeCount();
  EXPECT_EQ(instantiate(0x50000, false), kNodeStoreExists);
  EXPECT_EQ(instantiate(0x18000, true), kBadChunkType);
  EXPECT_EQ(instantiate(0x60000, true), kBadChunkType);
  // A refusal leaves the cloud with the nodes that it had.
  EXPECT_EQ(cloud_.GetNodeCount(), nodes);
  EXPECT_TRUE(cloud_.GetRootNode().IsValid());
}

TEST_F(NodeTableTest, AReplacedTableLeavesTheCloudWithOneNodeTable) {
  ASSERT_OK(WriteAndOpen());
  const NUVPCContainer& stored = *cloud_.GetContainerByMask(kNodeTableMask);
  auto table = std::make_unique<NUVPCAcceleratorContainer>(stored.GetChunkType(),
                                                           *cloud_.GetDataRepository());
  ASSERT_OK(table->LoadFromChunk(stored.SaveToChunk()));
  ASSERT_OK(cloud_.InstanciateNodeCache(std::move(table), stored.GetChunkType(), true));
  EXPECT_EQ(cloud_.GetContainerCountByMask(kNodeTableMask), 1U);

  // The header names the tables that the cloud holds; with two it would not open again.
  ASSERT_OK(cloud_.SaveHeader());
  ASSERT_OK(cloud_.DestroyDataRepository());
  ASSERT_OK(cloud_.Open(directory_.Path(), {}, {.durable = false}));
  EXPECT_EQ(ExpectSubtree(cloud_.GetRootNode(), made_, made_.nodes.size() - 1),
            cloud_.GetNodeCount());
}

}  // namespace
}  // namespace nuvpc
