#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/repository/file_streams.h"
#include "base/repository/header_file.h"
#include "base/repository/lock_table.h"
#include "nuvpc/repository.h"

namespace nuvpc {

/// The repository on disk. directory_streams.cpp has its streams, directory_commit.cpp the rest.
class DirectoryRepository final : public NUVPCIDataRepository {
 public:
  DirectoryRepository(std::filesystem::path directory, RepositoryOptions options);
  ~DirectoryRepository() override;

  /// Claims the directory for a cloud that does not exist yet.
  Result StartAfresh();

  const std::filesystem::path& GetDirectory() const override { return directory_; }
  const RepositoryOptions& GetOptions() const override { return options_; }

  std::unique_ptr<NUVPCInputStream> OpenStream(std::string_view name) override;
  std::unique_ptr<NUVPCOutputStream> CreateStream(std::string_view name) override;
  std::unique_ptr<NUVPCOutputStream> CreateSizedStream(std::string_view name,
                                                       u32 element_size) override;
  std::unique_ptr<NUVPCOutputStream> OpenOutputStream(std::string_view name) override;
  std::unique_ptr<NUVPCOutputStream> CreateStagedStream(std::string_view name) override;
  void DiscardStagedStreams() override;
  Result RenameStream(std::string_view from, std::string_view to) override;
  Result RemoveStream(std::string_view name) override;
  Result Reserve(u64 bytes) override;
  void TakeSplitTable(std::vector<u64> element_counts) override;
  Result GetPartSizes(std::string_view name, std::vector<u64>& sizes) override;

  Result ReadHeader(std::vector<char>& header) override;
  Result SyncStreams() override;
  using NUVPCIDataRepository::CommitHeader;
  Result CommitHeader(std::span<const char> header, std::span<const NamedStream> streams) override;
  Result CheckStream(std::string_view name) override;
  Result CheckCurrent() override;
  void DeclineHeader() override;

  Result Lock(const StreamRequests& requests, bool wait) override;
  void Unlock(const StreamRequests& requests) override { locks_.Unlock(requests); }

 private:
  using Mode = FileSystem::Mode;

  // The caller of each of these holds the mutex.

  /// The gate of every change to the directory.
  Result BecomeWriter();
  Result BecomeWriterOf(std::string_view stream);
  /// Removes temporaries and the staged streams that no commit has taken, and gives those that the
  /// last commit took their proper names.
  Result Tidy(u64 generation, bool remove_temporaries);
  /// Leaves alone the private directory of an object that may still live.
  Result RemoveTemporary(std::string_view file);

  Result AddPart(const std::string& file, Mode mode, u64 begin, StreamFiles& files);
  Result FindFiles(std::string_view stream, Mode mode, StreamFiles& files);
  /// A stream staged for the commit of `staged_for` counts as written only once that commit has
  /// taken it; until then its staging says so.
  std::unique_ptr<NUVPCOutputStream> Output(std::string_view stream, StreamFiles files,
                                            u64 staged_for = 0);
  Result RenameFile(std::string_view from, std::string_view to);
  Result RemoveFile(std::string_view file);
  Result RemoveParts(std::string_view stream);

  /// Refuses to start `stream` afresh, or to move it, once a header names it.
  Result BecomeWriterOfUncommitted(std::string_view stream);
  /// Also gathers the streams whose new seals are known to hold, as `checked_` does.
  Result SealStreams(std::span<const NamedStream> streams, HeaderFile& header,
                     std::set<std::string>& checked);
  /// Notes that `stream` has changed from `position` on. The caller holds the mutex.
  void NoteWritten(std::string_view stream, u64 position = 0);
  /// Seals the bytes that the stream holds now. With `old`, which the stream must still match up to
  /// its length, a stream that does not gets a seal that it cannot match either.
  Result SealAfresh(const NamedStream& stream, u64 generation, const StreamSeal* old,
                    StreamSeal& seal, bool& checked);
  /// Seals a stream that nothing has written since `old` was made, which says what it must hold.
  Result Reseal(const StreamSeal& old, u64 length, StreamSeal& seal, bool& checked);
  /// Seals the first `length` bytes of the files, which hold `held`, if their first `old.length`
  /// still match `old`; else, or where they no longer hold that many, with a checksum that they do
  /// not match either.
  Result SealAgainst(StreamFiles files, const StreamSeal& old, u64 length, u64 held,
                     StreamSeal& seal, bool& checked);
  /// The checksums of the first `lengths[i]` bytes of the files, for lengths in ascending order;
  /// `kReadFault` if they hold fewer.
  Result ChecksumOf(StreamFiles files, std::span<const u64> lengths, std::span<u32> crcs);

  /// Keeps the file that it read in `kept`, if that is given.
  Result ReadHeaderFile(HeaderFile& header, std::unique_ptr<File>* kept = nullptr);
  Result ReplaceHeaderFile(const HeaderFile& header);
  Result SyncFiles();
  Result SyncDirectory();

  const std::filesystem::path directory_;
  const RepositoryOptions options_;
  FileSystem& file_system_;
  LockTable locks_;

  std::mutex mutex_;   // Guards all below.
  HeaderFile header_;  // As last read or committed.
  // The file of the header last read. Held open, its number cannot pass to another file.
  std::unique_ptr<File> header_file_;
  std::unique_ptr<DirectoryLock> writer_lock_;
  bool stale_ = false;     // Another writer replaced the header before this one began.
  bool declined_ = false;  // The cloud stands on an older header than `header_`.
  bool in_doubt_ = false;  // Either of two headers may be the one that lasts.
  bool untidy_ = false;    // Staged files are still to be renamed or removed.
  std::set<std::string> staged_;
  std::set<std::string> checked_;  // Sealed streams of `header_` found sound.
  // Streams whose bytes may have changed since `header_` sealed them: written, emptied, moved or
  // removed by this object since its last commit, with the lowest position that a write began at
  // (0 for the rest). The seal of any other still says what its stream holds, and so a commit keeps
  // it rather than seal damage in; one written only beyond its sealed length must still match its
  // seal there.
  std::map<std::string, u64, std::less<>> written_;
  std::set<std::filesystem::path> unsynced_;
  // Files whose sync failed. The disk may have dropped what they were given and still report a
  // later sync of them as a success, so no sync or commit succeeds while one is left. Making a file
  // afresh, which empties it, or removing it forgets it.
  std::set<std::filesystem::path> lost_;
  u32 syncing_ = 0;  // Calls of `SyncStreams` that sync files outside the lock.
  std::condition_variable synced_;
  std::vector<u64> split_table_;
  u64 known_free_bytes_ = 0;
};

}  // namespace nuvpc
