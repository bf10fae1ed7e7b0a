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

Result BuildStreams::Rename(std::string_view from, std::string_view to) {
  Forget(to);
  Adopt(to);
  NUVPC_TRY(repository_.RenameStream(from, to));
  Forget(from);
  return kOk;
}

Result BuildStreams::Remove(std::string_view name) {
  NUVPC_TRY(repository_.RemoveStream(name));
  Forget(name);
  return kOk;
}

void BuildStreams::Drop(std::string_view name) { BestEffort(Remove(name)); }

void BuildStreams::Forget(std::string_view name) {
  const auto found = std::find(names_.begin(), names_.end(), name);
  if (found != names_.end()) names_.erase(found);
}

}  // namespace nuvpc
