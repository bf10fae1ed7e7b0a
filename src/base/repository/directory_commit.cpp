#include <algorithm>
#include <array>

#include "base/repository/directory_repository.h"
#include "base/repository/names.h"
#include "base/repository/private_stream.h"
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
    // A volatile attribute's values are its cloud object's own, and change nothing of the cloud.
    const bool claims = std::any_of(requests.begin(), requests.end(), [](const auto& request) {
      return AsksToWrite(request.second) && !IsVolatileLockKey(request.first);
    });
    if (claims) {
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
      NUVPC_TRY(RemoveTemporary(file));
    }
  }
  return kOk;
}

Result DirectoryRepository::RemoveTemporary(std::string_view file) {
  std::unique_ptr<DirectoryLock> held;
  if (file.starts_with(kVolatilePrefix) &&
      PrivateStream::MayBeInUse(file_system_, directory_ / file, held)) {
    return kOk;
  }
  const Result removed = RemoveFile(file);
  // Its object may have removed it since the listing.
  return removed == kNotFound ? kOk : removed;
}

Result DirectoryRepository::ReadHeader(std::vector<char>& header) {
  const std::lock_guard lock(mutex_);
  HeaderFile stored;
  NUVPC_TRY(ReadHeaderFile(stored, &header_file_));
  header = stored.content;
  header_ = std::move(stored);
  checked_.clear();
  stale_ = false;
  declined_ = false;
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
      Failed(ChecksumOf(std::move(files), std::span(&seal->length, 1), std::span(&crc, 1))) ||
      crc != seal->crc) {
    return kStreamDamaged;
  }
  checked_.insert(seal->name);
  return kOk;
}

Result DirectoryRepository::CheckCurrent() {
  const std::lock_guard lock(mutex_);
  if (declined_) return kCloudChanged;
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

void DirectoryRepository::DeclineHeader() {
  const std::lock_guard lock(mutex_);
  declined_ = true;
}

Result DirectoryRepository::SealStreams(std::span<const NamedStream> streams, HeaderFile& header,
                                        std::set<std::string>& checked) {
  for (const NamedStream& stream : streams) {
    StreamSeal& seal = header.streams.emplace_back();
    seal.name = stream.name;
    seal.sealed = stream.sealed;
    if (!stream.sealed) continue;
    const StreamSeal* old = header_.Find(stream.name);
    const bool staged = staged_.contains(StagedFile{stream.name, header.generation}.Name());
    const auto written = written_.find(stream.name);
    if (staged || written != written_.end() || !old || !old->sealed) {
      // What was only added to, as an update adds to the node table, must still hold what its old
      // seal says below the additions.
      const bool added_to = !staged && old && old->sealed && written != written_.end() &&
                            written->second >= old->length;
      bool sound = false;
      NUVPC_TRY(SealAfresh(stream, staged ? header.generation : 0, added_to ? old : nullptr, seal,
                           sound));
      if (sound) checked.insert(stream.name);
      continue;
    }
    bool sound = checked_.contains(stream.name);
    NUVPC_TRY(Reseal(*old, stream.length, seal, sound));
    if (sound) checked.insert(stream.name);
  }
  return kOk;
}

Result DirectoryRepository::SealAfresh(const NamedStream& stream, u64 generation,
                                       const StreamSeal* old, StreamSeal& seal, bool& checked) {
  StreamFiles files;
  // A stream replaced by this commit is still under its staged name.
  NUVPC_TRY(generation > 0
                ? AddPart(StagedFile{stream.name, generation}.Name(), Mode::kRead, 0, files)
                : FindFiles(stream.name, Mode::kRead, files));
  seal.length = stream.length;
  if (seal.length == NamedStream::kWholeStream) {
    seal.length = files.parts.back().begin;
    u64 size = 0;
    NUVPC_TRY(files.last->Size(size));
    seal.length += size;
  }
  if (!old || seal.length < old->length) {
    return ChecksumOf(std::move(files), std::span(&seal.length, 1), std::span(&seal.crc, 1));
  }
  // The files must hold the new length, or the commit fails.
  return SealAgainst(std::move(files), *old, seal.length, seal.length, seal, checked);
}

// Nothing is read unless the seal's length changes. Then the old seal must still hold for the new
// one to be made from the bytes; if it does not, the new seal is one that they do not match either,
// since which of them changed is not known. A stream that is gone is found where it is read.
Result DirectoryRepository::Reseal(const StreamSeal& old, u64 length, StreamSeal& seal,
                                   bool& checked) {
  seal.length = old.length;
  seal.crc = old.crc;
  if (length == NamedStream::kWholeStream || length == old.length) return kOk;
  checked = false;
  seal.length = length;
  StreamFiles files;
  if (const Result found = FindFiles(old.name, Mode::kRead, files); found != kNotFound) {
    NUVPC_TRY(found);
  } else {
    return kOk;
  }
  u64 size = 0;
  NUVPC_TRY(files.last->Size(size));
  size += files.parts.back().begin;
  if (size < length) return kOk;  // Too short for the new seal, whatever its checksum.
  return SealAgainst(std::move(files), old, length, size, seal, checked);
}

// One pass gives the checksums of both lengths.
Result DirectoryRepository::SealAgainst(StreamFiles files, const StreamSeal& old, u64 length,
                                        u64 held, StreamSeal& seal, bool& checked) {
  const bool shorter = length < old.length;
  const std::array<u64, 2> lengths{std::min(length, old.length), std::max(length, old.length)};
  std::array<u32, 2> crcs{};
  const std::size_t count = held < lengths[1] ? 1 : 2;
  NUVPC_TRY(
      ChecksumOf(std::move(files), std::span(lengths).first(count), std::span(crcs).first(count)));
  const u32 now = crcs[shorter ? 0 : 1];
  checked = count == 2 && crcs[shorter ? 1 : 0] == old.crc;
  seal.length = length;
  seal.crc = checked ? now : ~now;
  return kOk;
}

Result DirectoryRepository::ChecksumOf(StreamFiles files, std::span<const u64> lengths,
                                       std::span<u32> crcs) {
  const std::unique_ptr<NUVPCInputStream> stream = MakeInputStream(std::move(files));
  const u64 length = lengths.back();
  if (stream->GetSize() < length) return kReadFault;
  std::vector<char> block(std::min(length, kChecksumBlock));
  u32 crc = 0;
  u64 at = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    while (at < lengths[i]) {
      const u64 bytes = std::min<u64>(block.size(), lengths[i] - at);
      if (stream->ReadAt(at, block.data(), bytes) != bytes) return kReadFault;
      crc = Crc32({block.data(), bytes}, crc);
      at += bytes;
    }
    crcs[i] = crc;
  }
  return kOk;
}

// The files are synced outside the lock, so that writers go on meanwhile, and they write their
// files into the set again. One call at a time takes the set; what it did not come to it puts back
// for the next.
Result DirectoryRepository::SyncStreams() {
  std::unique_lock lock(mutex_);
  synced_.wait(lock, [this] { return syncing_ == 0; });
  if (!lost_.empty()) return kWriteFault;
  std::set<std::filesystem::path> files = std::exchange(unsynced_, {});
  auto next = files.begin();
  bool lost = false;
  ++syncing_;
  lock.unlock();
  // Also when the file system throws, so without allocating: the nodes move as they are.
  ScopeExit put_back([&] {
    std::set<std::filesystem::path>::node_type failed;
    if (lost) failed = files.extract(next++);
    files.erase(files.begin(), next);
    lock.lock();
    if (failed) lost_.insert(std::move(failed));
    unsynced_.merge(files);
    --syncing_;
    synced_.notify_all();
  });
  for (; next != files.end(); ++next) {
    std::unique_ptr<File> file;
    const Result opened = file_system_.Open(*next, Mode::kWrite, file);
    if (opened == kNotFound) continue;  // It was removed while a stream still wrote to it.
    NUVPC_TRY(opened);
    const Result synced = file->Sync();
    lost = Failed(synced);
    NUVPC_TRY(synced);
  }
  return kOk;
}

Result DirectoryRepository::CommitHeader(std::span<const char> header,
                                         std::span<const NamedStream> streams) {
  std::unique_lock lock(mutex_);
  // A file that another call is syncing must have reached the disk before the header does.
  synced_.wait(lock, [this] { return syncing_ == 0; });
  NUVPC_TRY(BecomeWriter());
  if (stale_ || declined_) return kHeaderStale;
  if (!lost_.empty()) return kWriteFault;
  HeaderFile next{header_.generation + 1, !staged_.empty(), {header.begin(), header.end()}, {}};
  std::set<std::string> checked;
  NUVPC_TRY(SealStreams(streams, next, checked));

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
  checked_ = std::move(checked);
  written_.clear();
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
  if (file->WriteAt(0, bytes.data(), bytes.size()) != bytes.size()) return file->WriteFailure();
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
    if (const Result synced = file->Sync(); Failed(synced)) {
      lost_.insert(unsynced_.extract(unsynced_.begin()));
      return synced;
    }
  }
  return kOk;
}

Result DirectoryRepository::SyncDirectory() {
  return options_.durable ? file_system_.SyncDirectory(directory_) : kOk;
}

}  // namespace nuvpc
