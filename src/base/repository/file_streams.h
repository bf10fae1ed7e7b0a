// Streams over one file, or over several that follow each other.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/platform/platform.h"
#include "nuvpc/stream.h"

namespace nuvpc {

/// The files of a stream.
struct StreamFiles {
  struct Part {
    FileSystem::Path path;
    u64 begin = 0;  ///< Its place in the stream. The last part has no end.
  };

  std::shared_ptr<FileSystem> file_system;
  std::vector<Part> parts;
  /// The last part, opened already.
  std::shared_ptr<File> last;
};

std::unique_ptr<NUVPCInputStream> MakeInputStream(StreamFiles files);

/// Hears of each file that was written to, and of the stream's position where the write began, and
/// says whether the disk should start on the write at once.
using OnWrite = std::function<bool(const FileSystem::Path&, u64 position)>;

/// `on_write` is empty if nobody needs to know of the writes.
std::unique_ptr<NUVPCOutputStream> MakeOutputStream(StreamFiles files, OnWrite on_write);

}  // namespace nuvpc
