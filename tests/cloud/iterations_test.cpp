// Switching between iterations, popping and stamping them, and their levels of detail.
#include <future>
#include <thread>

#include "cloud/accelerator.h"
#include "support/faulty_file_system.h"
#include "support/lod.h"
#include "support/scans.h"

namespace nuvpc {
namespace {

using enum FaultyFileSystem::Fault;

/// All that a host sees of the current iteration.
struct State {
  u64 iteration = 0;
  SeedPlacement seed;
  TestPoints points;
  LODContents lod;

  // Braced initialisers run from left to right, so the four parts are read in that order from one
  // and the same current iteration. A caller has to switch first.
  static State Of(NUVPointCloudImpl& cloud) {
    return {cloud.GetCurrentUpdateIteration(), cloud.GetSeedPlacement(), StoredPoints(cloud),
            StoredLOD(cloud)};
  }
  friend bool operator==(const State&, const State&) = default;
};

/// Counts the points that it is handed, and may paint them.
class Painter final : public NUVPCTraverser {
 public:
  // The access decides which callback does the work: `CountByWalk` asks for `kRead` and relies on
  // `OnInCoreNode`, the edit tests ask for `kReadWrite` and rely on `OnInCoreNodeEdit`.
  explicit Painter(StreamFlags access) { EXPECT_OK(RequestData(kColourName, access)); }

  Result OnInCoreNode(const char* /*records*/, const NUVPointCloudNode& node) override {
    seen += node.GetClusterPoints();
    return kOk;
  }
  Result OnInCoreNodeEdit(char* records, const NUVPointCloudNode& node) override {
    for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
      // Flipping the lowest bit of the colour's first byte changes the value whatever it was. A
      // second pass by a painter flips it back.
      records[i * GetTotalMetaDataSize() + GetMetaDataOffset(kColourName)] ^= 1;
    }
    return kEdited;
  }

  // Grows in the read callback alone and is not reset, so each count takes a new painter.
  u64 seen = 0;
};

u64 CountByWalk(NUVPointCloudImpl& cloud) {
  Painter counter(kRead);
  EXPECT_OK(cloud.Traverse(&counter, {}, Algorithm::kDepthFirst));
  return counter.seen;
}

/// A build, a scan of one corner, and a scan that makes the frame grow.
class Iterations : public testing::Test {
 protected:
  void SetUp() override {
    // `states_[i]` holds iteration i: 0 is the build, 1 the corner scan, 2 the scan that reaches
    // out to x = 25. SetUp leaves the cloud on iteration 2, and the tests start from there.
    states_.push_back(State::Of(*cloud_));
    for (const WYNMathBox& box : {WYNMathBox{{0, 0, 0}, {3, 3, 3}}, {{8, 8, 0}, {25, 14, 5}}}) {
      ASSERT_EQ(AddScan(box), kOk);
      states_.push_back(State::Of(*cloud_));
    }
    // Guards the fixture itself: if the second scan left the seed where it was, the switches below
    // would not cross a change of frame.
    ASSERT_NE(states_[2].seed, states_[0].seed);
  }

  Result AddScan(const WYNMathBox& box) {
    // The next free iteration number serves as scan id, random seed and base of the point ids.
    // With three iterations stored it is 3, and the ids start from 3000. After a pop the same
    // number is used again.
    const auto id = static_cast<u32>(cloud_->GetUpdateIterationCount());
    TestScan scan(RandomPoints(100, id, box, id * 1000));
    return cloud_->Update(id, scan, {}, OverlapConfig(0.2), nullptr, nullptr);
  }

  // Leaves the cloud on the last entry of `states_`. A test that removes iterations has to shorten
  // `states_` first, or the count does not match. A failed ASSERT here returns from this helper,
  // not from the calling test.
  void ExpectEveryIteration() {
    ASSERT_EQ(cloud_->GetUpdateIterationCount(), states_.size());
    for (const State& state : states_) {
      ASSERT_OK(cloud_->SetUpdateIteration(state.iteration));
      EXPECT_TRUE(State::Of(*cloud_) == state) << state.iteration;
      EXPECT_EQ(CountByWalk(*cloud_), state.points.size());
      ExpectSoundLOD(*cloud_);
    }
  }

  // Declared before `cloud_`, whose initialiser calls `disk_->Options()`; members are initialised
  // in the order of their declaration.
  const std::shared_ptr<FaultyFileSystem> disk_ = FaultyFileSystem::Make();
  TestCloud cloud_{RandomPoints(400, 20), SmallLODSettings(), disk_->Options()};
  std::vector<State> states_;
};

TEST_F(Iterations, PointsPagesAndSetFollowASwitch) {
  ExpectEveryIteration();
  // The iterations are 0, 1 and 2, so 3 is the first number out of range.
  EXPECT_EQ(cloud_->SetUpdateIteration(3), kInvalidArgument);
  ASSERT_OK(cloud_->SetUpdateIteration(1));
  // Rebuilds the set of a middle iteration. The second round over all states shows that the sets
  // of its neighbours survived.
  ASSERT_OK(cloud_->BuildLOD());
  EXPECT_TRUE(State::Of(*cloud_) == states_[1]);
  ExpectEveryIteration();

  // Only the entry under the default key is compared in streamed mode, once for each iteration.
  cloud_.Reopen({.storage_mode = StorageMode::kStreamed});
  for (const State& state : states_) {
    ASSERT_OK(cloud_->SetUpdateIteration(state.iteration));
    EXPECT_EQ(ReadLODNode(*cloud_, {}), state.lod.at({}));
  }
}

TEST_F(Iterations, SwitchMarksTheNodesThatEnterAndForgetsThoseThatLeave) {
  // Two switches are needed: nodes that enter with iteration 1 have to be forgotten again when 0
  // takes over.
  ASSERT_OK(cloud_->SetUpdateIteration(1));
  ASSERT_OK(cloud_->SetUpdateIteration(0));
  const auto& dirty = static_cast<NUVPCAcceleratorImpl&>(*cloud_).DirtyNodes();
  EXPECT_TRUE(dirty.contains(cloud_->GetRootNode().GetNUVId()));
  // A record number at or beyond the node count cannot belong to the iteration that is current
  // now, so it would be left over from an earlier one.
  for (const u64 record : dirty) EXPECT_LT(record, cloud_->GetNodeCount());
}

TEST_F(Iterations, EditReachesTheSetsOfAllThatShareThePoints) {
  Painter painter(kReadWrite);
  ASSERT_OK(cloud_->Traverse(&painter, {}, Algorithm::kDepthFirst));
  for (const State& state : states_) {
    ASSERT_OK(cloud_->SetUpdateIteration(state.iteration));
    // `state.lod` was taken in SetUp, before the edit. The edit ran on iteration 2, so a
    // difference in 0 and 1 shows that it reached their sets as well.
    EXPECT_NE(StoredLOD(*cloud_), state.lod);
    ExpectSoundLOD(*cloud_);
  }
}

TEST_F(Iterations, AnEditThatASetCannotFollowLeavesNoSetStaleEvenAfterAClose) {
  // The first iteration's set is garbled, and the cloud stands on the last.
  NUVPCUpdItrLODPayload first;
  // Gives the byte range of iteration 0's set within the file. Only [begin, end) is overwritten
  // below, so the other sets stay readable.
  ASSERT_OK(cloud_->GetUpdateIterationCache().GetUpdItrLODPayload(0, first));
  const std::filesystem::path sets = cloud_.Directory() / "DEF_OCTREE_LOD_V4";
  std::vector<char> bytes = ReadFile(sets);
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(first.begin),
            bytes.begin() + static_cast<std::ptrdiff_t>(first.end), '\xFF');
  WriteFile(sets, bytes);

  Painter painter(kReadWrite);
  EXPECT_TRUE(Failed(cloud_->Traverse(&painter, {}, Algorithm::kDepthFirst)));
  // Reopening makes the checks depend on what is on disk, not on what the failed edit left in
  // memory.
  cloud_.Reopen();
  for (const State& state : states_) {
    SCOPED_TRACE(state.iteration);
    ASSERT_OK(cloud_->SetUpdateIteration(state.iteration));
    ExpectSoundLOD(*cloud_);
  }
  // After the loop the cloud stands on iteration 2. An edit and then a further scan have to work
  // again, not just reading.
  ASSERT_OK(cloud_->Traverse(&painter, {}, Algorithm::kDepthFirst));
  ExpectSoundLOD(*cloud_);
  EXPECT_EQ(AddScan({{5, 0, 0}, {9, 3, 3}}), kOk);
}

TEST_F(Iterations, SwitchThatFailsStaysOnTheOldIteration) {
  CountByWalk(*cloud_);
  bool struck = true;
  // Faults are placed densely at first and then more sparsely: 29 is followed by 30, 30 by 32, 60
  // by 63. The loop ends once the armed operation lies beyond all that the switch performs.
  for (u64 operation = 1; struck; operation += 1 + operation / 30) {
    SCOPED_TRACE(operation);
    disk_->Arm(kFailOnce, operation);
    const Result result = cloud_->SetUpdateIteration(0);
    while (cloud_->Loading()) std::this_thread::yield();
    // Read after loading has ended, so that a fault in a background load counts, and before
    // `Disarm`.
    struck = disk_->Struck();
    disk_->Disarm();
    // A fault that struck may still be survived, but without one the switch has to succeed.
    ASSERT_TRUE(struck || Succeeded(result));
    const State& expected = states_[Failed(result) ? 2 : 0];
    ASSERT_TRUE(State::Of(*cloud_) == expected);
    ASSERT_EQ(CountByWalk(*cloud_), expected.points.size());
    // Every round has to start from iteration 2, because `expected` takes `states_[2]` for a
    // failed switch.
    ASSERT_OK(cloud_->SetUpdateIteration(2));
    NodeCacheOf(*cloud_);
  }
}

TEST_F(Iterations, PopLeavesWhatWasThereBeforeTheUpdate) {
  const u64 records = cloud_->GetAllUpdateIterationNodeCount();
  const u64 points = cloud_->GetAllUpdateIterationPointCount();
  const std::vector<std::string> files = ListFiles(cloud_.Directory());
  ASSERT_EQ(AddScan({{5, 0, 0}, {9, 3, 3}}), kOk);
  // `kRemark` tells that the cloud stood on the popped iteration and had to move to the one
  // before. Further down it stands on 0 while 2 and 1 are popped, and the result is a plain `kOk`.
  EXPECT_EQ(cloud_->PopLastUpdateIteration(), kRemark);
  EXPECT_TRUE(State::Of(*cloud_) == states_[2]);
  EXPECT_EQ(cloud_->GetAllUpdateIterationNodeCount(), records);
  EXPECT_EQ(cloud_->GetAllUpdateIterationPointCount(), points);
  EXPECT_EQ(ListFiles(cloud_.Directory()), files);

  ASSERT_OK(cloud_->SetUpdateIteration(0));
  EXPECT_EQ(cloud_->PopLastUpdateIteration(), kOk);
  EXPECT_EQ(cloud_->PopLastUpdateIteration(), kOk);
  // The build itself, iteration 0, cannot be popped.
  EXPECT_EQ(cloud_->PopLastUpdateIteration(), kNothingToPop);
  ASSERT_EQ(AddScan({{5, 5, 5}, {9, 9, 9}}), kOk);
  // The new scan took number 1, which the pops had freed, so two states remain to be compared
  // after the reopening.
  states_ = {states_[0], State::Of(*cloud_)};
  cloud_.Reopen(disk_->Options());
  ExpectEveryIteration();
}

TEST_F(Iterations, PopThatFailsChangesNothing) {
  const u64 records = cloud_->GetAllUpdateIterationNodeCount();
  const u64 points = cloud_->GetAllUpdateIterationPointCount();
  // Fails the first operation, then the second, and so on, until a pop gets through. Each failed
  // attempt must leave all three iterations, so the next one starts from the same state.
  for (u64 operation = 1;; ++operation) {
    SCOPED_TRACE(operation);
    disk_->Arm(kFailOnce, operation);
    const Result result = cloud_->PopLastUpdateIteration();
    disk_->Disarm();
    if (Succeeded(result)) break;
    ASSERT_TRUE(State::Of(*cloud_) == states_[2]);
    ASSERT_EQ(cloud_->GetAllUpdateIterationNodeCount(), records);
    ASSERT_EQ(cloud_->GetAllUpdateIterationPointCount(), points);
  }
  states_.pop_back();
  ExpectEveryIteration();
}

TEST_F(Iterations, AFailedUpdateLeavesTheHeaderAndTheHostsStringsAsTheyWere) {
  const std::filesystem::path header = cloud_.Directory() / "DEF_HEADER";
  // The string stays in memory until something commits it. The round number makes each text new,
  // so that a later `Commit` has something to write.
  const auto add_pending = [&](u64 round) {
    return cloud_->GetStringRepository().AddString("pending " + std::to_string(round));
  };
  const std::vector<char> stored = ReadFile(header);
  const u32 pending = add_pending(0);
  TestScan dense(RandomPoints(10, 5, {{5, 5, 5}, {9, 9, 9}}, 5000));
  // Ten points become 200 by repeating the first, which then occurs 191 times at one position.
  dense.points.resize(200, dense.points.front());
  ASSERT_EQ(cloud_->Update(3, dense, {}, OverlapConfig(0.2), nullptr, nullptr), kScanTooDense);
  EXPECT_EQ(ReadFile(header), stored);
  ASSERT_NE(cloud_->GetStringRepository().GetString(pending), nullptr);

  // Wherever the disk fails, the header stays, and the host's strings are still to be stored.
  for (u64 operation = 1;; ++operation) {
    SCOPED_TRACE(operation);
    const std::vector<char> before = ReadFile(header);
    disk_->Arm(kFailOnce, operation);
    const Result result = AddScan({{5, 0, 0}, {9, 3, 3}});
    disk_->Disarm();
    // A commit in doubt ends the loop as a success does, since the header is compared only after a
    // plain failure.
    if (Succeeded(result) || result == kCommitInDoubt) break;
    ASSERT_EQ(ReadFile(header), before);
    ASSERT_OK(cloud_->Commit());
    // A changed header proves that the failed update had not dropped the pending string or marked
    // it as stored. The next round then needs a new one.
    ASSERT_NE(ReadFile(header), before);
    add_pending(operation);
  }
  cloud_.Reopen();
  EXPECT_EQ(*cloud_->GetStringRepository().GetString(pending), "pending 0");
}

TEST_F(Iterations, TimePointIsStoredOrLeftAsItWas) {
  const auto time_point = [&] {
    return cloud_->GetUpdateIterationCache().GetUpdateIteration(1)->time_point;
  };
  EXPECT_EQ(cloud_->SetTimePoint(3, 7), kInvalidArgument);
  EXPECT_EQ(NewCloud()->SetTimePoint(0, 7), kNoIterationData);
  // The stamp of iteration 1 starts at 0 and stays there through each failed attempt, so the loop
  // runs until 1234 is stored.
  for (u64 operation = 1; time_point() == 0; ++operation) {
    disk_->Arm(kFailOnce, operation);
    const Result result = cloud_->SetTimePoint(1, 1234);
    disk_->Disarm();
    ASSERT_EQ(time_point(), Failed(result) ? 0u : 1234u);
  }
  cloud_.Reopen();
  EXPECT_EQ(time_point(), 1234u);
}

TEST_F(Iterations, PopWaitsForARunningUpdateWithoutBlockingIt) {
  class PoppingScan final : public TestScan {
   public:
    using TestScan::TestScan;
    Result Open(NUVPCMetaDataInfo& scan_layout) override {
      // Runs inside `Update`. The pop needs a thread of its own, because it has to wait until this
      // update is done; the 20 ms timeout shows that it does wait.
      popped = std::async(std::launch::async, [this] { return cloud->PopLastUpdateIteration(); });
      EXPECT_EQ(popped.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
      return TestScan::Open(scan_layout);
    }
    NUVPointCloudImpl* cloud = nullptr;
    // A member, not a local of `Open`: a future from `std::async` waits in its destructor, which
    // would hold up the update for a pop that waits for the update.
    std::future<Result> popped;
  } scan(RandomPoints(100, 3, {{5, 0, 0}, {9, 3, 3}}, 5000));
  scan.cloud = &*cloud_;
  EXPECT_EQ(cloud_->Update(3, scan, {}, OverlapConfig(0.2), nullptr, nullptr), kOk);
  // The pop removed iteration 3, which the update had just added, so the three states from SetUp
  // still hold.
  EXPECT_EQ(scan.popped.get(), kRemark);
  ExpectEveryIteration();
}

}  // namespace
}  // namespace nuvpc
