#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nuvpc/repository.h"
#include "nuvpc/types.h"

namespace nuvpc {

/// Reader and writer locks on stream names, between the threads of one process. The global key
/// overlaps every name. Only other threads' locks stand in a thread's way.
///
/// Threads that wait are served in turn: while one waits, no other thread is given a lock that
/// would keep it waiting, so that walks which follow each other cannot keep an update out for ever.
/// A thread whose own locks the waiting one waits for goes ahead, as it must end before that can.
class LockTable {
 public:
  /// Takes all or none; false if they are taken and `wait` is not set.
  bool Lock(const StreamRequests& requests, bool wait);
  void Unlock(const StreamRequests& requests);

 private:
  struct Hold {
    std::string key;
    bool write;
    std::thread::id thread;
  };
  struct Waiter {
    u64 ticket;
    const std::vector<Hold>* wanted;
  };

  static std::vector<Hold> HoldsFor(const StreamRequests& requests);
  static bool Conflict(const Hold& a, const Hold& b);
  static bool Conflict(const std::vector<Hold>& a, const std::vector<Hold>& b);
  /// Whether nothing is held against `wanted`, and no thread that waited before `ticket` would
  /// wait on for it.
  bool MayTake(const std::vector<Hold>& wanted, u64 ticket) const;

  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<Hold> holds_;
  std::vector<Waiter> waiters_;  // In the order of their tickets.
  u64 next_ticket_ = 0;
};

}  // namespace nuvpc
