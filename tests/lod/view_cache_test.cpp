// The view cache, against a plain filter over the stored set.
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "support/faulty_file_system.h"
#include "support/lod.h"
#include "support/scans.h"

namespace nuvpc {
namespace {

using Names = NUVPCLODCache::Names;
using Filter = std::function<bool(const TestPoint&)>;

const RepositoryOptions kFast{.durable = false};
// The order is deliberately not that of TestPoint's fields: PointsOf finds each value through the
// layout, so the comparisons do not depend on it.
const Names kAllNames{"LABEL", "DEF_COLOR", "ID", "DEF_POSITION"};

NUVPCLODCache& ViewOf(NUVPointCloudImpl& cloud) {
  NUVPCLODCache* view = nullptr;
  EXPECT_OK(cloud.GetLODCache(view));
  return *view;
}

// The records are read with the view's present layout, so this has to run before another request
// changes the attributes.
TestPoints PointsOf(const LODPoints& served, const NUVPCLODCache& view) {
  TestPoints points;
  for (u64 i = 0; i < served.count; ++i) {
    points.push_back(PointOfRecord(served.records + i * view.GetRecordSize(), view.GetLayout()));
  }
  return points;
}

// Loads the view and copies out its entries up to the first index that is not kOk. An entry that
// is merely not loaded would end the loop early too, and then shows up as a missing key in the
// comparison.
LODContents Served(NUVPCLODCache& view, const Names& names) {
  EXPECT_OK(view.Request(names));
  EXPECT_OK(view.WaitLoad());
  EXPECT_FALSE(view.NeedsUpdate());
  LODContents contents;
  LODPoints points;
  for (u32 i = 0; view.GetEntry(i, points) == kOk; ++i)
    contents[points.key] = PointsOf(points, view);
  return contents;
}

// Points are removed but keys stay, even with no point left. The view likewise keeps an entry for
// a node whose points all fail the filter.
LODContents Filtered(LODContents contents, const Filter& passes) {
  for (auto& [key, points] : contents) std::erase_if(points, std::not_fn(passes));
  return contents;
}

/// Holds a load at its first point until it is opened.
class Gate final : public NUVPCIQuery {
 public:
  Gate() : NUVPCIQuery({"ID"}) {}

  bool Satisfy(const char*, u32, const NodeAccelerator*) const override {
    // The exchange lets exactly one call through to set_value, which would throw if it were called
    // a second time. The wait after it holds the worker until Open, and costs nearly nothing for
    // the points that follow. As each point passes, a gate changes when a load goes on but not
    // what it serves.
    if (!entered_.exchange(true)) reached_.set_value();
    opened_.wait();
    return true;
  }
  // A promise hands out its future once, so this can be called a single time per gate.
  void AwaitLoad() { reached_.get_future().wait(); }
  void Open() { open_.set_value(); }

 private:
  // Satisfy is const, but has to record that the worker has arrived, hence the mutable members.
  mutable std::atomic<bool> entered_ = false;
  mutable std::promise<void> reached_;
  std::promise<void> open_;
  // Members are initialised in the order they are declared, so open_ must stay above this line.
  std::shared_future<void> opened_ = open_.get_future();
};

/// Inverts one byte of an attribute in the points whose id is even, and can then give up.
class Editor final : public NUVPCTraverser {
 public:
  // The default of ~0u lets the walk run to its end. The name is kept as a view and not copied, so
  // the text behind it must outlive the editor; the tests pass constants and literals.
  Editor(std::string_view name, u32 nodes_until_failure = ~u32{0})
      : name_(name), nodes_left_(nodes_until_failure) {
    EXPECT_OK(RequestData(name, kReadWrite));
    EXPECT_OK(RequestData(kIdName, kRead));
  }

  Result OnInCoreNodeEdit(char* records, const NUVPointCloudNode& node) override {
    // The count is compared before it is lowered: 0 fails at the first node with nothing changed,
    // and 20 edits twenty nodes and fails at the next.
    if (nodes_left_-- == 0) return kAborted;
    // The record pointer moves on in the loop header, so that the continue for odd ids does not
    // leave it behind.
    for (u64 i = 0; i < node.GetClusterPoints(); ++i, records += GetTotalMetaDataSize()) {
      if (LoadUnaligned<u32>(records + GetMetaDataOffset(kIdName)) % 2 != 0) continue;
      // Inverting is its own reverse, so a second run over the same points brings the old values
      // back. Of a wider attribute just the first byte changes.
      records[GetMetaDataOffset(name_)] = static_cast<char>(~records[GetMetaDataOffset(name_)]);
    }
    return kEdited;
  }
  Result RunOn(NUVPointCloudImpl& cloud) {
    return cloud.Traverse(this, {}, Algorithm::kDepthFirst);
  }

 private:
  std::string_view name_;
  u32 nodes_left_;
};

// The expected result of an Editor on the colours, worked out apart from the cloud: x ^ 0xFF
// equals the editor's ~x for a byte, and the first colour byte is the one it touches.
LODContents WithInvertedRed(LODContents contents) {
  for (auto& [key, points] : contents) {
    for (TestPoint& point : points) point.colour[0] ^= point.id % 2 == 0 ? 0xFF : 0;
  }
  return contents;
}

// The order of the members matters, as stored_ and view_ are both taken from cloud_ while the
// fixture is being built.
class LODView : public testing::Test {
 protected:
  TestCloud cloud_{RandomPoints(3000, 11), SmallLODSettings(), kFast};
  const LODContents stored_ = StoredLOD(*cloud_);
  NUVPCLODCache& view_ = ViewOf(*cloud_);
};

TEST_F(LODView, FollowsTheQueryAndTheSlicingPlane) {
  // The view exists but nothing was requested yet, and the cloud already counts as loading until
  // the first request has been served.
  EXPECT_TRUE(cloud_->Loading());
  EXPECT_EQ(Served(view_, kAllNames), stored_);
  EXPECT_FALSE(cloud_->Loading());

  const QueryPtr left = Below(0, 4);
  ASSERT_OK(cloud_->AddQuery(left, true));
  // The attributes are the same and the filter alone has changed, so the view can keep its layout
  // and go on from what it has.
  EXPECT_EQ(view_.CompareMetaDataNames(kAllNames), LODCacheState::kIncremental);
  EXPECT_EQ(Served(view_, kAllNames), Filtered(stored_, [](auto& p) { return p.position.x < 4; }));

  // The new query is added before the old one is removed, and points with x >= 4 must come back.
  // The view therefore has to refill entries it had cut down, and not just filter them further.
  ASSERT_OK(cloud_->AddQuery(LabelBelow(100), true));
  ASSERT_OK(cloud_->RemoveQuery(left, true));
  // The plane stands at z = 5 with a thickness of 4, so it keeps points up to 2 away on either
  // side, from z = 3 to z = 7.
  ASSERT_OK(cloud_->SetSlicingPlane({0, 0, 1}, 5, 100, 100, 4));
  EXPECT_EQ(Served(view_, kAllNames), Filtered(stored_, [](auto& p) {
              return p.label < 100 && std::abs(p.position.z - 5) <= 2;
            }));

  ASSERT_OK(view_.Reset());
  // The cloud still has its query and its plane; the view is told to ignore both and serves the
  // whole set again.
  view_.SetNoQuery(true);
  EXPECT_EQ(Served(view_, kAllNames), stored_);
}

TEST_F(LODView, EditsReachTheSetAndTheView) {
  Served(view_, kAllNames);
  ASSERT_OK(Editor(kColourName).RunOn(*cloud_));
  EXPECT_EQ(Served(view_, kAllNames), WithInvertedRed(stored_));
  ExpectSoundLOD(*cloud_);

  // The editor gives up after twenty nodes. The view must not stay suspended, since the abort ends
  // the change just as a success does.
  EXPECT_EQ(Editor(kLabelName, 20).RunOn(*cloud_), kAborted);
  EXPECT_FALSE(view_.IsSuspended());
  const LODContents edited = Served(view_, kAllNames);
  // An aborted edit is not rolled back: the labels of the nodes done so far stay inverted, in the
  // view, in the set and, after reopening, on disk.
  EXPECT_NE(edited, WithInvertedRed(stored_));
  cloud_.Reopen(kFast);
  EXPECT_EQ(StoredLOD(*cloud_), edited);
  ExpectSoundLOD(*cloud_);
}

TEST_F(LODView, FiltersOnAVolatileAttribute) {
  class IsMarked final : public NUVPCIQuery {
   public:
    IsMarked() : NUVPCIQuery({"MARK"}) {}
    bool Satisfy(const char* value, u32, const NodeAccelerator*) const override {
      return *value != 0;
    }
  };
  ASSERT_OK(cloud_->RegisterVolatileMetaData("MARK", 1));
  // The new attribute starts at zero, so inverting its byte marks the points with even ids by 0xFF
  // and leaves the odd ones at 0. MARK is not among the requested names, so the view has to read
  // it for the filter alone.
  ASSERT_OK(Editor("MARK").RunOn(*cloud_));
  ASSERT_OK(cloud_->AddQuery(std::make_shared<IsMarked>(), true));
  EXPECT_EQ(Served(view_, kAllNames), Filtered(stored_, [](auto& p) { return p.id % 2 == 0; }));
}

TEST_F(LODView, WalkOverTheLevelsReachesEveryNodeOfTheSetAndNoneBelow) {
  class Collector final : public NUVPCTraverser {
   public:
    Result OnOutOfCoreNode(const NUVPointCloudNode& node) override {
      keys.insert(LODKey::Of(node.GetCode(), node.GetDepth()));
      return kOk;
    }
    std::set<LODKey> keys;
  } collector;
  // The limit is raised and the set built again, so that it stops well above the leaves. The last
  // check, fewer nodes than the octree has, would otherwise have no meaning.
  cloud_->GetSettings().SetMaxLODRootPoints(500);
  ASSERT_OK(cloud_->BuildLOD());
  TraversalConfig config;
  config.mode = TraversalMode::kLevelOfDetail;
  ASSERT_OK(cloud_->Traverse(&collector, config, Algorithm::kBreadthFirst));
  std::set<LODKey> expected;
  for (const auto& [key, points] : StoredLOD(*cloud_)) {
    // A node can be in the set without its parent, but the walk has to pass the parent to get
    // there. So each node adds its whole path: one at depth 1 adds the depths -1, 0 and 1.
    for (i32 depth = kRootDepth; depth <= key.depth; ++depth) expected.insert(key.Ancestor(depth));
  }
  EXPECT_EQ(collector.keys, expected);
  EXPECT_LT(expected.size(), cloud_->GetNodeCount());
}

// A node's points may lie in the entries of its ancestors, and, for an inner node that was handed
// over whole, in those below it too.
TEST_F(LODView, ChangedNodeEmptiesTheEntriesOnItsPath) {
  Served(view_, kAllNames);
  // The keys still unloaded after a full load are taken as the measure, instead of assuming that
  // there are none.
  std::vector<u64> before;
  ASSERT_OK(view_.CollectUnloadedKeys(before));
  NUVPointCloudNode inner;
  ASSERT_TRUE(cloud_->GetRootNode().GetChild(0, inner) && inner.HasChildren());
  for (const NUVPointCloudNode& changed : {Leaves(*cloud_).front(), inner}) {
    SCOPED_TRACE(changed.GetDepth());
    ASSERT_OK(view_.AddChangedNode(changed));
    // State, Update and Load are driven by hand here. Request would run them in one go, and the
    // emptied entries could not be seen in between.
    view_.SetState(view_.CompareMetaDataNames(kAllNames));
    ASSERT_EQ(view_.Update(), kOk);

    u32 index = 0;
    u32 emptied = 0;
    for (const auto& [key, points] : stored_) {
      LODPoints served;
      // Two nodes are on one path if they agree at the shallower of their depths. For a changed
      // node at depth 0, an entry at depth 2 is compared by its ancestor at depth 0, and the root
      // by depth -1, where all keys agree.
      const i32 shared = std::min(key.depth, changed.GetDepth());
      const bool on_path = key.Ancestor(shared) == LODKey::Of(changed.GetCode(), shared);
      emptied += on_path ? 1 : 0;
      // The index runs along with the map, so this also checks that the view keeps its entries in
      // the order of the keys. An emptied entry answers kRemark, which is not a failure: it is
      // waiting for Load.
      EXPECT_EQ(view_.GetEntry(index++, served), on_path ? kRemark : kOk) << key;
    }
    // The root, the inner node at depth 0, and some below it.
    if (changed.HasChildren()) {
      EXPECT_GT(emptied, 2);
    }
    std::vector<u64> unloaded;
    ASSERT_OK(view_.CollectUnloadedKeys(unloaded));
    EXPECT_EQ(unloaded.front(), 0xFFFFFFFF00000000);
    ASSERT_EQ(view_.Load(), kOk);
    ASSERT_OK(view_.CollectUnloadedKeys(unloaded));
    // Loading fills again exactly what the change had emptied.
    EXPECT_EQ(unloaded, before);
  }

  view_.InvalidateAll();
  EXPECT_TRUE(view_.NeedsUpdate());
  EXPECT_EQ(Served(view_, kAllNames), stored_);
}

TEST_F(LODView, AnswersByOctreeNode) {
  const NUVPointCloudNode root = cloud_->GetRootNode();
  TestPoints expected;
  // ID and label are left at their defaults, as PointsOf leaves them when the view was not asked
  // for them.
  for (const TestPoint& point : stored_.at({})) expected.push_back({point.position, point.colour});
  LODNodeRecord held;
  ASSERT_OK(NodeCacheOf(*cloud_).FindNode({}, held));

  // The second list names the same two attributes in another order and adds one that the cloud
  // does not have, which must not make the request fail.
  for (const Names& names :
       {Names{"DEF_POSITION", "DEF_COLOR"}, {"DEF_COLOR", "x", "DEF_POSITION"}}) {
    Served(view_, names);
    LODPoints points;
    ASSERT_EQ(view_.GetNodeData(root, points), kOk);
    EXPECT_EQ(PointsOf(points, view_), expected);
    // For exactly position and colour, in that order, the view hands out the node cache's own
    // memory without a copy. The pointer is then good only as long as that cache keeps the set.
    // Any other list makes the view build records of its own.
    EXPECT_EQ(points.records == held.points, names.size() == 2);
    EXPECT_FALSE(points.direct);
    for (const NUVPointCloudNode& leaf : Leaves(*cloud_)) {
      const bool in_set = stored_.contains(LODKey::Of(leaf.GetCode(), leaf.GetDepth()));
      // A leaf may lie below the set. That is a failure and not an empty answer, so that the
      // caller can tell "not in the set" from "no points".
      EXPECT_EQ(view_.GetNodeData(leaf, points), in_set ? kOk : kFail);
    }
  }
}

TEST_F(LODView, AbortedLoadKeepsWhatIsCompleteAndTheNextOneFinishes) {
  const auto gate = std::make_shared<Gate>();
  ASSERT_OK(cloud_->AddQuery(gate, true));
  // With no load running there is nothing to abort, which is told apart from a real abort by
  // kUnchanged.
  EXPECT_EQ(view_.AbortLoad(), kUnchanged);
  ASSERT_OK(view_.Request(kAllNames));
  // From here on the worker is known to stand inside the first entry. Without this wait the
  // answers below would depend on how fast it started.
  gate->AwaitLoad();
  LODPoints points;
  EXPECT_EQ(view_.GetNodeData(cloud_->GetRootNode(), points), kRemark);
  // While the worker runs, calls that would start another load or change the entries under it are
  // refused. They do not wait, as the gate is still closed and this thread has to open it.
  for (const Result refused : {view_.StartLoad(), view_.Update(), view_.Reset()}) {
    EXPECT_EQ(refused, kFail);
  }
  EXPECT_EQ(view_.Request(kAllNames), kUnchanged);
  // This returns while the worker is still held at the gate, so it asks for the stop but does not
  // wait for it.
  EXPECT_EQ(view_.AbortLoad(), kOk);
  gate->Open();
  // The entries are looked at right after this call, so it must not return before the worker has
  // come to rest.
  EXPECT_EQ(cloud_->AbortLODCache(), kOk);
  // The entry that was in work when the abort came is finished and kept, and the next one is not
  // begun. The request at the end goes on from there.
  EXPECT_EQ(view_.GetEntry(0, points), kOk);
  EXPECT_EQ(view_.GetEntry(1, points), kRemark);
  EXPECT_EQ(Served(view_, kAllNames), stored_);
}

TEST_F(LODView, CloudStopsTheWorkerBeforeItChangesWhatThatReads) {
  // None of the four changes alters a point of the set, so the view must serve stored_ after each.
  // The editor fails at its first node, and its kAborted is turned into kOk to fit the others.
  const std::vector<std::function<Result()>> changes{
      [&] { return Editor(kColourName, 0).RunOn(*cloud_) == kAborted ? kOk : kFail; },
      [&] { return cloud_->BuildLOD(); }, [&] { return cloud_->SetUpdateIteration(0, true); },
      [&] { return cloud_->UnsafeResetICPointCloudInfo(); }};
  for (const auto& change : changes) {
    const auto gate = std::make_shared<Gate>();
    // A gate works once, so each change gets a new one, which takes the place of the last in the
    // query.
    ASSERT_OK(cloud_->SetQueryExpression(Where(gate), true));
    ASSERT_OK(view_.Request(kAllNames));
    gate->AwaitLoad();
    // The change waits for the worker, and the worker for the gate. It has to run in a thread of
    // its own, so that this one can open the gate.
    std::future<Result> changed = std::async(std::launch::async, change);
    while (!view_.IsSuspended()) std::this_thread::yield();
    // Opening after the view is suspended proves that the change came while the load was running.
    // Opened earlier, the load could be over before the change began.
    gate->Open();
    ASSERT_OK(changed.get());
    EXPECT_FALSE(view_.IsSuspended());
    // After such a change the entries cannot be patched one by one, so the same names call for a
    // full rebuild.
    EXPECT_EQ(view_.CompareMetaDataNames(kAllNames), LODCacheState::kRebuild);
    EXPECT_EQ(Served(view_, kAllNames), stored_);
  }
}

// A host may make its view while the cloud changes, for instance from an update's observer while
// the merge walks without the host's query. Such a view waits for the change's end as one made
// before.
TEST(LODViewMadeDuringAChange, WaitsForTheChangeToEnd) {
  class Viewer final : public NUVPCUpdaterObserver {
   public:
    explicit Viewer(NUVPointCloudImpl& cloud) : cloud_(cloud) {}
    void BeginStep(u64, u32) override {
      // The first step makes the view, and the pointer serves as the mark that this is done.
      if (view_) return;
      ASSERT_OK(cloud_.GetLODCache(view_));
      requested_ = view_->Request(kAllNames);
      // The request is expected to be refused. If one were let through, the points served in the
      // middle of the merge would be kept here and fail the check that served_ is empty.
      if (Succeeded(requested_)) served_ = Served(*view_, kAllNames);
    }
    NUVPointCloudImpl& cloud_;
    NUVPCLODCache* view_ = nullptr;
    Result requested_ = kOk;
    LODContents served_;
  };
  const TestCloud cloud(RandomPoints(3000, 13), SmallLODSettings(), kFast);
  ASSERT_OK(cloud->AddQuery(Below(0, 4), true));
  Viewer viewer(*cloud);
  TestScan scan(RandomPoints(300, 14, {{0, 0, 0}, {3, 3, 3}}, 5000));
  ASSERT_OK(cloud->Update(1, scan, {}, OverlapConfig(0.2), nullptr, &viewer));
  // An ASSERT in BeginStep leaves that method alone, and the update goes on. So the test has to
  // check for itself that the view was made.
  ASSERT_NE(viewer.view_, nullptr);
  EXPECT_EQ(viewer.requested_, kFail);
  EXPECT_TRUE(viewer.served_.empty());
  EXPECT_FALSE(viewer.view_->IsSuspended());
  // The same view, made during the change, now follows the host's query again and shows the merged
  // cloud.
  EXPECT_EQ(Served(*viewer.view_, kAllNames),
            Filtered(StoredLOD(*cloud), [](auto& p) { return p.position.x < 4; }));
}

TEST(LODViewOfDoubles, NarrowsPositionsAndFiltersOnWhatWasNotRequested) {
  TestPoints points = RandomPoints(2000, 12);
  // Around 1e8 neighbouring floats lie 8 apart, so narrowing visibly changes x.
  for (TestPoint& point : points) point.position.x += 1e8;
  const TestCloud cloud(points, SmallLODSettings(CoordinateSystem::kDouble), kFast);
  const LODContents stored = StoredLOD(*cloud);
  // Casts to float and back, which gives the value that a served float stands for, and drops label
  // and id, since neither is requested.
  const auto narrowed = [](LODContents contents) {
    for (auto& [key, some] : contents) {
      for (TestPoint& point : some) point = {point.position.As<float>().As<double>(), point.colour};
    }
    return contents;
  };
  NUVPCLODCache& view = ViewOf(*cloud);
  const Names names{"DEF_POSITION", "DEF_COLOR"};
  view.SetSinglePrecisionPositions(true);
  EXPECT_EQ(Served(view, names), narrowed(stored));
  LODPoints root;
  ASSERT_OK(view.GetNodeData(cloud->GetRootNode(), root));
  EXPECT_EQ(PointsOf(root, view), narrowed(stored).at({}));

  // The filter has to see the doubles. A point at 1e8 + 3.5 narrows to 1e8 and would wrongly pass
  // x < 1e8 + 3 if it were tested afterwards. The label is not requested either, so it must be
  // read just for its query.
  ASSERT_OK(cloud->AddQuery(Below(0, 1e8 + 3), true));
  ASSERT_OK(cloud->AddQuery(LabelBelow(128), true));
  EXPECT_EQ(
      Served(view, names),
      narrowed(Filtered(stored, [](auto& p) { return p.position.x < 1e8 + 3 && p.label < 128; })));
}

/// Puts a set of an older version, with the same nodes and ids, in the place of the cloud's.
void Downgrade(TestCloud& cloud, i16 version) {
  std::vector<OldLODNode> nodes;
  for (const LODNodeRecord& node : NodesOf(NodeCacheOf(*cloud))) {
    nodes.push_back({node.key, ReadLODNode(*cloud, node.key), {node.ids.begin(), node.ids.end()}});
  }
  // The old layouts are written level by level, while the cache lists its nodes by key. A stable
  // sort keeps the order within a level.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](auto& a, auto& b) { return a.key.depth < b.key.depth; });
  const std::vector<char> bytes = OldLODSet(version, nodes);
  // Through the repository, since a commit seals again only what was written.
  const auto stream = cloud->GetDataRepository()->CreateStagedStream("DEF_OCTREE_LOD_V4");
  ASSERT_EQ(stream->Write(bytes.data(), bytes.size()), bytes.size());
  ASSERT_OK(stream->Flush());
  // The new set has another length, so the range recorded for iteration 0 is set to it and saved
  // in the header before the cloud is opened again.
  ASSERT_OK(cloud->GetUpdateIterationCache().SetUpdItrLODPayload(0, {0, bytes.size()}));
  ASSERT_OK(cloud->SaveHeader());
  cloud.Reopen(kFast);
}

LODContents EachSortedById(LODContents contents) {
  for (auto& [key, points] : contents) points = SortedById(points);
  return contents;
}

// The streamed mode keeps no point of the set in memory, and a view reads them all from the
// streams.
TEST(LODViewOfAStreamedCloud, ServesWhatTheCloudInMemoryServes) {
  TestCloud cloud(RandomPoints(3000, 15), SmallLODSettings(), kFast);
  const LODContents stored = StoredLOD(*cloud);
  // The expected result when position and colour alone are asked for: the other fields fall back
  // to their defaults.
  LODContents drawn = stored;
  for (auto& [key, points] : drawn) {
    for (TestPoint& point : points) point = {point.position, point.colour};
  }
  // A set of nothing but the root would leave the reading of further nodes untested.
  ASSERT_GT(stored.size(), 1);
  cloud.Reopen({.storage_mode = StorageMode::kStreamed, .durable = false});
  NUVPCLODCache& view = ViewOf(*cloud);
  for (const Names& names : {kAllNames, Names{"DEF_POSITION", "DEF_COLOR"}}) {
    SCOPED_TRACE(names.size());
    EXPECT_EQ(Served(view, names), names == kAllNames ? stored : drawn);
  }
}

class IsMarked final : public NUVPCIQuery {
 public:
  IsMarked() : NUVPCIQuery({"MARK"}) {}
  bool Satisfy(const char* value, u32, const NodeAccelerator*) const override {
    return *value != 0;
  }
};

/// Marks the points whose id is a multiple of three in a volatile attribute, which the cloud
/// forgets when it closes. Written through the container, which needs no walk.
void MarkEveryThirdPoint(NUVPointCloudImpl& cloud) {
  ASSERT_OK(cloud.RegisterVolatileMetaData("MARK", 1));
  const u64 count = cloud.GetAllUpdateIterationPointCount();
  std::vector<u32> ids(count);
  // Ids and marks are stored in the same order of points, so the mark at place i belongs to the id
  // at place i.
  const std::unique_ptr<NUVPCContainer> id_reader = cloud.GetContainer(kIdName)->Clone();
  ASSERT_OK(id_reader->Read(ids.data(), count));
  // A vector of u8 and not of bool, because the writer needs one byte per mark in plain memory.
  std::vector<u8> marks;
  for (const u32 id : ids) marks.push_back(id % 3 == 0 ? 1 : 0);
  const std::unique_ptr<NUVPCContainer> writer = cloud.GetContainer("MARK")->Clone();
  ASSERT_OK(writer->Write(marks.data(), count));
}

// Each variant is served once the view has been loaded without it, so that the cloud has to tell
// the view which of its entries the change empties, and then afresh.
TEST(LODViewOfAStreamedCloud, ServesWhatTheCloudInMemoryServesWithEveryFilter) {
  const struct {
    const char* name;
    std::function<void(NUVPointCloudImpl&)> apply;
    Names names;
  } variants[] = {
      {"plain", [](NUVPointCloudImpl&) {}, kAllNames},
      {"query",
       [](NUVPointCloudImpl& cloud) {
         ASSERT_OK(cloud.AddQuery(Below(0, 4), true));
         ASSERT_OK(cloud.AddQuery(LabelBelow(150), true));
       },
       kAllNames},
      {"slicing plane",
       [](NUVPointCloudImpl& cloud) {
         ASSERT_OK(cloud.SetSlicingPlane({0, 0, 1}, 5, 100, 100, 4));
       },
       kAllNames},
      {"volatile attribute", MarkEveryThirdPoint, {"DEF_POSITION", "MARK", "ID"}},
      {"query on a volatile attribute",
       [](NUVPointCloudImpl& cloud) {
         MarkEveryThirdPoint(cloud);
         ASSERT_OK(cloud.AddQuery(std::make_shared<IsMarked>(), true));
       },
       kAllNames},
  };
  TestCloud cloud(RandomPoints(3000, 15), SmallLODSettings(), kFast);
  const RepositoryOptions streamed{.storage_mode = StorageMode::kStreamed, .durable = false};
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.name);
    // Runs one variant in one storage mode and returns what was served before and after the
    // change. Reopening drops the volatile attribute of the run before, so it can be registered
    // again under the same name.
    const auto serve = [&](const RepositoryOptions& options) {
      cloud.Reopen(options);
      NUVPCLODCache& view = ViewOf(*cloud);
      const LODContents before = Served(view, kAllNames);
      variant.apply(*cloud);
      const LODContents changed = Served(view, variant.names);
      LODPoints root;
      EXPECT_OK(view.GetNodeData(cloud->GetRootNode(), root));
      // Looking the root up as an octree node must give the same points as its entry in the list.
      EXPECT_EQ(PointsOf(root, view), changed.at({}));
      // The first result came from a view that was brought up to date, the second from one that
      // starts empty. They differ if the cloud failed to name an entry that the change touches.
      EXPECT_OK(view.Reset());
      EXPECT_EQ(Served(view, variant.names), changed);
      return std::pair(before, changed);
    };
    const auto in_memory = serve(kFast);
    // Two empty results would be equal as well, so the comparison counts only once there is
    // something to compare.
    ASSERT_FALSE(in_memory.second.empty());
    ASSERT_GT(in_memory.second.size(), 1);
    EXPECT_EQ(serve(streamed), in_memory);
  }
}

TEST(LODViewOfOldSets, ServesThePointRecordsOrFollowsTheIds) {
  for (const i16 version : {i16{1}, i16{2}, i16{3}}) {
    SCOPED_TRACE(version);
    TestCloud cloud(RandomPoints(2000, 13), SmallLODSettings(), kFast);
    const LODContents stored = StoredLOD(*cloud);
    Downgrade(cloud, version);
    NUVPCLODCache& view = ViewOf(*cloud);
    Served(view, {"DEF_POSITION", "DEF_COLOR"});
    LODPoints root;
    ASSERT_OK(view.GetNodeData(cloud->GetRootNode(), root));
    // The point records of an old set are handed out as they are stored, which the view marks as
    // direct. For a set of the present version AnswersByOctreeNode expects the opposite.
    EXPECT_TRUE(root.direct);
    EXPECT_EQ(PointsOf(root, view).back().position, stored.at({}).back().position);
    // A set of the first version cannot tell which points it holds, so it cannot follow.
    ASSERT_EQ(Editor(kColourName).RunOn(*cloud), version == 1 ? kRemark : kOk);
    if (version == 1) continue;

    // Reopening shows that the edited records were written to disk and not just changed in memory.
    // It also ends the life of the view above, so a new one is fetched below.
    cloud.Reopen(kFast);
    const LODContents edited = EachSortedById(WithInvertedRed(stored));
    for (const LODNodeRecord& node : NodesOf(NodeCacheOf(*cloud))) {
      TestPoints held;
      TestPoints expected;
      for (u32 i = 0; i < node.point_count; ++i) {
        const char* record = node.points + i * 16;
        held.push_back(
            {LoadUnaligned<Vec3<float>>(record).As<double>(), LoadUnaligned<Colour>(record + 12)});
      }
      for (const TestPoint& p : edited.at(node.key)) expected.push_back({p.position, p.colour});
      // An edit may leave the points of a node in another order, so they are compared as sets. The
      // positions must still go with their own colours.
      EXPECT_TRUE(std::is_permutation(held.begin(), held.end(), expected.begin(), expected.end()));
    }

    ASSERT_OK(cloud->AddQuery(LabelBelow(90), true));
    // With a filter on the label, which the old records do not hold, the view has to go to the
    // points by their ids. That order is not the stored one, so both sides are sorted.
    EXPECT_EQ(EachSortedById(Served(ViewOf(*cloud), kAllNames)),
              Filtered(edited, [](auto& p) { return p.label < 90; }));
  }
}

// An edit that fails when some of its pages have reached the streams and others have not: the set
// must show the values that the streams hold, then and after the cloud has been closed.
TEST(LODViewOnAFailingDisk, EditThatFailsAnywhereLeavesTheSetInStepWithThePoints) {
  const auto disk = FaultyFileSystem::Make();
  TestCloud cloud(RandomPoints(1500, 16), SmallLODSettings(), disk->Options(kFast));
  // The steps run 1, 2, 4, 7, 11 and so on, until the edit gets through without being struck. The
  // cloud is not made anew in between: the edits pile up, which does no harm, as the set is
  // compared with the points as they are now and not with a fixed result.
  for (u64 step = 1; step == 1 || disk->Struck(); step += step / 2 + 1) {
    SCOPED_TRACE(step);
    disk->Arm(FaultyFileSystem::Fault::kFailOnce, step);
    const Result edited = Editor(kColourName).RunOn(*cloud);
    const bool struck = disk->Struck();
    disk->Disarm();
    // An edit that was struck may still succeed if the failure could be absorbed, so its result is
    // checked only when nothing went wrong.
    if (!struck) {
      ASSERT_OK(edited);
    }
    // The helper's own ASSERTs just return from the helper. This wrapper ends the test too, so
    // that later steps do not build on a broken set.
    ASSERT_NO_FATAL_FAILURE(ExpectSoundLOD(*cloud));
    cloud.Reopen(disk->Options(kFast));
    ASSERT_NO_FATAL_FAILURE(ExpectSoundLOD(*cloud));
  }
}

TEST(LODViewOnAFailingDisk, AFailedLoadIsToldAndTheNextOneRetries) {
  const auto disk = FaultyFileSystem::Make();
  const TestCloud cloud(RandomPoints(3000, 11), SmallLODSettings(), disk->Options(kFast));
  const LODContents stored = StoredLOD(*cloud);
  NUVPCLODCache& view = ViewOf(*cloud);
  // From the first access on, every one fails, so no retry within the load can save it.
  disk->Arm(FaultyFileSystem::Fault::kFailForGood, 1);
  // The request itself succeeds, since it just starts the load. The failure comes out in WaitLoad.
  ASSERT_OK(view.Request(kAllNames));
  const Result waited = view.WaitLoad();
  EXPECT_TRUE(Failed(waited));
  // A failed load counts as settled. Otherwise a host that polls NeedsUpdate or Loading would try
  // again without end on a dead disk.
  EXPECT_FALSE(view.NeedsUpdate());
  EXPECT_FALSE(cloud->Loading());
  LODPoints points;
  // The entries repeat the very result of the load, so that a caller who did not wait for it
  // learns the reason as well.
  EXPECT_EQ(view.GetEntry(0, points), waited);
  EXPECT_EQ(view.GetNodeData(cloud->GetRootNode(), points), waited);

  disk->Disarm();
  // A new request is what starts the next attempt, and the failure before leaves no trace in what
  // it serves.
  EXPECT_EQ(Served(view, kAllNames), stored);
}

}  // namespace
}  // namespace nuvpc
