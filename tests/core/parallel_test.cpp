/*
 * Checks that parallel loops, arenas and task groups finish their work and turn failures into
 * codes. Tasks write to separate elements, per-thread counters or an atomic, so no lock is needed.
 * Each task's verdict travels back as its returned code.
 */
#include "core/parallel.h"

#include <atomic>
#include <stdexcept>

#include "support/testing.h"

namespace nuvpc {
namespace {

TEST(Parallel, NestedLoopsVisitEveryIndexOnce) {
  std::vector<int> visits(64 * 64);
  ASSERT_OK(ParallelFor(64, [&](u64 outer) {
    return ParallelFor(64, [&](u64 inner) {
      ++visits[outer * 64 + inner];
      return kOk;
    });
  }));
  EXPECT_THAT(visits, testing::Each(1));
}

TEST(Parallel, AnArenaLimitsItsThreadsAndRunsOnTheCaller) {
  PerThread<int> calls;
  ASSERT_OK(RunInArena(2, [&, caller = std::this_thread::get_id()] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    std::atomic<int> running = 0;
    TaskGroup group;
    for (int task = 0; task < 200; ++task) {
      group.Run([&] {
        // The count includes this task, so a third one running at once reads 3 and fails the
        // group.
        const bool within_limit = ++running <= 2;
        std::this_thread::yield();
        ++calls.Local();
        --running;
        return within_limit ? kOk : kFail;
      });
    }
    return group.Wait();
  }));
  int total = 0;
  for (const auto& [thread, count] : calls.All()) total += count;
  EXPECT_EQ(total, 200);
}

TEST(Parallel, FailuresAndExceptionsComeBackAsCodes) {
  TaskGroup group;
  group.Run([] { return kRemark; });
  group.Run([]() -> Result { throw std::bad_alloc(); });
  group.Run([] { return kFail; });
  EXPECT_EQ(group.Wait(), kOutOfMemory);
  // The first wait also clears the stored code, so a second one starts afresh.
  EXPECT_EQ(group.Wait(), kOk);
  EXPECT_EQ(ParallelFor(100, [](u64 i) { return i == 7 ? throw std::runtime_error("") : kOk; }),
            kUnexpected);
}

}  // namespace
}  // namespace nuvpc
