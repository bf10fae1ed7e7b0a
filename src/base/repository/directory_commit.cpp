#include <algorithm>

#include "base/repository/directory_repository.h"
#include "base/repository/names.h"
#include "base/util/guard.h"

namespace nuvpc {
namespace {

RepositoryOptions WithFileSystem(RepositoryOptions options) {
  if (!options.file_system) options.file_system = FileSystem::Native();
  return options;
}

/// The path is made absolute, so that the host may change its working directory.
std::unique_ptr<DirectoryRepository> MakeRepository(const std::filesystem::path& directory,
                                                    const RepositoryOptions& options) {
  return std::make_unique<DirectoryRepository>(std::filesystem::absolute(directory), options);
}

}  // namespace

NUVPCIDataRepository::~NUVPCIDataRepository() = default;

Result NUVPCIDataRepository::Create(const std::filesystem::path& directory,
                                    const RepositoryOptions& options,
                                    std::unique_ptr<NUVPCIDataRepository>& repository) {
  if (directory.empty()) return kNotFound;
  return Guarded([&] {
    std::unique_ptr<DirectoryRepository> created = MakeRepository(directory, options);
    NUVPC_TRY(created->StartAfresh());
    repository = std::move(created);
    return kOk;
  });
}

Result NUVPCIDataRepository::Open(const std::filesystem::path& directory,
                                  const RepositoryOptions& options,
                                  std::unique_ptr<NUVPCIDataRepository>& repository) {
  if (directory.empty()) return kNotFound;
  return Guarded([&] {
    std::unique_ptr<DirectoryRepository> opened = MakeRepository(directory, options);
    std::vector<char> header;
    NUVPC_TRY(opened->ReadHeader(header));
    repository = std::move(opened);
    return kOk;
  });
}

DirectoryRepository::DirectoryRepository(std::filesystem::path directory, RepositoryOptions options)
    : directory_(std::move(directory)),
      options_(WithFileSystem(std::move(options))),
      file_system_(*options_.file_system) {}

DirectoryRepository::~DirectoryRepository() {
  if (!writer_lock_ || in_doubt_ || stale_) return;
  staged_.clear();
  // What stays is the next writer's to sweep.
  BestEffort(Guarded([this] { return Tidy(header_.generation, true); }));
}

Result DirectoryRepository::StartAfresh() {
  const std::lock_guard lock(mutex_);
  std::unique_ptr<File> probe;
  const Result header = file_system_.Open(directory_ / kHeaderFile, Mode::kRead, probe);
  if (header != kNotFound) return Succeeded(header) ? kAlreadyExists : header;

  NUVPC_TRY(file_system_.MakeDirectory(directory_));
  if (options_.durable) NUVPC_TRY(file_system_.SyncDirectory(directory_ / ".."));
  NUVPC_TRY(BecomeWriter());
  if (stale_) return kAlreadyExists;
  // Better to learn now than after the scan has been appended that nothing can be written here.
  NUVPC_TRY(file_system_.Open(directory_ / kNextHeaderFile, Mode::kCreate, probe));
  return RemoveFile(kNextHeaderFile);
}

Result DirectoryRepository::Lock(const StreamRequests& requests, bool wait) {
  return Guarded([&] {
    const bool writes = std::any_of(requests.begin(), requests.end(), [](const auto& request) {
      return AsksToWrite(request.second);
    });
    if (writes) {
      const std::lock_guard lock(mutex_);
      NUVPC_TRY(BecomeWriter());
    }
    if (!locks_.Lock(requests, wait)) return kLocked;
    return writes ? kWriteAccess : kReadAccess;
  });
}

Result DirectoryRepository::BecomeWriter() {
  if (in_doubt_) return kCommitInDoubt;
  if (!writer_lock_) {
    std::unique_ptr<DirectoryLock> lock;
    NUVPC_TRY(file_system_.LockDirectory(directory_, lock));
    HeaderFile stored;
    if (const Result read = ReadHeaderFile(stored); read != kNotFound) NUVPC_TRY(read);
    NUVPC_TRY(Tidy(stored.generation, true));
    stale_ = stored != header_;
    writer_lock_ = std::move(lock);
  }
  if (untidy_) NUVPC_TRY(Tidy(header_.generation, false));
  untidy_ = false;
  return kOk;
}

Result DirectoryRepository::Tidy(u64 generation, bool remove_temporaries) {
  std::vector<std::string> files;
  NUVPC_TRY(file_system_.List(directory_, files));
  for (const std::string& file : files) {
    const std::optional<StagedFile> staged = StagedFile::Parse(file);
    if (staged && staged->generation == generation && generation > 0) {
      NUVPC_TRY(RenameFile(file, staged->stream));
    } else if (staged ? !staged_.contains(file) : remove_temporaries && IsTemporaryName(file)) {
      NUVPC_TRY(RemoveFile(file));
    }
  }
  return kOk;
}

Result DirectoryRepository::ReadHeader(std::vector<char>& header) {
  const std::lock_guard lock(mutex_);
  HeaderFile stored;
  NUVPC_TRY(ReadHeaderFile(stored));
  header = stored.content;
  header_ = std::move(stored);
  stale_ = false;
  return kOk;
}

Result DirectoryRepository::SyncStreams() {
  const std::lock_guard lock(mutex_);
  return SyncFiles();
}

Result DirectoryRepository::CommitHeader(std::span<const char> header) {
  const std::lock_guard lock(mutex_);
  NUVPC_TRY(BecomeWriter());
  if (stale_) return kHeaderStale;
  HeaderFile next{header_.generation + 1, !staged_.empty(), {header.begin(), header.end()}};

  // The new header must not reach the disk before the files that it names, or before their names.
  NUVPC_TRY(SyncFiles());
  NUVPC_TRY(SyncDirectory());
  NUVPC_TRY(ReplaceHeaderFile(next));
  if (const Result synced = SyncDirectory(); Failed(synced)) {
    const Result undone =
        header_.generation > 0 ? ReplaceHeaderFile(header_) : RemoveFile(kHeaderFile);
    in_doubt_ = Failed(undone) || Failed(SyncDirectory());
    return in_doubt_ ? kCommitInDoubt : synced;
  }

  header_ = std::move(next);
  staged_.clear();
  // Readers find a committed stream under either name, and the next change tries again.
  untidy_ = header_.replaces_streams;
  BestEffort(Guarded([this] { return BecomeWriter(); }));
  return kOk;
}

Result DirectoryRepository::ReadHeaderFile(HeaderFile& header) {
  std::unique_ptr<File> file;
  NUVPC_TRY(file_system_.Open(directory_ / kHeaderFile, Mode::kRead, file));
  u64 size = 0;
  NUVPC_TRY(file->Size(size));
  std::vector<char> bytes(size);
  if (file->ReadAt(0, bytes.data(), size) != size) return kReadFault;
  return header.Decode(bytes);
}

Result DirectoryRepository::ReplaceHeaderFile(const HeaderFile& header) {
  // The next writer sweeps up what this leaves.
  ScopeExit clean_up([this] { BestEffort(RemoveFile(kNextHeaderFile)); });
  const std::vector<char> bytes = header.Encode();
  std::unique_ptr<File> file;
  NUVPC_TRY(file_system_.Open(directory_ / kNextHeaderFile, Mode::kCreate, file));
  if (file->WriteAt(0, bytes.data(), bytes.size()) != bytes.size()) return kWriteFault;
  if (options_.durable) NUVPC_TRY(file->Sync());
  file.reset();
  NUVPC_TRY(RenameFile(kNextHeaderFile, kHeaderFile));
  clean_up.Dismiss();
  return kOk;
}

Result DirectoryRepository::SyncFiles() {
  for (; !unsynced_.empty(); unsynced_.erase(unsynced_.begin())) {
    std::unique_ptr<File> file;
    const Result opened = file_system_.Open(*unsynced_.begin(), Mode::kWrite, file);
    if (opened == kNotFound) continue;  // It was removed while a stream still wrote to it.
    NUVPC_TRY(opened);
    NUVPC_TRY(file->Sync());
  }
  return kOk;
}

Result DirectoryRepository::SyncDirectory() {
  return options_.durable ? file_system_.SyncDirectory(directory_) : kOk;
}

}  // namespace nuvpc
