/*
 * Runs a cloud object against a temporary directory and checks what its calls return, what they
 * leave on the disk and what a second object then sees. The tests of the cloud share a fixture
 * that writes a hand-made cloud of 300 points and hands over an object that has not opened it yet.
 * Volatile attributes are followed through their temporaries, which lie beside the stored files.
 * The last two tests do without a cloud and give a bare repository to the containers of positions
 * and of update iterations.
 */
#include "support/faulty_file_system.h"
#include "support/hand_made_cloud.h"

namespace nuvpc {
namespace {

using testing::ElementsAre;

class PointCloudTest : public testing::Test {
 protected:
  PointCloudTest() { made_.Write(path_); }

  // Members are initialised in the order of their declaration and destroyed in reverse: path_ is
  // built from directory_, and cloud_ goes before the directory with its files. The constructor's
  // body writes the cloud once all of them exist.
  TempDirectory directory_;
  const std::filesystem::path path_ = directory_ / "cloud";
  HandMadeCloud made_{RandomPoints(300, 1), 16};
  const std::unique_ptr<NUVPointCloudImpl> cloud_ = NewCloud();
};

TEST_F(PointCloudTest, CreateRefusesBadInputAndChangesNothing) {
  // RegisterMetaData accepts each of these rows, bad names included, so it is Create that has to
  // refuse them. The first three rows are wrong in their attributes or sizes, the others in the
  // name of the second attribute.
  const struct {
    std::vector<std::pair<std::string, u32>> attributes;
    Result expected;
  } layouts[] = {{{{"DEF_COLOR", 4}}, kInvalidArgument},
                 {{{"DEF_POSITION", 24}}, kInvalidArgument},
                 {{{"DEF_POSITION", 12}, {"DEF_COLOR", 3}}, kInvalidArgument},
                 {{{"DEF_POSITION", 12}, {"../x", 1}}, kBadName},
                 {{{"DEF_POSITION", 12}, {"SORTED", 1}}, kBadName},
                 {{{"DEF_POSITION", 12}, {"DEF_POSITION.0", 1}}, kBadName},
                 {{{"DEF_POSITION", 12}, {"DEF_POSITION_LOD_0", 1}}, kBadName},
                 {{{"DEF_POSITION", 12}, {"DEF_OCTREE_FILE_ACCEL", 1}}, kBadName}};
  for (const auto& row : layouts) {
    NUVPCMetaDataInfo layout;
    for (const auto& [name, size] : row.attributes) ASSERT_OK(layout.RegisterMetaData(name, size));
    EXPECT_EQ(cloud_->Create(directory_ / "new", layout), row.expected) << &row - layouts;
  }
  EXPECT_EQ(cloud_->Create(directory_ / "no/parent", TestLayout()), kNotFound);
  EXPECT_EQ(cloud_->Create(path_, TestLayout()), kAlreadyExists);
  EXPECT_EQ(cloud_->Open(directory_ / "new"), kNotFound);
  EXPECT_THAT(ListFiles(directory_.Path()), ElementsAre("cloud"));

  ASSERT_OK(cloud_->Open(path_));
  EXPECT_EQ(StoredPoints(*cloud_), made_.points);
}

TEST_F(PointCloudTest, CreateFailsWhereNothingCanBeWrittenOrAnotherCloudIsBeingFilled) {
  const auto disk = FaultyFileSystem::Make();
  // Each round strikes the disk one step later. The loop ends with the first round whose step lies
  // beyond the last one that Create takes, so that Create goes through. Testing for step 1 lets
  // the first round run before any fault has struck.
  for (u64 step = 1; step == 1 || disk->Struck(); ++step) {
    disk->Arm(FaultyFileSystem::Fault::kFailForGood, step);
    const Result created = cloud_->Create(directory_ / "new", TestLayout(), {}, disk->Options());
    // All rounds use the same path, so a failed Create must leave nothing that makes the next one
    // fail ahead of its own fault: that would be a failure without a strike.
    EXPECT_EQ(Failed(created), disk->Struck()) << step;
  }
  EXPECT_EQ(NewCloud()->Create(directory_ / "new", TestLayout()), kOtherWriter);
}

TEST_F(PointCloudTest, OpenRefusesEveryTruncatedOrGarbledHeaderAndAShortStream) {
  const std::vector<char> good = ReadFile(path_ / "DEF_HEADER");
  for (std::size_t at = 0; at < good.size(); ++at) {
    WriteFile(path_ / "DEF_HEADER", {good.begin(), good.begin() + at});
    EXPECT_EQ(cloud_->Open(path_), kHeaderDamaged) << at;
    std::vector<char> garbled = good;
    garbled[at] ^= 0x10;
    WriteFile(path_ / "DEF_HEADER", garbled);
    // The version is the two bytes after the eight of the magic. A flip there breaks the checksum
    // as well, yet it is expected to read as a version too new, so the version has to be judged
    // first.
    const bool in_version = at == 8 || at == 9;
    EXPECT_EQ(cloud_->Open(path_), in_version ? kHeaderTooNew : kHeaderDamaged) << at;
  }
  WriteFile(path_ / "DEF_HEADER", good);
  std::filesystem::resize_file(path_ / "LABEL", made_.points.size() - 1);
  EXPECT_EQ(cloud_->Open(path_), kReadFault);
}

TEST_F(PointCloudTest, StringsLastOnceCommittedAndReachAnotherReaderWhenItSyncs) {
  ASSERT_OK(cloud_->Open(path_));
  const auto reader = NewCloud();
  ASSERT_OK(reader->Open(path_));
  EXPECT_EQ(reader->SyncHeader(), kUnchanged);

  NUVPCStringRepository& strings = cloud_->GetStringRepository();
  strings.Register(kIdName);
  // A braced list is evaluated from left to right, so the ids are fixed: "wall" gets 0, the empty
  // string counts as a text and gets 1, and the repeated "wall" gets its 0 back.
  EXPECT_THAT(
      (std::array{strings.AddString("wall"), strings.AddString(""), strings.AddString("wall")}),
      ElementsAre(0, 1, 0));
  ASSERT_OK(cloud_->Commit());
  // The commit alone does not reach the reader. Its list of texts is still empty, hence a prefix
  // of the writer's, and the id attribute is registered with the writer only.
  EXPECT_TRUE(reader->GetStringRepository().IsStringPrefixOf(strings));
  EXPECT_FALSE(strings.IsRegMetaSubsetOf(reader->GetStringRepository()));

  EXPECT_EQ(reader->SyncHeader(), kOk);
  EXPECT_THAT(reader->GetStringRepository().Texts(), ElementsAre("wall", ""));
  EXPECT_TRUE(reader->GetStringRepository().IsRegistered(kIdName));
  EXPECT_EQ(StoredPoints(*reader), made_.points);
}

TEST_F(PointCloudTest, VolatileAttributesReadAsTheirDefaultUntilWrittenAndGoWithTheCloud) {
  ASSERT_OK(cloud_->Open(path_));
  const std::vector<std::string> stored_files = ListFiles(path_);
  const u16 unset = 0x0709;
  ASSERT_EQ(cloud_->RegisterVolatileMetaData("MARK", 2, &unset), kOk);
  EXPECT_EQ(cloud_->RegisterVolatileMetaData("MARK", 2), kUnchanged);
  EXPECT_EQ(cloud_->RegisterVolatileMetaData("MARK", 1), kInvalidArgument);
  EXPECT_EQ(cloud_->RegisterVolatileMetaData(kIdName, 4), kBadName);
  EXPECT_EQ(cloud_->GetMetaDataInfo(), TestLayout());

  auto marks = cloud_->GetContainer("MARK")->Clone();
  // The last argument asks for widened values: each is passed as four bytes though the attribute
  // has two. 0xFFFF0001 is therefore stored as 1, its low half.
  const auto write = [&](u64 at, u32 widened) {
    marks->Seek(at);
    return marks->Write(&widened, 1, true);
  };
  const auto read = [&] {
    std::array<u32, 5> values{};
    marks->Seek(298);
    EXPECT_OK(marks->Read(values.data(), values.size(), true));
    return values;
  };
  ASSERT_OK(write(299, 0xFFFF0001));
  ASSERT_OK(write(301, 0));
  EXPECT_THAT(read(), ElementsAre(unset, 1, unset, 0, unset));
  // Drops what lies beyond the 300 points. The write at 302 then leaves a gap, in which 301 must
  // read as the default again and not as the 0 it held before.
  cloud_->TruncateVolatileMetaData();
  ASSERT_OK(write(302, 2));
  EXPECT_THAT(read(), ElementsAre(unset, 1, unset, unset, 2));

  marks.reset();
  ASSERT_OK(cloud_->DestroyDataRepository());
  EXPECT_EQ(ListFiles(path_), stored_files);
}

// A viewer that colours the points of a cloud which another object updates.
TEST_F(PointCloudTest, AVolatileAttributeNeedsNoWriterAndNoWritersSweepTakesItsValues) {
  struct Marker : NUVPCTraverser {
    Result OnInCoreNodeEdit(char* records, const NUVPointCloudNode& node) override {
      for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
        GetRecordLayout().Record(records, i)[GetMetaDataOffset("MARK")] = 1;
      }
      return kEdited;
    }
  } marker;
  // The lock is a temporary that ends with the call. What remains is the object's standing as the
  // directory's writer, which it keeps until it closes.
  const auto claim = [](NUVPointCloudImpl& cloud) {
    return RepoScopedLockable(*cloud.GetDataRepository(), NUVPCIDataRepository::GLOBAL_KEYNAME,
                              kReadWrite)
        .TryLock(false);
  };
  ASSERT_OK(cloud_->Open(path_));
  ASSERT_EQ(claim(*cloud_), kWriteAccess);
  const auto viewer = NewCloud();
  ASSERT_OK(viewer->Open(path_));
  const u8 unmarked = 9;
  ASSERT_OK(viewer->RegisterVolatileMetaData("MARK", 1, &unmarked));
  ASSERT_OK(marker.RequestData("MARK", kReadWrite));
  ASSERT_OK(viewer->Traverse(&marker, {}, Algorithm::kDepthFirst));
  const std::vector<std::string> in_use = ListTemporaries(path_);
  ASSERT_EQ(in_use.size(), 1U);

  // A crashed object's values, and those of a version that kept them in a plain file.
  std::filesystem::create_directory(path_ / "T_VOLATILE_crashed");
  WriteFile(path_ / "T_VOLATILE_crashed" / "values", {1, 2});
  WriteFile(path_ / "T_VOLATILE_plain", {1, 2});
  // The writer sweeps when it closes, and the next one when it begins.
  ASSERT_OK(cloud_->DestroyDataRepository());
  const auto next = NewCloud();
  ASSERT_OK(next->Open(path_));
  ASSERT_EQ(claim(*next), kWriteAccess);
  // Both leftovers are gone and the viewer's temporary is still there, although neither object
  // that swept is its owner.
  EXPECT_EQ(ListTemporaries(path_), in_use);

  auto marks = viewer->GetContainer("MARK")->Clone();
  std::vector<u8> values(made_.points.size() + 2);
  ASSERT_OK(marks->Read(values.data(), values.size()));
  EXPECT_EQ(std::count(values.begin(), values.end(), 1), made_.points.size());
  EXPECT_THAT((std::vector<u8>(values.end() - 2, values.end())), ElementsAre(unmarked, unmarked));
  marks.reset();
  ASSERT_OK(viewer->DestroyDataRepository());
  EXPECT_THAT(ListTemporaries(path_), testing::IsEmpty());
}

TEST(Positions, AreShiftedBeforeTheyAreNarrowedAndNeverWritten) {
  const TempDirectory directory;
  std::unique_ptr<NUVPCIDataRepository> repository;
  ASSERT_OK(NUVPCIDataRepository::Create(directory.Path(), {}, repository));
  const WYNMathPoint origin{4e6, 5e6, 100};
  std::vector<WYNMathPoint> stored;
  std::vector<Vec3<float>> expected;
  for (int i = 0; i < 10'000; ++i) {
    // At 4,000,000 neighbouring floats lie 0.25 apart, so steps of 1/1024 would be lost if a
    // position were narrowed before the origin is taken off. The values are exact in both types,
    // which allows a comparison without tolerance.
    expected.push_back({static_cast<float>(i) / 1024, 0.25F, -1});
    stored.push_back(origin + expected.back().As<double>());
  }
  const u64 bytes = stored.size() * sizeof stored[0];
  ASSERT_EQ(repository->CreateStream(kPositionName)->WriteAt(0, stored.data(), bytes), bytes);

  NUVPCStaticPositionsContainer positions(*repository, CoordinateSystem::kDouble);
  positions.SetNarrowing(true);
  positions.SetRelative(true);
  positions.SetOrigin(origin);
  std::vector<Vec3<float>> delivered(stored.size());
  ASSERT_OK(positions.Read(delivered.data(), delivered.size()));
  EXPECT_TRUE(delivered == expected);
  // The first read left the container at its end, so there is no further position to deliver.
  EXPECT_EQ(positions.Read(delivered.data(), 1), kReadFault);
  EXPECT_EQ(positions.Write(stored.data(), 1), kReadOnly);
}

TEST(Iterations, SurviveTheirChunk) {
  const TempDirectory directory;
  std::unique_ptr<NUVPCIDataRepository> repository;
  ASSERT_OK(NUVPCIDataRepository::Create(directory.Path(), {}, repository));
  NUVPCUpdateIterationContainer saved(*repository);
  NUVPCUpdateIterationCache cache;
  cache.AttachContainer(saved);
  NUVPCUpdateIteration& started = *cache.StartNewIteration();
  // One iteration can be open at a time: until the first is committed, another start gives null.
  // The fields are filled in through the reference before the commit.
  EXPECT_EQ(cache.StartNewIteration(), nullptr);
  started.accelerator.seed = {64, 2};
  started.config.SetVoxelDiagonal(0.5);
  started.input.AddViewpoint({.position = {1, 2, 3}});
  ASSERT_OK(cache.CommitNewIteration());
  ASSERT_OK(cache.SetUpdItrTimePoint(0, 77));
  EXPECT_EQ(cache.SetUpdItrTimePoint(1, 77), kInvalidArgument);

  NUVPCUpdateIterationContainer loaded(*repository);
  std::vector<char> chunk = saved.SaveToChunk();
  ASSERT_OK(loaded.LoadFromChunk(chunk));
  const NUVPCUpdateIteration& iteration = loaded.Iterations().at(0);
  EXPECT_EQ(iteration.accelerator.seed, (SeedPlacement{64, 2}));
  EXPECT_EQ(iteration.time_point, 77U);
  EXPECT_EQ(iteration.config.GetVoxelDiagonal(), 0.5);
  EXPECT_EQ(iteration.input.GetViewpoint(0).position, (WYNMathPoint{1, 2, 3}));
  chunk.pop_back();
  EXPECT_EQ(loaded.LoadFromChunk(chunk), kHeaderDamaged);
}

}  // namespace
}  // namespace nuvpc
