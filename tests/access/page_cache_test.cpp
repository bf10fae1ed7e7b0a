/*
 * Tests the page cache directly, and then through walks on a disk that fails. The direct tests
 * build a layout for the ids alone, give scores to pages, schedule, drain the requests and look at
 * which pages are in L1. The walks let a chosen file operation fail and then check that points and
 * edits are complete once the disk works again. A layout depends on the cloud's settings, so tests
 * change these before they call Build.
 */
#include "access/cache/page_cache.h"

#include "access/collector.h"
#include "support/faulty_file_system.h"

namespace nuvpc {
namespace {

using testing::ElementsAre;
using Fault = FaultyFileSystem::Fault;

const std::vector<std::string> kIdsOnly{std::string(kIdName)};
// The size of a page of 128 points whose records hold one u32 id, which is 512 bytes.
constexpr u64 kPageBytes = 128 * sizeof(u32);

// Lists the pages in rising order, whatever the order in which they were loaded.
std::vector<u32> PagesInL1(const PageCache& cache) {
  std::vector<u32> pages;
  for (u32 page = 0; page < cache.PageCount(); ++page) {
    if (cache.IsInL1(page)) pages.push_back(page);
  }
  return pages;
}

class PageCacheTest : public testing::Test {
 protected:
  Result Build(CacheTiers tiers) { return cache_.Build(kIdsOnly, {{}, tiers}, false); }
  NUVPointCloudSettings& Settings() { return cloud_->GetSettings(); }

  /// Gives the scores and makes the moves of one schedule.
  std::vector<u32> Move(const std::vector<std::pair<u32, i32>>& scores) {
    for (const auto& [page, score] : scores) cache_.AddScore(page, score);
    cache_.Schedule();
    // Scheduling only issues the requests. Without draining them, the pages could still be on
    // their way when L1 is looked at.
    EXPECT_OK(cache_.DrainRequests());
    return PagesInL1(cache_);
  }

  TestCloud cloud_{RandomPoints(2000, 1), SmallSettings(), kNotDurable};
  // Refers to the cloud, so it is declared after it and destroyed before it.
  PageCache cache_{*cloud_};
};

TEST_F(PageCacheTest, TheTiersShareTheBudgetAndEachGetsAPage) {
  struct Case {
    CacheTiers tiers;
    u64 bytes;
    u32 max_l1, max_l2, l1, l2;
  };
  // In the first two rows the bytes are the limit, in the next two the page counts are. With one
  // tier both counts go to L1, so 2 and 5 give 7. The last two show that a tier in use gets one
  // page even when the budget or the counts are zero.
  for (const Case& row :
       {Case{CacheTiers::kTwo, 13 * kPageBytes, 99, 99, 3, 6},
        Case{CacheTiers::kOne, 13 * kPageBytes, 99, 99, 13, 0},
        Case{CacheTiers::kTwo, kGiB, 2, 5, 2, 5}, Case{CacheTiers::kOne, kGiB, 2, 5, 7, 0},
        Case{CacheTiers::kTwo, 0, 99, 99, 1, 1}, Case{CacheTiers::kOne, kGiB, 0, 0, 1, 0}}) {
    Settings().SetMaxCacheBytes(row.bytes);
    Settings().SetMaxL1CachePage(row.max_l1);
    Settings().SetMaxL2CachePage(row.max_l2);
    ASSERT_OK(Build(row.tiers));
    EXPECT_EQ(std::pair(cache_.L1Count(), cache_.L2Count()), std::pair(row.l1, row.l2));
    // 2000 points at 128 to a page need at least 16 pages, more than any row allows.
    EXPECT_FALSE(cache_.IsFullyCached());
  }
}

TEST_F(PageCacheTest, APageGrowsToTheLargestLeafAndHoldsItsStoredValues) {
  Settings().SetPointPerPage(3);
  Settings().SetLoadableNode(77);
  ASSERT_OK(Build(CacheTiers::kTwo));
  EXPECT_EQ(Settings().GetLoadableNode(), 77U);

  const TestPoints stored = StoredPoints(*cloud_);
  u64 largest = 0;
  for (const NUVPointCloudNode& leaf : Leaves(*cloud_)) {
    largest = std::max(largest, leaf.GetClusterPoints());
    ASSERT_TRUE(cache_.FitsOnePage(leaf) && cache_.IsInL1(cache_.FindPage(leaf.GetFirstPoint())));
    EXPECT_EQ(LoadUnaligned<u32>(cache_.RecordsOf(leaf)), stored[leaf.GetFirstPoint()].id);
  }
  // The 3 asked for cannot hold a leaf, so Build has raised the setting to the largest leaf and no
  // further.
  EXPECT_EQ(Settings().GetPointPerPage(), largest);
  EXPECT_FALSE(cache_.FitsOnePage(cloud_->GetRootNode()));
}

TEST_F(PageCacheTest, ALayoutThatFailsLeavesNoneBehind) {
  ASSERT_OK(Build(CacheTiers::kTwo));
  // Comes after a layout that worked, so the checks below also show that a failed Build drops the
  // earlier one.
  EXPECT_EQ(cache_.Build({}, {}, false), kEmptyLayout);
  EXPECT_EQ(cache_.Build({"MISSING"}, {}, false), kCacheNoContainer);
  for (const u32 page_size : {0U, 1U << 30}) {
    Settings().SetPointPerPage(page_size);
    EXPECT_EQ(Build(CacheTiers::kTwo), kInvalidArgument);
    EXPECT_EQ(Collector().Walk(*cloud_), kInvalidArgument);
  }
  EXPECT_FALSE(cache_.IsLaidOut());
  EXPECT_EQ(cache_.FindPage(0), kNoPage);

  // A usable size is enough to recover; the cloud need not be reopened.
  Settings().SetPointPerPage(128);
  Collector client;
  ASSERT_OK(client.Walk(*cloud_));
  EXPECT_EQ(client.offered.size(), 2000U);
}

TEST_F(PageCacheTest, ASetScoreMustBeatThePageThatItReplaces) {
  Settings() = PagedSettings(2, 0);
  ASSERT_OK(Build(CacheTiers::kOne));
  cache_.SetScoreMode(TraversalMode::kSetScores);
  // Pages 1 and 4 tie at 3 for the second place, and the tie does not move page 1 out.
  EXPECT_THAT(Move({{0, 5}, {1, 3}, {4, 3}}), ElementsAre(0, 1));
  // Page 4 now beats the 3 of page 1, while page 5 with 2 beats nobody. Page 0 stays on the 5 it
  // was given before.
  EXPECT_THAT(Move({{4, 4}, {5, 2}}), ElementsAre(0, 4));
  EXPECT_EQ(cache_.Schedule(), 0U);
}

TEST_F(PageCacheTest, AnAddedScoreWaitsOnlyForAPageThatHasNotHadItsTurn) {
  Settings() = PagedSettings(1, 0);
  ASSERT_OK(Build(CacheTiers::kOne));
  cache_.SetScoreMode(TraversalMode::kAddScores);
  EXPECT_THAT(Move({{0, 9}, {1, 1}}), ElementsAre(0));
  // No new score is given. Page 1 gets in with its 1 against the earlier 9, because page 0 has had
  // its turn.
  EXPECT_THAT(Move({}), ElementsAre(1));
  EXPECT_EQ(cache_.Schedule(), 0U);
}

TEST_F(PageCacheTest, APageReachesL1ThroughL2) {
  Settings() = PagedSettings(1, 1);
  ASSERT_OK(Build(CacheTiers::kTwo));
  cache_.SetScoreMode(TraversalMode::kClock);
  EXPECT_THAT(Move({{0, 1}, {6, 1}}), ElementsAre(0));
  // Loaded but not in L1, so page 6 waits in L2.
  EXPECT_TRUE(cache_.IsLoaded(6));
  cache_.AccessPage(0);
  EXPECT_THAT(Move({{6, 1}}), ElementsAre(6));
  // L1 has a single page and 6 is in it, so page 0 must have gone down to L2 and not been dropped.
  EXPECT_TRUE(cache_.IsLoaded(0));
}

class PageCacheFaults : public testing::TestWithParam<u32> {
 protected:
  const std::shared_ptr<FaultyFileSystem> disk_ = FaultyFileSystem::Make();
  TestPoints points_ = RandomPoints(400, 2);
  TestCloud cloud_{points_, PagedSettings(GetParam(), 1), disk_->Options()};
};

TEST_P(PageCacheFaults, AFailedReadFailsTheWalkAndTheNextOneMissesNothing) {
  Collector client;
  // Tries each file operation of a walk in turn and ends with the first walk that is over before
  // the fault strikes.
  for (u64 operation = 1;; ++operation) {
    // Starts with an empty cache, so that the walk has to read again. The fault is armed
    // afterwards, so the operations of opening are not counted.
    cloud_.Reopen(disk_->Options());
    disk_->Arm(Fault::kShortenOnce, operation);
    const Result walked = client.Walk(*cloud_);
    if (!disk_->Struck()) break;
    disk_->Disarm();
    EXPECT_TRUE(Failed(walked) || client.Offered() == points_) << operation;
    ASSERT_OK(client.Walk(*cloud_));
    ASSERT_EQ(client.Offered(), points_) << operation;
  }
}

TEST_P(PageCacheFaults, AnEditThatCannotBeWrittenIsKeptUntilItCan) {
  // Each of these has to write the edits that were kept, including a walk with another layout,
  // which cannot reuse the present pages.
  const std::function<Result()> recoveries[] = {[&] { return cloud_->Commit(); },
                                                [&] { return cloud_->DestroyDataRepository(); },
                                                [&] { return cloud_->SetUpdateIteration(0, true); },
                                                [&] {
                                                  std::unique_ptr<NUVPointSet> set;
                                                  return cloud_->Query(set);
                                                },
                                                [&] {
                                                  TraversalConfig other_layout;
                                                  other_layout.widen_attributes = true;
                                                  return Collector().Walk(*cloud_, other_layout);
                                                }};
  for (const auto& recover : recoveries) {
    Collector editor(kReadWrite);
    editor.relabel = [](const TestPoint& point) { return static_cast<u8>(point.label + 1); };
    editor.accept_edit = [&](const NUVPointCloudNode&) {
      // The disk fails only from the first accepted edit on, so that points can still be read
      // before it.
      disk_->Arm(Fault::kFailForGood, 1);
      return kEdited;
    };
    EXPECT_TRUE(Failed(editor.Walk(*cloud_)));
    EXPECT_TRUE(Failed(cloud_->Commit()));
    // The edits were accepted in memory, so the expected labels change although nothing could be
    // written yet.
    for (const TestPoint& point : editor.offered) ++points_[point.id].label;

    disk_->Disarm();
    ASSERT_OK(recover());
    const TempDirectory copy;
    // A second cloud on a copy sees only what has reached the files, not what the first still
    // holds in memory.
    std::filesystem::copy(cloud_.Directory(), copy.Path());
    const auto reader = NewCloud();
    ASSERT_OK(reader->Open(copy.Path()));
    EXPECT_EQ(SortedById(StoredPoints(*reader)), points_);
    cloud_.Reopen(disk_->Options());
  }
}

TEST_P(PageCacheFaults, ClosingTellsOfEditsThatAreLost) {
  Collector editor(kReadWrite);
  // The comma operator arms the fault and then gives 1 as the new label.
  editor.relabel = [&](const TestPoint&) { return disk_->Arm(Fault::kFailForGood, 1), u8{1}; };
  EXPECT_TRUE(Failed(editor.Walk(*cloud_)));
  EXPECT_TRUE(Failed(cloud_->DestroyDataRepository()));
  // The repository is gone even though closing it failed, so the result is the only sign of the
  // loss.
  EXPECT_EQ(cloud_->GetDataRepository(), nullptr);
}

// With one page the walk must give up pages as it goes; with 99 it can hold far more of the cloud
// at once.
INSTANTIATE_TEST_SUITE_P(L1Pages, PageCacheFaults, testing::Values(1U, 99U));

}  // namespace
}  // namespace nuvpc
