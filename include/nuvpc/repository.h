// The directory in which a cloud lives: one file per stream, and a header that says which of them
// make up the cloud. Any thread may call a repository; it must outlive the streams it hands out.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nuvpc/stream.h"

namespace nuvpc {

class FileSystem;

/// The access asked for a stream. Only the bit of value 2, "write", makes a difference to a lock.
enum StreamFlags : u32 { kReadWrite = 7, kRead = 13 };

constexpr bool AsksToWrite(StreamFlags flags) { return (flags & 2U) != 0; }

using StreamRequests = std::vector<std::pair<std::string, StreamFlags>>;

/// The u64 number of points that a build put in each file of its split streams.
inline constexpr std::string_view kSplitTableName = "DEF_OCTREE_FILE_ACCEL";

/// What a successful lock answers.
inline constexpr Result kWriteAccess = kOk;
inline constexpr Result kReadAccess = kRemark;

enum class StorageMode : u32 {
  kInMemory = 0,  ///< The node table and the level of detail are loaded.
  /// Only the root is loaded, and the level of detail is read on demand. The root answers as in
  /// memory, but it gives no children, no search finds a node, and it is neither contiguous nor
  /// loadable, so nothing can be walked. `GetNodeCount` is 0.
  kStreamed = 1,
};

struct RepositoryOptions {
  StorageMode storage_mode = StorageMode::kInMemory;
  /// Whether a build cuts each attribute stream into the files NAME.0, NAME.1 and so on.
  bool split_files = false;
  /// False for a scratch repository, which is never synced and need not survive a crash.
  bool durable = true;
  /// Stands between the repository and the operating system; null for the real thing.
  std::shared_ptr<FileSystem> file_system = nullptr;
};

/// A stream that a commit names. Only a commit replaces, truncates or removes it afterwards, and a
/// sealed one is checked byte for byte when it is read again. A later commit checksums a sealed
/// stream again only if this repository object has written it since; the seal of any other stays
/// what it was, so that damage on the disk is never sealed in.
struct NamedStream {
  static constexpr u64 kWholeStream = ~u64{0};

  std::string name;
  /// Whether its first `length` bytes get a checksum. Point values get none.
  bool sealed = false;
  u64 length = kWholeStream;
};

/// The first operation that writes makes a repository object the directory's only writer, until it
/// is destroyed. For any other object, in any process, writing then fails.
class NUVPC_BASE_API NUVPCIDataRepository {
 public:
  /// The lock key that stands for every stream.
  static constexpr std::string_view GLOBAL_KEYNAME = "/";

  /// Makes the directory unless it exists; its parent must. Refuses one that holds a header.
  static Result Create(const std::filesystem::path& directory, const RepositoryOptions& options,
                       std::unique_ptr<NUVPCIDataRepository>& repository);
  static Result Open(const std::filesystem::path& directory, const RepositoryOptions& options,
                     std::unique_ptr<NUVPCIDataRepository>& repository);

  virtual ~NUVPCIDataRepository();

  virtual const std::filesystem::path& GetDirectory() const = 0;
  virtual const RepositoryOptions& GetOptions() const = 0;
  bool SplitsFiles() const { return GetOptions().split_files; }
  StorageMode GetStorageMode() const { return GetOptions().storage_mode; }

  // Streams. Each answers null on failure, also for a name that is no plain file name.

  /// Reads a stream: the plain one of that name if there is one, else the split one.
  virtual std::unique_ptr<NUVPCInputStream> OpenStream(std::string_view name) = 0;
  /// The same, for reading front to back.
  std::unique_ptr<NUVPCInputStream> OpenInputStream(std::string_view name);
  /// Starts a plain stream afresh.
  virtual std::unique_ptr<NUVPCOutputStream> CreateStream(std::string_view name) = 0;
  /// The same, for writing front to back.
  std::unique_ptr<NUVPCOutputStream> CreateOutputStream(std::string_view name);
  /// Starts a stream of fixed-size elements afresh, split by the table last taken if the
  /// repository splits files. The last file takes whatever the table does not cover.
  virtual std::unique_ptr<NUVPCOutputStream> CreateSizedStream(std::string_view name,
                                                               u32 element_size) = 0;
  /// Writes into an existing stream, plain or split, and keeps its bytes.
  virtual std::unique_ptr<NUVPCOutputStream> OpenOutputStream(std::string_view name) = 0;
  /// Starts a plain stream that replaces `name` as part of the next commit. Until then readers
  /// get the old one.
  virtual std::unique_ptr<NUVPCOutputStream> CreateStagedStream(std::string_view name) = 0;
  /// Forgets the staged streams that no commit has taken.
  virtual void DiscardStagedStreams() = 0;

  /// Moves a plain stream to `to`, atomically replacing what was there.
  virtual Result RenameStream(std::string_view from, std::string_view to) = 0;
  /// Removes the plain stream of that name if there is one, else the split one.
  virtual Result RemoveStream(std::string_view name) = 0;

  /// `kDiskFull` unless the disk can take `bytes` more. Cheap enough to call for each record.
  virtual Result Reserve(u64 bytes) = 0;
  /// The number of elements in each file of the sized streams to come.
  virtual void TakeSplitTable(std::vector<u64> element_counts) = 0;
  /// The size in bytes of each file of a split stream, in stream order; none for a plain stream.
  virtual Result GetPartSizes(std::string_view name, std::vector<u64>& sizes) = 0;

  // Committing.

  /// The bytes last committed, checked against their checksum; `kNotFound` before the first commit.
  virtual Result ReadHeader(std::vector<char>& header) = 0;
  /// Makes what was written to streams other than temporaries durable. A disk whose sync of a file
  /// failed may have dropped what the file was given and report a later sync as a success, so from
  /// then on this and `CommitHeader` fail with `kWriteFault`, until that file is made afresh or
  /// removed. A repository object opened afresh starts trusting the disk again.
  virtual Result SyncStreams() = 0;
  /// Syncs the streams and atomically replaces the header that was last read. A failure leaves the
  /// old header, except for `kCommitInDoubt`: then it may be either, and the repository writes and
  /// removes nothing more. From then on `streams` are protected: creating one afresh, renaming or
  /// removing it fails with `kStreamCommitted`, and only a staged stream replaces it. A sealed
  /// stream that nothing wrote keeps its seal, also when it is missing; a shorter or longer seal of
  /// it is made only from bytes that still match the old one, and is otherwise one that they do not
  /// match either.
  virtual Result CommitHeader(std::span<const char> header,
                              std::span<const NamedStream> streams) = 0;
  Result CommitHeader(std::span<const char> header) { return CommitHeader(header, {}); }
  /// Whether a stream that the header read or committed last names still holds the bytes that it
  /// held then: `kOk`, `kStreamDamaged`, or `kRemark` for one that the header does not seal. Each
  /// stream is read once for each seal.
  virtual Result CheckStream(std::string_view name) = 0;
  /// `kCloudChanged` once another repository object has committed a header after the one that
  /// this one read or committed last. Whatever was read before such an answer is of that header.
  virtual Result CheckCurrent() = 0;
  /// For a cloud that has read a header and could not take it over, so that it stands on an older
  /// one: until the next `ReadHeader`, `CheckCurrent` answers `kCloudChanged` and a commit is
  /// refused with `kHeaderStale`.
  virtual void DeclineHeader() = 0;

  // Locks between threads; use them through the cloud's scoped lockables.

  /// Takes all the locks or none. A thread never waits for its own locks.
  virtual Result Lock(const StreamRequests& requests, bool wait) = 0;
  virtual void Unlock(const StreamRequests& requests) = 0;
};

/// Locks several streams from a successful `TryLock` to its end, on one thread.
class NUVPC_BASE_API RepoScopedMultiLockable {
 public:
  RepoScopedMultiLockable(NUVPCIDataRepository& repository, StreamRequests requests)
      : repository_(repository), requests_(std::move(requests)) {}
  RepoScopedMultiLockable(const RepoScopedMultiLockable&) = delete;
  RepoScopedMultiLockable& operator=(const RepoScopedMultiLockable&) = delete;
  ~RepoScopedMultiLockable();

  /// `kWriteAccess` if any request asks to write, else `kReadAccess`. Without `wait`, fails with
  /// `kLocked` at once. Never waits for another writer of the directory: that is `kOtherWriter`.
  Result TryLock(bool wait);

 private:
  NUVPCIDataRepository& repository_;
  StreamRequests requests_;
  bool held_ = false;
};

/// The same for one stream, or for all with `GLOBAL_KEYNAME`.
class RepoScopedLockable : public RepoScopedMultiLockable {
 public:
  RepoScopedLockable(NUVPCIDataRepository& repository, std::string_view key, StreamFlags flags)
      : RepoScopedMultiLockable(repository, {{std::string(key), flags}}) {}
};

}  // namespace nuvpc

using nuvpc::NUVPCIDataRepository;
