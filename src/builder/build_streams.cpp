#include "builder/build_streams.h"

#include <algorithm>
#include <utility>

#include "base/util/guard.h"

namespace nuvpc {

BuildStreams::~BuildStreams() {
  // No header names these streams, so one that stays is only wasted space.
  for (const std::string& name : names_) {
    BestEffort(Guarded([&] { return repository_.RemoveStream(name); }));
  }
}

std::unique_ptr<NUVPCOutputStream> BuildStreams::Create(std::string_view name) {
  Adopt(name);
  return repository_.CreateStream(name);
}

void BuildStreams::Adopt(std::string_view name) {
  const std::lock_guard lock(mutex_);
  names_.emplace_back(name);
}

void BuildStreams::Keep() {
  const std::lock_guard lock(mutex_);
  names_.clear();
}

Result BuildStreams::Remove(std::string_view name) {
  NUVPC_TRY(repository_.RemoveStream(name));
  Forget(name);
  return kOk;
}

void BuildStreams::Drop(std::string_view name) { BestEffort(Remove(name)); }

void BuildStreams::Forget(std::string_view name) {
  const std::lock_guard lock(mutex_);
  const auto found = std::find(names_.begin(), names_.end(), name);
  if (found != names_.end()) names_.erase(found);
}

void StreamSyncer::SyncAhead() {
  if (running_ == 0) Run();
}

void StreamSyncer::SyncAll() { Run(); }

void StreamSyncer::Run() {
  std::unique_lock lock(mutex_);
  // The threads of syncs that have ended go, so that a long build keeps no more than it runs.
  if (running_ == 0) {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }
  ++running_;
  const auto sync = [this] {
    Note(Guarded([this] { return repository_.SyncStreams(); }));
    --running_;
  };
  try {
    threads_.emplace_back(sync);
  } catch (...) {  // No thread to be had: the caller syncs.
    lock.unlock();
    sync();
  }
}

void StreamSyncer::Note(Result synced) {
  const std::lock_guard lock(mutex_);
  if (Succeeded(failure_) && Failed(synced)) failure_ = synced;
}

Result StreamSyncer::Wait() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  const std::lock_guard lock(mutex_);
  return std::exchange(failure_, kOk);
}

}  // namespace nuvpc
