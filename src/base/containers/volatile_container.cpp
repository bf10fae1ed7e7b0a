#include "base/containers/volatile_container.h"

#include <algorithm>
#include <mutex>

#include "base/repository/names.h"
#include "base/util/guard.h"
#include "nuvpc/system.h"

namespace nuvpc {

struct VolatileContainer::Storage {
  Storage(NUVPCIDataRepository& owner, std::vector<char> value)
      : repository(owner), default_value(std::move(value)) {}
  ~Storage() {
    input.reset();
    output.reset();
    // The repository sweeps its temporaries once more when it closes.
    BestEffort(Guarded([this] { return repository.RemoveStream(stream); }));
  }

  /// Zeroes what a truncation has left in the file before `position`.
  Result ClearUpTo(u64 position) {
    const u64 end = std::min(position, file_end);
    while (valid_end < end) {
      const std::vector<char> zeros(std::min(end - valid_end, kMiB));
      if (output->WriteAt(valid_end, zeros.data(), zeros.size()) != zeros.size())
        return kWriteFault;
      valid_end += zeros.size();
    }
    return kOk;
  }

  NUVPCIDataRepository& repository;
  const std::vector<char> default_value;
  const std::string stream = std::string(kVolatilePrefix) + WYNUuid().UUID_to_chaine();
  std::unique_ptr<NUVPCOutputStream> output;
  std::unique_ptr<NUVPCInputStream> input;

  std::mutex mutex;   // Guards the two ends.
  u64 valid_end = 0;  // From here on, all values are the default.
  u64 file_end = 0;   // From here on, the file has never been written.
};

Result VolatileContainer::Create(NUVPCIDataRepository& repository, std::string_view name,
                                 std::vector<char> default_value,
                                 std::unique_ptr<NUVPCContainer>& container) {
  auto storage = std::make_shared<Storage>(repository, std::move(default_value));
  RepoScopedLockable lock(repository, storage->stream, kReadWrite);
  NUVPC_TRY(lock.TryLock(false));
  storage->output = repository.CreateStream(storage->stream);
  if (storage->output) storage->input = repository.OpenStream(storage->stream);
  if (!storage->input) return kWriteFault;
  container.reset(new VolatileContainer(repository, name, std::move(storage)));
  return kOk;
}

VolatileContainer::VolatileContainer(NUVPCIDataRepository& repository, std::string_view name,
                                     std::shared_ptr<Storage> storage)
    : NUVPCContainer(repository, ContainerChunkType::kVolatileAttribute, name,
                     static_cast<u32>(storage->default_value.size())),
      storage_(std::move(storage)) {}

std::unique_ptr<NUVPCContainer> VolatileContainer::Clone() const {
  return std::make_unique<VolatileContainer>(*this);
}

void VolatileContainer::Truncate(u64 count) {
  const std::lock_guard lock(storage_->mutex);
  storage_->valid_end = std::min(storage_->valid_end, count * GetElementSize());
}

Result VolatileContainer::ReadBytes(u64 position, void* buffer, u64 bytes) {
  std::unique_lock lock(storage_->mutex);
  const u64 stored = std::clamp(storage_->valid_end, position, position + bytes) - position;
  lock.unlock();

  const std::span<char> values(static_cast<char*>(buffer), bytes);
  if (storage_->input->ReadAt(position, buffer, stored) != stored) return kReadFault;
  std::fill_n(values.data() + stored, bytes - stored, 0);
  ToggleDefault(values);
  return kOk;
}

Result VolatileContainer::WriteBytes(u64 position, const void* data, u64 bytes) {
  std::vector<char> values(static_cast<const char*>(data), static_cast<const char*>(data) + bytes);
  ToggleDefault(values);

  const std::lock_guard lock(storage_->mutex);
  NUVPC_TRY(storage_->ClearUpTo(position));
  storage_->file_end = std::max(storage_->file_end, position + bytes);
  if (storage_->output->WriteAt(position, values.data(), bytes) != bytes) return kWriteFault;
  storage_->valid_end = std::max(storage_->valid_end, position + bytes);
  return kOk;
}

void VolatileContainer::ToggleDefault(std::span<char> values) const {
  const std::vector<char>& value = storage_->default_value;
  for (std::size_t byte = 0; byte < value.size(); ++byte) {
    if (value[byte] == 0) continue;
    for (std::size_t i = byte; i < values.size(); i += value.size()) values[i] ^= value[byte];
  }
}

}  // namespace nuvpc
