// A reader beside a writer in another process reads the version that it opened, whole, or fails
// with `kCloudChanged`. The writer is a process of its own, started by the test.
#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "support/lod.h"
#include "support/scans.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared.

namespace nuvpc {
namespace {

/// What a reader gets of the current iteration: its points, and those of its level of detail.
struct Digest {
  u64 points = 0;
  // Addition makes the order of nodes and records irrelevant, and overflow just wraps. The hashes
  // need to agree within this process alone, where all digests are made.
  u64 sum = 0;  ///< Of a hash of every record, whatever their order.
  u64 lod_points = 0;

  friend bool operator==(const Digest&, const Digest&) = default;
};

// Requests the position and the id, so the hash covers the bytes of these two attributes and no
// others.
class Summer final : public NUVPCDispatcher {
 public:
  Summer() {
    EXPECT_OK(RequestData(kPositionName, kRead));
    EXPECT_OK(RequestData(kIdName, kRead));
  }

  Result Dispatch(const NodeTuples& tuples) override {
    const auto& [records, node] = tuples.front();
    const u64 size = GetTotalMetaDataSize();
    // Keeps both counters right if nodes are dispatched from several threads at once.
    const std::lock_guard lock(mutex_);
    for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
      ++digest.points;
      digest.sum += std::hash<std::string_view>()({records + i * size, size});
    }
    return kUnchanged;
  }

  Digest digest;

 private:
  std::mutex mutex_;
};

/// Changes the id of every point.
class IdChanger final : public NUVPCDispatcher {
 public:
  IdChanger() { EXPECT_OK(RequestData(kIdName, kReadWrite)); }

  Result Dispatch(const NodeTuples& tuples) override {
    char* records = EditableRecords(tuples.front());
    const u64 count = std::get<NUVPointCloudNode>(tuples.front()).GetClusterPoints();
    for (u64 i = 0; i < count; ++i) {
      // Flips the lowest bit of the id's first byte, so no id keeps its value and the edit is a
      // real change.
      records[i * GetTotalMetaDataSize() + GetMetaDataOffset(kIdName)] ^= 1;
    }
    return kEdited;
  }
};

// The loop also ends when the iterator fails, so the count means nothing until the returned status
// has been checked.
Result Iterate(const NUVPointCloudImpl& cloud, u64& points) {
  points = 0;
  auto id = cloud.CBegin(kIdName);
  for (; id != cloud.CEnd(kIdName); ++id) ++points;
  return id.GetStatus();
}

// Reads the cloud by walk, iterators, query and level of detail, and stops at the first failure. A
// version that changes between two of these steps shows up as a failed status or as counts that
// disagree, which give `kUnexpected`.
Result Read(NUVPointCloudImpl& cloud, Digest& digest) {
  Summer summer;
  NUVPC_TRY(cloud.Dispatch(&summer, {}, Algorithm::kDepthFirst));
  // Replaces the whole digest, so `lod_points` starts from 0 even when the caller reuses one.
  digest = summer.digest;
  // The iterators and a query read the same points.
  u64 iterated = 0;
  NUVPC_TRY(Iterate(cloud, iterated));
  std::unique_ptr<NUVPointSet> set;
  NUVPC_TRY(cloud.Query(set));
  if (iterated != digest.points || set->GetPointCount() != digest.points) return kUnexpected;
  NUVPCLODCache* view = nullptr;
  NUVPC_TRY(cloud.GetLODCache(view));
  NUVPC_TRY(view->Request({std::string(kPositionName), std::string(kIdName)}));
  NUVPC_TRY(view->WaitLoad());
  LODPoints points;
  for (u32 i = 0;; ++i) {
    const Result entry = view->GetEntry(i, points);
    NUVPC_TRY(entry);
    // Failures have already returned above. A result that succeeds without being `kOk` marks the
    // index past the last entry.
    if (entry != kOk) return kOk;
    digest.lod_points += points.count;
  }
}

// Opens a new cloud for each read, so a change that one reader ran into does not stick to the
// next.
Result OpenAndRead(const std::filesystem::path& directory, Digest& digest) {
  const auto cloud = NewCloud();
  NUVPC_TRY(cloud->Open(directory, SmallLODSettings(), {}));
  return Read(*cloud, digest);
}

/// Starts the writer; `Wait` gives its exit status.
class Writer {
 public:
  Writer(const std::filesystem::path& directory, std::vector<std::string> arguments) {
    // Goes in front before any pointer is taken, as inserting moves the strings. {"update", "5"}
    // becomes program, directory, "update", "5".
    arguments.insert(arguments.begin(), {NUVPC_OTHER_PROCESS_WRITER, directory.string()});
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // `posix_spawn` finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  }

  // Waits for the process and reaps it, so it can be called once, and not after `Running` has
  // returned false. A writer killed by a signal gives -1.
  int Wait() {
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Does not block. The call that finds the process ended also reaps it and keeps its status for
  // `Exit`, so it must be the last call.
  bool Running() {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  int Exit() const { return exit_; }

 private:
  pid_t pid_ = 0;
  int exit_ = -1;
};

// Must stay the same as `Rescan` in the writer program: `rescanned_` is computed here and compared
// with what that process stores for the same seed.
Result Rescan(NUVPointCloudImpl& cloud, u32 seed) {
  TestScan scan(RandomPoints(300, seed, {{5, 5, 0}, {12, 9, 10}}, 1000 * seed));
  return cloud.Update(seed, scan, {}, OverlapConfig(0.3), nullptr, nullptr);
}

class OtherProcess : public testing::Test {
 protected:
  // Takes the digest of the cloud with and without the scan of seed 5, then pops the scan. The
  // tests start from `built_`, and the two digests must differ or they could not tell the versions
  // apart.
  void SetUp() override {
    ASSERT_OK(Read(*cloud_, built_));
    ASSERT_OK(Rescan(*cloud_, 5));
    ASSERT_OK(Read(*cloud_, rescanned_));
    ASSERT_OK(cloud_->PopLastUpdateIteration());
    Digest popped;
    ASSERT_OK(Read(*cloud_, popped));
    ASSERT_EQ(popped, built_);
    ASSERT_NE(rescanned_, built_);
    cloud_.Reopen();  // Which makes it a reader.
  }

  int Change(const std::vector<std::string>& arguments) {
    return Writer(cloud_.Directory(), arguments).Wait();
  }

  TestCloud cloud_{RandomPoints(3000, 1), SmallLODSettings()};
  Digest built_;
  Digest rescanned_;
};

TEST_F(OtherProcess, AReaderThatOpenedBeforeTheWriterCommittedIsToldToReopen) {
  using Commands = std::vector<std::vector<std::string>>;
  // The rows share one directory and build on each other: built, then rescanned, then built again,
  // then rescanned by `before`, and last a scan of seed 7, for which there is no digest to
  // compare.
  const struct {
    const char* change;
    Commands before;  // To get to the state that the reader opens.
    Commands change_commands;
    std::optional<Digest> after;
  } rows[] = {
      {"an update", {}, {{"update", "5"}}, rescanned_},
      {"a pop", {}, {{"pop"}}, built_},
      {"a pop and an update with another scan", {{"update", "5"}}, {{"pop"}, {"update", "7"}}, {}},
  };
  std::optional<Digest> state = built_;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    for (const auto& command : row.before) ASSERT_EQ(Change(command), 0);
    // Holds because the one `before` list in the table ends with an update of seed 5.
    if (!row.before.empty()) state = rescanned_;
    cloud_.Reopen();
    Digest read;
    ASSERT_OK(Read(*cloud_, read));
    ASSERT_EQ(read, state);

    for (const auto& command : row.change_commands) ASSERT_EQ(Change(command), 0);
    u64 iterated = 0;
    EXPECT_EQ(Iterate(*cloud_, iterated), kCloudChanged);
    std::unique_ptr<NUVPointSet> set;
    EXPECT_EQ(cloud_->Query(set), kCloudChanged);
    EXPECT_EQ(Read(*cloud_, read), kCloudChanged);
    EXPECT_EQ(Read(*cloud_, read), kCloudChanged) << "and stays so";
    // Nor may it commit: not into what the other has committed, which may reuse what a pop gave
    // back, nor over it, nor take it over unseen. Only an update takes it over, to add to it.
    IdChanger changer;
    const struct {
      const char* commit;
      std::function<Result()> call;
    } commits[] = {
        {"an edit", [&] { return cloud_->Dispatch(&changer, {}, Algorithm::kDepthFirst); }},
        {"new strings",
         [&] {
           // Gives `Commit` something to store, so that it cannot succeed just by having nothing
           // to do.
           cloud_->GetStringRepository().AddString("unseen");
           return cloud_->Commit();
         }},
        {"a rebuild of the level of detail", [&] { return cloud_->BuildLOD(); }},
        {"a pop of an iteration that it has not seen",
         [&] { return cloud_->PopLastUpdateIteration(); }},
        {"a time stamp by a number that may have changed",
         [&] { return cloud_->SetTimePoint(0, 77); }},
    };
    for (const auto& commit : commits) EXPECT_EQ(commit.call(), kCloudChanged) << commit.commit;
    cloud_.Reopen();
    // Read after all the refused commits, so a match with `row.after` also shows that none of them
    // altered what the writer had stored.
    ASSERT_OK(Read(*cloud_, read));
    if (row.after) {
      EXPECT_EQ(read, *row.after);
    }
    state = row.after;
  }
}

TEST_F(OtherProcess, AReaderThatMarksPointsInAVolatileAttributeLeavesTheUpdatesToTheWriter) {
  class Marker final : public NUVPCDispatcher {
   public:
    Marker() { EXPECT_OK(RequestData("MARK", kReadWrite)); }
    Result Dispatch(const NodeTuples& tuples) override {
      char* records = EditableRecords(tuples.front());
      const u64 count = std::get<NUVPointCloudNode>(tuples.front()).GetClusterPoints();
      for (u64 i = 0; i < count; ++i) {
        records[i * GetTotalMetaDataSize() + GetMetaDataOffset("MARK")] = 1;
      }
      return kEdited;
    }
  } marker;
  const auto marks = [&] {
    // Starts out as zeros with one element to spare, so elements that are not filled do not count
    // as marks.
    std::vector<u8> values(built_.points + 1);
    EXPECT_OK(cloud_->GetContainer("MARK")->Clone()->Read(values.data(), values.size()));
    return std::count(values.begin(), values.end(), 1);
  };
  // Registered by a cloud that is a reader. The marks can be set without a commit, as the writer's
  // update below still succeeds.
  ASSERT_OK(cloud_->RegisterVolatileMetaData("MARK", 1));
  ASSERT_OK(cloud_->Dispatch(&marker, {}, Algorithm::kDepthFirst));
  ASSERT_EQ(marks(), built_.points);
  const std::vector<std::string> in_use = ListTemporaries(cloud_.Directory());

  ASSERT_EQ(Change({"update", "5"}), 0);
  EXPECT_EQ(ListTemporaries(cloud_.Directory()), in_use) << "after the writer's sweep";
  EXPECT_EQ(marks(), built_.points);
  // The marks that were made remain readable, but a new pass needs the nodes of a version that has
  // been replaced.
  EXPECT_EQ(cloud_->Dispatch(&marker, {}, Algorithm::kDepthFirst), kCloudChanged);
}

TEST_F(OtherProcess, ReadersBesideAWriterGetOneVersionWholeOrAreToldToReopen) {
  // Twelve rounds of update and pop with seed 5, so the versions that a reader can meet hold
  // either `built_` or `rescanned_`.
  Writer writer(cloud_.Directory(), {"cycle", "5", "12"});
  u64 whole = 0;
  u64 changed = 0;
  for (bool last = false; !last;) {
    // Asked before the read, so the final round reads after the writer has ended. That read has no
    // one to disturb it, which is why `whole` must end above 0.
    last = !writer.Running();
    Digest read;
    const Result result = OpenAndRead(cloud_.Directory(), read);
    if (result == kCloudChanged) {
      ++changed;
      continue;
    }
    ASSERT_OK(result);
    EXPECT_TRUE(read == built_ || read == rescanned_)
        << read.points << " points and " << read.lod_points << " in the level of detail";
    ++whole;
  }
  EXPECT_EQ(writer.Exit(), 0);
  EXPECT_GT(whole, 0U) << "with " << changed << " told to reopen";
  Digest read;
  // The last pop brought back the same points, yet the reader is refused: it is the version that
  // counts, not the content.
  EXPECT_EQ(Read(*cloud_, read), kCloudChanged) << "the reader that opened before the writer began";
}

}  // namespace
}  // namespace nuvpc
