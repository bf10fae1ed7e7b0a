/*
 * Reads and writes a stream whose bytes lie in one file or in several that follow each other. Both
 * stream classes hand their transfers to a shared helper, which cuts them at the borders of the
 * parts and calls back with the file and the place in it for each piece. A write also reports each
 * piece to a callback, whose answer decides whether a large one starts on its way to the disk at
 * once.
 */
#include "base/repository/file_streams.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace nuvpc {
namespace {

/// A write of this size sends the disk to work at once, which leaves less for the commit to await.
constexpr u64 kWriteBehindBytes = kMiB / 2;

/// Spreads transfers over the parts. A stream may have thousands, so only two are kept open.
class PartedFile {
 public:
  PartedFile(StreamFiles files, FileSystem::Mode mode) : files_(std::move(files)), mode_(mode) {}

  // Only the last file is asked, since its `begin` already counts the bytes before it. If its size
  // cannot be read, the result is 0.
  u64 Size() const {
    u64 bytes = 0;
    return Succeeded(files_.last->Size(bytes)) ? files_.parts.back().begin + bytes : 0;
  }

  /// Calls `move(file, path, position in the file, bytes done, bytes)` until one comes out short.
  template <class Move>
  u64 Transfer(u64 position, u64 bytes, Move move) const {
    const auto& parts = files_.parts;
    // `next[-1]` is the part that holds `position`, which needs a first part that begins at 0.
    // With parts at 0, 100 and 250, 200 bytes from 90 go as 10 at 90 of the first, 150 at 0 of the
    // second and 40 at 0 of the last.
    auto next = std::upper_bound(parts.begin(), parts.end(), position,
                                 [](u64 at, const auto& part) { return at < part.begin; });
    u64 done = 0;
    for (; done < bytes; ++next) {
      const StreamFiles::Part& part = next[-1];
      const bool last = next == parts.end();
      const u64 wanted = last ? bytes - done : std::min(bytes, next->begin - position) - done;
      const std::shared_ptr<File> file = last ? files_.last : Open(part);
      const u64 moved =
          file ? move(*file, part.path, position + done - part.begin, done, wanted) : 0;
      done += moved;
      if (last || moved < wanted) break;
    }
    return done;
  }

 private:
  std::shared_ptr<File> Open(const StreamFiles::Part& part) const {
    const std::lock_guard lock(mutex_);
    if (open_part_ != &part) {
      std::unique_ptr<File> file;
      if (Failed(files_.file_system->Open(part.path, mode_, file))) return nullptr;
      open_file_ = std::move(file);
      open_part_ = &part;
    }
    // Shared, so that a thread still using this file keeps it open when another puts a different
    // part in its place.
    return open_file_;
  }

  const StreamFiles files_;
  const FileSystem::Mode mode_;
  mutable std::mutex mutex_;  // Guards the two members below.
  mutable const StreamFiles::Part* open_part_ = nullptr;
  mutable std::shared_ptr<File> open_file_;
};

class FileInputStream final : public NUVPCInputStream {
 public:
  explicit FileInputStream(StreamFiles files) : file_(std::move(files), FileSystem::Mode::kRead) {}

  u64 GetSize() const override { return file_.Size(); }

  u64 ReadAt(u64 position, void* buffer, u64 bytes) const override {
    return file_.Transfer(position, bytes, [&](File& file, const auto&, u64 at, u64 done, u64 n) {
      return file.ReadAt(at, static_cast<char*>(buffer) + done, n);
    });
  }

 private:
  void Prefetch(u64 position, u64 bytes) const override {
    file_.Transfer(position, bytes, [](File& file, const auto&, u64 at, u64, u64 n) {
      file.Prefetch(at, n);
      // Counts the whole piece as done, or the transfer would stop before the next part.
      return n;
    });
  }

  PartedFile file_;
};

class FileOutputStream final : public NUVPCOutputStream {
 public:
  FileOutputStream(StreamFiles files, OnWrite on_write)
      : file_(std::move(files), FileSystem::Mode::kWrite), on_write_(std::move(on_write)) {}

  u64 WriteAt(u64 position, const void* data, u64 bytes) override {
    const auto write = [&](File& file, const FileSystem::Path& path, u64 at, u64 done, u64 n) {
      const u64 written = file.WriteAt(at, static_cast<const char*>(data) + done, n);
      if (written < n && file.WriteFailure() == kDiskFull) disk_full_ = true;
      // The callback comes before the test of the size, so that small and short writes are
      // reported too.
      if (on_write_ && on_write_(path, position + done) && written >= kWriteBehindBytes) {
        file.StartSync(at, written);
      }
      return written;
    };
    return file_.Transfer(position, bytes, write);
  }
  Result WriteFailure() const override { return disk_full_ ? kDiskFull : kWriteFault; }

 private:
  PartedFile file_;
  OnWrite on_write_;
  std::atomic<bool> disk_full_ = false;  // Threads may write side by side.
};

}  // namespace

std::unique_ptr<NUVPCInputStream> MakeInputStream(StreamFiles files) {
  return std::make_unique<FileInputStream>(std::move(files));
}

std::unique_ptr<NUVPCOutputStream> MakeOutputStream(StreamFiles files, OnWrite on_write) {
  return std::make_unique<FileOutputStream>(std::move(files), std::move(on_write));
}

}  // namespace nuvpc
