#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nuvpc/repository.h"

namespace nuvpc {

/// Reader and writer locks on stream names, between the threads of one process. The global key
/// overlaps every name. Only other threads' locks stand in a thread's way.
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

  static std::vector<Hold> HoldsFor(const StreamRequests& requests);
  bool AreFree(const std::vector<Hold>& wanted) const;

  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<Hold> holds_;
};

}  // namespace nuvpc
