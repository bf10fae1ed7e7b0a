// Every operation that writes, with the disk failing under it at each step in turn.
#include "core/parallel.h"
#include "support/cloud_model.h"
#include "support/faulty_file_system.h"
#include "support/lod.h"

namespace nuvpc {
namespace {

using Fault = FaultyFileSystem::Fault;

enum class Operation { kBuild, kEdit, kBuildLod, kUpdate, kPop, kSwitch };

const UpdateConfig kConfig = OverlapConfig(1);

TestScan Scan(u32 number) {
  return TestScan(RandomPoints(12, number, {{6, 6, 0}, {10, 10.0 + number, 10}}, 1000 * number));
}

std::string NameOf(Operation operation) {
  return std::array{
      "Build", "Edit", "BuildLod", "Update", "Pop", "Switch"}[static_cast<int>(operation)];
}

/// Runs one operation over and over, each time on a fresh copy of the same stored cloud.
class Sweep : public testing::Test {
 protected:
  void Prepare(Operation operation, bool split_files) {
    operation_ = operation;
    options_.split_files = split_files;
    settings_.SetMaxSplittedFilesBytes(200);
    settings_.SetMaxBuilderBytes(600);  // Two runs to merge.
    settings_.SetMaxLODRootPoints(10);
    after_.iterations = {points_};
    if (operation == Operation::kBuild) return;

    const auto cloud = NewCloud();
    ASSERT_OK(cloud->Create(original_, TestLayout(), settings_, options_));
    ASSERT_OK(FillCloud(*cloud, points_));
    TestScan scan = Scan(1);
    ASSERT_EQ(cloud->Update(1, scan, {}, kConfig, nullptr, nullptr), kOk);
    after_.Update(scan, kConfig);
    before_ = after_;
    if (operation == Operation::kEdit) after_.Edit(*cloud, [](const TestPoint&) { return true; });
    if (operation == Operation::kUpdate) after_.Update(Scan(2), kConfig);
    if (operation == Operation::kPop) after_.iterations.pop_back();
  }

  /// Calls `attempt` for the first operation, the second and so on, until one lies beyond the last.
  /// One thread keeps the operations in the same order each time.
  void ForEachOperation(const std::function<void(u64)>& attempt) {
    ASSERT_OK(RunInArena(1, [&] {
      for (u64 step = 1; !HasFailure() && (step == 1 || struck_); ++step) {
        SCOPED_TRACE(testing::Message() << "operation " << step);
        attempt(step);
      }
      return kOk;
    }));
  }

  /// Leaves the disk armed.
  Result RunWith(Fault fault, u64 step) {
    cloud_ = NewCloud();
    disk_ = FaultyFileSystem::Make();
    std::filesystem::remove_all(path_);
    if (operation_ != Operation::kBuild) {
      std::filesystem::copy(original_, path_);
      EXPECT_OK(
          cloud_->Open(path_, settings_, disk_->Options({.split_files = options_.split_files})));
      if (start_iteration_) {
        EXPECT_OK(cloud_->SetUpdateIteration(*start_iteration_));
      }
      NodeCacheOf(*cloud_);  // Its loader must not be the one to meet the fault.
    }
    disk_->Arm(fault, step);
    const Result result = Run();
    struck_ = disk_->Struck();
    return result;
  }

  Result Run() {
    TestScan scan = Scan(2);
    switch (operation_) {
      case Operation::kBuild:
        NUVPC_TRY(cloud_->Create(path_, TestLayout(), settings_,
                                 disk_->Options({.split_files = options_.split_files})));
        return FillCloud(*cloud_, points_);
      case Operation::kEdit:
        return EditPoints(*cloud_, Walk::kDispatch);
      case Operation::kBuildLod:
        return cloud_->BuildLOD();
      case Operation::kUpdate:
        return cloud_->Update(2, scan, {}, kConfig, nullptr, nullptr);
      case Operation::kPop:
        return cloud_->PopLastUpdateIteration();
      case Operation::kSwitch:
        return cloud_->SetUpdateIteration(1);
    }
    return kUnexpected;
  }

  /// Opens what is on disk, and finds the state of `after_` if `must_be_after` says so, else of
  /// `before_`; with no such demand, either.
  void Reopen(std::optional<bool> must_be_after, CloudModel& found) {
    cloud_ = NewCloud();
    const Result opened = cloud_->Open(path_, settings_, options_);
    ASSERT_TRUE(Succeeded(opened) || (opened == kNotFound && operation_ == Operation::kBuild))
        << testing::PrintToString(opened);
    const bool is_after = cloud_->GetUpdateIterationCount() == after_.iterations.size();
    found = must_be_after.value_or(is_after) ? after_ : before_;
    ASSERT_EQ(Succeeded(opened), !found.iterations.empty());
    if (Succeeded(opened)) ExpectCloudMatches(*cloud_, found);
  }

  TempDirectory directory_;
  const std::filesystem::path original_ = directory_ / "original";
  const std::filesystem::path path_ = directory_ / "cloud";
  const TestPoints points_ = RandomPoints(40, 9);
  NUVPointCloudSettings settings_ = SmallLODSettings();
  RepositoryOptions options_{.durable = false};
  Operation operation_ = Operation::kBuild;
  CloudModel before_, after_;
  std::optional<u64> start_iteration_;  ///< Else the last one, where opening leaves the cloud.
  bool struck_ = false;
  std::shared_ptr<FaultyFileSystem> disk_;
  std::unique_ptr<NUVPointCloudImpl> cloud_;
};

/// Whether the cloud was in doubt about its last commit.
bool InDoubt(NUVPointCloudImpl& cloud) {
  NUVPCIDataRepository* repository = cloud.GetDataRepository();
  return repository &&
         RepoScopedLockable(*repository, "A", kReadWrite).TryLock(false) == kCommitInDoubt;
}

class FailingDisk : public Sweep, public testing::WithParamInterface<std::tuple<Operation, Fault>> {
 protected:
  /// An edit is not atomic: each attribute of each point is the old or the new.
  void ExpectHalfEdited() {
    for (u64 iteration = 0; iteration < before_.iterations.size(); ++iteration) {
      ASSERT_OK(cloud_->SetUpdateIteration(iteration));
      const TestPoints stored = SortedById(StoredPoints(*cloud_));
      ASSERT_EQ(stored.size(), before_.iterations[iteration].size());
      for (std::size_t i = 0; i < stored.size(); ++i) {
        TestPoint expected = before_.iterations[iteration][i];
        const TestPoint& edited = after_.iterations[iteration][i];
        if (stored[i].colour == edited.colour) expected.colour = edited.colour;
        if (stored[i].label == edited.label) expected.label = edited.label;
        ASSERT_EQ(stored[i], expected);
      }
    }
  }

  /// Every second failure is tried again on the same object, and the others are reopened as they
  /// are. After a failed sync, that object commits nothing more that it has not written afresh,
  /// and the try may need an object of its own.
  void Check(Result result, bool try_again) {
    const bool in_doubt = InDoubt(*cloud_);
    const bool failed_a_sync = disk_->FailedASync();
    if (Failed(result) && operation_ == Operation::kEdit) {
      const Result closed = cloud_->DestroyDataRepository();  // It commits what is left.
      ASSERT_TRUE(Succeeded(closed) || (failed_a_sync && closed == kWriteFault))
          << testing::PrintToString(closed);
      ASSERT_OK(cloud_->Open(path_, settings_, options_));
      return ExpectHalfEdited();
    }
    if (Succeeded(result)) {
      ExpectCloudMatches(*cloud_, after_);
    } else if (operation_ == Operation::kBuild) {
      EXPECT_EQ(cloud_->GetPointCount(), 0U);
      ASSERT_OK(cloud_->DestroyDataRepository());
    } else if (!in_doubt) {
      ExpectCloudMatches(*cloud_, before_);
    }
    if (Failed(result) && !in_doubt && try_again) {
      result = Run();
      if (failed_a_sync && result == kWriteFault) {
        ExpectCloudMatches(*cloud_, before_);
        cloud_ = NewCloud();
        ASSERT_OK(
            cloud_->Open(path_, settings_, disk_->Options({.split_files = options_.split_files})));
        result = Run();
      }
      ASSERT_OK(result);
    }

    CloudModel found;
    Reopen(in_doubt ? std::nullopt : std::optional(Succeeded(result)), found);
    EXPECT_TRUE(in_doubt || ListTemporaries(path_).empty());
  }
};

TEST_P(FailingDisk, TheCallFailsOrItsResultIsRight) {
  const Fault fault = std::get<Fault>(GetParam());
  ASSERT_NO_FATAL_FAILURE(Prepare(std::get<Operation>(GetParam()), fault == Fault::kFailForGood));
  u64 failures = 0;
  ForEachOperation([&](u64 step) {
    const Result result = RunWith(fault, step);
    disk_->Disarm();
    ASSERT_TRUE(disk_->Struck() || Succeeded(result)) << testing::PrintToString(result);
    failures += Failed(result);
    Check(result, step % 2 == 0);
  });
  EXPECT_GT(failures, 0U);
}

/// The host stands on the first of two iterations, and the disk dies under an operation. The cloud
/// in memory stays on its iteration with its whole tree, and what it cannot read it says so.
class DeadDisk : public Sweep, public testing::WithParamInterface<Operation> {
 protected:
  /// With the disk still dead: the cloud has a tree, and its iterator yields every point or fails.
  void ExpectUsableWithoutTheDisk(u64 iteration, const CloudModel& model) {
    ASSERT_EQ(cloud_->GetCurrentUpdateIteration(), iteration);
    EXPECT_TRUE(cloud_->GetRootNode().IsValid());
    EXPECT_EQ(cloud_->GetPointCount(), model.iterations.at(iteration).size());
    u64 count = 0;
    NUVPCConstPointIterator point = cloud_->CBegin(kIdName);
    for (; point != cloud_->CEnd(kIdName); ++point) ++count;
    EXPECT_TRUE(Failed(point.GetStatus()) || count == cloud_->GetPointCount())
        << count << " points, " << testing::PrintToString(point.GetStatus());
  }
};

TEST_P(DeadDisk, LeavesTheCloudInMemoryOnItsIterationOrTheNew) {
  ASSERT_NO_FATAL_FAILURE(Prepare(GetParam(), true));
  start_iteration_ = 0;
  u64 failures = 0;
  ForEachOperation([&](u64 step) {
    const Result result = RunWith(Fault::kFailForGood, step);
    failures += Failed(result);
    const bool in_doubt = InDoubt(*cloud_);
    const bool moved =
        Succeeded(result) && GetParam() != Operation::kBuildLod && GetParam() != Operation::kPop;
    const CloudModel& model = Succeeded(result) ? after_ : before_;
    const u64 iteration = moved ? model.iterations.size() - 1 : 0;
    if (!in_doubt) {
      ASSERT_NO_FATAL_FAILURE(ExpectUsableWithoutTheDisk(iteration, model));
    }
    disk_->Disarm();
    if (!in_doubt) {
      ASSERT_NO_FATAL_FAILURE(ExpectIterationHolds(*cloud_, model.iterations[iteration]));
    }

    CloudModel found;
    ASSERT_NO_FATAL_FAILURE(
        Reopen(in_doubt ? std::nullopt : std::optional(Succeeded(result)), found));
  });
  EXPECT_GT(failures, 0U);
}

INSTANTIATE_TEST_SUITE_P(System, DeadDisk,
                         testing::Values(Operation::kUpdate, Operation::kSwitch, Operation::kPop,
                                         Operation::kBuildLod),
                         [](const auto& row) { return NameOf(row.param); });

/// The cloud must load a header again: its own, or one that another cloud object has committed
/// since, which popped the iteration that the host stands on and reused its points for another.
/// The disk dies under the load. The cloud keeps the tree that it had, does not take the other's
/// points for its own, and gets through once the disk is mended.
class FailedReload : public Sweep, public testing::WithParamInterface<bool> {};

TEST_P(FailedReload, KeepsTheTreeThatTheCloudHad) {
  const bool after_other_writer = GetParam();
  ASSERT_NO_FATAL_FAILURE(Prepare(Operation::kSwitch, true));
  CloudModel changed = before_;  // What is on disk when the cloud loads.
  if (after_other_writer) {
    changed.iterations.pop_back();
    changed.Update(Scan(3), kConfig);
  }
  CloudModel updated = changed;
  updated.Update(Scan(2), kConfig);
  const CloudModel& model = after_other_writer ? updated : before_;
  const u64 stood_on = 1;
  u64 failures = 0;
  ForEachOperation([&](u64 step) {
    cloud_ = NewCloud();
    disk_ = FaultyFileSystem::Make();
    std::filesystem::remove_all(path_);
    std::filesystem::copy(original_, path_);
    ASSERT_OK(cloud_->Open(path_, settings_, disk_->Options({.split_files = true})));
    NodeCacheOf(*cloud_);
    if (after_other_writer) {
      const auto other = NewCloud();
      ASSERT_OK(other->Open(path_, settings_, options_));
      ASSERT_EQ(other->PopLastUpdateIteration(), kRemark);
      TestScan scan = Scan(3);
      ASSERT_EQ(other->Update(3, scan, {}, kConfig, nullptr, nullptr), kOk);
    }
    const auto reload = [&] {
      TestScan scan = Scan(2);
      return after_other_writer ? cloud_->Update(2, scan, {}, kConfig, nullptr, nullptr)
                                : cloud_->UnsafeResetICPointCloudInfo();
    };
    disk_->Arm(Fault::kFailForGood, step);
    const Result result = reload();
    struck_ = disk_->Struck();
    const bool failed_a_sync = disk_->FailedASync();
    disk_->Disarm();
    if (Succeeded(result)) return ExpectCloudMatches(*cloud_, model);
    ++failures;
    ASSERT_TRUE(struck_) << testing::PrintToString(result);
    ASSERT_EQ(cloud_->GetCurrentUpdateIteration(), stood_on);
    ASSERT_TRUE(cloud_->GetRootNode().IsValid());
    const u64 points = cloud_->GetPointCount();
    EXPECT_TRUE(points == before_.iterations[stood_on].size() ||
                points == changed.iterations[stood_on].size())
        << points;
    if (after_other_writer) {
      // Whether or not it took the header over, what the cloud reads is what the disk holds.
      TestPoints read;
      const Result collected = CollectPoints(*cloud_, Walk::kDispatch, read);
      if (collected != kCloudChanged) {
        ASSERT_OK(collected);
        EXPECT_EQ(read, changed.iterations[stood_on]);
      }
    } else {
      ExpectCloudMatches(*cloud_, before_);
    }
    if (InDoubt(*cloud_)) return;  // The update's own commit; a new object would be needed.
    if (failed_a_sync) {
      // That object trusts no later sync, so the next try takes an object of its own.
      cloud_ = NewCloud();
      ASSERT_OK(cloud_->Open(path_, settings_, disk_->Options({.split_files = true})));
    }
    ASSERT_EQ(reload(), kOk);
    ExpectCloudMatches(*cloud_, model);
  });
  EXPECT_GT(failures, 0U);
}

INSTANTIATE_TEST_SUITE_P(System, FailedReload, testing::Bool(), [](const auto& row) {
  return row.param ? "AfterAnotherWriter" : "OfItsOwnHeader";
});

class PowerCut : public Sweep, public testing::WithParamInterface<std::tuple<Operation, bool>> {};

TEST_P(PowerCut, LeavesTheStateBeforeOrAfterAndTheNextUpdateWorks) {
  const bool lose_names = std::get<bool>(GetParam());
  ASSERT_NO_FATAL_FAILURE(Prepare(std::get<Operation>(GetParam()), lose_names));
  ForEachOperation([&](u64 step) {
    const Result result = RunWith(Fault::kFailForGood, step);
    disk_->Arm(Fault::kFailForGood, 1);  // Nor does a process that got through close anything.
    cloud_.reset();
    disk_->LoseUnsynced(lose_names);

    CloudModel found;
    ASSERT_NO_FATAL_FAILURE(Reopen(Succeeded(result) ? std::optional(true) : std::nullopt, found));
    if (found.iterations.empty()) {
      ASSERT_OK(cloud_->Create(path_, TestLayout(), settings_, options_));
      ASSERT_OK(FillCloud(*cloud_, points_));
      found = after_;
    }
    TestScan scan = Scan(3);
    ASSERT_EQ(cloud_->Update(3, scan, {}, kConfig, nullptr, nullptr), kOk);
    found.Update(scan, kConfig);
    ExpectCloudMatches(*cloud_, found);
    EXPECT_THAT(ListTemporaries(path_), testing::IsEmpty());
  });
}

// A disk that failed to sync an edit may have dropped it, and yet report the next sync of the file
// as a success. The edit fails, and so does every later commit of the cloud object, which can no
// longer tell what the disk holds; a cloud object opened afresh commits again.
TEST(LostSync, NoCommitSucceedsAfterAnEditThatTheDiskMayHaveLost) {
  const auto disk = FaultyFileSystem::Make();
  TestCloud cloud(RandomPoints(200, 5), SmallSettings(), disk->Options());
  disk->LoseNextSync(cloud.Directory() / kColourName);
  EXPECT_EQ(EditPoints(*cloud, Walk::kTraverse), kWriteFault);
  EXPECT_EQ(cloud->Commit(), kWriteFault);
  EXPECT_EQ(cloud->SetTimePoint(0, 7), kWriteFault);
  cloud.Reopen(disk->Options());
  EXPECT_OK(cloud->SetTimePoint(0, 7));
}

INSTANTIATE_TEST_SUITE_P(
    System, FailingDisk,
    testing::Combine(testing::Values(Operation::kBuild, Operation::kEdit, Operation::kBuildLod,
                                     Operation::kUpdate, Operation::kPop),
                     testing::Values(Fault::kShortenOnce, Fault::kFailForGood)),
    [](const auto& row) {
      const bool once = std::get<Fault>(row.param) == Fault::kShortenOnce;
      return NameOf(std::get<Operation>(row.param)) + (once ? "Once" : "ForGood");
    });

INSTANTIATE_TEST_SUITE_P(System, PowerCut,
                         testing::Combine(testing::Values(Operation::kBuild, Operation::kBuildLod,
                                                          Operation::kUpdate, Operation::kPop),
                                          testing::Bool()),
                         [](const auto& row) {
                           return NameOf(std::get<Operation>(row.param)) +
                                  (std::get<bool>(row.param) ? "LosingNames" : "");
                         });

}  // namespace
}  // namespace nuvpc
