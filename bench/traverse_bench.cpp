// Reading a whole cloud node by node, through a cache that holds a part of it.
#include "harness/sum_job.h"

namespace bench {
namespace {

class Summer final : public NUVPCTraverser {
 public:
  nuvpc::Result OnInCoreNode(const char* records, const NUVPointCloudNode& node) override {
    SumX(records, node.GetClusterPoints(), GetRecordLayout(), sum);
    return nuvpc::kOk;
  }

  PointTotals sum;
};

NUVPC_BENCHMARK(traverse) {
  return TimesThePlainLoop([](NUVPointCloudImpl& cloud) {
    Summer summer;
    Check(summer.RequestData(nuvpc::kPositionName, nuvpc::kRead), "requesting positions");
    Check(summer.RequestData(nuvpc::kColourName, nuvpc::kRead), "requesting colours");
    Check(cloud.Traverse(&summer, {}, nuvpc::Algorithm::kDepthFirst), "traversing");
    return summer.sum;
  });
}

}  // namespace
}  // namespace bench
