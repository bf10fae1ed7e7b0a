#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "nuvpc/result.h"

namespace nuvpc {

/// The thread that moves a cache's pages between background walks.
class PageCacheWorker {
 public:
  /// Makes one of the queued moves, if any, and tells whether more are queued.
  using Step = std::function<Result(bool& more)>;

  explicit PageCacheWorker(Step step) : step_(std::move(step)), thread_([this] { Run(); }) {}
  /// Waits for the step that is under way, and makes no more.
  ~PageCacheWorker();

  /// Has it make the moves that the caller has queued.
  void RequestMoves();
  /// The first failure since the last call, which has ended the moves that were queued with it.
  Result TakeFailure();

 private:
  void Run();

  const Step step_;
  mutable std::mutex mutex_;  // Guards the flags and the failure.
  std::condition_variable wake_up_;
  bool moves_requested_ = false;
  bool moving_ = false;
  bool stop_ = false;
  Result failure_ = kOk;
  std::thread thread_;
};

}  // namespace nuvpc
