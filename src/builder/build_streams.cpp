#include "builder/build_streams.h"

#include <algorithm>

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
  ++running_;
  syncs_.Run([this] {
    const ScopeExit done([this] { --running_; });
    return Guarded([this] { return repository_.SyncStreams(); });
  });
}

}  // namespace nuvpc
