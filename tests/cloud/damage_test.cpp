// Stored files that are cut short or garbled give a code or a clean run. A crash or a hang fails
// the test by itself, and under the address sanitizer so does a huge allocation.
#include <cstring>
#include <functional>
#include <random>

#include "core/node_records.h"
#include "support/clouds.h"
#include "support/damaged_cloud.h"
#include "support/lod.h"
#include "support/scans.h"

namespace nuvpc {
namespace {

using testing::Contains;
using testing::Each;
using testing::Truly;

// The parameter is the name of a stored file, which must be a key of the map that Files() gives,
// or at() throws.
class Damage : public testing::TestWithParam<const char*> {};

TEST_P(Damage, NeverCrashesHangsOrRunsOutOfMemory) {
  const DamagedCloud cloud;
  const std::string file = GetParam();
  const std::vector<char>& sound = cloud.Files().at(file);
  // The unharmed bytes must pass every step first. Otherwise a failure further down would say
  // nothing about the damage.
  ASSERT_THAT(cloud.Exercise(file, sound), Each(Truly(Succeeded)));
  EXPECT_THAT(cloud.Exercise(file, {}), Contains(Truly(Failed)));

  // The fixed seed makes each run damage the same places, so the round number printed on failure
  // is enough to repeat it.
  std::mt19937 random(1);
  for (int round = 0; round < 60; ++round) {
    std::vector<char> bytes = sound;
    // The position lies below the size, so a cut always takes away at least one byte. The file
    // must not be empty.
    const std::size_t at = random() % bytes.size();
    // In each ten rounds, round 0 cuts the file, 1 to 5 flip one bit, and 6 to 9 overwrite up to
    // eight bytes. After a cut, the position is just past the end, so the other kinds of damage
    // must leave round 0 out.
    if (round % 10 == 0) bytes.resize(at);
    if (round % 10 >= 1) bytes[at] ^= static_cast<char>(1 << random() % 8);
    // A run of set bits makes a count huge and a coordinate not a number.
    if (round % 10 >= 6) std::fill_n(&bytes[at], std::min<std::size_t>(8, bytes.size() - at), -1);
    // A flipped bit may go unnoticed or be refused, so any result will do except running out of
    // memory.
    ASSERT_THAT(cloud.Exercise(file, bytes), Each(testing::Ne(kOutOfMemory))) << round;
  }
}

using Record = AcceleratorNodeRecord5;

// Copies whole records only, and drops the bytes of an incomplete one at the end. Copying avoids
// reading records from a byte buffer through a cast pointer.
std::vector<Record> Records(const std::vector<char>& bytes) {
  std::vector<Record> records(bytes.size() / sizeof(Record));
  std::memcpy(records.data(), bytes.data(), records.size() * sizeof(Record));
  return records;
}

// A child entry that holds the record's own index leads nowhere, so a record whose entries all do
// so is a leaf.
bool IsLeaf(const Record& record) {
  return std::all_of(record.children.begin(), record.children.end(),
                     [&](u64 child) { return child == record.index; });
}

/// The last leaf that was written, which the last iteration holds, and where its parent leads to
/// it.
std::pair<std::size_t, u64*> LastLeaf(std::vector<Record>& records) {
  // Searches backwards from the end. The table must hold a leaf, or the index would run below
  // zero.
  std::size_t leaf = records.size() - 1;
  while (!IsLeaf(records[leaf])) --leaf;
  // Children are compared with the leaf's position in the table, which therefore has to equal its
  // index. The leaf itself is skipped, because its own entries name it too. The pointer returned
  // leads into the vector and lasts only while its storage does.
  for (Record& parent : records) {
    for (u64& child : parent.children) {
      if (child == leaf && parent.index != leaf) return {leaf, &child};
    }
  }
  return {leaf, nullptr};
}

TEST(DamagedNodeTable, RecordsThatContradictEachOtherOrTheChecksumAreRefused) {
  const DamagedCloud cloud;
  const std::string file(kNodeTableName);
  // Each row breaks one rule between records and leaves the table's size as it was. The root is
  // taken to be the last record.
  const struct {
    const char* damage;
    std::function<void(std::vector<Record>&)> apply;
  } rows[] = {
      {"a leaf starts at the second point", [](auto& r) { r[LastLeaf(r).first].first_point = 1; }},
      {"a leaf holds no point", [](auto& r) { r[LastLeaf(r).first].point_count = 0; }},
      {"a leaf holds one point more", [](auto& r) { ++r[LastLeaf(r).first].point_count; }},
      {"the root holds one point", [](auto& r) { r.back().point_count = 1; }},
      {"a parent leads to the first record", [](auto& r) { *LastLeaf(r).second = 0; }},
  };
  const std::vector<Record> sound = Records(cloud.Files().at(file));
  for (const auto& row : rows) {
    std::vector<Record> records = sound;
    // The last row writes through this pointer, so a parent must have been found.
    ASSERT_NE(LastLeaf(records).second, nullptr);
    row.apply(records);
    std::vector<char> bytes(records.size() * sizeof(Record));
    std::memcpy(bytes.data(), records.data(), bytes.size());
    // Each damage is tried twice. As it stands, the checksum gives it away; once resealed, only
    // the contradiction between the records can, and the code differs accordingly.
    for (const bool reseal : {false, true}) {
      const auto opened = NewCloud();
      EXPECT_EQ(cloud.Open(file, bytes, reseal, *opened), reseal ? kTreeDamaged : kStreamDamaged)
          << row.damage;
    }
  }
}

// Returns the code of whichever step fails first, getting the set of the current iteration or
// opening it.
Result ReadSet(NUVPointCloudImpl& cloud) {
  NUVPCLODNodeCache* set = nullptr;
  NUVPC_TRY(cloud.GetLODNodeCache(set, false));
  return set->Open();
}

TEST(DamagedLODSet, RecordsThatContradictEachOtherOrTheChecksumFailTheSetAlone) {
  const DamagedCloud cloud;
  const std::string nodes = "DEF_OCTREE_LOD_NODES_1";
  const std::string sets = "DEF_OCTREE_LOD_V4";
  // The rows refer to the two names above instead of copying them, so those must outlive the
  // table.
  const struct {
    const char* damage;
    const std::string& file;
    std::function<void(std::vector<char>&)> apply;
  } rows[] = {
      {"a node holds more points", nodes,
       [](auto& b) { StoreUnaligned(&b[kLODNodeSize + kLODNodePoints], u32{1000}); }},
      {"the root's first child has another code", nodes,
       [](auto& b) {
         // Looks for the root's first child entry that is not zero. The root is record 0, so zero
         // can stand for no child. With a child of 5, the flipped bit lies in the first byte of
         // record 5. The root must have a child, or the search would leave its entries.
         u32 child = 0;
         for (std::size_t at = kLODNodeChildren; child == 0; at += sizeof child) {
           child = LoadUnaligned<u32>(&b[at]);
         }
         b[child * kLODNodeSize] ^= 1;
       }},
      {"the set counts a node less", sets,
       [](auto& b) {
         char* count = &b[SecondLODSet(b) + kLODSetNodes];
         StoreUnaligned(count, LoadUnaligned<u32>(count) - 1);
       }},
  };
  for (const auto& row : rows) {
    std::vector<char> bytes = cloud.Files().at(row.file);
    row.apply(bytes);
    for (const StorageMode mode : {StorageMode::kInMemory, StorageMode::kStreamed}) {
      for (const bool reseal : {false, true}) {
        SCOPED_TRACE(testing::Message() << row.damage << (reseal ? ", resealed" : "") << " in mode "
                                        << static_cast<int>(mode));
        const auto opened = NewCloud();
        // Opening must succeed in both modes despite the damage, which comes to light only when
        // the set is read.
        ASSERT_OK(cloud.Open(row.file, bytes, reseal, *opened, mode));
        EXPECT_EQ(ReadSet(*opened), reseal ? kLodSetDamaged : kStreamDamaged);
      }
    }
  }
  // As a check on the test itself, the same file without damage opens and reads well when
  // streamed.
  const auto sound = NewCloud();
  ASSERT_OK(cloud.Open(nodes, cloud.Files().at(nodes), false, *sound, StorageMode::kStreamed));
  EXPECT_OK(ReadSet(*sound));
}

// A damaged or lost set fails the level of detail of its iteration only. The cloud still switches
// to that iteration and away, pops and updates, which keep the damage in sight, and a rebuild makes
// the set sound again.
TEST(DamagedLODSet, LeavesSwitchesPopsAndUpdatesToTheCloud) {
  const DamagedCloud cloud;
  for (const bool lost : {false, true}) {
    for (const u64 damaged : {0, 1}) {
      SCOPED_TRACE(testing::Message() << damaged << (lost ? " lost" : " damaged"));
      const std::string file = "DEF_OCTREE_LOD_NODES_" + std::to_string(damaged);
      std::vector<char> bytes = cloud.Files().at(file);
      // Flips the lowest bit in the point count of record 1 and leaves the checksum alone, so
      // reading the set gives the code for a damaged stream.
      bytes[kLODNodeSize + kLODNodePoints] ^= 1;
      const auto opened = NewCloud();
      ASSERT_OK(cloud.Open(file, bytes, false, *opened));
      // The file is removed only after the cloud has opened. A lost set is expected to give the
      // same code as a damaged one.
      if (lost) std::filesystem::remove(opened->GetDataRepository()->GetDirectory() / file);
      const auto expect_sets = [&](std::initializer_list<u64> iterations) {
        for (const u64 iteration : iterations) {
          ASSERT_OK(opened->SetUpdateIteration(iteration));
          EXPECT_EQ(ReadSet(*opened), iteration == damaged ? kStreamDamaged : kOk) << iteration;
        }
      };
      // Iteration 0 comes twice, so that it is read again after a switch away and back.
      expect_sets({0, 1, 0});
      // Stands on the iteration to be popped, whose set is the damaged one in half of the cases.
      ASSERT_OK(opened->SetUpdateIteration(1));
      EXPECT_OK(opened->PopLastUpdateIteration());
      expect_sets({0});
      TestScan scan(RandomPoints(30, 3, {{5, 5, 0}, {12, 9, 10}}, 3000));
      EXPECT_OK(opened->Update(3, scan, {}, OverlapConfig(0.3), nullptr, nullptr));
      // Iteration 0 outlives the pop and the update, so its damage must still show. Damage to
      // iteration 1 went with the pop.
      if (damaged == 0) expect_sets({0});
      EXPECT_OK(opened->BuildLOD());
      // The pop and the update leave two iterations again, and after the rebuild the sets of both
      // must read well.
      for (const u64 iteration : {u64{0}, u64{1}}) {
        ASSERT_OK(opened->SetUpdateIteration(iteration));
        EXPECT_OK(ReadSet(*opened)) << iteration;
      }
    }
  }
}

// An update adds to the node table and to the stream of sets. Damage below what it adds, done on
// the disk while the cloud was open, must not be sealed in with the additions.
TEST(DamagedStructure, StaysInSightAfterAnUpdateHasAddedToIt) {
  const DamagedCloud cloud;
  for (const std::string& file : {std::string(kNodeTableName), std::string("DEF_OCTREE_LOD_V4")}) {
    SCOPED_TRACE(file);
    const auto opened = NewCloud();
    // Opens with unharmed bytes. The damage is written beneath the open cloud afterwards, so
    // opening cannot notice it.
    ASSERT_OK(cloud.Open(file, cloud.Files().at(file), false, *opened));
    const std::filesystem::path path = opened->GetDataRepository()->GetDirectory() / file;
    std::vector<char> bytes = cloud.Files().at(file);
    // A byte that the update's own checks of what it reads pass over, so that it goes on.
    bytes[100] ^= 1;
    WriteFile(path, bytes);
    TestScan scan(RandomPoints(30, 3, {{5, 5, 0}, {12, 9, 10}}, 3000));
    EXPECT_OK(opened->Update(3, scan, {}, OverlapConfig(0.3), nullptr, nullptr));
    // A fresh object has only the disk to go by. It refuses a damaged node table on opening, but a
    // damaged stream of sets only when a set is read.
    const auto reopened = NewCloud();
    const Result opening = reopened->Open(path.parent_path());
    if (file == kNodeTableName) {
      EXPECT_EQ(opening, kStreamDamaged);
    } else {
      ASSERT_OK(opening);
      EXPECT_EQ(ReadSet(*reopened), kStreamDamaged);
    }
  }
}

TEST(CommittedStreams, AreNeitherTruncatedNorReplacedOutsideACommit) {
  const TestCloud cloud(RandomPoints(120, 1), SmallLODSettings(), {.durable = false});
  const u64 points = cloud->GetPointCount();
  NUVPCIDataRepository& repository = *cloud->GetDataRepository();
  for (const std::string_view name :
       {kPositionName, kColourName, kNodeTableName, std::string_view("DEF_OCTREE_LOD_V4"),
        std::string_view("DEF_OCTREE_LOD_NODES_0")}) {
    EXPECT_EQ(repository.CreateStream(name), nullptr) << name;
    EXPECT_EQ(repository.CreateSizedStream(name, 1), nullptr) << name;
    EXPECT_EQ(repository.RemoveStream(name), kStreamCommitted) << name;
  }
  // Reopening from the directory shows that the refused calls left the stored files usable, with
  // the same number of points.
  const auto reopened = NewCloud();
  ASSERT_OK(reopened->Open(cloud.Directory(), SmallLODSettings(), {.durable = false}));
  EXPECT_EQ(reopened->GetPointCount(), points);
}

TEST(DamageAcrossIterations, IsRefusedWithACodeOfTheNodeTable) {
  const DamagedCloud cloud;
  for (const Result result : cloud.Exercise(cloud.DamageAcrossIterations())) {
    // The mask keeps the upper 16 bits, which the codes of the node table share. For example,
    // 0xA10F0003 passes and 0xA1100003 does not.
    EXPECT_TRUE(Succeeded(result) || (result & 0xFFFF0000) == 0xA10F0000)
        << testing::PrintToString(result);
  }
  // The loop above would also pass if every step succeeded, so this asks for at least one refusal
  // with this very code.
  EXPECT_THAT(cloud.Exercise(cloud.DamageAcrossIterations()), Contains(kBadNodeRange));
}

// The file names also serve as test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(System, Damage,
                         testing::Values("DEF_HEADER", "DEF_OCTREE_ACCEL_WSTRICTMORTON",
                                         "DEF_POSITION", "ID", "DEF_OCTREE_LOD_V4",
                                         "DEF_OCTREE_LOD_NODES_1", "DEF_POSITION_LOD_1",
                                         "DEF_COLOR_LOD_0"),
                         [](const auto& row) { return row.param; });

}  // namespace
}  // namespace nuvpc
