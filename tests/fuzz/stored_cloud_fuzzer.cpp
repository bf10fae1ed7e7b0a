// Feeds the readers of the header, the node table and the level of detail. The first byte of an
// input picks a file of a sound cloud, and the rest takes that file's place. Another pick replaces
// the header and the node table together, for damage that only the two show: then four bytes give
// the header's length, and the table follows it.
#include <cstdlib>
#include <sstream>

#include "base/util/guard.h"
#include "support/damaged_cloud.h"
#include "support/lod.h"

namespace nuvpc {
namespace {

constexpr std::array kFiles{"DEF_HEADER", "DEF_OCTREE_ACCEL_WSTRICTMORTON", "DEF_OCTREE_LOD_V4",
                            "DEF_OCTREE_LOD_NODES_1", "DEF_OCTREE_LOD_NODES_0"};
constexpr u8 kNodeTable = 1;
constexpr u8 kSets = 2;
constexpr std::size_t kRecordSize = 160;
/// Fields of a node record: first point, point count, first child.
constexpr std::array<std::size_t, 3> kRecordFields{80, 88, 16};
/// Picks a set of an older version in memory, in place of a file.
constexpr u8 kSetInMemory = kFiles.size();
constexpr u8 kHeaderAndTable = kSetInMemory + 1;

const DamagedCloud& Cloud() {
  static const DamagedCloud cloud;
  return cloud;
}

void WriteSeeds(const std::filesystem::path& corpus) {
  const auto write = [&](const std::string& name, u8 pick, std::vector<char> bytes) {
    bytes.insert(bytes.begin(), static_cast<char>(pick));
    WriteFile(corpus / name, bytes);
  };
  for (u8 pick = 0; pick < kSetInMemory; ++pick) {
    write(kFiles[pick], pick, Cloud().Files().at(kFiles[pick]));
  }
  // Records that contradict each other, in the first iteration, the last and the root. The
  // fuzzer's cloud seals them anew, so that only what the records imply can give them away.
  const auto changed = [](u8 pick, std::size_t at, auto value) {
    std::vector<char> bytes = Cloud().Files().at(kFiles[pick]);
    if (at + sizeof value <= bytes.size()) StoreUnaligned(&bytes[at], value);
    return bytes;
  };
  const std::size_t records = Cloud().Files().at(kFiles[kNodeTable]).size() / kRecordSize;
  for (const std::size_t record : {std::size_t{0}, records / 2, records - 1}) {
    for (const std::size_t field : kRecordFields) {
      const std::string name = "record" + std::to_string(record) + "_" + std::to_string(field);
      write(name, kNodeTable, changed(kNodeTable, record * kRecordSize + field, u64{1}));
    }
  }
  for (u8 pick = 3; pick < kSetInMemory; ++pick) {
    for (const std::size_t field : {kLODNodePoints, std::size_t{0}, kLODNodeChildren}) {
      const std::string name = std::string(kFiles[pick]) + "_" + std::to_string(field);
      write(name, pick, changed(pick, kLODNodeSize + field, u32{3}));
    }
  }
  const std::vector<char>& sets = Cloud().Files().at(kFiles[kSets]);
  for (const std::size_t set : {std::size_t{0}, SecondLODSet(sets)}) {
    const u32 nodes = LoadUnaligned<u32>(&sets[set + kLODSetNodes]);
    write("set" + std::to_string(set), kSets, changed(kSets, set + kLODSetNodes, nodes - 1));
  }
  for (i16 version = 1; version <= 3; ++version) {
    const OldLODNode root{{}, RandomPoints(1, 1), {}};
    const OldLODNode child{{3, 0}, RandomPoints(1, 2), {{0, -1}, {1, 0}}};
    write("version" + std::to_string(version), kSetInMemory, OldLODSet(version, {root, child}));
  }
  std::map<std::string, std::vector<char>> damaged = Cloud().DamageAcrossIterations();
  std::vector<char> both(sizeof(u32));
  const std::vector<char>& header = damaged.at(kFiles[0]);
  StoreUnaligned(both.data(), static_cast<u32>(header.size()));
  both.insert(both.end(), header.begin(), header.end());
  both.insert(both.end(), damaged.at(kFiles[1]).begin(), damaged.at(kFiles[1]).end());
  write("across_iterations", kHeaderAndTable, both);
}

void Exercise(const std::map<std::string, std::vector<char>>& replaced) {
  for (const Result result : Cloud().Exercise(replaced)) {
    if (result == kOutOfMemory) std::abort();
  }
}

void Run(u8 pick, const std::vector<char>& bytes) {
  if (pick < kSetInMemory) return Exercise({{kFiles[pick], bytes}});
  if (pick == kHeaderAndTable) {
    if (bytes.size() < sizeof(u32)) return;
    const u64 header_size = std::min<u64>(LoadUnaligned<u32>(bytes.data()), bytes.size() - 4);
    const auto header = bytes.begin() + sizeof(u32);
    return Exercise(
        {{kFiles[0], {header, header + static_cast<std::ptrdiff_t>(header_size)}},
         {kFiles[1], {header + static_cast<std::ptrdiff_t>(header_size), bytes.end()}}});
  }
  const std::unique_ptr<NUVPCLODNodeCache> set(CreateLODNodeCache());
  std::vector<char> saved;
  std::ostringstream text;
  if (set->LoadFromMemory(bytes.data(), bytes.size()) > 0 && Succeeded(set->SaveToMemory(saved))) {
    BestEffort(set->Dump(text));
  }
}

}  // namespace
}  // namespace nuvpc

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const char* last = (*argv)[*argc - 1];
  if (std::filesystem::is_directory(last)) nuvpc::WriteSeeds(last);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0) nuvpc::Run(data[0] % (nuvpc::kHeaderAndTable + 1), {data + 1, data + size});
  return 0;
}
