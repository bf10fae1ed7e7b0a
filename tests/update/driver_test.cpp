// What an update tells its host, and what it leaves of the cloud when it does not go through.
#include "cloud/accelerator.h"
#include "support/allocation_fault.h"
#include "support/faulty_file_system.h"
#include "support/lod.h"
#include "update/fixture.h"

namespace nuvpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// Names a string as it is read.
class NamingScan final : public TestScan {
 public:
  using TestScan::TestScan;

  Result Read(NUVPCInputBuffer& buffer, NUVPCStringRepository& strings) override {
    if (forgets_strings) strings = {};
    strings.AddString("rescan");
    return TestScan::Read(buffer, strings);
  }

  bool forgets_strings = false;
};

class Update : public ::testing::Test {
 protected:
  struct Request {
    Request() {
      config.SetVoxelDiagonal(0.05);
      config.SetInitKeepDistance(0.3);
    }

    NamingScan scan{RandomPoints(40, 3, {{4, 4, 4}, {12, 12, 12}}, 2000)};
    UpdateConfig config;
    // Its defaults serve.
    std::vector<UpdateInput::Viewpoint> viewpoints{{.position = {0, 0, 0}}};
  };

  /// All that a host can tell of a cloud.
  struct State {
    explicit State(NUVPointCloudImpl& cloud)
        : points(StoredPoints(cloud)),
          lod(StoredLOD(cloud)),
          counts{cloud.GetUpdateIterationCount(),
                 cloud.GetCurrentUpdateIteration(),
                 cloud.GetAllUpdateIterationPointCount(),
                 cloud.GetAllUpdateIterationNodeCount(),
                 cloud.GetStringRepository().Texts().size(),
                 cloud.GetRequestableMetaDataInfo().GetMetaDataCount()} {}
    friend bool operator==(const State&, const State&) = default;

    TestPoints points;
    LODContents lod;
    std::vector<u64> counts;
  };

  // With two iterations, and standing on the first.
  void SetUp() override {
    cloud_->GetStringRepository().AddString("first");
    TestScan scan(RandomPoints(20, 2, {{0, 0, 0}, {3, 3, 3}}, 1000));
    ASSERT_EQ(UpdateWith(*cloud_, scan, OverlapConfig(0.1)), kOk);
    ASSERT_OK(cloud_->SetUpdateIteration(0));
  }

  Result Run(Request request = {}, NUVPCObserver* observer = nullptr) {
    UpdateInput input;
    for (const UpdateInput::Viewpoint& viewpoint : request.viewpoints)
      input.AddViewpoint(viewpoint);
    return cloud_->Update(77, request.scan, input, request.config, nullptr, observer);
  }

  /// What the default request gives. The cloud is put back.
  TestPoints Outcome() {
    EXPECT_EQ(Run(), kOk);
    TestPoints points = StoredPoints(*cloud_);
    EXPECT_OK(cloud_->PopLastUpdateIteration());
    EXPECT_OK(cloud_->SetUpdateIteration(0));
    return points;
  }

  /// So that a failed update that leaves the cloud as it was is told apart from one that stores
  /// them.
  void StoreStringsAndHeader() {
    cloud_->CommitStringRepository({});
    ASSERT_OK(cloud_->SaveHeader());
  }
  /// A new object on the faulty disk, standing on the first iteration.
  void ReopenOnTheFirstIteration() {
    cloud_.Reopen(disk_->Options());
    ASSERT_OK(cloud_->SetUpdateIteration(0));
  }
  /// Takes back an update that succeeded beside a fault.
  void PopTheUpdate() {
    cloud_->CommitStringRepository({});
    ASSERT_OK(cloud_->PopLastUpdateIteration());
  }

  std::shared_ptr<FaultyFileSystem> disk_ = FaultyFileSystem::Make();
  TestCloud cloud_{RandomPoints(100, 1), SmallSettings(), disk_->Options()};
};

TEST_F(Update, ReportsItsStepsAndStoresItsRequest) {
  RecordingObserver stations;
  ASSERT_EQ(Run({}, &stations), kOk);
  EXPECT_THAT(stations.StepIds(), ElementsAre(0, 1, 2, 3, 11, 12, 13, 14, 7, 15));
  for (const RecordingObserver::Step& step : stations.steps) {
    const bool silent = step.id == kStepVoxelsAndStations || step.id == kStepFilterObsolete;
    EXPECT_TRUE(step.ended) << step.id;
    EXPECT_EQ(step.progress, silent ? 0 : step.total) << step.id;
  }

  cloud_.Reopen();
  ASSERT_EQ(cloud_->GetCurrentUpdateIteration(), 2u);
  const NUVPCUpdateIteration& stored = *cloud_->GetUpdateIterationCache().GetUpdateIteration(2);
  EXPECT_EQ(stored.id, 77u);
  EXPECT_EQ(stored.config.GetInitKeepDistance(), 0.3);
  EXPECT_EQ(stored.input.GetViewpointCount(), 1u);
  EXPECT_THAT(cloud_->GetStringRepository().Texts(), ElementsAre("first", "rescan"));

  Request overlap;
  overlap.config = OverlapConfig(0.1);
  RecordingObserver from_above;
  ASSERT_EQ(Run(overlap, &from_above), kOk);
  EXPECT_THAT(from_above.StepIds(), ElementsAre(11, 12, 13, 14, 7, 15));
}

// A cache that cannot hold a node with the nodes near it makes change detection and the merge go
// over the leaves again in pieces. Each step still reports each point once.
TEST(UpdateInASmallCache, ReportsAllOfEachStepOnce) {
  NUVPointCloudSettings settings = SmallSettings();
  settings.SetMaxBuilderLeafPoints(8);
  settings.SetPointPerPage(8);
  settings.SetMaxL1CachePage(2);
  // Sparse leaves, which the first walk takes, and then dense ones, which it cannot.
  TestPoints points = RandomPoints(40, 2);
  const TestPoints dense = RandomPoints(320, 102, {{7, 7, 7}, {10, 10, 10}}, 5000);
  points.insert(points.end(), dense.begin(), dense.end());
  for (const bool overlap : {false, true}) {
    SCOPED_TRACE(overlap);
    const TestCloud cloud(points, settings, {.durable = false});
    TestScan scan(RandomPoints(300, 9, {{1, 1, 1}, {10, 10, 10}}, 100'000));
    UpdateConfig config = overlap ? OverlapConfig(0.5) : UpdateConfig{};
    config.SetVoxelDiagonal(0.05);
    config.SetInitKeepDistance(0.5);
    UpdateInput input;
    if (!overlap) input.AddViewpoint({.position = {0, 0, 0}});
    RecordingObserver observer;
    ASSERT_OK(cloud->Update(1, scan, input, config, nullptr, &observer));
    for (const RecordingObserver::Step& step : observer.steps) {
      const bool silent = step.id == kStepVoxelsAndStations || step.id == kStepFilterObsolete;
      EXPECT_EQ(step.progress, silent ? 0 : step.total) << step.id;
    }
  }
}

TEST_F(Update, SeesThePointsThatTheQueryHidesAndKeepsTheQuery) {
  const TestPoints expected = Outcome();
  ASSERT_OK(cloud_->AddQuery(LabelBelow(3), true));
  const Expression query = cloud_->GetQueryExpression();
  ASSERT_EQ(Run(), kOk);
  EXPECT_EQ(cloud_->GetQueryExpression(), query);
  ASSERT_OK(cloud_->ClearQueries(true));
  EXPECT_EQ(StoredPoints(*cloud_), expected);
}

TEST_F(Update, DirtiesJustTheNodesThatItAdds) {
  ASSERT_OK(cloud_->SetUpdateIteration(1));
  std::unordered_set<u64>& dirty = static_cast<NUVPCAcceleratorImpl&>(*cloud_).DirtyNodes();
  dirty.clear();
  const u64 old_records = cloud_->GetAllUpdateIterationNodeCount();
  Request request;
  // Every old point near the scan is marked, and the filter lets none of the marks stand.
  request.config.SetUpdateMethod(UpdateMethod::kPreferNew);
  request.config.SetInitKeepDistance(3);
  request.config.SetFiltErosionDistance(50);
  ASSERT_EQ(Run(request), kOk);
  EXPECT_EQ(dirty.size(), cloud_->GetAllUpdateIterationNodeCount() - old_records);
  EXPECT_THAT(dirty, ::testing::Each(::testing::Ge(old_records)));
}

TEST_F(Update, AScanThatChangesNothingAddsNoIteration) {
  ASSERT_OK(cloud_->SetUpdateIteration(1));
  const State before(*cloud_);
  Request request;
  request.config = OverlapConfig(1);
  request.scan.overlap.assign(request.scan.points.size(), kOverlapBorder);
  EXPECT_EQ(Run(request), kUnchanged);
  EXPECT_TRUE(State(*cloud_) == before);
  EXPECT_THAT(ListTemporaries(cloud_.Directory()), IsEmpty());
}

// However large a leaf may grow, the merge buffers no more than the points that it merges.
TEST_F(Update, HoldsNoMoreRecordsThanItMerges) {
  if (!AllocationFault::Available()) GTEST_SKIP() << "No allocation can be made to fail here.";
  cloud_->GetSettings().SetMaxBuilderLeafPoints(~u32{0});
  AllocationFault::Arm(kGiB / 4, 1, AllocationFault::Sizes::kAtLeast);
  const Result result = Run();
  AllocationFault::Disarm();
  EXPECT_EQ(result, kOk);
}

TEST_F(Update, ARefusedRequestChangesNothing) {
  const std::pair<Result, void (*)(Request&)> refusals[] = {
      {kBadVoxelDiagonal, [](Request& r) { r.config.SetVoxelDiagonal(0); }},
      {kInvalidArgument, [](Request& r) { r.config.SetUpdateMethod(UpdateMethod::kOverlapOnly); }},
      {kInvalidArgument, [](Request& r) { r.config.SetInitKeepDistance(NAN); }},
      {kInvalidArgument, [](Request& r) { r.viewpoints[0].angular_step = 0; }},
      {kInvalidArgument, [](Request& r) { r.viewpoints[0].azimuth_half_range = -1; }},
      {kInvalidArgument, [](Request& r) { r.viewpoints[0].position.y = INFINITY; }},
      {kOutOfMemory, [](Request& r) { r.viewpoints[0].angular_step = 1e-9; }},
      {kNoViewpoint, [](Request& r) { r.viewpoints.clear(); }},
      {kFail, [](Request& r) { r.scan.layout = TestLayout(CoordinateSystem::kDouble); }},
      {kStringsDiffer, [](Request& r) { r.scan.forgets_strings = true; }},
      {kScanTooDense, [](Request& r) { r.scan.points.resize(200, r.scan.points.front()); }},
  };
  const State before(*cloud_);
  const std::vector<std::string> files = ListFiles(cloud_.Directory());
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(&refusal - refusals);
    Request request;
    refusal.second(request);
    EXPECT_EQ(Run(request), refusal.first);
    EXPECT_TRUE(State(*cloud_) == before);
    EXPECT_EQ(ListFiles(cloud_.Directory()), files);
  }
  cloud_.Reopen({.storage_mode = StorageMode::kStreamed});
  EXPECT_EQ(Run(), kNoLoadableNode);
  EXPECT_EQ(ListFiles(cloud_.Directory()), files);
}

TEST_F(Update, AnObserverThatThrowsBeforeTheCommitChangesNothing) {
  struct Thrower final : NUVPCObserver {
    void EndStep(u32 step) override {
      if (step == fatal_step) throw std::runtime_error("stop");
    }
    u32 fatal_step = 0;
  } observer;
  const State before(*cloud_);
  for (const u32 step : {0, 1, 2, 3, 11, 12, 13, 14, 7}) {
    observer.fatal_step = step;
    EXPECT_EQ(Run({}, &observer), step == kStepLevelOfDetail ? kRolledBack : kUnexpected) << step;
    EXPECT_TRUE(State(*cloud_) == before) << step;
  }
  observer.fatal_step = kStepCommitUpdate;
  EXPECT_EQ(Run({}, &observer), kOk);
}

TEST_F(Update, AFaultOfTheDiskLeavesTheCloudAsItWasAndFitForAnotherTry) {
  const TestPoints expected = Outcome();
  ASSERT_NO_FATAL_FAILURE(StoreStringsAndHeader());
  const State before(*cloud_);
  u64 failures = 0;
  for (u64 operation = 1;; ++operation) {
    SCOPED_TRACE(operation);
    disk_->Arm(FaultyFileSystem::Fault::kFailOnce, operation);
    const Result result = Run();
    const bool struck = disk_->Struck();
    const bool failed_a_sync = disk_->FailedASync();
    disk_->Disarm();
    if (Succeeded(result)) {
      ASSERT_EQ(StoredPoints(*cloud_), expected);
      if (!struck) break;
      // The fault hit the tidying up, which the next writer finishes.
      ASSERT_NO_FATAL_FAILURE(PopTheUpdate());
      ASSERT_NO_FATAL_FAILURE(ReopenOnTheFirstIteration());
      continue;
    }
    ++failures;
    ASSERT_TRUE(State(*cloud_) == before);
    ASSERT_THAT(ListTemporaries(cloud_.Directory()), IsEmpty());
    const std::unique_ptr<NUVPointCloudImpl> reopened = NewCloud();
    ASSERT_OK(reopened->Open(cloud_.Directory()));
    ASSERT_OK(reopened->SetUpdateIteration(0));
    ASSERT_TRUE(State(*reopened) == before);
    if (failed_a_sync) {
      // That object can no longer tell what the disk holds of the streams that it wrote.
      ASSERT_NO_FATAL_FAILURE(ReopenOnTheFirstIteration());
    }
  }
  EXPECT_GT(failures, 50u);
}

// The disk has a little more room each time beside what the cloud takes, until the update fits.
TEST_F(Update, ADiskThatFillsUpIsReportedAsFullWhicheverPassItStopsAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StoreStringsAndHeader());
  const State before(*cloud_);
  u64 used = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cloud_.Directory())) {
    if (entry.is_regular_file()) used += entry.file_size();
  }
  // The scan's auxiliary cloud is built on the same disk.
  disk_->SetDisk(cloud_.Directory());
  u64 failures = 0;
  for (u64 room = 0;; room += 250) {
    SCOPED_TRACE(room);
    disk_->SetCapacity(used + room);
    // A cloud opened now asks the disk for its room.
    ASSERT_NO_FATAL_FAILURE(ReopenOnTheFirstIteration());
    const Result result = Run();
    if (Succeeded(result)) break;
    ++failures;
    ASSERT_EQ(result, kDiskFull);
    ASSERT_TRUE(State(*cloud_) == before);
    ASSERT_THAT(ListTemporaries(cloud_.Directory()), IsEmpty());
  }
  EXPECT_GT(failures, 20u);
}

// The room that the disk reported before can be gone when the bytes come, taken by another program
// or by what did not ask for room: the write that finds no room says so too.
TEST_F(Update, AWriteThatFindsTheDiskFullIsReportedAsFullAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(StoreStringsAndHeader());
  const State before(*cloud_);
  u64 failures = 0;
  for (u64 write = 1;; ++write) {
    SCOPED_TRACE(write);
    ASSERT_NO_FATAL_FAILURE(ReopenOnTheFirstIteration());
    disk_->Arm(FaultyFileSystem::Fault::kFullOnce, write);
    const Result result = Run();
    const bool struck = disk_->Struck();
    disk_->Disarm();
    if (!struck) break;
    if (Succeeded(result)) {
      // Written again, or a write of the tidying up, which the next writer finishes.
      ASSERT_NO_FATAL_FAILURE(PopTheUpdate());
      continue;
    }
    ++failures;
    // A failure of the level of detail undoes the update, and says that.
    ASSERT_TRUE(result == kDiskFull || result == kRolledBack) << testing::PrintToString(result);
    ASSERT_TRUE(State(*cloud_) == before);
  }
  EXPECT_GT(failures, 20u);
}

}  // namespace
}  // namespace nuvpc
