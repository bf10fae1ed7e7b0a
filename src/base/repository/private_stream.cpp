#include "base/repository/private_stream.h"

#include "base/repository/file_streams.h"
#include "base/repository/names.h"
#include "base/util/guard.h"
#include "nuvpc/system.h"

namespace nuvpc {
namespace {

constexpr std::string_view kValuesFile = "values";
/// A writer's sweep may take a directory between its making and its locking, but hardly thrice.
constexpr int kAttempts = 3;

}  // namespace

Result PrivateStream::Create(const NUVPCIDataRepository& repository,
                             std::unique_ptr<PrivateStream>& stream) {
  for (int attempt = 1;; ++attempt) {
    std::unique_ptr<PrivateStream> made(new PrivateStream());
    const Result created = made->TryCreate(repository);
    if (Succeeded(created)) {
      stream = std::move(made);
      return kOk;
    }
    // The sweep holds the directory, or has removed it.
    const bool swept = created == kOtherWriter || created == kNotFound;
    if (!swept || attempt == kAttempts) return swept ? kWriteFault : created;
  }
}

Result PrivateStream::TryCreate(const NUVPCIDataRepository& repository) {
  file_system_ = repository.GetOptions().file_system;
  if (!file_system_) file_system_ = FileSystem::Native();
  const FileSystem::Path directory =
      repository.GetDirectory() / (std::string(kVolatilePrefix) + WYNUuid().UUID_to_chaine());
  const Result made = file_system_->MakeDirectory(directory);
  NUVPC_TRY(made);
  if (made == kUnchanged) return kWriteFault;  // Somebody else's.
  directory_ = directory;                      // From here on the destructor removes it.
  NUVPC_TRY(file_system_->LockDirectory(directory_, lock_));

  // Made in the directory that is locked, which is gone if the sweep removed it first.
  const FileSystem::Path path = directory_ / kValuesFile;
  StreamFiles files{file_system_, {{path, 0}}, nullptr};
  std::unique_ptr<File> file;
  NUVPC_TRY(file_system_->Open(path, FileSystem::Mode::kCreate, file));
  files.last = std::move(file);
  output_ = MakeOutputStream(files, {});
  NUVPC_TRY(file_system_->Open(path, FileSystem::Mode::kRead, file));
  files.last = std::move(file);
  input_ = MakeInputStream(std::move(files));
  return kOk;
}

PrivateStream::~PrivateStream() {
  input_.reset();
  output_.reset();
  // Under the lock, so that nobody takes the directory for a crashed object's meanwhile. What
  // stays is the next writer's to sweep.
  if (!directory_.empty()) BestEffort(Guarded([this] { return file_system_->Remove(directory_); }));
  lock_.reset();
}

bool PrivateStream::MayBeInUse(FileSystem& file_system, const FileSystem::Path& path,
                               std::unique_ptr<DirectoryLock>& held) {
  const Result locked = file_system.LockDirectory(path, held);
  return locked != kOk && locked != kNotFound;
}

}  // namespace nuvpc
