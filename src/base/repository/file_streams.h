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

/// `on_write` hears of each file that was written to, and says whether the disk should start on the
/// write at once; it is empty if the files will never be synced.
std::unique_ptr<NUVPCOutputStream> MakeOutputStream(
    StreamFiles files, std::function<bool(const FileSystem::Path&)> on_write);

}  // namespace nuvpc
