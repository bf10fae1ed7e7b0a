#pragma once

#include <algorithm>
#include <mutex>
#include <utility>

#include "nuvpc/observer.h"

namespace nuvpc {

/// One step of a long operation, as its observer sees it. The observer may be null. What it is told
/// of the progress never passes the step's total, also where a step goes over some work again.
class ObservedStep {
 public:
  ObservedStep(NUVPCObserver* observer, u64 total, u32 step)
      : observer_(observer), step_(step), left_(total) {
    if (observer_) observer_->BeginStep(total, step_);
  }

  /// Any thread may report; the observer gets one call at a time.
  void Progress(u64 amount) {
    if (!observer_) return;
    const std::lock_guard lock(mutex_);
    amount = std::min(amount, left_);
    left_ -= amount;
    observer_->Progress(amount);
  }
  /// Reports what is left of the total, if anything is.
  void Complete() {
    if (!observer_) return;
    const std::lock_guard lock(mutex_);
    if (left_ > 0) observer_->Progress(std::exchange(left_, 0));
  }

  /// Not a destructor's work: some steps stay open when they fail, and an observer may throw.
  void End() {
    if (observer_) observer_->EndStep(step_);
  }

 private:
  NUVPCObserver* observer_;
  u32 step_;
  std::mutex mutex_;
  u64 left_;  // Guarded by the mutex.
};

}  // namespace nuvpc
