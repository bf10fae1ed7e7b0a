#include "core/parallel.h"

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include "base/util/guard.h"
#include "nuvpc/system.h"

namespace nuvpc {

Result RunInArena(u32 threads, const std::function<Result()>& body) {
  return Guarded([&] {
    // Asked for more threads than cores, the scheduler prints a warning and gives no more.
    tbb::task_arena arena(
        static_cast<int>(std::clamp(threads, 1U, WYNThreads::GetProcessorsNumber())));
    return arena.execute([&] { return Guarded(body); });
  });
}

// The scheduler orders a task's start after its creation, and `wait` after its end, but a race
// detector cannot see into it. `handed_over` states the same order in a way that it can see.
struct TaskGroup::State {
  struct Task {
    std::function<Result()> body;
    Result result = kOk;
    std::atomic<bool> handed_over = false;

    void Release() { handed_over.store(true, std::memory_order_release); }
    void Acquire() { static_cast<void>(handed_over.load(std::memory_order_acquire)); }
  };

  std::deque<Task> tasks;
  // Isolated, so that a cancellation in the host's own use of the scheduler skips none of them.
  tbb::task_group_context context{tbb::task_group_context::isolated};
  tbb::task_group group{context};
};

TaskGroup::TaskGroup() : state_(std::make_unique<State>()) {}

TaskGroup::~TaskGroup() { BestEffort(Wait()); }  // Whoever wanted the result has asked already.

void TaskGroup::Run(std::function<Result()> task) {
  State::Task* started = &state_->tasks.emplace_back();
  started->body = std::move(task);
  started->Release();
  state_->group.run([started] {
    started->Acquire();
    started->result = Guarded(started->body);
    started->body = nullptr;
    started->Release();
  });
}

Result TaskGroup::Wait() {
  state_->group.wait();
  Result first_failure = kOk;
  for (State::Task& task : state_->tasks) {
    task.Acquire();
    if (Succeeded(first_failure) && Failed(task.result)) first_failure = task.result;
  }
  state_->tasks.clear();
  return first_failure;
}

Result ParallelFor(u64 count, const std::function<Result(u64)>& body) {
  std::atomic<u64> next = 0;
  const auto work = [&] {
    ScopeExit stop_the_others([&] { next.store(count, std::memory_order_relaxed); });
    for (u64 index; (index = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      NUVPC_TRY(body(index));
    }
    return kOk;
  };
  const u64 threads = std::min<u64>(count, tbb::this_task_arena::max_concurrency());
  if (threads <= 1) return Guarded(work);

  // Isolated, so that a task which waits here does not meanwhile take up one of its own kind and
  // meet its own per-thread state or lock.
  return tbb::this_task_arena::isolate([&] {
    return Guarded([&] {
      TaskGroup group;
      for (u64 thread = 0; thread < threads; ++thread) group.Run(work);
      return group.Wait();
    });
  });
}

}  // namespace nuvpc
