/*
 * Lets threads hold sets of streams for reading or writing, each set granted whole or not at all.
 * One mutex guards the holds and the queue of waiters, who sleep until they are notified and then
 * test again. Tickets give the earlier of two conflicting waiters precedence, with an exception
 * that prevents a deadlock.
 */
#include "base/repository/lock_table.h"

#include <algorithm>
#include <cassert>
#include <iterator>

namespace nuvpc {

bool LockTable::Lock(const StreamRequests& requests, bool wait) {
  std::vector<Hold> wanted = HoldsFor(requests);
  std::unique_lock lock(mutex_);
  if (!wait) {
    // No waiter has drawn this number yet, so all that are queued count as earlier than this try.
    if (!MayTake(wanted, next_ticket_)) return false;
  } else {
    const u64 ticket = next_ticket_++;
    // Points to a local, so the entry must leave the queue before this call returns.
    waiters_.push_back({ticket, &wanted});
    released_.wait(lock, [&] { return MayTake(wanted, ticket); });
    std::erase_if(waiters_, [&](const Waiter& waiter) { return waiter.ticket == ticket; });
    // Those that waited behind this one may go now.
    released_.notify_all();
  }
  holds_.insert(holds_.end(), std::make_move_iterator(wanted.begin()),
                std::make_move_iterator(wanted.end()));
  return true;
}

// Runs in destructors, so it allocates nothing.
void LockTable::Unlock(const StreamRequests& requests) {
  const std::lock_guard lock(mutex_);
  // Removes one hold for each request, so a stream that a thread has locked twice needs two
  // releases.
  for (const auto& request : requests) {
    const auto hold = std::find_if(holds_.begin(), holds_.end(), [&](const Hold& held) {
      return held.key == request.first && held.write == AsksToWrite(request.second) &&
             held.thread == std::this_thread::get_id();
    });
    assert(hold != holds_.end() && "a lock is released by the thread that took it");
    holds_.erase(hold);
  }
  released_.notify_all();
}

std::vector<LockTable::Hold> LockTable::HoldsFor(const StreamRequests& requests) {
  std::vector<Hold> holds;
  for (const auto& [key, flags] : requests) {
    holds.push_back({key, AsksToWrite(flags), std::this_thread::get_id()});
  }
  return holds;
}

bool LockTable::Conflict(const Hold& a, const Hold& b) {
  constexpr std::string_view kAll = NUVPCIDataRepository::GLOBAL_KEYNAME;
  // A read of the global key goes with other reads, but conflicts with another thread's write of
  // any stream.
  return a.thread != b.thread && (a.write || b.write) &&
         (a.key == b.key || a.key == kAll || b.key == kAll);
}

bool LockTable::Conflict(const std::vector<Hold>& a, const std::vector<Hold>& b) {
  return std::find_first_of(a.begin(), a.end(), b.begin(), b.end(),
                            [](const Hold& x, const Hold& y) { return Conflict(x, y); }) != a.end();
}

bool LockTable::MayTake(const std::vector<Hold>& wanted, u64 ticket) const {
  if (Conflict(wanted, holds_)) return false;
  const std::thread::id me = std::this_thread::get_id();
  // If this thread reads X and asks to read it again, it passes a writer queued for X. That writer
  // cannot go until this thread lets go, so waiting behind it would block both.
  return std::none_of(waiters_.begin(), waiters_.end(), [&](const Waiter& waiter) {
    if (waiter.ticket >= ticket || !Conflict(*waiter.wanted, wanted)) return false;
    // It waits for this thread's own locks in any case.
    return std::none_of(holds_.begin(), holds_.end(), [&](const Hold& held) {
      return held.thread == me && std::any_of(waiter.wanted->begin(), waiter.wanted->end(),
                                              [&](const Hold& its) { return Conflict(its, held); });
    });
  });
}

RepoScopedMultiLockable::~RepoScopedMultiLockable() {
  if (held_) repository_.Unlock(requests_);
}

Result RepoScopedMultiLockable::TryLock(bool wait) {
  // Taking the locks twice would leave holds behind, since the destructor unlocks once.
  if (held_) return kUnexpected;
  const Result access = repository_.Lock(requests_, wait);
  held_ = Succeeded(access);
  return access;
}

}  // namespace nuvpc
