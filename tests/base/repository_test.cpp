/*
 * Tests the directory store beneath a cloud: streams, locks between threads and objects, and
 * headers whose commit replaces the old state in one step. Streams are written first, in place or
 * staged, and a commit then puts the staged ones in place, protects the streams that the header
 * names and seals those marked for it. Where a failure is needed, a faulty file system is passed
 * in with the options; it fails a chosen step, loses a sync or drops what was not synced. The
 * directory is then opened afresh to see what a later reader would find.
 */
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <random>
#include <thread>

#include <cstring>

#include "base/repository/header_file.h"
#include "base/util/bytes.h"
#include "support/faulty_file_system.h"
#include "support/testing.h"

namespace nuvpc {
namespace {

using testing::ElementsAre;
using Repository = std::unique_ptr<NUVPCIDataRepository>;
using Fault = FaultyFileSystem::Fault;

// A stream that could not be created counts as a write fault, like a short write. The flush
// matters because a buffered write can fail as late as that.
Result Put(std::unique_ptr<NUVPCOutputStream> stream, std::string_view text) {
  return stream && stream->Write(text.data(), text.size()) == text.size() ? stream->Flush()
                                                                          : kWriteFault;
}

// Asks for one byte more than the stream holds, so the read must stop at the end by itself. A
// missing stream gives a text of its own and is not mistaken for an empty one.
std::string Get(NUVPCIDataRepository& repository, std::string_view name) {
  const auto stream = repository.OpenInputStream(name);
  if (!stream) return "(none)";
  std::string text(stream->GetSize(), ' ');
  EXPECT_EQ(stream->Read(text.data(), text.size() + 1), text.size());
  return text;
}

class RepositoryTest : public testing::Test {
 protected:
  // ASSERT macros work only in functions that return void, so a failure is recorded here and the
  // caller goes on with whatever repository it got.
  Repository Create(const RepositoryOptions& options = {.durable = false}) {
    Repository repository;
    EXPECT_OK(NUVPCIDataRepository::Create(directory_.Path(), options, repository));
    return repository;
  }
  Repository Open(const RepositoryOptions& options = {.durable = false}) {
    Repository repository;
    EXPECT_OK(NUVPCIDataRepository::Open(directory_.Path(), options, repository));
    return repository;
  }

  TempDirectory directory_;
};

TEST_F(RepositoryTest, PlainAndSplitStreamsReadBackWritesOfEverySize) {
  const Repository repository = Create({.split_files = true, .durable = false});
  // The table counts elements, here of 3 bytes each: the parts take 3,000, 3 and 210,000 bytes.
  // The last part is not held to its 5 elements but takes the rest, as the listing at the end
  // shows no fifth file.
  repository->TakeSplitTable({1000, 1, 70'000, 5});
  std::mt19937 random(1);
  std::string expected(900'000, ' ');
  std::generate(expected.begin(), expected.end(), random);
  // The bound is a power of two from 1 to 131,072, so tiny and large sizes both come up often.
  // Zero is possible too, and the size never exceeds what is left.
  const auto next_size = [&](u64 done) {
    return std::min<u64>(random() % (1 << random() % 18), expected.size() - done);
  };

  for (const bool split : {false, true}) {
    const char* name = split ? "SPLIT" : "PLAIN";
    const auto out =
        split ? repository->CreateSizedStream(name, 3) : repository->CreateStream(name);
    while (out->Tell() < expected.size()) {
      const u64 size = next_size(out->Tell());
      ASSERT_EQ(out->Write(&expected[out->Tell()], size), size);
    }
    ASSERT_OK(out->Flush());
    expected.replace(2990, 20, 20, 'x');  // Across the whole of the second part.
    // Bytes 2990 to 3009 are ten of the first part, the three of the second and seven of the
    // third, so a single write has to cross two borders.
    ASSERT_EQ(repository->OpenOutputStream(name)->WriteAt(2990, &expected[2990], 20), 20U);

    const auto in = repository->OpenStream(name);
    for (int read = 0; read < 200; ++read) {
      // One read in four jumps to a random place and the others go on from where the last one
      // ended, so both seeking and the running position are tested.
      const u64 at = read % 4 == 0 ? random() % expected.size() : in->Tell();
      std::string got(next_size(at), ' ');
      ASSERT_OK(in->Seek(at));
      ASSERT_EQ(in->Read(got.data(), got.size()), got.size());
      ASSERT_TRUE(got == expected.substr(at, got.size())) << name << " at " << at;
    }
    EXPECT_TRUE(Get(*repository, name) == expected);
    EXPECT_EQ(in->Seek(expected.size() + 1), kInvalidArgument);
  }
  EXPECT_THAT(ListFiles(directory_.Path()),
              ElementsAre("PLAIN", "SPLIT.0", "SPLIT.1", "SPLIT.2", "SPLIT.3"));
  EXPECT_EQ(std::filesystem::file_size(directory_ / "SPLIT.2"), 210'000U);
}

TEST_F(RepositoryTest, APlainStreamHidesTheSplitOneOfItsNameUntilItIsRemoved) {
  const Repository repository = Create({.split_files = true, .durable = false});
  repository->TakeSplitTable({1, 1, 1});
  ASSERT_OK(Put(repository->CreateSizedStream("A", 1), "old"));
  ASSERT_OK(Put(repository->CreateStream("A"), "plain"));
  // With the first table "old" lay in three parts of one byte. Now "split" takes two, "sp" and
  // "lit", so the third part of the old stream has to go; left behind, it would show in the
  // listing that must be empty at the end.
  repository->TakeSplitTable({2, 3});
  ASSERT_OK(Put(repository->CreateSizedStream("A", 1), "split"));
  for (const char* expected : {"plain", "split"}) {
    EXPECT_EQ(Get(*repository, "A"), expected);
    EXPECT_OK(repository->RemoveStream("A"));
  }
  EXPECT_EQ(repository->RemoveStream("A"), kNotFound);
  EXPECT_THAT(ListFiles(directory_.Path()), testing::IsEmpty());
}

TEST_F(RepositoryTest, RefusesNamesThatLeaveTheDirectoryAndMoreThanTheDiskHolds) {
  const Repository repository = Create();
  // The stream exists, so a rename that is refused below can be due only to the new name.
  ASSERT_OK(Put(repository->CreateStream("A"), "a"));
  for (const char* name : {"../x", "/tmp/x", "a\\b", "..", "", "DEF_HEADER", "A.0", "A.staged-1"}) {
    EXPECT_EQ(repository->CreateStream(name), nullptr) << name;
    EXPECT_EQ(repository->RenameStream("A", name), kBadName) << name;
    EXPECT_EQ(repository->RemoveStream(name), kBadName) << name;
  }
  EXPECT_EQ(repository->Reserve(u64{1} << 62), kDiskFull);
  EXPECT_OK(repository->Reserve(160));
}

TEST_F(RepositoryTest, AFailedBufferedWriteIsReportedByEveryLaterCall) {
  const auto disk = FaultyFileSystem::Make();
  const Repository repository = Create(disk->Options());
  const auto stream = repository->CreateStream("A");
  ASSERT_EQ(stream->Write("abcd", 4), 4U);
  disk->Arm(Fault::kShortenOnce, 1);
  EXPECT_EQ(stream->Flush(), kWriteFault);
  // The fault strikes once and the disk works again, yet the stream has to remember it: the bytes
  // lost from the buffer would otherwise leave a gap that no later call reports.
  EXPECT_EQ(stream->Write("e", 1), 0U);
  EXPECT_EQ(stream->Flush(), kWriteFault);
}

TEST_F(RepositoryTest, LocksExcludeOtherThreadsAndReenter) {
  const Repository repository = Create();
  const auto try_lock = [&](std::string_view key, StreamFlags flags, bool wait) {
    return RepoScopedLockable(*repository, key, flags).TryLock(wait);
  };
  constexpr std::string_view kAll = NUVPCIDataRepository::GLOBAL_KEYNAME;
  const struct {
    std::string_view held;
    StreamFlags held_flags;
    std::string_view wanted;
    StreamFlags wanted_flags;
    bool excluded;
  } cases[] = {{"A", kRead, "A", kRead, false},           {"A", kRead, "A", kReadWrite, true},
               {"A", kReadWrite, "A", kRead, true},       {"A", kReadWrite, "B", kReadWrite, false},
               {kAll, kReadWrite, "A", kRead, true},      {kAll, kRead, "A", kRead, false},
               {kAll, kRead, "A", kReadWrite, true},      {"A", kRead, kAll, kReadWrite, true},
               {kAll, kReadWrite, kAll, kReadWrite, true}};
  for (const auto& row : cases) {
    SCOPED_TRACE(&row - cases);
    const Result granted = row.wanted_flags == kReadWrite ? kWriteAccess : kReadAccess;
    const auto elsewhere = [&](bool wait) {
      return std::async(std::launch::async, try_lock, row.wanted, row.wanted_flags, wait);
    };
    // Declared outside the block that holds the lock. The future of an async call waits for its
    // task when it is destroyed; inside the block it would go before the lock does, and the task
    // waits for that lock, so the two would block each other.
    std::future<Result> waiting;
    {
      RepoScopedLockable held(*repository, row.held, row.held_flags);
      ASSERT_OK(held.TryLock(false));
      // The thread that holds a lock is granted it again in all these cases, even when it holds a
      // read lock and asks to write.
      EXPECT_EQ(try_lock(row.wanted, row.wanted_flags, false), granted);
      EXPECT_EQ(elsewhere(false).get(), row.excluded ? kLocked : granted);
      waiting = elsewhere(true);
    }
    EXPECT_EQ(waiting.get(), granted);
  }
}

// Two readers take turns with a read lock, each taking it while the other holds it, as walks on two
// threads may. A writer that waits gets its turn: from then on the readers are refused.
TEST_F(RepositoryTest, AWaitingWriterIsNotKeptOutByReadersThatTakeTurns) {
  const Repository repository = Create();
  constexpr int kRounds = 20'000;
  std::atomic<int> turn = 0;
  std::atomic<int> rounds = 0;
  std::atomic<bool> refused = false;
  const auto reader = [&](int me) {
    std::unique_ptr<RepoScopedLockable> held;
    while (rounds < kRounds && !refused) {
      if (turn != me) {
        std::this_thread::yield();
        continue;
      }
      held.reset();  // The other reader holds the lock meanwhile.
      held = std::make_unique<RepoScopedLockable>(*repository, "A", kRead);
      // The turn passes while this reader still holds its lock, and the other drops its old lock
      // only then. From the second turn on the key is therefore never free between rounds, and a
      // writer gets in only if new readers are refused for its sake. A refusal ends both loops,
      // which releases both locks.
      if (held->TryLock(false) != kReadAccess) refused = true;
      ++rounds;
      turn = 1 - me;
    }
    held.reset();
    turn = 1 - me;
  };
  std::thread first(reader, 0);
  std::thread second(reader, 1);
  while (rounds < 10) std::this_thread::yield();
  constexpr std::string_view kAll = NUVPCIDataRepository::GLOBAL_KEYNAME;
  EXPECT_EQ(RepoScopedLockable(*repository, kAll, kReadWrite).TryLock(true), kWriteAccess);
  // The writer's lock has ended with the statement above. A count below the limit shows that the
  // writer got in because the readers were refused, not because they had run out of rounds.
  const int seen = rounds;
  first.join();
  second.join();
  EXPECT_TRUE(refused);
  EXPECT_LT(seen, kRounds);
}

TEST_F(RepositoryTest, OneWriterAtATimeWhoSweepsOnlyTheLibrarysTemporaries) {
  Repository first = Create();
  ASSERT_OK(first->CommitHeader(std::string("one")));
  const Repository second = Open();
  // Asking to wait does not help here: another object's claim as the writer is reported and not
  // waited for.
  EXPECT_EQ(RepoScopedLockable(*second, "A", kReadWrite).TryLock(true), kOtherWriter);
  EXPECT_EQ(RepoScopedLockable(*second, "A", kRead).TryLock(true), kReadAccess);
  EXPECT_EQ(second->CreateStream("A"), nullptr);
  ASSERT_OK(first->CommitHeader(std::string("two")));
  first.reset();

  for (const char* left : {"T_SORTED_3", "A.staged-3", "tmp_notes"})
    WriteFile(directory_ / left, {});
  // This object read the header "one" and the directory now has "two", so its commit is refused
  // until it has read the header again. The attempt still made it the writer, and that swept the
  // leftovers with the library's names, while tmp_notes stayed.
  EXPECT_EQ(second->CommitHeader(std::string("three")), kHeaderStale);
  EXPECT_THAT(ListFiles(directory_.Path()), ElementsAre("DEF_HEADER", "tmp_notes"));
  std::vector<char> header;
  ASSERT_OK(second->ReadHeader(header));
  EXPECT_OK(second->CommitHeader(std::string("three")));
}

// A reader learns of a commit by the header that it read no longer being the directory's. A copy
// of the directory made with hard links, as some backups are, gives that file a second name.
TEST_F(RepositoryTest, AReaderSeesACommitThoughItsHeaderHasAnotherName) {
  Repository writer = Create();
  ASSERT_OK(writer->CommitHeader(std::string("one")));
  const Repository reader = Open();
  EXPECT_OK(reader->CheckCurrent());
  const TempDirectory copy;
  // The second name keeps the old header's file linked after the commit has replaced it. Asking
  // whether the file that was read has lost its last name would therefore miss the change.
  std::filesystem::create_hard_link(directory_ / "DEF_HEADER", copy / "DEF_HEADER");
  ASSERT_OK(writer->CommitHeader(std::string("two")));
  EXPECT_EQ(reader->CheckCurrent(), kCloudChanged);
}

TEST_F(RepositoryTest, OnlyACommitReplacesOrRemovesTheStreamsThatTheHeaderNames) {
  const Repository repository = Create();
  ASSERT_OK(Put(repository->CreateStream("NAMED"), "old"));
  // No header names this stream, so renaming it onto a protected name can fail only because of the
  // target.
  ASSERT_OK(Put(repository->CreateStream("SPARE"), "spare"));
  const std::vector<NamedStream> named{{"NAMED"}, {"SEALED", true}};
  ASSERT_OK(Put(repository->CreateStream("SEALED"), "sealed"));
  ASSERT_OK(repository->CommitHeader(std::string("one"), named));

  for (const char* name : {"NAMED", "SEALED"}) {
    EXPECT_EQ(repository->CreateStream(name), nullptr) << name;
    EXPECT_EQ(repository->CreateSizedStream(name, 4), nullptr) << name;
    EXPECT_EQ(repository->RemoveStream(name), kStreamCommitted) << name;
    EXPECT_EQ(repository->RenameStream(name, "ELSEWHERE"), kStreamCommitted) << name;
    EXPECT_EQ(repository->RenameStream("SPARE", name), kStreamCommitted) << name;
  }
  EXPECT_EQ(Get(*Open(), "NAMED"), "old");
  EXPECT_EQ(Get(*Open(), "SEALED"), "sealed");

  // A staged stream takes the place, and the next commit that does not name one frees it.
  ASSERT_OK(Put(repository->CreateStagedStream("NAMED"), "new"));
  ASSERT_OK(repository->CommitHeader(std::string("two"), named));
  EXPECT_EQ(Get(*Open(), "NAMED"), "new");
  // This commit passes no list of names, so it gives up the protection of both streams, sealed or
  // not.
  ASSERT_OK(repository->CommitHeader(std::string("three")));
  EXPECT_OK(repository->RemoveStream("NAMED"));
  EXPECT_NE(repository->CreateStream("SEALED"), nullptr);
}

TEST_F(RepositoryTest, ASealedStreamIsCheckedUpToTheLengthThatTheCommitNamed) {
  const std::vector<NamedStream> named{
      {"WHOLE", true}, {"PREFIX", true, 3}, {"STAGED", true}, {"PLAIN"}};
  struct Row {
    const char* stream;
    std::string bytes;  // Written over it after the commit.
    Result checked;
  };
  // PREFIX is sealed for its first 3 bytes: "pre and more" still passes, "prE" differs within them
  // and "pr" is too short. The result kRemark stands for a stream without a seal, whether the
  // commit named it or not.
  const Row rows[] = {
      {"WHOLE", "whole", kOk},           {"WHOLE", "wholE", kStreamDamaged},
      {"WHOLE", "whol", kStreamDamaged}, {"PREFIX", "pre and more", kOk},
      {"PREFIX", "prE", kStreamDamaged}, {"PREFIX", "pr", kStreamDamaged},
      {"STAGED", "staged", kOk},         {"STAGED", "old", kStreamDamaged},
      {"PLAIN", "anything", kRemark},    {"UNNAMED", "anything", kRemark},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.stream << " " << row.bytes);
    ASSERT_OK(WYNDeleteDirectory(directory_.Path()));
    {
      const Repository repository = Create();
      // STAGED gets a plain "x" first, so the commit has two contents to choose from and must seal
      // the staged one, which takes the place of the other.
      for (const char* name : {"WHOLE", "PREFIX", "PLAIN", "STAGED"}) {
        ASSERT_OK(Put(repository->CreateStream(name), name == std::string("PREFIX") ? "pre" : "x"));
      }
      ASSERT_OK(Put(repository->CreateStream("WHOLE"), "whole"));
      ASSERT_OK(Put(repository->CreateStagedStream("STAGED"), "staged"));
      ASSERT_OK(repository->CommitHeader(std::string("one"), named));
    }
    const Repository reader = Open();
    EXPECT_EQ(reader->CheckStream(row.stream), row.checked == kRemark ? kRemark : kOk);
    WriteFile(directory_ / row.stream, {row.bytes.begin(), row.bytes.end()});
    EXPECT_EQ(Open()->CheckStream(row.stream), row.checked);
  }
}

// A commit seals afresh what was written since the last seal and keeps the seal of the rest, so
// that damage on the disk is never sealed in, nor a stream that is lost asked for.
TEST_F(RepositoryTest, ACommitKeepsTheSealOfWhatNothingWroteSince) {
  using Change = std::function<void(NUVPCIDataRepository&, NUVPCOutputStream & opened_before)>;
  constexpr u64 kWhole = NamedStream::kWholeStream;
  // Writes to the file directly, so the repository is not told. The next commit must then keep the
  // old seal, against which the new bytes fail.
  const auto damage = [this](const char* file, const char* bytes) {
    return [this, file, bytes](auto&, auto&) {
      WriteFile(directory_ / file, {bytes, bytes + std::strlen(bytes)});
    };
  };
  const auto remove = [this](const char* file) {
    return [this, file](auto&, auto&) { std::filesystem::remove(directory_ / file); };
  };
  // Writes a single byte through the repository, which thereby learns that the stream has changed
  // and has to be sealed again.
  const auto write = [](const char* stream, u64 at, const char* bytes) {
    return [=](NUVPCIDataRepository& repository, auto&) {
      ASSERT_EQ(repository.OpenOutputStream(stream)->WriteAt(at, bytes, 1), 1U);
    };
  };
  const auto both = [](Change first, Change second) {
    return [=](NUVPCIDataRepository& repository, NUVPCOutputStream& opened) {
      first(repository, opened);
      second(repository, opened);
    };
  };
  const Change stage = [](auto& repository, auto&) {
    ASSERT_OK(Put(repository.CreateStagedStream("PLAIN"), "new"));
  };
  const struct {
    const char* change;
    Change apply;
    const char* stream;
    u64 length;  // Of the second commit's seal.
    Result checked;
  } rows[] = {
      {"damaged on the disk", damage("PLAIN", "plaiN"), "PLAIN", kWhole, kStreamDamaged},
      {"removed on the disk", remove("PLAIN"), "PLAIN", kWhole, kStreamDamaged},
      {"a part removed on the disk", remove("SPLIT.1"), "SPLIT", kWhole, kStreamDamaged},
      {"written in place", write("PLAIN", 0, "P"), "PLAIN", kWhole, kOk},
      {"written in place in its last part", write("SPLIT", 3, "I"), "SPLIT", kWhole, kOk},
      // What lies below the additions must still be what was sealed.
      {"added to", write("PLAIN", 5, "+"), "PLAIN", kWhole, kOk},
      {"added to, damaged below", both(damage("PLAIN", "plaiN"), write("PLAIN", 5, "+")), "PLAIN",
       kWhole, kStreamDamaged},
      {"added to, a part below damaged", both(damage("SPLIT.0", "sP"), write("SPLIT", 5, "+")),
       "SPLIT", kWhole, kStreamDamaged},
      {"written by a stream opened before the last commit",
       [](auto&, NUVPCOutputStream& opened) { ASSERT_EQ(opened.WriteAt(1, "L", 1), 1U); }, "PLAIN",
       kWhole, kOk},
      {"replaced by a staged stream", stage, "PLAIN", kWhole, kOk},
      {"staged, discarded and damaged",
       both(both(stage, [](auto& repository, auto&) { repository.DiscardStagedStreams(); }),
            damage("PLAIN", "plaiN")),
       "PLAIN", kWhole, kStreamDamaged},
      {"dropped by a commit, removed and written afresh",
       [](auto& repository, auto&) {
         // This commit names no streams, which frees PLAIN for removal. Its old seal must not come
         // back when the last commit names it again.
         ASSERT_OK(repository.CommitHeader(std::string("between")));
         ASSERT_OK(repository.RemoveStream("PLAIN"));
         ASSERT_OK(Put(repository.CreateStream("PLAIN"), "again"));
       },
       "PLAIN", kWhole, kOk},
      {"sealed shorter", [](auto&, auto&) {}, "PREFIX", 2, kOk},
      {"sealed shorter, damaged within", damage("PREFIX", "pRefix"), "PREFIX", 2, kStreamDamaged},
      // Which of its bytes no longer hold is not known, so none are trusted.
      {"sealed shorter, damaged beyond", damage("PREFIX", "prEfix"), "PREFIX", 2, kStreamDamaged},
      {"sealed longer", [](auto&, auto&) {}, "PREFIX", 6, kOk},
      {"sealed longer, damaged within", damage("PREFIX", "Prefix"), "PREFIX", 6, kStreamDamaged},
      {"sealed shorter and removed", remove("PREFIX"), "PREFIX", 2, kStreamDamaged},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    ASSERT_OK(WYNDeleteDirectory(directory_.Path()));
    {
      const Repository repository = Create({.split_files = true, .durable = false});
      // With elements of one byte "split" becomes "sp" in SPLIT.0 and "lit" in SPLIT.1. Offset 3
      // thus lies in the last part, and offset 5 is the end of the stream, where additions go.
      repository->TakeSplitTable({2, 2});
      ASSERT_OK(Put(repository->CreateStream("PLAIN"), "plain"));
      ASSERT_OK(Put(repository->CreateStream("PREFIX"), "prefix"));
      ASSERT_OK(Put(repository->CreateSizedStream("SPLIT", 1), "split"));
      // Opened before the first commit and kept across it, so that one row can write through a
      // stream older than the seal.
      const auto opened = repository->OpenOutputStream("PLAIN");
      const auto named = [&](u64 prefix_length) {
        return std::vector<NamedStream>{
            {"PLAIN", true}, {"SPLIT", true}, {"PREFIX", true, prefix_length}};
      };
      // PREFIX is first sealed for 3 bytes, "pre". A second seal of 2 therefore shortens it and
      // one of 6 extends it to the whole text.
      ASSERT_OK(repository->CommitHeader(std::string("one"), named(3)));
      row.apply(*repository, *opened);
      // Compares the text and not the pointers, which is what two const char pointers would give.
      // In the other rows the length stays at 3 and the row's own length is not used.
      const bool prefix = row.stream == std::string("PREFIX");
      // The commit succeeds even for damaged or missing streams. The loss must show later, when a
      // reader checks the stream, and the streams that a row leaves alone must still pass.
      ASSERT_OK(repository->CommitHeader(std::string("two"), named(prefix ? row.length : 3)));
    }
    const Repository reader = Open();
    for (const char* stream : {"PLAIN", "SPLIT", "PREFIX"}) {
      EXPECT_EQ(reader->CheckStream(stream), stream == std::string(row.stream) ? row.checked : kOk)
          << stream;
    }
  }
}

TEST(Checksum, IsTheStandardCrc32AndContinuesAcrossPieces) {
  EXPECT_EQ(Crc32(std::string_view("123456789")), 0xCBF43926U);
  std::string bytes(1000, ' ');
  std::generate(bytes.begin(), bytes.end(), std::mt19937(2));
  // Works as a slow reference for the library's function. The register starts with all bits set
  // and is inverted once at the end, hence the ~ in the comparison.
  u32 bitwise = ~0U;  // By the definition, a bit at a time.
  for (const char byte : bytes) {
    bitwise ^= static_cast<u8>(byte);
    for (int bit = 0; bit < 8; ++bit) bitwise = (bitwise >> 1) ^ (bitwise & 1 ? 0xEDB88320 : 0);
  }
  const std::string_view all(bytes);
  // The cuts at 0 and 1000 leave one piece empty, which must not change the running checksum that
  // the second argument carries on.
  for (const std::size_t cut : {0, 1, 7, 8, 9, 500, 999, 1000}) {
    EXPECT_EQ(Crc32(all.substr(cut), Crc32(all.substr(0, cut))), ~bitwise) << cut;
  }
}

TEST_F(RepositoryTest, AHeaderOfTheFirstVersionOpensAndSealsNothing) {
  // Magic, version 1, generation 1, no staged streams, the sized content, and its checksum.
  ByteWriter writer;
  // The version lies right after the eight bytes of the magic, followed by eight bytes of
  // generation and one for the staged streams, 19 bytes in all before the content.
  writer.PutBytes(std::string_view("NUVPCHDR"))
      .Put(u16{1}, u64{1}, u8{0})
      .PutSized(std::string_view("old"));
  std::vector<char> bytes = writer.Take();
  // Taken before the buffer grows, so the checksum covers what precedes it and not itself.
  const u32 crc = Crc32(bytes);
  bytes.resize(bytes.size() + sizeof crc);
  std::memcpy(bytes.data() + bytes.size() - sizeof crc, &crc, sizeof crc);
  std::filesystem::create_directories(directory_.Path());
  WriteFile(directory_ / "DEF_HEADER", bytes);
  WriteFile(directory_ / "A", {'a'});

  const Repository repository = Open();
  std::vector<char> header;
  ASSERT_OK(repository->ReadHeader(header));
  EXPECT_EQ(std::string(header.begin(), header.end()), "old");
  EXPECT_EQ(repository->CheckStream("A"), kRemark);
  ASSERT_OK(repository->CommitHeader(std::string("new"), std::vector<NamedStream>{{"A", true}}));
  EXPECT_OK(Open()->CheckStream("A"));
}

/// Commits a header that says what the streams must hold.
Result CommitVersion(NUVPCIDataRepository& repository, const std::string& version) {
  // Covers both ways in which a stream arrives: NEW_ plus the version is a name the directory did
  // not have, while A and B are staged and replace the older ones only when the header is
  // committed.
  NUVPC_TRY(Put(repository.CreateStream("NEW_" + version), version));
  NUVPC_TRY(Put(repository.CreateStagedStream("A"), version));
  NUVPC_TRY(Put(repository.CreateStagedStream("B"), version));
  return repository.CommitHeader(version);
}

std::string CommittedVersion(NUVPCIDataRepository& repository) {
  std::vector<char> header;
  EXPECT_OK(repository.ReadHeader(header));
  const std::string version(header.begin(), header.end());
  // The header says which version to expect, so a mixture, such as the new header with an old A,
  // fails here whichever version was found.
  for (const std::string& name : {"NEW_" + version, std::string("A"), std::string("B")}) {
    EXPECT_EQ(Get(repository, name), version) << name;
  }
  return version;
}

TEST_F(RepositoryTest, ACommitCutOffAtAnyStepLeavesTheOldStateOrTheNew) {
  enum class Cut { kFailure, kShortWrite, kPowerCut, kPowerCutLosingNames };
  for (const Cut cut :
       {Cut::kFailure, Cut::kShortWrite, Cut::kPowerCut, Cut::kPowerCutLosingNames}) {
    const auto disk = FaultyFileSystem::Make();
    // The fault moves one step further each round, until a round ends without its being reached;
    // that one is a commit that went through undisturbed.
    for (u64 step = 1; step == 1 || disk->Struck(); ++step) {
      SCOPED_TRACE(testing::Message() << "cut " << static_cast<int>(cut) << " at " << step);
      ASSERT_OK(WYNDeleteDirectory(directory_.Path()));
      ASSERT_OK(CommitVersion(*Create(), "old"));
      Repository repository = Open(disk->Options());
      // After a power cut nothing more can be done, so both of its kinds fail for good. The other
      // two strike once and leave the repository able to clean up after itself.
      disk->Arm(cut == Cut::kFailure      ? Fault::kFailOnce
                : cut == Cut::kShortWrite ? Fault::kShortenOnce
                                          : Fault::kFailForGood,
                step);
      const Result result = CommitVersion(*repository, "new");
      // Closes while the fault is still armed, so the closing cannot do what a power cut would
      // have prevented.
      repository.reset();
      disk->Disarm();
      // Unsynced data is dropped after each kind of cut, so a commit that reported success must
      // have had its data synced by then.
      disk->LoseUnsynced(cut == Cut::kPowerCutLosingNames);

      const std::string version = CommittedVersion(*Open());
      // A commit in doubt may have left either version, but CommittedVersion has already required
      // that the streams match the header. With any other result the caller must be able to rely
      // on it: new on success, old on failure.
      if (result != kCommitInDoubt) {
        EXPECT_EQ(version, Succeeded(result) ? "new" : "old");
      }
      // The leftovers of the cut must not hinder the next writer, who also has to clear them away.
      ASSERT_OK(CommitVersion(*Open(), "next"));
      EXPECT_EQ(CommittedVersion(*Open()), "next");
      EXPECT_THAT(ListTemporaries(directory_.Path()), testing::IsEmpty());
    }
  }
}

// A disk that failed to sync a file may have dropped what it was given, and yet report the next
// sync of that file as a success. So no sync or commit succeeds until the file is made afresh or
// removed: once it is, the commit stands a power cut.
TEST_F(RepositoryTest, NothingIsDurableWhileAFileThatASyncMayHaveLostRemains) {
  const auto disk = FaultyFileSystem::Make();
  const struct {
    // The name of the file on the disk: stream A, staged for the directory's second commit, lies
    // in A.staged-2. The first two rows make the lost file afresh and the third removes it.
    const char* lost;
    std::function<Result(NUVPCIDataRepository&)> rewrite;
  } rows[] = {
      {"A.staged-2",
       [](auto& repository) { return Put(repository.CreateStagedStream("A"), "new"); }},
      {"NEW_new", [](auto& repository) { return Put(repository.CreateStream("NEW_new"), "new"); }},
      {"NEW_old", [](auto& repository) { return repository.RemoveStream("NEW_old"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lost);
    ASSERT_OK(WYNDeleteDirectory(directory_.Path()));
    ASSERT_OK(CommitVersion(*Create(), "old"));
    Repository repository = Open(disk->Options());
    for (const std::string name : {"A", "B"}) {
      ASSERT_OK(Put(repository->CreateStagedStream(name), "new"));
    }
    ASSERT_OK(Put(repository->CreateStream("NEW_new"), "new"));
    // Changes an older stream in place, so that its file is also waiting for a sync when the third
    // row loses it.
    ASSERT_EQ(repository->OpenOutputStream("NEW_old")->WriteAt(0, "O", 1), 1U);
    disk->LoseNextSync(directory_ / row.lost);
    EXPECT_EQ(repository->SyncStreams(), kWriteFault);
    // Only one sync was lost, so the disk would now report success. The repository has to remember
    // the failure by itself, or this call and the commit after it would vouch for bytes that are
    // gone.
    EXPECT_EQ(repository->SyncStreams(), kWriteFault);
    EXPECT_EQ(repository->CommitHeader(std::string("new")), kWriteFault);
    ASSERT_OK(row.rewrite(*repository));
    ASSERT_OK(repository->CommitHeader(std::string("new")));
    repository.reset();
    disk->LoseUnsynced(false);

    const Repository reopened = Open();
    std::vector<char> header;
    ASSERT_OK(reopened->ReadHeader(header));
    EXPECT_EQ(std::string(header.begin(), header.end()), "new");
    for (const char* name : {"A", "B", "NEW_new"}) EXPECT_EQ(Get(*reopened, name), "new") << name;
  }
}

TEST_F(RepositoryTest, ACommitWaitsForASyncThatRunsOutsideTheLock) {
  const auto disk = FaultyFileSystem::Make();
  ASSERT_OK(CommitVersion(*Create(), "old"));
  Repository repository = Open(disk->Options());
  for (const std::string name : {"A", "B"}) {
    ASSERT_OK(Put(repository->CreateStagedStream(name), "new"));
  }
  ASSERT_OK(Put(repository->CreateStream("NEW_new"), "new"));
  disk->HoldSyncs(directory_.Path() / "NEW_new");
  auto syncing = std::async(std::launch::async, [&] { return repository->SyncStreams(); });
  // Goes on only when the sync is known to be under way, or the commit could start first and have
  // nothing to wait for.
  ASSERT_TRUE(disk->AwaitHeldSync());

  // Were the header on the disk first, it could name a stream that is not.
  auto committing =
      std::async(std::launch::async, [&] { return repository->CommitHeader(std::string("new")); });
  // A commit that does not wait would be finished by now. On a slow machine the time may run out
  // for another reason, but that only lets a mistake pass and never fails a commit that behaves.
  EXPECT_EQ(committing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  disk->ReleaseSyncs();
  EXPECT_OK(syncing.get());
  EXPECT_OK(committing.get());
  repository.reset();
  // Both calls reported success, so dropping the unsynced data must cost nothing.
  disk->LoseUnsynced(false);
  EXPECT_EQ(CommittedVersion(*Open()), "new");
}

}  // namespace
}  // namespace nuvpc
