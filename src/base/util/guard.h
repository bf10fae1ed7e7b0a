// Keeping exceptions inside the libraries, and clean-up in destructors.
#pragma once

#include <new>
#include <stdexcept>
#include <utility>

#include "nuvpc/result.h"

namespace nuvpc {

/// Runs `body` and turns what it throws into a failure. Every operation that a host can call, and
/// the body of every thread, is wrapped in it.
template <class Body>
Result Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (const std::length_error&) {
    return kOutOfMemory;
  } catch (...) {
    return kUnexpected;
  }
}

/// `Guarded` for a step whose failed allocation has a code of its own.
template <class Body>
Result GuardedAllocation(Result out_of_memory, Body&& body) noexcept {
  const Result result = Guarded(std::forward<Body>(body));
  return result == kOutOfMemory ? out_of_memory : result;
}

/// The code by which an operation reports any failure of one of its steps.
constexpr Result FailAs(Result result, Result code) { return Failed(result) ? code : result; }
/// `FailAs`, but a full disk keeps its own code, since that is what the host can mend.
constexpr Result FailAsUnlessDiskFull(Result result, Result code) {
  return result == kDiskFull ? result : FailAs(result, code);
}

/// Drops the result of a step whose failure changes nothing for the caller. Say why at the call.
constexpr void BestEffort(Result /*result*/) {}

/// Runs an action at the end of the scope unless it was dismissed. What the action throws is lost.
template <class Action>
class ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (!armed_) return;
    BestEffort(Guarded([this] {
      action_();
      return kOk;
    }));
  }

  void Dismiss() { armed_ = false; }

 private:
  Action action_;
  bool armed_ = true;
};

}  // namespace nuvpc
