/*
 * Keeps attribute values in a private file, shared by a container and its clones through one
 * Storage. Two byte positions divide the file: values before valid_end count, and what lies
 * between it and file_end is left over from a truncation. Reads supply the default from valid_end
 * on, and a write beyond it first zeroes the leftovers it would skip.
 */
#include "base/containers/volatile_container.h"

#include <algorithm>
#include <mutex>

#include "base/repository/private_stream.h"

namespace nuvpc {

struct VolatileContainer::Storage {
  explicit Storage(std::vector<char> value) : default_value(std::move(value)) {}

  /// Zeroes what a truncation has left in the file before `position`.
  Result ClearUpTo(u64 position) {
    // The caller holds the mutex. With valid_end at 100 and file_end at 500, a write at 300 clears
    // 100 to 299; one at 900 clears 100 to 499, as the hole behind reads as zeros anyway.
    const u64 end = std::min(position, file_end);
    while (valid_end < end) {
      const std::vector<char> zeros(std::min(end - valid_end, kMiB));
      if (file->Output().WriteAt(valid_end, zeros.data(), zeros.size()) != zeros.size()) {
        return kWriteFault;
      }
      // Advances with each piece, so a later failure does not lose the progress made.
      valid_end += zeros.size();
    }
    return kOk;
  }

  // Its length is the element size. Being const, it is read without the lock.
  const std::vector<char> default_value;
  std::unique_ptr<PrivateStream> file;

  std::mutex mutex;   // Guards the two ends.
  u64 valid_end = 0;  // From here on, all values are the default.
  u64 file_end = 0;   // From here on, the file has never been written.
};

// The values are this object's alone, so they need no lock, and no writer of the directory.
Result VolatileContainer::Create(NUVPCIDataRepository& repository, std::string_view name,
                                 std::vector<char> default_value,
                                 std::unique_ptr<NUVPCContainer>& container) {
  auto storage = std::make_shared<Storage>(std::move(default_value));
  NUVPC_TRY(PrivateStream::Create(repository, storage->file));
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
  // Only the bound moves, and never upwards; the file keeps its bytes.
  storage_->valid_end = std::min(storage_->valid_end, count * GetElementSize());
}

Result VolatileContainer::ReadBytes(u64 position, void* buffer, u64 bytes) {
  std::unique_lock lock(storage_->mutex);
  // The part of the request before valid_end: for 50 bytes at 100, a valid_end of 120 gives 20,
  // one of 80 gives 0 and one of 400 gives 50.
  const u64 stored = std::clamp(storage_->valid_end, position, position + bytes) - position;
  lock.unlock();

  const std::span<char> values(static_cast<char*>(buffer), bytes);
  if (storage_->file->Input().ReadAt(position, buffer, stored) != stored) return kReadFault;
  // Zeros turn into the default in ToggleDefault.
  std::fill_n(values.data() + stored, bytes - stored, 0);
  ToggleDefault(values);
  return kOk;
}

Result VolatileContainer::WriteBytes(u64 position, const void* data, u64 bytes) {
  // A copy, because toggling must not change the caller's data.
  std::vector<char> values(static_cast<const char*>(data), static_cast<const char*>(data) + bytes);
  ToggleDefault(values);

  const std::lock_guard lock(storage_->mutex);
  // Must precede the write, which moves valid_end past the gap and would bring old values back to
  // life.
  NUVPC_TRY(storage_->ClearUpTo(position));
  // Raised even if the write fails, since part of it may have reached the file; valid_end waits
  // for success.
  storage_->file_end = std::max(storage_->file_end, position + bytes);
  if (storage_->file->Output().WriteAt(position, values.data(), bytes) != bytes) {
    return storage_->file->Output().WriteFailure();
  }
  storage_->valid_end = std::max(storage_->valid_end, position + bytes);
  return kOk;
}

// Its own inverse: with a default byte of 3, a 5 is stored as 6 and read back as 5. The span must
// start at a value's first byte.
void VolatileContainer::ToggleDefault(std::span<char> values) const {
  const std::vector<char>& value = storage_->default_value;
  for (std::size_t byte = 0; byte < value.size(); ++byte) {
    if (value[byte] == 0) continue;
    for (std::size_t i = byte; i < values.size(); i += value.size()) values[i] ^= value[byte];
  }
}

}  // namespace nuvpc
