#include <algorithm>
#include <array>

#include "base/repository/directory_repository.h"
#include "base/repository/names.h"
#include "base/util/guard.h"

namespace nuvpc {
namespace {

constexpr u64 kChecksumBlock = 4 * kMiB;
/// Magic, version and generation.
constexpr std::size_t kHeaderStart = 18;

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
  NUVPC_TRY(ReadHeaderFile(stored, &header_file_));
  header = stored.content;
  header_ = std::move(stored);
  checked_.clear();
  stale_ = false;
  return kOk;
}

Result DirectoryRepository::CheckStream(std::string_view name) {
  const std::lock_guard lock(mutex_);
  const StreamSeal* seal = header_.Find(name);
  if (!seal || !seal->sealed) return kRemark;
  if (checked_.contains(seal->name)) return kOk;
  StreamFiles files;
  u32 crc = 0;
  if (Failed(FindFiles(name, Mode::kRead, files)) ||
      Failed(ChecksumOf(std::move(files), seal->length, crc)) || crc != seal->crc) {
    return kStreamDamaged;
  }
  checked_.insert(seal->name);
  return kOk;
}

Result DirectoryRepository::CheckCurrent() {
  const std::lock_guard lock(mutex_);
  // While this object holds the directory, nobody else commits.
  if (writer_lock_) return stale_ ? kCloudChanged : kOk;
  // Every commit puts a new file in the place of the header, and so takes the old one's name.
  bool here = false;
  if (header_file_ && Succeeded(header_file_->IsAt(directory_ / kHeaderFile, here))) {
    return here ? kOk : kCloudChanged;
  }
  std::unique_ptr<File> file;
  const Result opened = file_system_.Open(directory_ / kHeaderFile, Mode::kRead, file);
  if (opened == kNotFound && header_.generation == 0) return kOk;
  std::array<char, kHeaderStart> start{};
  u64 generation = 0;
  const bool read =
      Succeeded(opened) && file->ReadAt(0, start.data(), start.size()) == start.size();
  return read && HeaderFile::PeekGeneration(start, generation) && generation == header_.generation
             ? kOk
             : kCloudChanged;
}

Result DirectoryRepository::SealStreams(std::span<const NamedStream> streams, HeaderFile& header) {
  for (const NamedStream& stream : streams) {
    StreamSeal& seal = header.streams.emplace_back();
    seal.name = stream.name;
    seal.sealed = stream.sealed;
    if (!stream.sealed) continue;
    StreamFiles files;
    // A stream replaced by this commit is still under its staged name.
    const std::string staged = StagedFile{stream.name, header.generation}.Name();
    NUVPC_TRY(staged_.contains(staged) ? AddPart(staged, Mode::kRead, 0, files)
                                       : FindFiles(stream.name, Mode::kRead, files));
    seal.length = stream.length;
    if (seal.length == NamedStream::kWholeStream) {
      seal.length = files.parts.back().begin;
      u64 size = 0;
      NUVPC_TRY(files.last->Size(size));
      seal.length += size;
    }
    NUVPC_TRY(ChecksumOf(std::move(files), seal.length, seal.crc));
  }
  return kOk;
}

Result DirectoryRepository::ChecksumOf(StreamFiles files, u64 length, u32& crc) {
  const std::unique_ptr<NUVPCInputStream> stream = MakeInputStream(std::move(files));
  if (stream->GetSize() < length) return kReadFault;
  std::vector<char> block(std::min(length, kChecksumBlock));
  crc = 0;
  for (u64 at = 0; at < length; at += block.size()) {
    const u64 bytes = std::min<u64>(block.size(), length - at);
    if (stream->ReadAt(at, block.data(), bytes) != bytes) return kReadFault;
    crc = Crc32({block.data(), bytes}, crc);
  }
  return kOk;
}

// The files are synced outside the lock, so that writers go on meanwhile, and they write their
// files into the set again. One call at a time takes the set; what it could not sync it puts back
// for the next.
Result DirectoryRepository::SyncStreams() {
  std::unique_lock lock(mutex_);
  synced_.wait(lock, [this] { return syncing_ == 0; });
  std::set<std::filesystem::path> files = std::exchange(unsynced_, {});
  auto next = files.begin();
  ++syncing_;
  lock.unlock();
  // Also when the file system throws, so without allocating: the nodes move back as they are.
  ScopeExit put_back([&] {
    files.erase(files.begin(), next);
    lock.lock();
    unsynced_.merge(files);
    --syncing_;
    synced_.notify_all();
  });
  for (; next != files.end(); ++next) {
    std::unique_ptr<File> file;
    const Result opened = file_system_.Open(*next, Mode::kWrite, file);
    if (opened == kNotFound) continue;  // It was removed while a stream still wrote to it.
    NUVPC_TRY(opened);
    NUVPC_TRY(file->Sync());
  }
  return kOk;
}

Result DirectoryRepository::CommitHeader(std::span<const char> header,
                                         std::span<const NamedStream> streams) {
  std::unique_lock lock(mutex_);
  // A file that another call is syncing must have reached the disk before the header does.
  synced_.wait(lock, [this] { return syncing_ == 0; });
  NUVPC_TRY(BecomeWriter());
  if (stale_) return kHeaderStale;
  HeaderFile next{header_.generation + 1, !staged_.empty(), {header.begin(), header.end()}, {}};
  NUVPC_TRY(SealStreams(streams, next));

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
  checked_.clear();
  staged_.clear();
  // Readers find a committed stream under either name, and the next change tries again.
  untidy_ = header_.replaces_streams;
  BestEffort(Guarded([this] { return BecomeWriter(); }));
  return kOk;
}

Result DirectoryRepository::ReadHeaderFile(HeaderFile& header, std::unique_ptr<File>* kept) {
  std::unique_ptr<File> file;
  NUVPC_TRY(file_system_.Open(directory_ / kHeaderFile, Mode::kRead, file));
  u64 size = 0;
  NUVPC_TRY(file->Size(size));
  std::vector<char> bytes(size);
  if (file->ReadAt(0, bytes.data(), size) != size) return kReadFault;
  NUVPC_TRY(header.Decode(bytes));
  if (kept) *kept = std::move(file);
  return kOk;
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
