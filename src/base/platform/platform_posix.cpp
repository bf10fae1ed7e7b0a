/*
 * Carries out the file, directory and memory services on POSIX calls. A movable Descriptor owns
 * each open descriptor, and files and directory locks hold one, so destroying them closes it.
 * Failed calls become Result codes by way of errno, which has to be read before another call
 * changes it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/platform/platform.h"

namespace nuvpc {
namespace {

constexpr u64 kHugePageBytes = 2 * kMiB;

// A missing path and a full disk or quota keep their own codes; for other errors the caller's
// operation decides.
Result FromError(int error, Result otherwise) {
  if (error == ENOENT || error == ENOTDIR) return kNotFound;
  return error == ENOSPC || error == EDQUOT ? kDiskFull : otherwise;
}

// Takes the call's status directly, so that errno is still that of the failed call.
Result Checked(int status, Result failure) { return status < 0 ? FromError(errno, failure) : kOk; }

class Descriptor {
 public:
  Descriptor(const FileSystem::Path& path, int flags) {
    // The umask takes bits away: 022 leaves 0644. The mode matters only when open creates a file.
    constexpr mode_t kAsUmaskAllows = 0666;
    do {
      // Without O_CLOEXEC a program started by this process would inherit the descriptor, and with
      // it a directory lock.
      value_ = ::open(path.c_str(), flags | O_CLOEXEC, kAsUmaskAllows);
    } while (value_ < 0 && errno == EINTR);
  }
  // The source is left with -1, so its destructor does not close a descriptor that now has another
  // owner.
  Descriptor(Descriptor&& other) noexcept : value_(std::exchange(other.value_, -1)) {}
  ~Descriptor() {
    if (value_ >= 0) ::close(value_);
  }

  int Get() const { return value_; }

 private:
  int value_;
};

/// Repeats a read or write that the system has carried out only in part.
template <class Call, class Byte>
u64 TransferAll(Call call, int descriptor, u64 position, Byte* memory, u64 bytes) {
  u64 done = 0;
  while (done < bytes) {
    // One call may move less than asked, and Linux caps it at about 2 GiB, so each round goes on
    // behind the bytes already moved.
    const ssize_t moved =
        call(descriptor, memory + done, bytes - done, static_cast<off_t>(position + done));
    if (moved > 0) {
      done += static_cast<u64>(moved);
    } else if (moved == 0 || errno != EINTR) {
      // Reached at the end of the file or on a real error; an interrupted call is tried again.
      break;
    }
  }
  return done;
}

class PosixFile final : public File {
 public:
  explicit PosixFile(Descriptor descriptor) : descriptor_(std::move(descriptor)) {}

  Result Size(u64& bytes) override {
    struct stat status {};
    NUVPC_TRY(Checked(::fstat(descriptor_.Get(), &status), kReadFault));
    bytes = static_cast<u64>(status.st_size);
    return kOk;
  }

  Result IsAt(const std::filesystem::path& path, bool& here) override {
    struct stat open {};
    NUVPC_TRY(Checked(::fstat(descriptor_.Get(), &open), kReadFault));
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
      // A missing name is an answer, not a failure: the file is no longer there.
      if (errno != ENOENT) return kReadFault;
      here = false;
      return kOk;
    }
    // Device and inode number together identify a file; a link count of 0 means that its last name
    // is gone.
    here = open.st_nlink > 0 && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
    return kOk;
  }
  u64 ReadAt(u64 position, void* buffer, u64 bytes) override {
    return TransferAll(::pread, descriptor_.Get(), position, static_cast<char*>(buffer), bytes);
  }
  u64 WriteAt(u64 position, const void* data, u64 bytes) override {
    const u64 written =
        TransferAll(::pwrite, descriptor_.Get(), position, static_cast<const char*>(data), bytes);
    if (written < bytes && FromError(errno, kWriteFault) == kDiskFull) disk_full_ = true;
    return written;
  }
  Result WriteFailure() const override { return disk_full_ ? kDiskFull : kWriteFault; }
  Result Sync() override { return Checked(::fsync(descriptor_.Get()), kWriteFault); }

#if defined(__linux__)
  void Prefetch(u64 position, u64 bytes) override {
    ::posix_fadvise(descriptor_.Get(), static_cast<off_t>(position), static_cast<off_t>(bytes),
                    POSIX_FADV_WILLNEED);
  }
  // Starts the writing without waiting for it and promises no durability, so Sync is still needed.
  void StartSync(u64 position, u64 bytes) override {
    ::sync_file_range(descriptor_.Get(), static_cast<off_t>(position), static_cast<off_t>(bytes),
                      SYNC_FILE_RANGE_WRITE);
  }
#endif

 private:
  Descriptor descriptor_;
  std::atomic<bool> disk_full_ = false;  // Threads share the file.
};

/// The system drops the lock with the descriptor, also when the process dies.
class PosixDirectoryLock final : public DirectoryLock {
 public:
  explicit PosixDirectoryLock(Descriptor descriptor) : descriptor_(std::move(descriptor)) {}

 private:
  Descriptor descriptor_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result Open(const Path& path, Mode mode, std::unique_ptr<File>& file) override {
    // Writing without kCreate neither makes nor empties a file, so a missing one gives kNotFound.
    // Both writing modes open write-only, so such a file cannot be read through the same object.
    const int flags = mode == Mode::kRead    ? O_RDONLY
                      : mode == Mode::kWrite ? O_WRONLY
                                             : O_WRONLY | O_CREAT | O_TRUNC;
    Descriptor descriptor(path, flags);
    NUVPC_TRY(Checked(descriptor.Get(), mode == Mode::kRead ? kReadFault : kWriteFault));
    file = std::make_unique<PosixFile>(std::move(descriptor));
    return kOk;
  }

  Result Rename(const Path& from, const Path& to) override {
    // Replaces an existing target in one step, but works only within one file system.
    return Checked(::rename(from.c_str(), to.c_str()), kWriteFault);
  }

  Result Remove(const Path& path) override {
    std::error_code error;
    const auto removed = std::filesystem::remove_all(path, error);
    // The error is tested first, because the count means nothing after a failure. A missing path
    // is no error to remove_all; it just removes 0 entries.
    return error ? FromError(error.value(), kWriteFault) : removed > 0 ? kOk : kNotFound;
  }

  Result MakeDirectory(const Path& directory) override {
    std::error_code error;
    // Returns false without an error if the directory exists. Missing parents are not made.
    const bool made = std::filesystem::create_directory(directory, error);
    return error ? FromError(error.value(), kWriteFault) : made ? kOk : kUnchanged;
  }

  // Not with the directory iterator: its form without exceptions ends the process when it cannot
  // allocate a path. Here the caller meets `std::bad_alloc`, as with any container.
  Result List(const Path& directory, std::vector<std::string>& names) override {
    // Closes the listing also when adding a name throws.
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
    if (!listing) return FromError(errno, kReadFault);
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // therefore zeroed before each call, as the loop body may have changed it.
    errno = 0;
    for (const dirent* entry; (entry = ::readdir(listing.get())) != nullptr; errno = 0) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    return errno != 0 ? FromError(errno, kReadFault) : kOk;
  }

  Result SyncDirectory(const Path& directory) override {
    // Syncing a file does not make its directory entry durable; after a creation, rename or
    // removal the directory itself needs an fsync.
    const Descriptor descriptor(directory, O_RDONLY | O_DIRECTORY);
    NUVPC_TRY(Checked(descriptor.Get(), kWriteFault));
    return Checked(::fsync(descriptor.Get()), kWriteFault);
  }

  Result LockDirectory(const Path& directory, std::unique_ptr<DirectoryLock>& lock) override {
    Descriptor descriptor(directory, O_RDONLY | O_DIRECTORY);
    NUVPC_TRY(Checked(descriptor.Get(), kWriteFault));
    // LOCK_NB fails at once instead of waiting. The lock belongs to this opening of the directory,
    // so a second attempt in the same process is refused too.
    if (::flock(descriptor.Get(), LOCK_EX | LOCK_NB) < 0) {
      return errno == EWOULDBLOCK ? kOtherWriter : kWriteFault;
    }
    lock = std::make_unique<PosixDirectoryLock>(std::move(descriptor));
    return kOk;
  }

  Result FreeBytes(const Path& directory, u64& bytes) override {
    struct statvfs status {};
    NUVPC_TRY(Checked(::statvfs(directory.c_str(), &status), kReadFault));
    // Counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000.
    bytes = u64{status.f_bavail} * status.f_frsize;
    return kOk;
  }
};

}  // namespace

File::~File() = default;
DirectoryLock::~DirectoryLock() = default;
FileSystem::~FileSystem() = default;

std::shared_ptr<FileSystem> FileSystem::Native() { return std::make_shared<PosixFileSystem>(); }

LargeBuffer::LargeBuffer(u64 bytes) {
  // mmap refuses a length of 0; an empty buffer keeps a null pointer and a size of 0.
  if (bytes == 0) return;
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();  // NOLINT(performance-no-int-to-ptr)
#if defined(MADV_HUGEPAGE)
  // A smaller buffer could not fill one huge page. The result is ignored, since the memory works
  // without them.
  if (bytes >= kHugePageBytes) ::madvise(memory, bytes, MADV_HUGEPAGE);
#endif
  // The deleter carries the size because munmap needs it.
  memory_ = {static_cast<char*>(memory), Release{bytes}};
}

void LargeBuffer::Release::operator()(char* memory) const { ::munmap(memory, bytes); }

}  // namespace nuvpc
