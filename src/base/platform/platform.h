// All that the libraries ask of the operating system. A port replaces platform_posix.cpp.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nuvpc/result.h"

namespace nuvpc {

/// An open file. It has no cursor, so threads may share it.
class NUVPC_BASE_API File {
 public:
  virtual ~File();

  virtual Result Size(u64& bytes) = 0;
  /// Both return the bytes moved, which are fewer only at the end of the file or on an error.
  [[nodiscard]] virtual u64 ReadAt(u64 position, void* buffer, u64 bytes) = 0;
  [[nodiscard]] virtual u64 WriteAt(u64 position, const void* data, u64 bytes) = 0;
  /// Why a write of this file moved fewer bytes than it was given: `kDiskFull` once one found the
  /// disk without room, else `kWriteFault`.
  virtual Result WriteFailure() const { return kWriteFault; }
  virtual Result Sync() = 0;
  /// Whether `path` still names this file, which a rename over it or a removal ends. Another name
  /// that the file may have, such as a hard link of a copy, does not count. `kNotImplemented`
  /// where that cannot be told.
  virtual Result IsAt(const std::filesystem::path& /*path*/, bool& /*here*/) {
    return kNotImplemented;
  }

  /// A hint that the range will be read soon.
  virtual void Prefetch(u64 /*position*/, u64 /*bytes*/) {}
  /// A hint that the range will be synced, so that the disk can start on it now.
  virtual void StartSync(u64 /*position*/, u64 /*bytes*/) {}
};

/// Excludes every other holder, in this process or another, until it is destroyed.
class NUVPC_BASE_API DirectoryLock {
 public:
  virtual ~DirectoryLock();
};

/// Failures are `kNotFound` where something does not exist, else `kReadFault` or `kWriteFault`.
class NUVPC_BASE_API FileSystem {
 public:
  using Path = std::filesystem::path;

  enum class Mode { kRead, kWrite, kCreate };  // Only kCreate makes a file, and it empties one.

  /// The operating system's.
  static std::shared_ptr<FileSystem> Native();

  virtual ~FileSystem();

  virtual Result Open(const Path& path, Mode mode, std::unique_ptr<File>& file) = 0;
  virtual Result Rename(const Path& from, const Path& to) = 0;
  /// Removes a file, or a directory with all that is in it.
  virtual Result Remove(const Path& path) = 0;

  /// `kUnchanged` if the directory exists.
  virtual Result MakeDirectory(const Path& directory) = 0;
  virtual Result List(const Path& directory, std::vector<std::string>& names) = 0;
  virtual Result SyncDirectory(const Path& directory) = 0;
  /// `kOtherWriter` if the lock is held.
  virtual Result LockDirectory(const Path& directory, std::unique_ptr<DirectoryLock>& lock) = 0;
  virtual Result FreeBytes(const Path& directory, u64& bytes) = 0;
};

/// Zeroed, page-aligned memory for buffers of megabytes. It asks for huge pages, whose first touch
/// is far cheaper, counts as resident only where it was touched, and goes straight back to the
/// system. Throws `std::bad_alloc` like any container.
class NUVPC_BASE_API LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(u64 bytes);

  char* data() const { return memory_.get(); }
  u64 size() const { return memory_ ? memory_.get_deleter().bytes : 0; }
  template <class T>
  T* As() const {
    return reinterpret_cast<T*>(data());
  }

 private:
  struct NUVPC_BASE_API Release {
    u64 bytes;
    void operator()(char* memory) const;
  };

  std::unique_ptr<char, Release> memory_{nullptr, Release{0}};
};

}  // namespace nuvpc
