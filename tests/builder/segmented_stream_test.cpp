// The build's temporaries: files that many threads write and that go once they have been read.
#include <numeric>
#include <random>

#include "builder/build_plan.h"
#include "builder/segmented_stream.h"
#include "core/parallel.h"
#include "support/faulty_file_system.h"
#include "support/testing.h"

namespace nuvpc {
namespace {

constexpr u64 kSegment = SegmentedStream::kSegmentBytes;

class Segments : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(NUVPCIDataRepository::Create(directory_.Path(), disk_->Options({.durable = false}),
                                           repository_));
    streams_.emplace(*repository_);
  }

  bool Exists(u64 segment) const {
    return std::filesystem::exists(directory_.Path() / ("T_SORTED_7_" + std::to_string(segment)));
  }

  // Members are destroyed from the last to the first, so the streams go before the repository they
  // use, and the directory goes last.
  TempDirectory directory_;
  std::shared_ptr<FaultyFileSystem> disk_ = FaultyFileSystem::Make();
  std::unique_ptr<NUVPCIDataRepository> repository_;
  std::optional<BuildStreams> streams_;
};

TEST_F(Segments, TakeWritesInAnyOrderAcrossFilesAndGoAsTheyAreRead) {
  // Pieces that do not line up with the files, written from all cores in a shuffled order.
  constexpr u64 kPiece = 3 * kMiB + 5;
  // Two full files and a third of 1 MiB.
  std::vector<char> bytes(2 * kSegment + kMiB);
  std::iota(bytes.begin(), bytes.end(), char{0});
  std::vector<u64> order(DivideRoundingUp(bytes.size(), kPiece));
  std::iota(order.begin(), order.end(), u64{0});
  std::shuffle(order.begin(), order.end(), std::mt19937(1));

  SegmentedStream stream(*streams_, "T_SORTED_7");
  ASSERT_OK(ParallelFor(order.size(), [&](u64 i) {
    const u64 at = order[i] * kPiece;
    return stream.Write(at, bytes.data() + at, std::min(kPiece, bytes.size() - at));
  }));
  // The second range takes 7 bytes from the first file and the rest from the second; the third
  // ends exactly where the stream does.
  for (const u64 at : {u64{0}, kSegment - 7, 2 * kSegment + 1}) {
    std::vector<char> read(kMiB - 1);
    ASSERT_OK(stream.Read(at, read.data(), read.size()));
    EXPECT_TRUE(std::equal(read.begin(), read.end(), bytes.begin() + at)) << at;
  }

  // The last byte of the second file is not covered, so that file has to stay.
  stream.DropBefore(2 * kSegment - 1);
  EXPECT_FALSE(Exists(0));
  EXPECT_TRUE(Exists(1));
  EXPECT_TRUE(Exists(2));
  stream.DropAll();
  EXPECT_FALSE(Exists(1) || Exists(2));
  streams_.reset();
  EXPECT_THAT(ListFiles(directory_.Path()), testing::IsEmpty());
}

TEST_F(Segments, AWriteThatFailedCanBeRepeatedWithoutLosingTheRest) {
  std::vector<char> bytes(2 * kSegment);
  std::iota(bytes.begin(), bytes.end(), char{3});
  // The second write completes the first file and fails in the next; its repetition writes to the
  // first file again.
  const u64 first = kSegment - kMiB;
  // The fault strikes one operation later in each round. The first round in which it finds nothing
  // to strike ends the loop, as by then it has hit the operations of the write one after the
  // other.
  for (u64 operation = 1;; ++operation) {
    SCOPED_TRACE(operation);
    SegmentedStream stream(*streams_, "T_SORTED_7");
    ASSERT_OK(stream.Write(0, bytes.data(), first));
    disk_->Arm(FaultyFileSystem::Fault::kShortenOnce, operation);
    // A shortened operation need not fail the write, so success is accepted too; the bytes read
    // back decide.
    if (Failed(stream.Write(first, bytes.data() + first, bytes.size() - first))) {
      ASSERT_OK(stream.Write(first, bytes.data() + first, bytes.size() - first));
    }
    // Asked before disarming, and disarmed before reading, so that the fault cannot hit the check
    // itself.
    const bool struck = disk_->Struck();
    disk_->Disarm();
    std::vector<char> read(bytes.size());
    ASSERT_OK(stream.Read(0, read.data(), read.size()));
    ASSERT_EQ(read, bytes);
    stream.DropAll();
    if (!struck) break;
  }
}

}  // namespace
}  // namespace nuvpc
