// The engine's only door to the task scheduler. Its hand-offs are visible to a race detector, and
// no exception ends a worker.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "nuvpc/result.h"

namespace nuvpc {

/// Runs `body` on the calling thread. The tasks that it starts share at most `threads` threads,
/// the caller among them. Outside such a call, tasks use all cores.
Result RunInArena(u32 threads, const std::function<Result()>& body);

/// Tasks that one thread starts and then waits for.
class TaskGroup {
 public:
  TaskGroup();
  /// Waits.
  ~TaskGroup();

  void Run(std::function<Result()> task);
  /// Helps with the tasks until all have ended. Returns the failure of the earliest-started task
  /// that failed, else `kOk`; the group can then be used again.
  Result Wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Calls `body` for each index below `count`, handing the indices out in ascending order to as many
/// threads as are free. A failure stops the hand-out and is returned.
Result ParallelFor(u64 count, const std::function<Result(u64)>& body);

/// One value for each thread that asks. `Local` takes a lock: call it per task, not per point.
template <class T>
class PerThread {
 public:
  /// The arguments construct the value on the thread's first call.
  template <class... Arguments>
  T& Local(Arguments&&... arguments) {
    const std::lock_guard lock(mutex_);
    return values_.try_emplace(std::this_thread::get_id(), std::forward<Arguments>(arguments)...)
        .first->second;
  }

  /// For after the tasks have ended.
  std::map<std::thread::id, T>& All() { return values_; }

 private:
  std::mutex mutex_;
  std::map<std::thread::id, T> values_;
};

}  // namespace nuvpc
