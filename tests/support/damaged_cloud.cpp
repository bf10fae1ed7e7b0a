/*
 * Keeps the files of a small sound cloud in memory, lays them out again with some of them
 * replaced, and runs the engine over the outcome. The constructor builds the cloud and fills
 * files_ and header_; Lay writes a directory from them, and Open and Exercise start from that.
 * Exercise gathers the results instead of asserting them, so the caller decides which failures are
 * acceptable. DamageAcrossIterations makes one particular kind of damage, in which a tree reaches
 * into the nodes of a later iteration.
 */
#include "support/damaged_cloud.h"

#include <sstream>

#include "base/repository/header_file.h"
#include "base/repository/names.h"
#include "core/node_records.h"
#include "support/lod.h"
#include "support/scans.h"

namespace nuvpc {
namespace {

/// Touches every byte that it is handed, for the sanitizers to judge.
class Reader final : public NUVPCDispatcher {
 public:
  Result OnInCoreNode(const char* records, const NUVPointCloudNode& node) override {
    return Touch(records, node.GetClusterPoints() * GetTotalMetaDataSize());
  }
  Result Dispatch(const NodeTuples& tuples) override {
    // Goes through all the tuples, so the records of neighbours are touched as well as those of
    // the node itself.
    for (const auto& [records, node] : tuples) NUVPC_TRY(OnInCoreNode(records, node));
    return kUnchanged;
  }

  static Result Touch(const char* bytes, u64 count) {
    // volatile keeps the compiler from dropping reads whose values are not used.
    for (const volatile char* byte = bytes; byte != bytes + count; ++byte) static_cast<void>(*byte);
    return kUnchanged;
  }
};

Result ReadLevelOfDetail(NUVPointCloudImpl& cloud) {
  NUVPCLODNodeCache* set = nullptr;
  NUVPC_TRY(cloud.GetLODNodeCache(set, false));
  std::ostringstream text;
  NUVPC_TRY(set->Dump(text));
  u32 count = 0;
  std::vector<char> data;
  NUVPC_TRY(set->Open());
  NUVPC_TRY(set->GetLODPositionAndColorDataFromContainer(set->RetreiveLODNodeID({7, 0}), count,
                                                         data, true));
  NUVPCLODCache* view = nullptr;
  NUVPC_TRY(cloud.GetLODCache(view));
  NUVPC_TRY(view->Request({std::string(kPositionName), std::string(kIdName)}));
  NUVPC_TRY(view->WaitLoad());
  LODPoints points;
  // The first result other than kOk ends the loop and is not passed on, so running past the last
  // entry does not count as a failure.
  for (u32 i = 0; view->GetEntry(i, points) == kOk; ++i) {
    // The product is taken in 64 bits, so a large count does not wrap and shorten the range that
    // is read.
    NUVPC_TRY(Reader::Touch(points.records, u64{points.count} * view->GetRecordSize()));
  }
  return kOk;
}

// Goes on after a failure and notes every result, so that one refused walk does not keep the
// others from running.
void ReadEverything(NUVPointCloudImpl& cloud, std::vector<Result>& results) {
  Reader reader;
  results.push_back(reader.RequestData(kPositionName, kRead));
  results.push_back(cloud.Traverse(&reader, {}, Algorithm::kNearToFar));
  results.push_back(
      cloud.Dispatch(&reader, {.neighbours = kAllNeighbours}, Algorithm::kDepthFirst));
  results.push_back(
      cloud.Dispatch(&reader, {.neighbours = kColumnNeighbours}, Algorithm::kColumns));
  std::unique_ptr<NUVPointSet> points;
  results.push_back(cloud.Query(points));
  results.push_back(ReadLevelOfDetail(cloud));
}

Result Rescan(NUVPointCloudImpl& cloud, u32 seed) {
  // The box overlaps the default one of RandomPoints and reaches past it on the first axis. Ids
  // start at 1000 times the seed, so seed 2 gives 2000 to 2029, clear of the first 120 points and
  // of other seeds.
  TestScan scan(RandomPoints(30, seed, {{5, 5, 0}, {12, 9, 10}}, 1000 * seed));
  return cloud.Update(seed, scan, {}, OverlapConfig(0.3), nullptr, nullptr);
}

}  // namespace

std::size_t SecondLODSet(const std::vector<char>& sets) {
  // The first set's header, its extension, spacing, origin and id, and its point ids.
  const auto points = LoadUnaligned<u32>(&sets[6]);
  const auto extension = LoadUnaligned<u64>(&sets[18]);
  // Needs at least 26 bytes, as the length of the extension is read from bytes 18 to 25. With an
  // extension of 10 and 4 points, the second set starts at 76 plus four entries.
  return 26 + extension + 40 + points * sizeof(LODPointIdEntry);
}

DamagedCloud::DamagedCloud() {
  const TestCloud cloud(RandomPoints(120, 1), SmallLODSettings(), {.durable = false});
  cloud->GetStringRepository().AddString("a string");
  // Adds a second iteration, which DamageAcrossIterations depends on.
  EXPECT_OK(Rescan(*cloud, 2));
  for (const std::string& file : ListFiles(cloud.Directory())) {
    files_[file] = ReadFile(cloud.Directory() / file);
  }
  EXPECT_OK(header_.Decode(files_[std::string(kHeaderFile)]));
  // The header is kept as its decoded content, which is also the form in which a replacement is
  // given; Lay encodes it again on writing.
  files_[std::string(kHeaderFile)] = header_.content;
}

void DamagedCloud::Lay(const std::map<std::string, std::vector<char>>& replaced,
                       bool reseal) const {
  // Clears whatever an earlier run left behind, including files that the sound cloud does not
  // have.
  for (const std::string& name : ListFiles(directory_.Path())) {
    std::filesystem::remove_all(directory_ / name);
  }
  // A copy, so that header_ keeps describing the sound files for the next call.
  HeaderFile header = header_;
  if (const auto damaged = replaced.find(std::string(kHeaderFile)); damaged != replaced.end()) {
    header.content = damaged->second;
  }
  for (StreamSeal& stream : header.streams) {
    const auto damaged = replaced.find(stream.name);
    if (!reseal || !stream.sealed || damaged == replaced.end()) continue;
    // Makes the seal fit the damaged bytes, so that the damage gets past the checksum. A stream
    // sealed at 1000 bytes and cut to 600 is sealed at 600; one grown to 1500 stays sealed at
    // 1000, and the rest lies beyond the seal.
    stream.length = std::min<u64>(stream.length, damaged->second.size());
    stream.crc = Crc32(std::span(damaged->second).first(stream.length));
  }
  // Goes by the names of the sound files, so a replacement under any other name is not written.
  // The header is encoded afresh each time, as it carries the new seals.
  for (const auto& [name, sound] : files_) {
    const auto damaged = replaced.find(name);
    WriteFile(directory_ / name, name == kHeaderFile         ? header.Encode()
                                 : damaged != replaced.end() ? damaged->second
                                                             : sound);
  }
}

Result DamagedCloud::Open(const std::string& file, const std::vector<char>& bytes, bool reseal,
                          NUVPointCloudImpl& cloud, StorageMode mode) const {
  Lay({{file, bytes}}, reseal);
  return cloud.Open(directory_.Path(), SmallLODSettings(),
                    {.storage_mode = mode, .durable = false});
}

std::vector<Result> DamagedCloud::Exercise(const std::string& file, const std::vector<char>& bytes,
                                           bool reseal) const {
  return Exercise({{file, bytes}}, reseal);
}

std::vector<Result> DamagedCloud::Exercise(const std::map<std::string, std::vector<char>>& replaced,
                                           bool reseal) const {
  Lay(replaced, reseal);

  std::vector<Result> results;
  // Both modes open the same directory. The one that goes on to update the cloud comes second, so
  // that its changes do not reach the other.
  for (const StorageMode mode : {StorageMode::kStreamed, StorageMode::kInMemory}) {
    const auto cloud = NewCloud();
    results.push_back(cloud->Open(directory_.Path(), SmallLODSettings(),
                                  {.storage_mode = mode, .durable = false}));
    // A refused open is a result like any other, but leaves nothing to read in this mode.
    if (Failed(results.back())) continue;
    if (mode == StorageMode::kStreamed) {
      results.push_back(ReadLevelOfDetail(*cloud));
      continue;
    }
    ReadEverything(*cloud, results);
    // The second round reads the first iteration through a query, and the rescan after it starts
    // from that state.
    results.push_back(cloud->SetUpdateIteration(0));
    results.push_back(cloud->AddQuery(Below(0, 5), true));
    ReadEverything(*cloud, results);
    results.push_back(Rescan(*cloud, 3));
    results.push_back(cloud->PopLastUpdateIteration());
    results.push_back(cloud->BuildLOD());
  }
  return results;
}

std::map<std::string, std::vector<char>> DamagedCloud::DamageAcrossIterations() const {
  // Saving the header below changes files, so this works on a directory of its own. It is declared
  // before the cloud and so outlives it.
  const TempDirectory scratch;
  for (const auto& [name, sound] : files_) {
    WriteFile(scratch / name, name == kHeaderFile ? header_.Encode() : sound);
  }
  const auto cloud = NewCloud();
  EXPECT_OK(cloud->Open(scratch.Path(), SmallLODSettings(), {.durable = false}));
  auto& iterations = static_cast<NUVPCUpdateIterationContainer&>(
      *cloud->GetContainer(ContainerChunkType::kUpdateIterations));
  NUVPCUpdItrAcceleratorPayload& first = iterations.Iterations().at(0).accelerator;
  const NUVPCUpdItrAcceleratorPayload& second = iterations.Iterations().at(1).accelerator;
  // Stretches the node range of the first iteration to the end of the second one's, so that an
  // index into the second one's nodes lies within the first one's range.
  first.end_node_byte = second.end_node_byte;
  EXPECT_OK(cloud->SaveHeader());
  std::map<std::string, std::vector<char>> damaged;
  EXPECT_OK(cloud->GetDataRepository()->ReadHeader(damaged[std::string(kHeaderFile)]));

  std::vector<char> table = files_.at(std::string(kNodeTableName));
  // The last record before the end of the range: if a record took 80 bytes and the range ended at
  // byte 8000, it would be record 99.
  const u64 root = second.end_node_byte / sizeof(AcceleratorNodeRecord5) - 1;
  for (u64 record = 0; record < second.first_node_byte / sizeof(AcceleratorNodeRecord5); ++record) {
    auto node =
        LoadUnaligned<AcceleratorNodeRecord5>(&table[record * sizeof(AcceleratorNodeRecord5)]);
    bool leaf = true;
    // In a leaf, all eight octants refer to the record itself.
    for (unsigned octant = 0; octant < 8; ++octant) leaf &= node.ChildIndex(octant) == record;
    if (!leaf) continue;
    // Gives the first leaf that precedes the second iteration's nodes a child among those nodes.
    // One such link is enough, so the search ends here.
    node.children[0] = root;
    StoreUnaligned(&table[record * sizeof node], node);
    break;
  }
  damaged[std::string(kNodeTableName)] = std::move(table);
  return damaged;
}

}  // namespace nuvpc
