#pragma once

#include "base/util/guard.h"
#include "core/observed_step.h"

namespace nuvpc {

/// Runs `body(ObservedStep&)` as one step of an update, which is ended however the body ends.
template <class Body>
Result RunStep(NUVPCUpdaterObserver* observer, u64 total, UpdateStep id, Body&& body) {
  ObservedStep step(observer, total, id);
  const Result result = Guarded([&] { return body(step); });
  step.End();
  return result;
}

}  // namespace nuvpc
