#include "base/repository/lock_table.h"

#include <algorithm>
#include <cassert>
#include <iterator>

namespace nuvpc {

bool LockTable::Lock(const StreamRequests& requests, bool wait) {
  std::vector<Hold> wanted = HoldsFor(requests);
  std::unique_lock lock(mutex_);
  if (wait) released_.wait(lock, [&] { return AreFree(wanted); });
  if (!AreFree(wanted)) return false;
  holds_.insert(holds_.end(), std::make_move_iterator(wanted.begin()),
                std::make_move_iterator(wanted.end()));
  return true;
}

// Runs in destructors, so it allocates nothing.
void LockTable::Unlock(const StreamRequests& requests) {
  const std::lock_guard lock(mutex_);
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

bool LockTable::AreFree(const std::vector<Hold>& wanted) const {
  const auto conflict = [](const Hold& a, const Hold& b) {
    constexpr std::string_view kAll = NUVPCIDataRepository::GLOBAL_KEYNAME;
    return a.thread != b.thread && (a.write || b.write) &&
           (a.key == b.key || a.key == kAll || b.key == kAll);
  };
  return std::find_first_of(wanted.begin(), wanted.end(), holds_.begin(), holds_.end(), conflict) ==
         wanted.end();
}

RepoScopedMultiLockable::~RepoScopedMultiLockable() {
  if (held_) repository_.Unlock(requests_);
}

Result RepoScopedMultiLockable::TryLock(bool wait) {
  if (held_) return kUnexpected;
  const Result access = repository_.Lock(requests_, wait);
  held_ = Succeeded(access);
  return access;
}

}  // namespace nuvpc
