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

void PageCacheWorker::RequestSchedule() {
  const std::lock_guard lock(mutex_);
  schedule_requested_ = true;
  wake_up_.notify_one();
}

bool PageCacheWorker::IsBusy() const {
  const std::lock_guard lock(mutex_);
  return schedule_requested_ || moving_;
}

Result PageCacheWorker::TakeFailure() {
  const std::lock_guard lock(mutex_);
  return std::exchange(failure_, kOk);
}

void PageCacheWorker::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_up_.wait(lock, [this] { return stop_ || schedule_requested_ || moving_; });
    if (stop_) return;
    // Taken before the step, so that a request which arrives during it gets a schedule of its own.
    const bool schedule_first = std::exchange(schedule_requested_, false);
    moving_ = true;
    lock.unlock();

    bool more = false;
    // The step drops the moves that are left after a failure. The page that was not read is asked
    // for again by the next schedule, and one that was not written stays dirty.
    const Result moved = Guarded([&] { return step_(schedule_first, more); });
    lock.lock();
    if (Failed(moved) && Succeeded(failure_)) failure_ = moved;
    moving_ = more && Succeeded(moved);
  }
}

}  // namespace nuvpc
