// Changes a stored cloud from a process of its own, for the tests of readers in another process.
//
//   other_process_writer DIR update SEED | pop | cycle SEED COUNT
//
// "cycle" updates with the scan of SEED and pops it again, COUNT times. The exit status is 0, or 1
// for bad arguments, or 2 for a failed operation.
#include <cstdlib>
#include <string>

#include "support/lod.h"
#include "support/scans.h"

namespace nuvpc {
namespace {

Result Rescan(NUVPointCloudImpl& cloud, u32 seed) {
  TestScan scan(RandomPoints(300, seed, {{5, 5, 0}, {12, 9, 10}}, 1000 * seed));
  return cloud.Update(seed, scan, {}, OverlapConfig(0.3), nullptr, nullptr);
}

int Run(int argc, char** argv) {
  if (argc < 3) return 1;
  const std::string what = argv[2];
  const u32 seed = argc > 3 ? static_cast<u32>(std::atoi(argv[3])) : 0;
  const int count = argc > 4 ? std::atoi(argv[4]) : 1;
  const auto cloud = NewCloud();
  if (Failed(cloud->Open(argv[1], SmallLODSettings(), {}))) return 2;
  for (int i = 0; i < count; ++i) {
    if (what != "pop" && Failed(Rescan(*cloud, seed))) return 2;
    if (what != "update" && Failed(cloud->PopLastUpdateIteration())) return 2;
  }
  return 0;
}

}  // namespace
}  // namespace nuvpc

int main(int argc, char** argv) { return nuvpc::Run(argc, argv); }
