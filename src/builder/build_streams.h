// The streams that a build writes, and their removal when it fails.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/util/guard.h"
#include "core/parallel.h"
#include "core/stream_io.h"
#include "nuvpc/repository.h"

namespace nuvpc {

/// The appended records, in the order of their arrival, in files of this name and a number.
inline constexpr std::string_view kRawDataName = "T_RAWDATA";
/// The node records before they know their parents.
inline constexpr std::string_view kNodeDraftsName = "tmp_OCTREE_NODES";

/// One chunk of the appended records in Morton order, in files of this name and a number.
inline std::string RunName(u64 run) { return "T_SORTED_" + std::to_string(run); }

/// Notes every stream that is made through it, and removes at its end those that are still there,
/// unless the build has committed them. Any thread may call it.
class BuildStreams {
 public:
  explicit BuildStreams(NUVPCIDataRepository& repository) : repository_(repository) {}
  BuildStreams(const BuildStreams&) = delete;
  BuildStreams& operator=(const BuildStreams&) = delete;
  ~BuildStreams();

  NUVPCIDataRepository& Repository() const { return repository_; }

  /// Null on failure.
  std::unique_ptr<NUVPCOutputStream> Create(std::string_view name);
  /// Notes a stream that the caller is about to make by other means.
  void Adopt(std::string_view name);
  Result Remove(std::string_view name);
  /// Removes a temporary. One that stays does no harm: the next writer sweeps it away.
  void Drop(std::string_view name);
  /// The streams now belong to the cloud.
  void Keep();

 private:
  void Forget(std::string_view name);

  NUVPCIDataRepository& repository_;
  std::mutex mutex_;                // Guards the names.
  std::vector<std::string> names_;  // Twice for a name that has a plain and a split stream.
};

/// Syncs the durable streams on another core while the build goes on writing them, so that the disk
/// takes them as they come instead of all at the commit, which syncs whatever is left. A build
/// whose sync has failed must not commit. Syncs are started by one thread at a time.
///
/// Each sync has a thread of its own, not a task: a thread that waits for tasks may run any of them
/// itself, and one that ran a sync would sit on the disk instead of building.
class StreamSyncer {
 public:
  explicit StreamSyncer(NUVPCIDataRepository& repository) : repository_(repository) {}
  StreamSyncer(const StreamSyncer&) = delete;
  StreamSyncer& operator=(const StreamSyncer&) = delete;
  ~StreamSyncer() { BestEffort(Wait()); }

  /// Starts a sync unless one is running.
  void SyncAhead();
  /// Starts a sync of all that has been written so far; it follows the one that is running.
  void SyncAll();
  /// Waits for the syncs, and returns the first failure among them.
  Result Wait();

 private:
  void Run();
  void Note(Result synced);

  NUVPCIDataRepository& repository_;
  std::atomic<u32> running_ = 0;
  std::mutex mutex_;  // Guards the members below.
  std::vector<std::thread> threads_;
  Result failure_ = kOk;
};

}  // namespace nuvpc
