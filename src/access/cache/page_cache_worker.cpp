#include "access/cache/page_cache_worker.h"

#include <utility>

#include "base/util/guard.h"

namespace nuvpc {

PageCacheWorker::~PageCacheWorker() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_up_.notify_one();
  thread_.join();
}

void PageCacheWorker::RequestMoves() {
  const std::lock_guard lock(mutex_);
  moves_requested_ = true;
  wake_up_.notify_one();
}

Result PageCacheWorker::TakeFailure() {
  const std::lock_guard lock(mutex_);
  return std::exchange(failure_, kOk);
}

void PageCacheWorker::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_up_.wait(lock, [this] { return stop_ || moves_requested_ || moving_; });
    if (stop_) return;
    // Cleared before the step, so that moves which are queued during it get a step of their own.
    moves_requested_ = false;
    lock.unlock();

    bool more = false;
    // The step drops the moves that are left after a failure. The page that was not read is asked
    // for again by the next schedule, and one that was not written stays dirty.
    const Result moved = Guarded([&] { return step_(more); });
    lock.lock();
    if (Failed(moved) && Succeeded(failure_)) failure_ = moved;
    moving_ = more && Succeeded(moved);
  }
}

}  // namespace nuvpc
