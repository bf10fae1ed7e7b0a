// The host's own file system, as the repository meets it.
#include "base/platform/platform.h"
#include "base/util/guard.h"
#include "support/allocation_fault.h"
#include "support/testing.h"

namespace nuvpc {
namespace {

// Every commit lists the cloud's directory. Memory that runs out meanwhile has to fail the call,
// not end the host's process.
TEST(NativeFileSystem, ListsADirectoryOrFailsWhenMemoryRunsOut) {
  if (!AllocationFault::Available()) GTEST_SKIP() << "No allocation can be made to fail here.";
  const TempDirectory directory;
  for (const char* name : {"A", "B", "C"}) WriteFile(directory.Path() / name, {'x'});
  const std::shared_ptr<FileSystem> native = FileSystem::Native();
  for (u64 allocation = 1;; ++allocation) {
    SCOPED_TRACE(allocation);
    std::vector<std::string> names;
    names.reserve(8);
    AllocationFault::Arm(1, allocation, AllocationFault::Sizes::kAtLeast);
    const Result listed = Guarded([&] { return native->List(directory.Path(), names); });
    AllocationFault::Disarm();
    if (!AllocationFault::Struck()) {
      ASSERT_OK(listed);
      std::sort(names.begin(), names.end());
      EXPECT_THAT(names, testing::ElementsAre("A", "B", "C"));
      break;
    }
    EXPECT_EQ(listed, kOutOfMemory);
  }
}

}  // namespace
}  // namespace nuvpc
