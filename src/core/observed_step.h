#pragma once

#include <mutex>

#include "nuvpc/observer.h"

namespace nuvpc {

/// One step of a long operation, as its observer sees it. The observer may be null.
class ObservedStep {
 public:
  ObservedStep(NUVPCObserver* observer, u64 total, u32 step) : observer_(observer), step_(step) {
    if (observer_) observer_->BeginStep(total, step_);
  }

  /// Any thread may report; the observer gets one call at a time.
  void Progress(u64 amount) {
    if (!observer_) return;
    const std::lock_guard lock(mutex_);
    observer_->Progress(amount);
  }

  /// Not a destructor's work: some steps stay open when they fail, and an observer may throw.
  void End() {
    if (observer_) observer_->EndStep(step_);
  }

 private:
  NUVPCObserver* observer_;
  u32 step_;
  std::mutex mutex_;
};

}  // namespace nuvpc
