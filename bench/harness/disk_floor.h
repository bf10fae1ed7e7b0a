// What the disk alone needs for the bytes that a build keeps.
#pragma once

#include <filesystem>

namespace bench {

/// Writes files of the names and sizes of those in `cloud`, into a new directory beside it on the
/// same file system, and syncs each one and then the directory, as a commit does. Each file is
/// written front to back in large blocks that are sent to the disk as they go, the fastest way we
/// know of keeping a disk busy. Returns the seconds that took.
double DiskFloorSeconds(const std::filesystem::path& cloud);

}  // namespace bench
