/*
 * Passes disk operations on to the native file system unless a countdown says that one goes wrong,
 * and keeps in memory what the disk would hold after a power cut. `names_` maps the present names
 * to synced bytes, and `synced_names_` does so for the names at the last directory sync; one
 * buffer may stand in both maps. `Sync` refreshes a buffer, `Rename` and `Remove` move or clear
 * entries of `names_`, `SyncDirectory` copies entries across, and `LoseUnsynced` writes one of the
 * maps back to the disk.
 */
#include "support/faulty_file_system.h"

#include <atomic>
#include <utility>

#include "support/testing.h"

namespace nuvpc {

// An open file that shares ownership of its file system, so the maps and the mutex outlive it.
// `path_` stays the name it was opened under, even after a rename, and holds and losses are
// matched against that name.
class FaultyFileSystem::FaultyFile final : public File {
 public:
  FaultyFile(std::shared_ptr<FaultyFileSystem> owner, Path path, std::unique_ptr<File> file)
      : owner_(std::move(owner)), path_(std::move(path)), file_(std::move(file)) {}

  Result Size(u64& bytes) override { return owner_->Fails() ? kReadFault : file_->Size(bytes); }
  u64 ReadAt(u64 position, void* buffer, u64 bytes) override {
    return file_->ReadAt(position, buffer, Allowed(bytes));
  }
  u64 WriteAt(u64 position, const void* data, u64 bytes) override {
    const Outcome outcome = owner_->NextOperation(true);
    // Stays set for this open file, so that `WriteFailure` can tell a full disk from a fault after
    // the write has come up short.
    if (outcome == Outcome::kFull) full_ = true;
    return file_->WriteAt(position, data, Moved(outcome, bytes));
  }
  Result WriteFailure() const override { return full_ ? kDiskFull : kWriteFault; }
  Result Sync() override {
    // Asked before the lock below, because `NextOperation` takes the same mutex, which is not
    // recursive.
    if (owner_->Fails()) {
      const std::lock_guard lock(owner_->mutex_);
      owner_->failed_a_sync_ = true;
      return kWriteFault;
    }
    std::unique_lock lock(owner_->mutex_);
    if (owner_->held_path_ == path_) {
      ++owner_->held_syncs_;
      owner_->holding_.notify_all();
      // Waiting gives up the mutex, so other threads can go on using the file system and
      // `ReleaseSyncs` can get in.
      owner_->holding_.wait(lock, [this] { return owner_->held_path_ != path_; });
      --owner_->held_syncs_;
    }
    // An empty optional equals no path, so this holds only after `LoseNextSync`, and for one sync.
    // The buffer keeps its older bytes.
    if (owner_->losing_path_ == path_) {
      owner_->losing_path_.reset();
      owner_->lost_paths_.insert(path_);
      owner_->failed_a_sync_ = true;
      return kWriteFault;
    }
    // Reports success but copies nothing, so a power cut still brings back the bytes from before
    // the loss.
    if (owner_->lost_paths_.contains(path_)) return kOk;
    // A file removed since it was opened keeps nothing under its name.
    std::error_code missing;
    // Assigns to the shared buffer and not to the map entry, so the new bytes also count under a
    // synced name that shares it.
    if (std::filesystem::exists(path_, missing)) *owner_->Follow(path_) = ReadFile(path_);
    return kOk;
  }

 private:
  u64 Allowed(u64 bytes) { return Moved(owner_->NextOperation(), bytes); }
  static u64 Moved(Outcome outcome, u64 bytes) {
    // The half is rounded down: 7 bytes become 3, and 1 becomes 0.
    return outcome == Outcome::kFine ? bytes : outcome == Outcome::kShort ? bytes / 2 : 0;
  }

  std::shared_ptr<FaultyFileSystem> owner_;
  Path path_;
  std::unique_ptr<File> file_;
  std::atomic<bool> full_ = false;
};

RepositoryOptions FaultyFileSystem::Options(RepositoryOptions options) {
  options.file_system = shared_from_this();
  return options;
}

void FaultyFileSystem::Arm(Fault fault, u64 operation) {
  const std::lock_guard lock(mutex_);
  fault_ = fault;
  countdown_ = operation;
  struck_ = failed_a_sync_ = dead_ = false;
}

// Leaves `struck_` and `failed_a_sync_` alone, so both can still be asked about afterwards.
void FaultyFileSystem::Disarm() {
  const std::lock_guard lock(mutex_);
  countdown_ = 0;
  dead_ = false;
}

bool FaultyFileSystem::Struck() const {
  const std::lock_guard lock(mutex_);
  return struck_;
}

bool FaultyFileSystem::FailedASync() const {
  const std::lock_guard lock(mutex_);
  return failed_a_sync_;
}

FaultyFileSystem::Outcome FaultyFileSystem::NextOperation(bool write) {
  const std::lock_guard lock(mutex_);
  if (dead_) return Outcome::kFailed;
  if (fault_ == Fault::kFullOnce && !write) return Outcome::kFine;  // Only a write finds no room.
  // A countdown of 0 means nothing is armed. Armed with 3, it goes to 2 and 1 with `kFine`,
  // strikes on reaching 0, and then stays there, so later operations succeed unless `dead_` is
  // set.
  if (countdown_ == 0 || --countdown_ > 0) return Outcome::kFine;
  struck_ = true;
  dead_ = fault_ == Fault::kFailForGood;
  if (fault_ == Fault::kFullOnce) return Outcome::kFull;
  return fault_ == Fault::kShortenOnce ? Outcome::kShort : Outcome::kFailed;
}

FaultyFileSystem::SyncedBytes FaultyFileSystem::Follow(const Path& path) {
  if (!names_.contains(path)) {
    // What was there before this file system saw it counts as synced.
    const bool exists = std::filesystem::is_regular_file(path);
    // Both maps get the same pointer, so until a rename, removal or new file parts them, one sync
    // serves both.
    names_[path] = synced_names_[path] =
        exists ? std::make_shared<std::vector<char>>(ReadFile(path)) : nullptr;
  }
  return names_[path];
}

void FaultyFileSystem::HoldSyncs(const Path& path) {
  const std::lock_guard lock(mutex_);
  held_path_ = path;
}

bool FaultyFileSystem::AwaitHeldSync(std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return holding_.wait_for(lock, limit, [this] { return held_syncs_ > 0; });
}

void FaultyFileSystem::LoseNextSync(const Path& path) {
  const std::lock_guard lock(mutex_);
  losing_path_ = path;
}

void FaultyFileSystem::ReleaseSyncs() {
  const std::lock_guard lock(mutex_);
  // Reset before the notification, since the woken syncs test `held_path_` again and would
  // otherwise go back to waiting.
  held_path_.reset();
  holding_.notify_all();
}

// Forgetting both maps at the end makes the next `Follow` take the restored files as the synced
// state.
void FaultyFileSystem::LoseUnsynced(bool lose_names) {
  const std::lock_guard lock(mutex_);
  for (const auto& [path, bytes] : lose_names ? synced_names_ : names_) {
    if (bytes) {
      WriteFile(path, *bytes);
    } else if (std::filesystem::is_regular_file(path)) {
      std::filesystem::remove(path);
    }
  }
  names_.clear();
  synced_names_.clear();
}

Result FaultyFileSystem::Open(const Path& path, Mode mode, std::unique_ptr<File>& file) {
  if (Fails()) return mode == Mode::kRead ? kReadFault : kWriteFault;
  const std::lock_guard lock(mutex_);
  // Has to run before the native open, which may create the file: `Follow` would then take it for
  // one that was there all along.
  const bool is_new = mode != Mode::kRead && !Follow(path);
  std::unique_ptr<File> real;
  NUVPC_TRY(native_->Open(path, mode, real));
  if (mode == Mode::kCreate) lost_paths_.erase(path);
  // Only the present name gets the empty buffer. Until `SyncDirectory`, `synced_names_` still
  // holds null, so losing names removes the file.
  if (is_new) names_[path] = std::make_shared<std::vector<char>>();
  file = std::make_unique<FaultyFile>(shared_from_this(), path, std::move(real));
  return kOk;
}

Result FaultyFileSystem::Rename(const Path& from, const Path& to) {
  if (Fails()) return kWriteFault;
  const std::lock_guard lock(mutex_);
  Follow(from);
  // Removed first, because some file systems sync a file that is renamed over another.
  if (Follow(to) && names_[from]) std::filesystem::remove(to);
  NUVPC_TRY(native_->Rename(from, to));
  // The buffer moves with the file. `synced_names_` keeps the old arrangement, which a power cut
  // that loses names brings back.
  names_[to] = std::exchange(names_[from], nullptr);
  // A lost sync belongs to the file and not to its name, so the mark moves too, and a sound file
  // clears the mark of the one it replaces.
  if (lost_paths_.erase(from) > 0) {
    lost_paths_.insert(to);
  } else {
    lost_paths_.erase(to);
  }
  return kOk;
}

Result FaultyFileSystem::Remove(const Path& path) {
  if (Fails()) return kWriteFault;
  const std::lock_guard lock(mutex_);
  Follow(path);
  NUVPC_TRY(native_->Remove(path));
  names_[path] = nullptr;
  lost_paths_.erase(path);
  return kOk;
}

Result FaultyFileSystem::SyncDirectory(const Path& directory) {
  if (Fails()) return kWriteFault;
  const std::lock_guard lock(mutex_);
  for (const auto& [path, bytes] : names_) {
    // Null entries are copied as well, which makes removals last. Paths are compared as spelled,
    // so `directory` must be written as in the files' paths.
    if (path.parent_path() == directory) synced_names_[path] = bytes;
  }
  return kOk;
}

Result FaultyFileSystem::MakeDirectory(const Path& directory) {
  return Fails() ? kWriteFault : native_->MakeDirectory(directory);
}

Result FaultyFileSystem::List(const Path& directory, std::vector<std::string>& names) {
  return Fails() ? kReadFault : native_->List(directory, names);
}

Result FaultyFileSystem::LockDirectory(const Path& directory,
                                       std::unique_ptr<DirectoryLock>& lock) {
  return Fails() ? kWriteFault : native_->LockDirectory(directory, lock);
}

void FaultyFileSystem::SetCapacity(u64 bytes, u64 answers) {
  const std::lock_guard lock(mutex_);
  capacity_ = bytes;
  answers_left_ = answers;
}

void FaultyFileSystem::SetDisk(const Path& directory) {
  const std::lock_guard lock(mutex_);
  disk_ = directory;
}

Result FaultyFileSystem::FreeBytes(const Path& directory, u64& bytes) {
  if (Fails()) return kReadFault;
  u64 capacity = 0;
  Path disk = directory;
  {
    const std::lock_guard lock(mutex_);
    if (!capacity_) return native_->FreeBytes(directory, bytes);
    // With 2 answers, the first two questions see the set capacity and the later ones see 0. The
    // subtraction below stops at 0, so the count cannot wrap.
    capacity = answers_left_ == 0 ? 0 : *capacity_;
    answers_left_ -= answers_left_ > 0;
    if (disk_) {
      // Below the disk "d", "d/scratch" gives "scratch" and "d" itself gives ".", while a sibling
      // starts with "..". The result is empty if no relative path exists.
      const Path relative = directory.lexically_relative(*disk_);
      if (!relative.empty() && *relative.begin() != "..") disk = *disk_;
    }
  }
  u64 used = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(disk)) {
    if (entry.is_regular_file()) used += entry.file_size();
  }
  // The files may exceed the capacity, as writes are not stopped: 150 bytes used of 100 give 0 and
  // not a wrapped number.
  bytes = capacity - std::min(used, capacity);
  return kOk;
}

}  // namespace nuvpc
