// The course of a build: what its observer sees, and what a failure leaves.
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "builder/fixture.h"
#include "builder/segmented_stream.h"
#include "core/parallel.h"
#include "support/allocation_fault.h"
#include "support/faulty_file_system.h"

namespace nuvpc {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Fault = FaultyFileSystem::Fault;

class BuildDriver : public BuildTest {
 protected:
  void ExpectNoCloud() {
    EXPECT_EQ(cloud_->GetPointCount(), 0U);
    EXPECT_EQ(cloud_->GetAllUpdateIterationPointCount(), 0U);
    EXPECT_EQ(cloud_->GetUpdateIterationCount(), 0U);
    EXPECT_FALSE(cloud_->HasMortonSeed());

    EXPECT_EQ(Reopen(), kNotFound);
  }
};

/// Stops the build when it is asked for the Nth time.
struct CancellingObserver : RecordingObserver {
  bool IsCancelRequested() override { return --questions_left == 0; }
  int questions_left = 0;
};

TEST_F(BuildDriver, ReportsEachStepInFull) {
  TestPoints points = RandomPoints(500, 1);
  points.push_back(points.back());                                              // A duplicate.
  const TestPoints crowd = PointsAt(std::vector<WYNMathPoint>(40, {5, 5, 5}));  // 8 too many.
  points.insert(points.end(), crowd.begin(), crowd.end());
  const u64 bytes = points.size() * TestLayout().GetTotalMetaDataSize();
  const std::map<u32, u64> totals{{1, bytes}, {2, bytes}, {3, 541}, {4, 540},
                                  {5, 532},   {6, 8},     {8, 1}};
  settings_.SetRemoveDuplicates(true);

  for (const u64 chunk : {1000, 100}) {
    SetChunkPoints(chunk);
    RecordingObserver observer;
    ASSERT_EQ(Build(points, &observer), kRemark);
    std::erase_if(observer.steps, [](const auto& step) { return step.id == kStepLevelOfDetail; });
    ASSERT_THAT(observer.StepIds(), ElementsAre(1, 2, 3, 4, 5, 6, 8));
    for (const RecordingObserver::Step& step : observer.steps) {
      EXPECT_EQ(std::tuple(step.total, step.progress, step.ended),
                std::tuple(totals.at(step.id), totals.at(step.id), true))
          << "step " << step.id;
    }
    EXPECT_THAT(observer.errors, IsEmpty());
  }
}

TEST_F(BuildDriver, RemovesEachTemporaryOnceItHasBeenRead) {
  struct ListingObserver : RecordingObserver {
    void BeginStep(u64 total, u32 step) override {
      RecordingObserver::BeginStep(total, step);
      for (const std::string& file : ListFiles(directory)) {
        if (file.starts_with("T_")) temporaries[step].push_back(file.substr(0, file.rfind('_')));
      }
    }
    std::filesystem::path directory;
    std::map<u32, std::vector<std::string>> temporaries;
  } observer;
  observer.directory = Directory();
  SetChunkPoints(100);
  ASSERT_EQ(Build(RandomPoints(250, 9), &observer), kOk);
  // The raw records went as they were sorted, and the three runs as they were merged.
  EXPECT_THAT(observer.temporaries[kStepMergeRuns],
              ElementsAre("T_SORTED_0", "T_SORTED_1", "T_SORTED_2"));
  EXPECT_THAT(observer.temporaries[kStepNodePass], IsEmpty());
}

// Also when the build has a single thread for its tasks: the syncs must not be among them, or that
// thread would wait for the disk. A watchdog frees a sync that the build itself sits in.
TEST_F(BuildDriver, SyncsTheStreamsWhileTheSweepStillWritesThem) {
  // Records of 1 KiB, so that the attribute streams take three of the blocks of 16 MiB in which
  // the sweep writes them.
  constexpr u64 kBlockPoints = 16 * kMiB / kKiB;
  UseWideRecords();
  for (const u32 threads : {0U, 1U}) {
    SCOPED_TRACE(threads);
    const auto disk = FaultyFileSystem::Make();
    options_ = disk->Options();
    // The sweep has ended before the build asks for any sync of its own.
    struct SweepObserver : RecordingObserver {
      void EndStep(u32 step) override {
        RecordingObserver::EndStep(step);
        if (step != kStepMergeRuns) return;
        synced_ahead = disk->AwaitHeldSync(std::chrono::seconds(10));
        disk->ReleaseSyncs();
      }
      std::shared_ptr<FaultyFileSystem> disk;
      bool synced_ahead = false;
    } observer;
    observer.disk = disk;
    disk->HoldSyncs(Directory() / "WIDE");

    std::mutex mutex;
    std::condition_variable ended;
    bool built = false;
    bool freed = false;
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (ended.wait_for(lock, std::chrono::seconds(60), [&] { return built; })) return;
      freed = true;
      disk->ReleaseSyncs();
    });
    const auto build = [&] { return Build(RandomPoints(3 * kBlockPoints, 11), &observer); };
    EXPECT_EQ(threads == 0 ? build() : RunInArena(threads, build), kOk);
    {
      const std::lock_guard lock(mutex);
      built = true;
    }
    ended.notify_all();
    watchdog.join();
    EXPECT_FALSE(freed);
    EXPECT_TRUE(observer.synced_ahead);
    ASSERT_OK(cloud_->DestroyDataRepository());
    std::filesystem::remove_all(Directory());
  }
}

TEST_F(BuildDriver, FailsIfTheDiskLostWhatASyncAheadHadToWrite) {
  // As above: the sweep syncs ahead, and the first sync of the stream is the one that fails.
  constexpr u64 kBlockPoints = 16 * kMiB / kKiB;
  UseWideRecords();
  const auto disk = FaultyFileSystem::Make();
  options_ = disk->Options();
  disk->LoseNextSync(Directory() / "WIDE");
  RecordingObserver observer;
  EXPECT_EQ(Build(RandomPoints(3 * kBlockPoints, 12), &observer), kWriteFault);
  EXPECT_THAT(observer.errors, ElementsAre("27"));
  ExpectNoCloud();
}

TEST_F(BuildDriver, MergesRunsThatShrinkAsTheyAreRead) {
  // Records of 1 KiB, so that each of the two runs fills more than two of its files.
  UseWideRecords();
  constexpr u64 kRunPoints = 5 * SegmentedStream::kSegmentBytes / kKiB / 2;
  settings_.SetMaxBuilderBytes(kRunPoints * kKiB);
  struct CountingObserver : RecordingObserver {
    void Progress(u64 amount) override {
      RecordingObserver::Progress(amount);
      if (steps.back().id != kStepMergeRuns) return;
      u64 runs = 0;
      for (const std::string& file : ListFiles(directory)) runs += file.starts_with("T_SORTED_");
      files.push_back(runs);
    }
    std::filesystem::path directory;
    std::vector<u64> files;  // At each report of the merge.
  } observer;
  observer.directory = Directory();
  ASSERT_EQ(Build(RandomPoints(2 * kRunPoints, 10), &observer), kOk);
  ASSERT_FALSE(observer.files.empty());
  EXPECT_EQ(observer.files.front(), 6U);
  EXPECT_LT(observer.files.back(), 3U);
}

TEST_F(BuildDriver, StopsBetweenStepsWhenAskedExceptInAReplay) {
  const TestPoints points = RandomPoints(200, 2);
  const u32 last_steps[] = {0, 1, 2, 4, 5, 6};
  int question = 0;
  for (const u32 last_step : last_steps) {
    CancellingObserver observer;
    observer.questions_left = ++question;
    ASSERT_EQ(Build(points, &observer), kBuildCancelled);
    EXPECT_EQ(observer.steps.empty() ? 0 : observer.steps.back().id, last_step);
    EXPECT_THAT(ListFiles(Directory()), IsEmpty());
    ExpectNoCloud();
  }

  CancellingObserver observer;
  observer.questions_left = 1;
  WYNRecord::GetMain().SetReplay(true);
  EXPECT_EQ(Build(points, &observer), kOk);
  WYNRecord::GetMain().SetReplay(false);
}

TEST_F(BuildDriver, FailsIfTheObserverThrowsBeforeTheCommitOnly) {
  struct ThrowingObserver : NUVPCObserver {
    void EndStep(u32 step) override {
      if (step == fatal_step) throw std::runtime_error("observer");
    }
    u32 fatal_step = kStepNodeTable;
  } observer;
  const TestPoints points = RandomPoints(200, 3);
  EXPECT_EQ(Build(points, &observer), kUnexpected);
  ExpectNoCloud();

  observer.fatal_step = kStepCommitBuild;
  EXPECT_EQ(Build(points, &observer), kOk);
  EXPECT_OK(Reopen());
}

TEST_F(BuildDriver, CannotBeFedReplacedOrClosedByItsObserver) {
  struct MeddlingObserver : NUVPCObserver {
    void BeginStep(u64 /*total*/, u32 /*step*/) override {
      NUVPCInputBuffer* buffer = nullptr;
      ASSERT_OK(cloud->CreateInputBuffer(buffer));
      answers.insert({cloud->Append(buffer), cloud->ReleaseInputBuffer(buffer, nullptr),
                      cloud->InstanciateBuilder(CoordinateSystem::kFloat),
                      cloud->DestroyDataRepository()});
    }
    NUVPointCloudImpl* cloud = nullptr;
    std::set<Result> answers;
  } observer;
  const TestPoints points = RandomPoints(200, 6);
  ASSERT_OK(Create());
  observer.cloud = cloud_.get();
  ASSERT_EQ(FillCloud(*cloud_, points, &observer), kOk);
  EXPECT_THAT(observer.answers, ElementsAre(kBuildBusy));
  EXPECT_EQ(SortedById(StoredPoints(*cloud_)), points);
}

TEST_F(BuildDriver, RefusesWhatItCannotBuild) {
  const struct {
    u32 points, leaf_capacity;
    u64 chunk;
    Result result;
    std::vector<std::string> errors;
  } cases[] = {{0, 32, 100, kFail, {}},
               {100, 0, 100, kInvalidArgument, {}},
               {100, 32, 0, kFail, {"23"}},
               {100, 32, 14, kFail, {"24"}}};  // Eight runs, and room for seven records.
  for (const auto& row : cases) {
    settings_.SetMaxBuilderLeafPoints(row.leaf_capacity);
    SetChunkPoints(row.chunk);
    RecordingObserver observer;
    EXPECT_EQ(Build(RandomPoints(row.points, 4), &observer), row.result);
    EXPECT_EQ(observer.errors, row.errors);
    ExpectNoCloud();
  }
}

TEST_F(BuildDriver, OutOfMemoryInAPassIsReported) {
  if (!AllocationFault::Available()) GTEST_SKIP() << "No allocation can be made to fail here.";
  // Three runs, merged in rounds that are large enough to allocate.
  TestPoints points = RandomPoints(700, 7);
  points.insert(points.end(), points.begin(), points.begin() + 20);
  settings_.SetRemoveDuplicates(true);
  SetChunkPoints(300);
  const std::map<u32, std::string> codes{{1, "23"}, {2, "24"}, {4, "25"}, {5, "26"}};
  std::set<std::string> reports;

  for (u64 allocation = 1;; ++allocation) {
    SCOPED_TRACE(allocation);
    ASSERT_OK(Create());
    NUVPCInputBuffer* buffer = nullptr;
    ASSERT_OK(cloud_->CreateInputBuffer(buffer));
    AddPoints(points, cloud_->GetMetaDataInfo(), *buffer);
    RecordingObserver observer;
    AllocationFault::Arm(kKiB, allocation, AllocationFault::Sizes::kAtLeast);
    const Result result = cloud_->ReleaseInputBuffer(buffer, &observer);
    AllocationFault::Disarm();
    if (!AllocationFault::Struck()) break;
    reports.insert(observer.errors.begin(), observer.errors.end());

    // The step that met the failure is the one that it left open.
    const auto open = std::find_if(observer.steps.begin(), observer.steps.end(),
                                   [](const auto& step) { return !step.ended; });
    if (open != observer.steps.end() && codes.contains(open->id)) {
      EXPECT_THAT(observer.errors, ElementsAre(codes.at(open->id)));
    }
    if (Succeeded(result)) {
      EXPECT_EQ(result, kOk);
      EXPECT_EQ(StoredPoints(*cloud_).size(), 700U);
    } else {
      ExpectNoCloud();
    }
  }
  EXPECT_THAT(reports, ElementsAre("23", "24", "25", "26", "27"));
}

// A small cloud costs memory for its points, not for the leaves that it could have had: here the
// sweep's window alone would take 2 GiB.
TEST_F(BuildDriver, HoldsNoMoreRecordsThanTheCloudHas) {
  if (!AllocationFault::Available()) GTEST_SKIP() << "No allocation can be made to fail here.";
  UseWideRecords();
  settings_.SetMaxBuilderLeafPoints(1'000'000);
  const TestPoints points = RandomPoints(3, 13);
  AllocationFault::Arm(kGiB, 1, AllocationFault::Sizes::kAtLeast);
  const Result result = Build(points);
  AllocationFault::Disarm();
  ASSERT_EQ(result, kOk);
  EXPECT_EQ(StoredPoints(*cloud_).size(), points.size());
}

/// How much the process's peak resident size grows from the start of the build until the level of
/// detail, which has a budget of its own. 0 where the system cannot tell.
class PeakGrowthObserver : public NUVPCObserver {
 public:
  void BeginStep(u64, u32 step) override {
    if (step == kStepSortRuns) {
      // Lowers the peak to what the process holds now.
      std::ofstream("/proc/self/clear_refs") << "5";
      start_kib_ = StatusKiB("VmHWM:");
    } else if (step == kStepLevelOfDetail && start_kib_ > 0) {
      growth = (StatusKiB("VmHWM:") - start_kib_) * kKiB;
    }
  }

  u64 growth = 0;

 private:
  static u64 StatusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word && word != key) {
    }
    u64 kibibytes = 0;
    status >> kibibytes;
    return kibibytes;
  }

  u64 start_kib_ = 0;
};

/// Which row of the memory test a program of its own builds.
constexpr const char* kMemoryRowVariable = "NUVPC_TEST_MEMORY_ROW";

// Whatever the number of cores and however many records there are, the budget bounds the sort, the
// merge and the attribute streams: together they hold about twice the budget at most, beside the
// window of two leaves. Records that fit in the budget stay in memory, and take the buffers' room.
TEST_F(BuildDriver, KeepsItsMemoryWithinTwiceItsBudget) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "A sanitizer's own memory grows with every allocation.";
#endif
#endif
  const struct {
    u64 budget;
    double records_per_budget;
  } cases[] = {
      {4 * kMiB, 5.25},   // Six runs.
      {4 * kMiB, 1.0},    // In memory, with the least of buffers and many sorted pieces.
      {64 * kMiB, 0.06},  // Far below the budget.
      {64 * kMiB, 0.95},  // Just below.
      {64 * kMiB, 1.0},   // At the budget: still in memory.
      {64 * kMiB, 1.05},  // Just above: two runs.
  };
  const char* row_number = std::getenv(kMemoryRowVariable);
  if (!row_number) {
    // Each in a program of its own, where no memory is left over from an earlier build to be
    // taken again unseen.
    for (std::size_t row = 0; row < std::size(cases); ++row) {
      EXPECT_EQ(RunTestInAnotherProcess(kMemoryRowVariable, std::to_string(row)), 0) << row;
    }
    return;
  }
  const auto& row = cases[std::stoul(row_number)];
  constexpr u32 kLeafPoints = 4096;
  const u64 stride = TestLayout().GetTotalMetaDataSize();
  settings_.SetMaxBuilderLeafPoints(kLeafPoints);
  settings_.SetMaxBuilderBytes(row.budget);
  const auto count =
      static_cast<u32>(static_cast<double>(row.budget) * row.records_per_budget / stride);
  PeakGrowthObserver observer;
  ASSERT_EQ(Build(RandomPoints(count, 21), &observer), kOk);
  if (observer.growth == 0) GTEST_SKIP() << "The system does not tell the peak resident size.";
  const u64 window = 2 * (kLeafPoints + 1) * stride;
  // Also for the threads' stacks and what the allocator keeps.
  constexpr u64 kSlack = 4 * kMiB;
  EXPECT_LE(observer.growth, 2 * row.budget + window + kSlack)
      << row.budget / kMiB << " MiB, " << std::lround(100 * row.records_per_budget)
      << "% of it in records";
}

TEST_F(BuildDriver, ADiskThatFillsUpRefusesEachPassInTurnAndLeavesNoCloud) {
  TestPoints points = RandomPoints(100, 8);
  points.push_back(points.back());
  settings_.SetRemoveDuplicates(true);
  settings_.SetMaxSplittedFilesBytes(700);
  SetChunkPoints(60);
  std::set<std::string> reports;
  // The repository asks for room once and counts down what it was told, so the room runs out in
  // one pass after another as the disk grows. When it asks again, the disk is full.
  for (u64 capacity = 0;; capacity += 100) {
    SCOPED_TRACE(capacity);
    const auto disk = FaultyFileSystem::Make();
    disk->SetCapacity(capacity, 1);
    options_ = disk->Options({.split_files = true});
    ASSERT_OK(Create());
    RecordingObserver observer;
    const Result result = FillCloud(*cloud_, points, &observer);
    reports.insert(observer.errors.begin(), observer.errors.end());
    if (Succeeded(result)) {
      ASSERT_EQ(result, kOk);
      EXPECT_THAT(observer.errors, IsEmpty());
      ASSERT_OK(Reopen());
      ASSERT_EQ(StoredPoints(*cloud_).size(), points.size() - 1);
      break;
    }
    ASSERT_EQ(result, kDiskFull);
    ExpectNoCloud();
  }
  // The merge and the duplicate removal write nothing.
  EXPECT_THAT(reports, ElementsAre("23", "25", "26"));
}

// The room that the disk reported before can be gone when the bytes come: the write that finds no
// room makes the build say so, and it leaves no cloud.
TEST_F(BuildDriver, AWriteThatFindsTheDiskFullIsReportedAsFull) {
  const TestPoints points = RandomPoints(100, 5);
  settings_.SetMaxSplittedFilesBytes(700);
  SetChunkPoints(60);
  u64 failures = 0;
  for (u64 write = 1;; ++write) {
    SCOPED_TRACE(write);
    const auto disk = FaultyFileSystem::Make();
    options_ = disk->Options({.split_files = true});
    ASSERT_OK(Create());
    disk->Arm(Fault::kFullOnce, write);
    NUVPCInputBuffer* buffer = nullptr;
    ASSERT_OK(cloud_->CreateInputBuffer(buffer));
    AddPoints(points, cloud_->GetMetaDataInfo(), *buffer);
    const Result result = cloud_->ReleaseInputBuffer(buffer, nullptr);
    if (!disk->Struck()) break;
    if (Succeeded(result)) continue;  // A spill written again.
    ++failures;
    EXPECT_EQ(result, kDiskFull);
    if (buffer == nullptr) ExpectNoCloud();
  }
  EXPECT_GT(failures, 10U);
}

class BuildFault : public BuildDriver, public testing::WithParamInterface<Fault> {};

TEST_P(BuildFault, AtAnyOperationGivesTheRightCloudOrNone) {
  const TestPoints distinct = RandomPoints(100, 5);
  TestPoints points = distinct;
  points.push_back(points.back());
  settings_.SetRemoveDuplicates(true);
  settings_.SetMaxSplittedFilesBytes(700);
  SetChunkPoints(60);
  std::set<std::string> reports;

  for (u64 operation = 1;; ++operation) {
    SCOPED_TRACE(operation);
    const auto disk = FaultyFileSystem::Make();
    options_ = disk->Options({.split_files = true});
    ASSERT_OK(Create());
    disk->Arm(GetParam(), operation);
    RecordingObserver observer;
    NUVPCInputBuffer* buffer = nullptr;
    ASSERT_OK(cloud_->CreateInputBuffer(buffer));
    const std::span<const TestPoint> all(points);
    AddPoints(all.first(all.size() / 2), cloud_->GetMetaDataInfo(), *buffer);
    ASSERT_OK(cloud_->Append(buffer));
    AddPoints(all.subspan(all.size() / 2), cloud_->GetMetaDataInfo(), *buffer);
    Result result = cloud_->ReleaseInputBuffer(buffer, &observer);
    // A write that fails before the build keeps the buffer, and a host tries again.
    if (Failed(result) && buffer) result = cloud_->ReleaseInputBuffer(buffer, &observer);
    const bool struck = disk->Struck();
    reports.insert(observer.errors.begin(), observer.errors.end());

    if (Failed(result) && result != kCommitInDoubt) {
      if (GetParam() != Fault::kFailForGood) {
        EXPECT_THAT(ListFiles(Directory()), IsEmpty());
      }
      ExpectNoCloud();
    } else if (Succeeded(Reopen())) {
      ASSERT_EQ(StoredPoints(*cloud_), InMortonOrder(*cloud_, distinct));
      if (result != kCommitInDoubt) {
        ASSERT_EQ(result, kOk);
        ASSERT_THAT(observer.errors, IsEmpty());
      }
    } else {
      ASSERT_EQ(result, kCommitInDoubt);
    }
    if (!struck) break;
  }
  EXPECT_THAT(reports, ElementsAre("23", "24", "25", "26", "27"));
}

INSTANTIATE_TEST_SUITE_P(OfEachKind, BuildFault,
                         testing::Values(Fault::kFailOnce, Fault::kShortenOnce,
                                         Fault::kFailForGood));

}  // namespace
}  // namespace nuvpc
