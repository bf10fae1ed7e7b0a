/*
 * Builds a cloud from a grid of 100 x 100 x 100 points, then has a dispatcher count those with z
 * of at least 75. The top 25 layers qualify, which makes 250,000 of the million.
 */
#include <nuvpc/nuvpc.h>

#include <atomic>
#include <cstdlib>
#include <iostream>

void Check(nuvpc::Result result) {
  if (nuvpc::Succeeded(result)) return;
  // std::exit does not unwind main, so the cloud's destructor does not run after a failure.
  std::cerr << nuvpc::Describe(result) << '\n';
  std::exit(1);
}

struct HighPoints : NUVPCDispatcher {
  nuvpc::Result Dispatch(const nuvpc::NodeTuples& tuples) override {  // On all cores.
    const auto& [records, node] = tuples[0];
    const nuvpc::RecordLayout layout = GetRecordLayout();
    // Counting locally touches the shared atomic once for each call instead of once for each
    // point.
    nuvpc::u64 found = 0;
    for (nuvpc::u64 i = 0; i < node.GetClusterPoints(); ++i) {
      found += layout.Position<float>(layout.Record(records, i)).z >= 75;
    }
    count += found;
    return nuvpc::kUnchanged;  // Not kOk, which is kEdited (0) and asks to store the records.
  }
  std::atomic<nuvpc::u64> count = 0;
};

int main() {
  NUVPCMetaDataInfo layout;
  Check(layout.RegisterMetaData("DEF_POSITION", sizeof(nuvpc::Vec3<float>)));
  std::unique_ptr<NUVPointCloudImpl> cloud(CreateAcceleratorImpl());
  Check(cloud->Create("site", layout));  // Later: Open("site").

  NUVPCInputBuffer* buffer = nullptr;
  Check(cloud->CreateInputBuffer(buffer));
  for (int z = 0; z < 100; ++z) {
    // One layer, row by row: i = 1234 gives x = 34 and y = 12.
    for (int i = 0; i < 10'000; ++i) buffer->Add(nuvpc::Vec3<int>{i % 100, i / 100, z}.As<float>());
    Check(cloud->Append(buffer));
  }
  Check(cloud->ReleaseInputBuffer(buffer, nullptr));  // Builds the octree and commits it.

  HighPoints high;
  Check(high.RequestData("DEF_POSITION", nuvpc::kRead));
  Check(cloud->Dispatch(&high, {}, nuvpc::Algorithm::kDepthFirst));
  std::cout << high.count << " of " << cloud->GetPointCount() << " points are high\n";
}
