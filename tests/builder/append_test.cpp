// Input buffers, up to the release that starts the build.
#include <cmath>

#include "builder/build_streams.h"
#include "builder/fixture.h"
#include "support/faulty_file_system.h"

namespace nuvpc {
namespace {

class Appending : public BuildTest {
 protected:
  NUVPCInputBuffer* BufferWith(const TestPoints& points) {
    NUVPCInputBuffer* buffer = nullptr;
    EXPECT_OK(cloud_->CreateInputBuffer(buffer));
    AddPoints(points, cloud_->GetMetaDataInfo(), *buffer);
    return buffer;
  }
};

TEST_F(Appending, OnlyTheLastReleaseBuildsAndNothingIsTakenAfterIt) {
  const TestPoints points = RandomPoints(90, 1);
  ASSERT_OK(Create());
  NUVPCInputBuffer* first = BufferWith({points.begin(), points.begin() + 30});
  NUVPCInputBuffer* second = BufferWith({points.begin() + 30, points.end()});
  NUVPCInputBuffer stranger;
  NUVPCInputBuffer* unknown = &stranger;
  EXPECT_EQ(cloud_->Append(unknown), kUnknownBuffer);
  EXPECT_EQ(cloud_->ReleaseInputBuffer(unknown, nullptr), kUnknownBuffer);

  EXPECT_EQ(cloud_->ReleaseInputBuffer(first, nullptr), kBuffersRemain);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(cloud_->Append(second), kOk);
  EXPECT_TRUE(second->Bytes().empty());
  EXPECT_EQ(cloud_->ReleaseInputBuffer(second, nullptr), kOk);

  NUVPCInputBuffer* late = BufferWith(points);
  EXPECT_EQ(cloud_->Append(late), kNoBuilder);
  EXPECT_EQ(cloud_->ReleaseInputBuffer(late, nullptr), kNoBuilder);
  EXPECT_EQ(late, nullptr);
  EXPECT_EQ(cloud_->InstanciateBuilder(CoordinateSystem::kFloat), kAlreadyExists);
  EXPECT_EQ(SortedById(StoredPoints(*cloud_)), points);
}

TEST_F(Appending, RefusesABadBufferWholeAndKeepsTheRest) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const TestPoints points = RandomPoints(50, 2);
  ASSERT_OK(Create());
  NUVPCInputBuffer* buffer = BufferWith(points);
  ASSERT_OK(cloud_->Append(buffer));

  const auto expect_refused = [&] {
    const std::size_t size = buffer->Bytes().size();
    EXPECT_EQ(cloud_->Append(buffer), kInvalidArgument);
    ASSERT_EQ(cloud_->ReleaseInputBuffer(buffer, nullptr), kInvalidArgument);
    EXPECT_EQ(buffer->Bytes().size(), size);
    buffer->Clear();
  };
  for (const WYNMathPoint& bad :
       {WYNMathPoint{std::nan(""), 0, 0}, {0, kInfinity, 0}, {0, 0, -kInfinity}}) {
    AddPoints(PointsAt({{-50, 0, 0}, bad, {50, 0, 0}}), TestLayout(), *buffer);
    expect_refused();
  }
  AddPoints(PointsAt({{-50, 0, 0}}), TestLayout(), *buffer);
  buffer->Add(u8{0});
  expect_refused();

  ASSERT_EQ(cloud_->ReleaseInputBuffer(buffer, nullptr), kOk);
  EXPECT_EQ(SortedById(StoredPoints(*cloud_)), points);
  WYNMathBox box;
  ASSERT_OK(cloud_->GetBoundingBox(box));
  EXPECT_GE(box.min.x, 0);
}

TEST_F(Appending, BoundsThePointsByTheFirstOfTwoEqualZeros) {
  // The lowest x is a zero of each sign, and -0 comes first.
  ASSERT_OK(Create());
  NUVPCInputBuffer* buffer =
      BufferWith(PointsAt({{1, 1, 1}, {-0.0, 1, 2}, {0.0, 2, 1}, {2, 2, 2}, {3, 1, 1}, {3, 3, 3}}));
  ASSERT_EQ(cloud_->ReleaseInputBuffer(buffer, nullptr), kOk);
  ASSERT_TRUE(cloud_->GetMortonSeed());
  EXPECT_TRUE(std::signbit(cloud_->GetMortonSeed()->min.x));
}

TEST_F(Appending, SpillsMoreThanAMebibyteBeforeTheNextRecordsAndCleansUpIfNeverBuilt) {
  UseWideRecords();
  ASSERT_OK(Create());
  const std::filesystem::path raw = Directory() / (std::string(kRawDataName) + "_0");
  ASSERT_OK(cloud_->Append(BufferWith(RandomPoints(1024, 3))));
  ASSERT_OK(cloud_->Append(BufferWith(RandomPoints(1, 4))));
  EXPECT_FALSE(exists(raw));
  ASSERT_OK(cloud_->Append(BufferWith(RandomPoints(7, 5))));
  // That block may still be on its way; it has arrived before the next one leaves.
  ASSERT_OK(cloud_->Append(BufferWith(RandomPoints(1024, 6))));
  ASSERT_OK(cloud_->Append(BufferWith(RandomPoints(1, 7))));
  EXPECT_GE(file_size(raw), 1025 * kKiB);

  ASSERT_OK(cloud_->DestroyDataRepository());
  EXPECT_FALSE(exists(raw));
}

// A block is written after the call that handed it over has returned, so the next call reports its
// failure, takes nothing, and can be repeated: an append, and also the release that builds.
TEST_F(Appending, CanBeRepeatedAfterASpillHasFailed) {
  const TestPoints points = RandomPoints(1100, 6);
  UseWideRecords();
  const auto disk = FaultyFileSystem::Make();
  options_ = disk->Options();
  u64 spill_operations = 0;
  for (const bool next_is_release : {false, true}) {
    for (u64 operation = 1; next_is_release ? operation <= spill_operations : true; ++operation) {
      SCOPED_TRACE(testing::Message() << "release " << next_is_release << ", op " << operation);
      ASSERT_OK(Create());
      NUVPCInputBuffer* buffer = BufferWith({points.begin(), points.end() - 10});
      ASSERT_OK(cloud_->Append(buffer));
      AddPoints(std::span(points).last(10), *layout_, *buffer);
      disk->Arm(FaultyFileSystem::Fault::kShortenOnce, operation);
      if (Failed(cloud_->Append(buffer))) {
        ASSERT_OK(cloud_->Append(buffer));
      }
      if (next_is_release) {
        if (Failed(cloud_->ReleaseInputBuffer(buffer, nullptr))) {
          ASSERT_OK(cloud_->ReleaseInputBuffer(buffer, nullptr));
        }
      } else {
        if (Failed(cloud_->Append(buffer))) {
          ASSERT_OK(cloud_->Append(buffer));
        }
        if (!disk->Struck()) break;
        spill_operations = operation;
        ASSERT_EQ(cloud_->ReleaseInputBuffer(buffer, nullptr), kOk);
      }
      EXPECT_EQ(SortedById(StoredPoints(*cloud_)), points);
    }
  }
  EXPECT_GT(spill_operations, 1U);
}

// The release's own records wait with the cloud when the disk has no room for them, and the buffer,
// now empty, stays for the next try.
TEST_F(Appending, AReleaseThatFindsTheDiskFullKeepsWhatItWasGivenForTheNextTry) {
  const TestPoints points = RandomPoints(1100, 8);
  UseWideRecords();
  const auto disk = FaultyFileSystem::Make();
  // Room for the first block, which the repository asks for once; then the disk is full.
  disk->SetCapacity(1090 * kKiB, 1);
  options_ = disk->Options();
  ASSERT_OK(Create());
  NUVPCInputBuffer* buffer = BufferWith({points.begin(), points.end() - 10});
  ASSERT_OK(cloud_->Append(buffer));
  ASSERT_OK(cloud_->Append(buffer));
  AddPoints(std::span(points).last(10), *layout_, *buffer);
  EXPECT_EQ(cloud_->ReleaseInputBuffer(buffer, nullptr), kDiskFull);
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(buffer->Bytes().empty());
  disk->SetCapacity(kGiB);
  ASSERT_OK(cloud_->ReleaseInputBuffer(buffer, nullptr));
  EXPECT_EQ(SortedById(StoredPoints(*cloud_)), points);
}

}  // namespace
}  // namespace nuvpc
