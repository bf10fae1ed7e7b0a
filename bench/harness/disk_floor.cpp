/*
 * Measures how long plain, synced writes take for the files of a given directory.
 * `DiskFloorSeconds` fills one block with random bytes, and `WriteSynced` repeats that block over
 * a new file for each regular file it finds. Only the writes and syncs are timed, and the new
 * directory is removed afterwards.
 */
#include "harness/disk_floor.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "harness/harness.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr u64 kBlockBytes = 4 * nuvpc::kMiB;
// With a umask of 022 a new file gets 0644. `open` ignores the mode where `O_CREAT` is not set, as
// for the directory.
constexpr mode_t kAsUmaskAllows = 0666;

// Owns one open descriptor. It cannot be copied, since both copies would close the same number.
class Descriptor {
 public:
  Descriptor(const fs::path& path, int flags)
      : value_(::open(path.c_str(), flags, kAsUmaskAllows)) {
    Require(value_ >= 0, "a file of the floor opens");
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(value_); }

  void Sync() const { Require(::fsync(value_) == 0, "the disk syncs"); }
  int Get() const { return value_; }

 private:
  int value_;
};

void WriteSynced(const fs::path& path, u64 size, const std::vector<char>& block) {
  const Descriptor file(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  for (u64 at = 0; at < size; at += block.size()) {
    // The last block is cut to fit: 10 MiB go out as 4, 4 and 2 MiB.
    const u64 bytes = std::min<u64>(block.size(), size - at);
    Require(::pwrite(file.Get(), block.data(), bytes, static_cast<off_t>(at)) ==
                static_cast<ssize_t>(bytes),
            "the floor's block is written");
#if defined(__linux__)
    ::sync_file_range(file.Get(), static_cast<off_t>(at), static_cast<off_t>(bytes),
                      SYNC_FILE_RANGE_WRITE);
#endif
  }
  // `sync_file_range` merely starts the writing, so it takes this call to wait until the data and
  // the file's metadata are kept.
  file.Sync();
}

}  // namespace

double DiskFloorSeconds(const fs::path& cloud) {
  // Bytes that no disk or file system could squeeze.
  std::vector<char> block(kBlockBytes);
  std::generate(block.begin(), block.end(), std::mt19937());

  const fs::path floor = cloud.parent_path() / (cloud.filename().string() + "-floor");
  fs::create_directory(floor);
  const double seconds = Seconds([&] {
    for (const fs::directory_entry& entry : fs::directory_iterator(cloud)) {
      if (entry.is_regular_file())
        WriteSynced(floor / entry.path().filename(), entry.file_size(), block);
    }
    Descriptor(floor, O_RDONLY | O_DIRECTORY | O_CLOEXEC).Sync();
  });
  fs::remove_all(floor);
  return seconds;
}

}  // namespace bench
