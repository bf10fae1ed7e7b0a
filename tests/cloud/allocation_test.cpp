// Allocations that fail: each gives its code, and the cloud stays as it was.
#include "access/cache/page_cache.h"
#include "cloud/accelerator.h"
#include "support/allocation_fault.h"
#include "support/lod.h"
#include "support/scans.h"

namespace nuvpc {
namespace {

// The fault is disarmed before the results are checked, so the last call can allocate again. It
// shows that a failed attempt leaves nothing behind that would block a later one.
TEST(AllocationFailure, OfThePageCacheGivesItsCodeAndNoCache) {
  if (!AllocationFault::Available()) GTEST_SKIP() << "No allocation can be made to fail here.";
  NUVPCAcceleratorImpl cloud;
  AllocationFault::Arm(sizeof(PageCache), 1);
  const Result result = cloud.InstanciateCache();
  AllocationFault::Disarm();
  EXPECT_EQ(result, kCacheNoMemory);
  EXPECT_EQ(cloud.GetPageCache(), nullptr);
  EXPECT_EQ(cloud.InstanciateCache(), kOk);
}

/// Fails the allocations of one size in turn, and returns the results.
std::set<Result> EachAllocationOfSize(std::size_t size, const std::function<Result()>& call,
                                      const std::function<void()>& check) {
  // Results are gathered in a set, because different allocations of the same size may fail the
  // call with different codes.
  std::set<Result> results;
  // Counts up until a run ends without meeting the fault. If the call makes two allocations of
  // this size, runs 1 and 2 are struck, and run 3 passes untouched and ends the loop, its result
  // not recorded.
  for (u64 allocation = 1;; ++allocation) {
    AllocationFault::Arm(size, allocation);
    const Result result = call();
    AllocationFault::Disarm();
    if (!AllocationFault::Struck()) break;
    results.insert(result);
    // A struck call may still succeed. Its result counts, but only a failure promises an unchanged
    // cloud.
    if (Failed(result)) check();
  }
  return results;
}

class AllocationFailures : public testing::Test {
 protected:
  void SetUp() override {
    if (!AllocationFault::Available()) GTEST_SKIP() << "No allocation can be made to fail here.";
  }

  // One iteration of 300 points is what the fixture's cloud starts with. It must hold after each
  // failed attempt, since all attempts of a test share that cloud.
  void ExpectAsBefore() {
    EXPECT_EQ(cloud_->GetUpdateIterationCount(), 1U);
    EXPECT_EQ(cloud_->GetPointCount(), 300U);
    EXPECT_TRUE(cloud_->GetRootNode().IsValid());
    ExpectSoundLOD(*cloud_);
  }

  TestCloud cloud_{RandomPoints(300, 3), SmallLODSettings(), {.durable = false}};
};

TEST_F(AllocationFailures, OfTheLevelOfDetailsContainerGiveItsCodeAndKeepTheOldOne) {
  const std::set<Result> results = EachAllocationOfSize(
      sizeof(NUVPCLODContainer), [&] { return cloud_->BuildLOD(); }, [&] { ExpectAsBefore(); });
  EXPECT_TRUE(results.contains(kLodNoMemory));
}

TEST_F(AllocationFailures, OfTheAuxiliaryCloudGiveItsCodeAndNoIteration) {
  const std::set<Result> results = EachAllocationOfSize(
      sizeof(NUVPCAcceleratorImpl),
      [&] {
        // The scan is made inside the call, so each attempt starts with one that no earlier
        // attempt has used.
        TestScan scan(RandomPoints(50, 4, {{2, 2, 2}, {6, 6, 6}}, 1000));
        return cloud_->Update(1, scan, {}, OverlapConfig(0.5), nullptr, nullptr);
      },
      [&] { ExpectAsBefore(); });
  EXPECT_TRUE(results.contains(kAuxiliaryNoMemory));
}

}  // namespace
}  // namespace nuvpc
