#include <algorithm>

#include "base/repository/directory_repository.h"
#include "base/repository/names.h"
#include "base/util/guard.h"

namespace nuvpc {
namespace {

/// How much may be reserved before the disk is asked again, since others fill it too.
constexpr u64 kTrustedFreeBytes = 64 * kMiB;

}  // namespace

std::unique_ptr<NUVPCInputStream> NUVPCIDataRepository::OpenInputStream(std::string_view name) {
  return OpenStream(name);  // The system notices sequential reading by itself.
}

std::unique_ptr<NUVPCOutputStream> NUVPCIDataRepository::CreateOutputStream(std::string_view name) {
  return CreateStream(name);
}

std::unique_ptr<NUVPCInputStream> DirectoryRepository::OpenStream(std::string_view name) {
  const std::lock_guard lock(mutex_);
  StreamFiles files;
  if (!IsStreamName(name) || Failed(FindFiles(name, Mode::kRead, files))) return nullptr;
  return MakeInputStream(std::move(files));
}

std::unique_ptr<NUVPCOutputStream> DirectoryRepository::CreateStream(std::string_view name) {
  const std::lock_guard lock(mutex_);
  StreamFiles files;
  if (Failed(BecomeWriterOfUncommitted(name))) return nullptr;
  NoteWritten(name);
  if (Failed(AddPart(std::string(name), Mode::kCreate, 0, files))) return nullptr;
  return Output(name, std::move(files));
}

std::unique_ptr<NUVPCOutputStream> DirectoryRepository::CreateSizedStream(std::string_view name,
                                                                          u32 element_size) {
  if (!options_.split_files) return CreateStream(name);

  const std::lock_guard lock(mutex_);
  if (Failed(BecomeWriterOfUncommitted(name))) return nullptr;
  NoteWritten(name);
  // Parts left by an earlier attempt would be read as this stream's.
  if (const Result removed = RemoveParts(name); Failed(removed) && removed != kNotFound) {
    return nullptr;
  }
  StreamFiles files;
  u64 begin = 0;
  for (std::size_t part = 0; part == 0 || part < split_table_.size(); ++part) {
    if (part > 0) begin += split_table_[part - 1] * element_size;
    if (Failed(AddPart(PartName(name, part), Mode::kCreate, begin, files))) return nullptr;
  }
  return Output(name, std::move(files));
}

std::unique_ptr<NUVPCOutputStream> DirectoryRepository::OpenOutputStream(std::string_view name) {
  const std::lock_guard lock(mutex_);
  StreamFiles files;
  if (Failed(BecomeWriterOf(name)) || Failed(FindFiles(name, Mode::kWrite, files))) return nullptr;
  return Output(name, std::move(files));
}

std::unique_ptr<NUVPCOutputStream> DirectoryRepository::CreateStagedStream(std::string_view name) {
  const std::lock_guard lock(mutex_);
  if (Failed(BecomeWriterOf(name))) return nullptr;
  const std::string file = StagedFile{std::string(name), header_.generation + 1}.Name();
  staged_.insert(file);
  StreamFiles files;
  if (Failed(AddPart(file, Mode::kCreate, 0, files))) return nullptr;
  return Output(name, std::move(files), header_.generation + 1);
}

void DirectoryRepository::DiscardStagedStreams() {
  const std::lock_guard lock(mutex_);
  if (in_doubt_ || staged_.empty()) return;
  staged_.clear();
  // One that stays would pass for the next commit's, so no change is allowed until all are gone.
  untidy_ = true;
  BestEffort(BecomeWriter());
}

Result DirectoryRepository::RenameStream(std::string_view from, std::string_view to) {
  if (!IsStreamName(to)) return kBadName;
  const std::lock_guard lock(mutex_);
  NUVPC_TRY(BecomeWriterOfUncommitted(from));
  NUVPC_TRY(BecomeWriterOfUncommitted(to));
  NoteWritten(from);
  NoteWritten(to);
  NUVPC_TRY(RenameFile(from, to));
  if (options_.durable && !IsTemporaryName(to)) unsynced_.insert(directory_ / to);
  return kOk;
}

Result DirectoryRepository::RemoveStream(std::string_view name) {
  const std::lock_guard lock(mutex_);
  NUVPC_TRY(BecomeWriterOfUncommitted(name));
  NoteWritten(name);
  const Result plain = RemoveFile(name);
  return plain == kNotFound ? RemoveParts(name) : plain;
}

Result DirectoryRepository::Reserve(u64 bytes) {
  const std::lock_guard lock(mutex_);
  if (bytes <= known_free_bytes_) {
    known_free_bytes_ -= bytes;
    return kOk;
  }
  u64 free_bytes = 0;
  NUVPC_TRY(file_system_.FreeBytes(directory_, free_bytes));
  if (bytes > free_bytes) return kDiskFull;
  known_free_bytes_ = std::min(free_bytes - bytes, kTrustedFreeBytes);
  return kOk;
}

void DirectoryRepository::TakeSplitTable(std::vector<u64> element_counts) {
  const std::lock_guard lock(mutex_);
  split_table_ = std::move(element_counts);
}

Result DirectoryRepository::GetPartSizes(std::string_view name, std::vector<u64>& sizes) {
  if (!IsStreamName(name)) return kBadName;
  const std::lock_guard lock(mutex_);
  StreamFiles files;
  NUVPC_TRY(FindFiles(name, Mode::kRead, files));
  sizes.clear();
  if (files.parts.front().path != directory_ / PartName(name, 0)) return kOk;
  for (std::size_t part = 1; part < files.parts.size(); ++part) {
    sizes.push_back(files.parts[part].begin - files.parts[part - 1].begin);
  }
  u64 last = 0;
  NUVPC_TRY(files.last->Size(last));
  sizes.push_back(last);
  return kOk;
}

Result DirectoryRepository::BecomeWriterOf(std::string_view stream) {
  return IsStreamName(stream) ? BecomeWriter() : kBadName;
}

Result DirectoryRepository::BecomeWriterOfUncommitted(std::string_view stream) {
  NUVPC_TRY(BecomeWriterOf(stream));
  return header_.Find(stream) ? kStreamCommitted : kOk;
}

Result DirectoryRepository::AddPart(const std::string& file, Mode mode, u64 begin,
                                    StreamFiles& files) {
  std::unique_ptr<File> opened;
  NUVPC_TRY(file_system_.Open(directory_ / file, mode, opened));
  if (mode == Mode::kCreate) lost_.erase(directory_ / file);
  files.file_system = options_.file_system;
  files.parts.push_back({directory_ / file, begin});
  files.last = std::move(opened);
  return kOk;
}

Result DirectoryRepository::FindFiles(std::string_view stream, Mode mode, StreamFiles& files) {
  Result found = kNotFound;
  if (header_.replaces_streams) {
    found = AddPart(StagedFile{std::string(stream), header_.generation}.Name(), mode, 0, files);
  }
  if (found == kNotFound) found = AddPart(std::string(stream), mode, 0, files);
  if (found != kNotFound) return found;

  // Only the last part ever grows, so the files' sizes say where each begins.
  for (u64 begin = 0;;) {
    found = AddPart(PartName(stream, files.parts.size()), mode, begin, files);
    if (Failed(found)) return found == kNotFound && files.last ? kOk : found;
    u64 size = 0;
    NUVPC_TRY(files.last->Size(size));
    begin += size;
  }
}

void DirectoryRepository::NoteWritten(std::string_view stream, u64 position) {
  const auto [noted, added] = written_.try_emplace(std::string(stream), position);
  if (!added) noted->second = std::min(noted->second, position);
}

std::unique_ptr<NUVPCOutputStream> DirectoryRepository::Output(std::string_view stream,
                                                               StreamFiles files, u64 staged_for) {
  // No header names a temporary, and nothing syncs it.
  if (IsTemporaryName(stream)) return MakeOutputStream(std::move(files), {});
  // Noted after the bytes are written, and a commit seals with the mutex held, so that a write
  // that a commit's checksum may have missed is always sealed again by the next.
  return MakeOutputStream(std::move(files), [this, stream = std::string(stream), staged_for](
                                                const std::filesystem::path& path, u64 position) {
    const std::lock_guard lock(mutex_);
    if (staged_for <= header_.generation) NoteWritten(stream, position);
    if (!options_.durable) return false;
    unsynced_.insert(path);
    // A sync that runs writes the file out itself; starting on the write here as well would make
    // the writer wait for the disk.
    return syncing_ == 0;
  });
}

Result DirectoryRepository::RenameFile(std::string_view from, std::string_view to) {
  NUVPC_TRY(file_system_.Rename(directory_ / from, directory_ / to));
  unsynced_.erase(directory_ / from);
  // What the disk may have lost goes with the file.
  if (lost_.erase(directory_ / from) > 0) {
    lost_.insert(directory_ / to);
  } else {
    lost_.erase(directory_ / to);
  }
  return kOk;
}

Result DirectoryRepository::RemoveFile(std::string_view file) {
  NUVPC_TRY(file_system_.Remove(directory_ / file));
  unsynced_.erase(directory_ / file);
  lost_.erase(directory_ / file);
  return kOk;
}

// From the last to the first, so that what a failure leaves can still be found.
Result DirectoryRepository::RemoveParts(std::string_view stream) {
  std::size_t count = 0;
  for (std::unique_ptr<File> file;; ++count) {
    const Result found = file_system_.Open(directory_ / PartName(stream, count), Mode::kRead, file);
    if (found == kNotFound && count > 0) break;
    NUVPC_TRY(found);
  }
  while (count > 0) NUVPC_TRY(RemoveFile(PartName(stream, --count)));
  return kOk;
}

}  // namespace nuvpc
