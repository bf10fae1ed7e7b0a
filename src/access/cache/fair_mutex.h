#pragma once

#include <condition_variable>
#include <mutex>

#include "nuvpc/types.h"

namespace nuvpc {

/// Serves threads in the order in which they asked. With a plain mutex, a thread that unlocks and
/// at once locks again can keep another waiting for ever.
class FairMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    const u64 ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }

  void unlock() {
    const std::lock_guard guard(mutex_);
    ++serving_;
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  u64 next_ticket_ = 0;
  u64 serving_ = 0;
};

}  // namespace nuvpc
