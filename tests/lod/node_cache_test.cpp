// The stored format, and the two node caches that read it.
#include "lod/node_cache.h"

#include <future>
#include <sstream>

#include "base/util/bytes.h"
#include "support/faulty_file_system.h"
#include "support/lod.h"
#include "support/scans.h"

namespace nuvpc {
namespace {

using testing::HasSubstr;

// With durable set to false the clouds of these tests are built for throwaway directories.
const RepositoryOptions kFast{.durable = false};
// The streamed mode leaves a node's values in the streams. StreamedCacheAgreesWithTheOneInMemory
// relies on this when it expects null points and empty ids.
const RepositoryOptions kStreamed{.storage_mode = StorageMode::kStreamed, .durable = false};

// The nodes stand in order of depth (-1, 0, 1), while a loaded cache lists them by key, with the
// code first: {0, -1}, {1, 1}, {5, 0}. That is why {5, 0} is looked up at index 2. It has two
// points but three ids, so the two counts must be kept apart, and {1, 1} has neither, to cover an
// empty node.
std::vector<OldLODNode> ThreeNodes() {
  return {{{0, -1}, {{{1, 2, 3}, {4, 5, 6, 255}}}, {}},
          {{5, 0}, {{{0.5, 0, 0}}, {{7, 8, 9}}}, {{3, 0}, {4, -1}, {6, 0}}},
          {{1, 1}, {}, {}}};
}

// Gives back what LoadFromMemory returns, the number of bytes that the set took up, or 0 when the
// set was refused.
u32 Load(NUVPCLODNodeCache& cache, const std::vector<char>& bytes) {
  return cache.LoadFromMemory(bytes.data(), static_cast<u32>(bytes.size()));
}

std::string DumpOf(const NUVPCLODNodeCache& cache) {
  std::ostringstream text;
  EXPECT_OK(cache.Dump(text));
  return text.str();
}

// The sums follow the parts of a set. The header takes 26 bytes, to which version 2 adds 8 for the
// spacing and version 3 another 24 for the origin. Node records grow from 3 * 12 to 3 * 40 bytes,
// the three points take 16 bytes each, and the three ids 9 each. For version 3 this gives 58 + 6 +
// 120 + 48 + 27 = 259.
TEST(LODFormat, OldVersionsLoadAndSaveTheSameBytes) {
  // Header and tail, level table, nodes, point records and ids.
  const std::map<i16, u32> sizes{{1, 26 + 6 + 36 + 48}, {2, 34 + 6 + 120 + 48 + 27}, {3, 259}};
  for (const auto& [version, size] : sizes) {
    SCOPED_TRACE(version);
    const std::vector<char> bytes = OldLODSet(version, ThreeNodes(), {0, 0, 1});
    const std::unique_ptr<NUVPCLODNodeCache> cache(CreateLODNodeCache());
    ASSERT_EQ(Load(*cache, bytes), size);
    // Version 1 has no field for the spacing, so the cache must answer 0 instead of a stale or
    // made-up value.
    EXPECT_EQ(cache->GetSpacing(), version >= 2 ? 0.5 : 0);
    WYNMathPoint origin;
    // GetOrigin tells by its result whether the set stores an origin. For versions 1 and 2 it
    // returns false and z stays 0, although the points were written relative to one.
    EXPECT_EQ(cache->GetOrigin(origin), version == 3);
    EXPECT_EQ(origin.z, version == 3 ? 1 : 0);

    LODNodeRecord node;
    ASSERT_OK(cache->GetNodeByIndex(2, node));
    EXPECT_EQ(node.key, (LODKey{5, 0}));
    ASSERT_EQ(node.point_count, 2u);
    // A record is 16 bytes, three floats and four colour bytes, so the second point starts at 16.
    // Its z was given as 9 and is held as 8, because the set was made with the origin {0, 0, 1}.
    EXPECT_EQ(LoadUnaligned<Vec3<float>>(node.points + 16), (Vec3<float>{7, 8, 8}));
    EXPECT_EQ(node.ids.size(), version >= 2 ? 3u : 0u);
    // A node without points is still found, but its record carries a null pointer, so callers must
    // look at the count before they read.
    ASSERT_OK(cache->FindNode({1, 1}, node));
    EXPECT_EQ(node.points, nullptr);
    // The depth is part of the key: code 1 exists at depth 1 and not at depth 0.
    EXPECT_EQ(cache->FindNode({1, 0}, node), kFail);
    EXPECT_EQ(cache->GetNodeByIndex(3, node), kFail);

    std::vector<char> saved;
    ASSERT_OK(cache->SaveToMemory(saved));
    EXPECT_EQ(saved, bytes);
    // The vector now holds the first save, and a save into a filled vector is refused instead of
    // appending or overwriting.
    EXPECT_EQ(cache->SaveToMemory(saved), kInvalidArgument);
  }
}

TEST(LODFormat, ExtendedHeaderIsSkippedAndCannotBeSaved) {
  std::vector<char> bytes = OldLODSet(2, ThreeNodes());
  // The extension goes right behind the 26 fixed bytes and before the spacing. Its size field
  // starts at 2 + 4 + 4 + 4 + 4 = 18, and setting its lowest byte to 5 is enough because the rest
  // is zero.
  bytes.insert(bytes.begin() + 26, 5, 'x');
  bytes[18] = 5;
  NUVPCLODNodeCacheImpl cache;
  ASSERT_EQ(Load(cache, bytes), bytes.size());
  // The spacing is read correctly only if the five bytes were skipped. The cache does not write
  // them back, so saving fails rather than dropping them silently.
  EXPECT_EQ(cache.GetSpacing(), 0.5);
  std::vector<char> saved;
  EXPECT_EQ(cache.SaveToMemory(saved), kFail);
}

TEST(LODFormat, DumpListsTheNodesByKey) {
  NUVPCLODNodeCacheImpl cache;
  ASSERT_NE(Load(cache, OldLODSet(2, ThreeNodes())), 0u);
  // The three nodes share this box, so the text is spliced in after each node's point count.
  const std::string box = ", bmin: {-1, 0, 0}, bmax: {2, 0, 0}\nposition and color:\n";
  EXPECT_EQ(DumpOf(cache),
            "LOD version: 2, LOD count: 3, point count: 3, point meta size: 16, depth: 3, extended "
            "header size: 0\nSpacing: 0.5, Origin: {0, 0, 0}\ncode: 0, depth: -1, points: 1" +
                box + " {1, 2, 3; 4, 5, 6, 255}\npoints IDs:\n\n\ncode: 1, depth: 1, points: 0" +
                box + "\npoints IDs:\n\n\ncode: 5, depth: 0, points: 2" + box +
                " {0.5, 0, 0; 0, 0, 0, 1} {7, 8, 9; 0, 0, 0, 1}\npoints IDs:\n"
                " {3, 0} {4, -1} {6, 0}\n\n");

  // Long lists are broken into rows, and the two lists break at different places: the points after
  // the 300th entry, the ids after the 299th. With 301 entries both breaks are reached.
  OldLODNode long_node;
  for (u32 i = 1; i <= 301; ++i) {
    long_node.points.push_back({{i * 1.0, 0, 0}});
    long_node.ids.emplace_back(i, -1);
  }
  ASSERT_NE(Load(cache, OldLODSet(2, {long_node})), 0u);
  EXPECT_THAT(DumpOf(cache), HasSubstr("}\n {301, 0, 0;"));
  EXPECT_THAT(DumpOf(cache), HasSubstr("{299, -1}\n {300, -1} {301, -1}\n"));
}

TEST(LODFormat, DamagedSetIsRefusedAndLeavesTheCacheEmpty) {
  // The set of 259 bytes has its version at 0, node count at 2, point count at 6, record size at
  // 10, depth at 14 and extension size at 18, with 22 as the upper half of the last. The first
  // node record starts at 58 + 6 = 64, so 68, 72 and 100 fall inside it. A write at 0 spans four
  // bytes, hence the 3 << 16 that keeps the node count.
  const std::vector<char> sound = OldLODSet(3, ThreeNodes());
  // The last two overflow 32 bits in the size rule.
  const std::vector<std::pair<std::size_t, u32>> damages{
      {0, 5 | 3 << 16},   {2, 4},   {10, 20},       {14, 41},   {14, ~0u},
      {22, ~0u},          {68, 20}, {72, 1u << 31}, {100, ~0u}, {2, 3 + (1u << 29)},
      {6, 3 + (1u << 28)}};
  // In 32 bits, 2^29 extra nodes of 40 bytes and 2^28 extra points of 16 bytes both add a multiple
  // of 2^32. A size computed that way would still come out as 259 and match the buffer, so the
  // check has to be done in wider numbers.
  NUVPCLODNodeCacheImpl cache;
  for (const auto& [offset, value] : damages) {
    SCOPED_TRACE(offset);
    // The sound set is loaded before each damage. An empty header afterwards is therefore the work
    // of the refused load, and not left from the round before.
    ASSERT_NE(Load(cache, sound), 0u);
    std::vector<char> bytes = sound;
    StoreUnaligned(&bytes[offset], value);
    EXPECT_EQ(Load(cache, bytes), 0u);
    EXPECT_THAT(cache.GetLoadResult(), testing::AnyOf(kFail, kLodSetDamaged));
    EXPECT_EQ(cache.GetHeader().lod_count, 0u);
  }
  // Cutting the set at each length from 1 to 258 bytes moves the end of the data through all its
  // parts, so a bounds check that is skipped in one of them shows up here.
  for (u32 size = 1; size < sound.size(); ++size) {
    EXPECT_EQ(cache.LoadFromMemory(sound.data(), size), 0u);
  }
}

// With one point per leaf, no points for the root's own limit and two levels, the expected set is
// small enough to write out by hand: three node records, of which the root holds both points.
TEST(LODFormat, BuiltSetHasTheStoredLayout) {
  NUVPointCloudSettings settings = SmallLODSettings();
  settings.SetMaxBuilderLeafPoints(1);
  settings.SetMaxLODRootPoints(0);
  settings.SetMaxLODLevel(2);
  // Both points get a voxel, and lie far enough apart to go to the root.
  settings.SetLODSpacing(1);
  const TestCloud cloud({{{0, 0, 0}, {1, 2, 3, 4}}, {{8, 2, 4}, {5, 6, 7, 8}}}, settings, kFast);
  const auto file = [&](const char* name) { return ReadFile(cloud.Directory() / name); };

  // The origin 4, 1, 2 is the centre of the box from (0, 0, 0) to (8, 2, 4). Behind the header
  // come the two ids, each a u64 and an i8. Version 4 keeps no point records here: positions and
  // colours lie in files of their own.
  EXPECT_EQ(file("DEF_OCTREE_LOD_V4"),
            ByteWriter()
                .Put(i16{4}, u32{3}, u32{2}, u32{16}, i32{2}, u64{0}, 1.0, 4.0, 1.0, 2.0, u64{0})
                .Put(u64{0}, i8{-1}, u64{1}, i8{-1})
                .Take());
  // These positions are the plain coordinates, not relative to the origin in the header.
  EXPECT_EQ(file("DEF_POSITION_LOD_0"), ByteWriter().Put(0.f, 0.f, 0.f, 8.f, 2.f, 4.f).Take());
  EXPECT_EQ(file("DEF_COLOR_LOD_0"), (std::vector<char>{1, 2, 3, 4, 5, 6, 7, 8}));

  const std::vector<char> nodes = file("DEF_OCTREE_LOD_NODES_0");
  // A node record is 13 words (52 bytes), six doubles (48) and two u64 (16), which makes 116
  // bytes. The third record thus starts at 2 * 116 = 232.
  ASSERT_EQ(nodes.size(), 3u * 116);
  using Words = std::array<u32, 13>;
  using Firsts = std::array<u64, 2>;
  // The first two words are the code and the depth, so the root's depth of -1 reads as ~0u. The
  // word at byte 44 is the point count, which CloudWithDamagedCompanions overwrites.
  EXPECT_EQ(LoadUnaligned<Words>(&nodes[0]), (Words{0, ~0u, 0, 1, 0, 0, 0, 0, 0, 0, 2, 2, 0}));
  EXPECT_EQ(LoadUnaligned<Words>(&nodes[232]), (Words{7, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_NEAR(LoadUnaligned<double>(&nodes[232 + 52]), 4, 1e-3);
  EXPECT_NEAR(LoadUnaligned<double>(&nodes[232 + 76 + 8]), 2, 1e-3);
  EXPECT_EQ(LoadUnaligned<Firsts>(&nodes[232 + 100]), (Firsts{2, 1}));
}

/// Bytes in memory whose reads from a position on wait until they are let through, or made to fail.
class GatedStream final : public NUVPCInputStream {
 public:
  // The future is shared because ReadAt is const and may ask it many times; get() on a plain
  // std::future works once and is not const.
  GatedStream(std::vector<char> bytes, u64 gate, std::shared_future<bool> passes)
      : bytes_(std::move(bytes)), gate_(gate), passes_(std::move(passes)) {}

  u64 GetSize() const override { return bytes_.size(); }
  u64 ReadAt(u64 position, void* buffer, u64 bytes) const override {
    // The test is on where a read starts, so one that begins before the gate goes through even if
    // it ends behind it. A gate that was set to false turns the read into 0 bytes, which the
    // loader has to take as a failure.
    if (position >= gate_ && !passes_.get()) return 0;
    // There is no bounds check, so the caller has to keep position + bytes within GetSize().
    std::copy_n(&bytes_[position], bytes, static_cast<char*>(buffer));
    return bytes;
  }

 private:
  std::vector<char> bytes_;
  u64 gate_;
  std::shared_future<bool> passes_;
};

TEST(LODNodeCache, BackgroundLoadGivesTheRootFirstAndNeverAPartForTheWhole) {
  const TestCloud cloud(RandomPoints(2000, 1), SmallLODSettings(), kFast);
  const std::vector<char> bytes = ReadFile(cloud.Directory() / "DEF_OCTREE_LOD_V4");
  const auto size = static_cast<u32>(bytes.size());
  const std::vector<LODNodeRecord> nodes = NodesOf(NodeCacheOf(*cloud));
  // The node that comes last in the set's order has its data behind the gate at half the size,
  // while the root's lies before it. The pair shows a load that is partly done.
  const LODKey last = std::max_element(nodes.begin(), nodes.end(), [](auto& a, auto& b) {
                        return PrecedesInSet(a.key, b.key);
                      })->key;

  for (const bool passes : {true, false}) {
    NUVPCLODNodeCacheImpl cache;
    cache.SetDataRepository(cloud->GetDataRepository());
    // A promise can be set once, so each round needs its own promise, stream and cache.
    std::promise<bool> gate;
    auto stream = std::make_unique<GatedStream>(bytes, size / 2, gate.get_future());
    ASSERT_OK(cache.LoadFromStreamAsync(std::move(stream), size, 4));
    LODNodeRecord node;
    // With the second half still held back, the root is already served. The last node is answered
    // with a failure at once and not by waiting, since the gate opens further down in this same
    // thread.
    EXPECT_OK(cache.FindNode({}, node));
    EXPECT_EQ(cache.FindNode(last, node), kFail);
    EXPECT_EQ(cache.GetLoadResult(), kPending);

    // This has to come before WaitForLoad, or the wait would never end.
    gate.set_value(passes);
    EXPECT_EQ(cache.WaitForLoad(), passes ? kOk : kFail);
    EXPECT_EQ(cache.IsLoadComplete(), passes);
    // When the load fails, even the root that was served before is taken back, so that nobody
    // mistakes the part for the whole set.
    EXPECT_EQ(Succeeded(cache.FindNode({}, node)), passes);
    EXPECT_EQ(DumpOf(cache) == DumpOf(NodeCacheOf(*cloud)), passes);
  }
}

// The set's load, started in the background, fails while a call that needs the set waits for it:
// that call loads it once more instead of failing. The load reads the disk some thousand times,
// so the failure moves through it in growing steps.
TEST(LODNodeCache, AWaitedLoadThatFailsInTheBackgroundIsTriedAgain) {
  const auto disk = FaultyFileSystem::Make();
  TestCloud cloud(RandomPoints(3000, 12), SmallLODSettings(), disk->Options(kFast));
  const LODContents stored = StoredLOD(*cloud);
  // The steps run 1, 2, 3, 4, 6, 8, 11, 14 and so on, growing by about a quarter. The loop ends
  // once a step lies beyond the last access of the load, which shows as Struck() being false.
  for (u64 step = 1; step == 1 || disk->Struck(); step += step / 4 + 1) {
    SCOPED_TRACE(step);
    // Reopening comes before arming, so that the steps are counted from the load and not from the
    // opening of the cloud.
    cloud.Reopen(disk->Options(kFast));
    disk->Arm(FaultyFileSystem::Fault::kFailOnce, step);
    NUVPCLODNodeCache* cache = nullptr;
    if (Failed(cloud->GetLODNodeCache(cache, true))) continue;  // It failed before the background.
    EXPECT_OK(cloud->GetLODNodeCache(cache, false));
    // A step too large to be reached is still waiting to strike here and would hit the reads of
    // the comparison below.
    disk->Disarm();
    EXPECT_EQ(StoredLOD(*cloud), stored);
  }
}

TEST(LODNodeCache, SaysWhyASetCannotBeLoaded) {
  const TestCloud cloud(RandomPoints(100, 1), SmallLODSettings(), kFast);
  NUVPCIDataRepository& repository = *cloud->GetDataRepository();
  // A load takes over the stream it is given, so each call gets a new one.
  const auto stream = [&] { return repository.OpenStream("DEF_OCTREE_LOD_V4"); };
  const auto size = static_cast<u32>(stream()->GetSize());
  NUVPCLODNodeCacheImpl cache;
  // Without a repository the direct load reports kUnexpected and the background one kFail. Once it
  // is set, the remaining refusals come from the arguments: no stream, a size one byte short, and
  // a version other than the one stored.
  EXPECT_EQ(cache.LoadFromStream(stream(), size, 4), kUnexpected);
  EXPECT_EQ(cache.LoadFromStreamAsync(stream(), size, 4), kFail);
  cache.SetDataRepository(&repository);
  EXPECT_EQ(cache.LoadFromStream(nullptr, size, 4), kFail);
  EXPECT_EQ(cache.LoadFromStream(stream(), size - 1, 4), kFail);
  EXPECT_EQ(cache.LoadFromStream(stream(), size, 3), kInvalidArgument);
  // The refusals before leave nothing behind that would stop a valid load.
  EXPECT_EQ(cache.LoadFromStream(stream(), size, 4), kOk);
}

// Damage to the first iteration's set fails its level of detail alone: the cloud still moves to
// that iteration, by a switch and by a pop, and serves its points.
TEST(LODNodeCache, CloudWithDamagedCompanionsSwitchesAndBuildsThemAgain) {
  enum class Damage { kChanged, kShort, kMissing };
  // The checksum covers the node records, and the records what the points must be. A commit that
  // does not write the records keeps their checksum, and so their damage in sight.
  const struct {
    std::string name;
    Damage damage;
    Result found;
  } damages[] = {{"DEF_OCTREE_LOD_NODES_0", Damage::kChanged, kStreamDamaged},
                 {"DEF_OCTREE_LOD_NODES_0", Damage::kShort, kStreamDamaged},
                 {"DEF_OCTREE_LOD_NODES_0", Damage::kMissing, kStreamDamaged},
                 {"DEF_POSITION_LOD_0", Damage::kShort, kLodSetDamaged},
                 {"DEF_POSITION_LOD_0", Damage::kMissing, kLodSetDamaged},
                 {"DEF_COLOR_LOD_0", Damage::kShort, kLodSetDamaged},
                 {"DEF_COLOR_LOD_0", Damage::kMissing, kLodSetDamaged}};
  const TestPoints points = RandomPoints(1000, 2);
  for (const auto& [name, damage, found] : damages) {
    SCOPED_TRACE(testing::Message() << name << " " << static_cast<int>(damage));
    TestCloud cloud(points, SmallLODSettings(), kFast);
    const LODContents sound = StoredLOD(*cloud);
    TestScan scan(RandomPoints(200, 3, {{0, 0, 0}, {3, 3, 3}}, 5000));
    // A second iteration is added, so the damage below hits files that are no longer those of the
    // current one.
    ASSERT_OK(cloud->Update(1, scan, {}, OverlapConfig(0.2), nullptr, nullptr));
    const std::filesystem::path file = cloud.Directory() / name;
    std::vector<char> bytes = ReadFile(file);
    // Byte 44 of the first record is its point count. The file keeps its length, so the change has
    // to be found by the checksum.
    if (damage == Damage::kChanged) StoreUnaligned(&bytes[44], ~u32{0});  // The root's points.
    if (damage == Damage::kShort) bytes.pop_back();
    WriteFile(file, bytes);
    if (damage == Damage::kMissing) std::filesystem::remove(file);

    // The switch comes first because the pop removes the second iteration, after which there would
    // be nothing to switch from.
    for (const bool pop : {false, true}) {
      SCOPED_TRACE(pop ? "pop" : "switch");
      cloud.Reopen(kFast);
      if (pop) {
        // Both ways move to the first iteration, but the pop says with kRemark that not everything
        // was in order.
        EXPECT_EQ(cloud->PopLastUpdateIteration(), kRemark);
      } else {
        EXPECT_OK(cloud->SetUpdateIteration(0));
      }
      EXPECT_EQ(SortedById(StoredPoints(*cloud)), SortedById(points));
      NUVPCLODNodeCache* cache = nullptr;
      EXPECT_EQ(cloud->GetLODNodeCache(cache, false), found);
      EXPECT_FALSE(cloud->Loading());
    }
    // After the pop the set is built from the points, which were not damaged, and must equal the
    // one from before.
    ASSERT_OK(cloud->BuildLOD());
    EXPECT_EQ(StoredLOD(*cloud), sound);
  }
}

TEST(LODNodeCache, StreamedCacheAgreesWithTheOneInMemory) {
  for (const CoordinateSystem system : {CoordinateSystem::kFloat, CoordinateSystem::kDouble}) {
    TestCloud cloud(RandomPoints(3000, 3), SmallLODSettings(system), kFast);
    ExpectSoundLOD(*cloud);
    const LODContents expected = StoredLOD(*cloud);
    // An orphan is a node of the set whose parent is not in it. The assertion below makes sure
    // that the data contains one, so that neither cache may assume an unbroken path to the root.
    const auto orphan = [&](const auto& node) {
      return node.first.depth >= 0 && !expected.contains(node.first.Ancestor(node.first.depth - 1));
    };
    ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), orphan));
    WYNMathBox box;
    ASSERT_OK(cloud->GetBoundingBox(box));
    // Taken before the cloud is reopened. Afterwards the loop compares keys, boxes and counts, and
    // does not follow the pointers in these records.
    const std::vector<LODNodeRecord> in_memory = NodesOf(NodeCacheOf(*cloud));

    cloud.Reopen(kStreamed);
    ASSERT_OK(cloud->BuildLOD());
    NUVPCLODNodeCache& cache = NodeCacheOf(*cloud);
    ASSERT_OK(cache.Open());
    // It knows the nodes, but leaves their values in the streams.
    const std::vector<LODNodeRecord> nodes = NodesOf(cache);
    ASSERT_EQ(nodes.size(), in_memory.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(nodes[i].key, in_memory[i].key);
      EXPECT_EQ(nodes[i].box, in_memory[i].box);
      EXPECT_EQ(nodes[i].point_count, in_memory[i].point_count);
      EXPECT_EQ(nodes[i].points, nullptr);
      EXPECT_TRUE(nodes[i].ids.empty());
      LODNodeRecord found;
      EXPECT_OK(cache.FindNode(nodes[i].key, found));
      EXPECT_EQ(found.point_count, nodes[i].point_count);
    }
    LODNodeRecord none;
    // The 7 is there to be wiped: a failed lookup has to reset the record, so that a caller does
    // not go on with the values of an earlier one.
    none.point_count = 7;
    EXPECT_EQ(cache.GetNodeByIndex(static_cast<u32>(nodes.size()), none), kFail);
    EXPECT_EQ(cache.FindNode({12345, 3}, none), kFail);
    EXPECT_EQ(none.point_count, 0);
    for (const auto& [key, points] : expected) {
      ASSERT_EQ(ReadLODNode(*cloud, key), points) << key;
      // The expected data is laid out in planes, first all positions and then all colours.
      // Positions are taken relative to the centre of the cloud's box and only then cast to the
      // cloud's own real type. With floats, two points give 24 bytes of positions and 8 of
      // colours.
      ByteWriter planes;
      for (const TestPoint& point : points) {
        WithReal(system, [&](auto real) {
          planes.Put((point.position - box.Centre()).As<decltype(real)>());
        });
      }
      for (const TestPoint& point : points) planes.Put(point.colour);
      u32 count = 0;
      // The vector starts with a byte in it, to show that the call replaces the content and does
      // not append.
      std::vector<char> data{'x'};
      const u32 node = cache.RetreiveLODNodeID(key);
      ASSERT_OK(cache.GetLODPositionAndColorDataFromContainer(node, count, data, true));
      EXPECT_EQ(count, points.size());
      EXPECT_EQ(data, planes.Take());
    }

    // The streamed cache does not hold positions, yet it must notice the missing file when it is
    // loaded, and not at the first read of a node.
    std::filesystem::remove(cloud.Directory() / "DEF_POSITION_LOD_0");
    cloud.Reopen(kStreamed);
    NUVPCLODNodeCache* damaged = nullptr;
    EXPECT_EQ(cloud->GetLODNodeCache(damaged, false), kLodSetDamaged);
  }
}

}  // namespace
}  // namespace nuvpc
