#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/platform/platform.h"
#include "nuvpc/repository.h"

namespace nuvpc {

/// Stands under the real repository and lets its Nth operation on the disk go wrong. It stands in
/// for the disk's syncs as well, which keeps tests fast. Threads may share it.
class FaultyFileSystem final : public FileSystem,
                               public std::enable_shared_from_this<FaultyFileSystem> {
 public:
  enum class Fault {
    kFailOnce,
    kShortenOnce,  ///< A read or write moves half its bytes; anything else fails.
    kFailForGood,  ///< That operation and all after it fail, as they do for a process that died.
    kFullOnce,     ///< Counts writes only: that one moves nothing, for want of room on the disk.
  };

  static std::shared_ptr<FaultyFileSystem> Make() { return std::make_shared<FaultyFileSystem>(); }

  /// `options` with this file system in them.
  RepositoryOptions Options(RepositoryOptions options = {});

  /// The operation to go wrong, counting from 1 and from now.
  void Arm(Fault fault, u64 operation);
  void Disarm();
  /// Whether the armed operation was reached.
  bool Struck() const;
  /// Whether the sync of a file has failed since `Arm`, after which the repository object trusts no
  /// later sync.
  bool FailedASync() const;
  /// Makes the disk hold no more than `bytes` in all its files, as far as the free space that it
  /// reports goes; nothing stops a write. After `answers` questions for the free space, it is
  /// full, as if another program had filled it.
  void SetCapacity(u64 bytes, u64 answers = ~u64{0});
  /// Makes the files below `directory` share that room, whichever directory inside it is asked,
  /// as a cloud shares its disk with the scratch directories in it. Until then, each directory
  /// that is asked counts only its own files.
  void SetDisk(const Path& directory);

  /// Keeps each sync of the file at `path`, once it has begun, waiting until `ReleaseSyncs`.
  void HoldSyncs(const Path& path);
  /// Waits until a sync of that file is held, and says whether one was within the time.
  bool AwaitHeldSync(std::chrono::seconds limit = std::chrono::seconds(60));
  void ReleaseSyncs();
  /// Makes the next sync of the file at `path` fail as a disk does that has lost what it was given:
  /// the later syncs of that file succeed, but the disk keeps what it held before, until the file
  /// is emptied by being made afresh, or removed.
  void LoseNextSync(const Path& path);

  /// Cuts the power: every file gets back the bytes that it had when it was last synced. Names stay
  /// as they are, or with `lose_names` go back to what they were at the directory's last sync.
  /// Nothing may have the directory open.
  void LoseUnsynced(bool lose_names);

  Result Open(const Path& path, Mode mode, std::unique_ptr<File>& file) override;
  Result Rename(const Path& from, const Path& to) override;
  Result Remove(const Path& path) override;
  Result MakeDirectory(const Path& directory) override;
  Result List(const Path& directory, std::vector<std::string>& names) override;
  Result SyncDirectory(const Path& directory) override;
  Result LockDirectory(const Path& directory, std::unique_ptr<DirectoryLock>& lock) override;
  Result FreeBytes(const Path& directory, u64& bytes) override;

 private:
  class FaultyFile;
  /// What the disk holds for one file, whatever its name.
  using SyncedBytes = std::shared_ptr<std::vector<char>>;

  enum class Outcome { kFine, kShort, kFailed, kFull };
  /// For `write`, also whether the disk has room.
  Outcome NextOperation(bool write = false);
  bool Fails() { return NextOperation() != Outcome::kFine; }
  /// Starts to follow a file that is about to change. The caller holds the mutex.
  SyncedBytes Follow(const Path& path);

  const std::shared_ptr<FileSystem> native_ = Native();
  mutable std::mutex mutex_;
  Fault fault_ = Fault::kFailOnce;
  u64 countdown_ = 0;
  bool struck_ = false;
  bool failed_a_sync_ = false;
  bool dead_ = false;
  std::optional<u64> capacity_;
  std::optional<Path> disk_;
  u64 answers_left_ = 0;
  std::optional<Path> held_path_;
  u32 held_syncs_ = 0;
  std::condition_variable holding_;  // Signals a change to the two above.
  std::optional<Path> losing_path_;
  std::set<Path> lost_paths_;
  std::map<Path, SyncedBytes> names_;  // Null for a name that does not exist.
  std::map<Path, SyncedBytes> synced_names_;
};

}  // namespace nuvpc
