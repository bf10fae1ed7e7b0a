// Scratch values of one object, beside a cloud's streams.
#pragma once

#include <memory>

#include "base/platform/platform.h"
#include "nuvpc/repository.h"

namespace nuvpc {

/// A stream that one object keeps for itself, in a directory of its own inside the cloud's: on the
/// cloud's disk, not in memory. No header names it and no other object reads it, so it needs no
/// writer, and a reader may keep one beside another process's update. The object locks the
/// directory while it lives, which the writer's sweep of temporaries respects, and removes it when
/// it goes. A crash drops the lock, and the next writer sweeps the directory away.
class PrivateStream {
 public:
  /// A new empty stream. Its bytes are never synced.
  static Result Create(const NUVPCIDataRepository& repository,
                       std::unique_ptr<PrivateStream>& stream);
  PrivateStream(const PrivateStream&) = delete;
  PrivateStream& operator=(const PrivateStream&) = delete;
  ~PrivateStream();

  NUVPCOutputStream& Output() const { return *output_; }
  NUVPCInputStream& Input() const { return *input_; }

  /// False once the object of the private directory at `path` is gone, or for a plain file of that
  /// name; then `held` keeps the directory from being taken again before it is removed. True also
  /// when that cannot be told, for a directory in use must never be removed.
  static bool MayBeInUse(FileSystem& file_system, const FileSystem::Path& path,
                         std::unique_ptr<DirectoryLock>& held);

 private:
  PrivateStream() = default;
  Result TryCreate(const NUVPCIDataRepository& repository);

  std::shared_ptr<FileSystem> file_system_;
  FileSystem::Path directory_;
  std::unique_ptr<DirectoryLock> lock_;
  std::unique_ptr<NUVPCOutputStream> output_;
  std::unique_ptr<NUVPCInputStream> input_;
};

}  // namespace nuvpc
