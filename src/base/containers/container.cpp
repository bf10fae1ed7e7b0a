/*
 * Moves elements of a fixed size between callers and a named stream of the repository. Read and
 * Write work at a cursor counted in elements, turn it into a byte position and hand the transfer
 * to ReadBytes and WriteBytes, which a subclass can replace. Streams open at the first transfer
 * that needs them and stay open until Describe drops them.
 */
#include "nuvpc/container.h"

#include <algorithm>
#include <cstring>

#include "base/repository/names.h"
#include "base/util/bytes.h"

namespace nuvpc {

NUVPCContainer::NUVPCContainer(NUVPCIDataRepository& repository, ContainerChunkType type,
                               std::string_view name, u32 element_size)
    : repository_(repository), type_(type), name_(name), element_size_(element_size) {}

// Takes over the description alone: the copy opens streams of its own and does not inherit the
// cursor.
NUVPCContainer::NUVPCContainer(const NUVPCContainer& other)
    : NUVPCContainer(other.repository_, other.type_, other.name_, other.element_size_) {}

NUVPCContainer::~NUVPCContainer() = default;

std::unique_ptr<NUVPCContainer> NUVPCContainer::Clone() const {
  return std::make_unique<NUVPCContainer>(repository_, type_, name_, element_size_);
}

Result NUVPCContainer::Read(void* values, u64 count, bool widen) {
  // With no bytes to move, no stream is opened, so an empty read succeeds even where the stream is
  // missing.
  if (count * element_size_ > 0) {
    NUVPC_TRY(ReadBytes(cursor_ * element_size_, values, count * element_size_));
  }
  // Moves only after a successful transfer, so a failed read can be repeated from the same place.
  cursor_ += count;
  if (!widen || element_size_ >= kWidenedSize) return kOk;

  // From the back, so that no value is overwritten before it has moved.
  char* bytes = static_cast<char*>(values);
  for (u64 i = count; i-- > 0;) {
    // The zero start clears the upper bytes, which a narrow element does not fill.
    u32 value = 0;
    std::memcpy(&value, bytes + i * element_size_, element_size_);
    StoreUnaligned(bytes + i * kWidenedSize, value);
  }
  return kOk;
}

Result NUVPCContainer::Write(const void* values, u64 count, bool widened) {
  std::vector<char> narrowed;
  if (widened && element_size_ < kWidenedSize) {
    narrowed.resize(count * element_size_);
    for (u64 i = 0; i < count; ++i) {
      // Keeps the first element_size_ bytes of each widened value and drops the rest.
      std::copy_n(static_cast<const char*>(values) + i * kWidenedSize, element_size_,
                  narrowed.data() + i * element_size_);
    }
    values = narrowed.data();
  }
  if (const u64 bytes = count * element_size_; bytes > 0) {
    // A refusal ends the call before a byte is written and leaves the cursor where it was.
    NUVPC_TRY(repository_.Reserve(bytes));
    NUVPC_TRY(WriteBytes(cursor_ * element_size_, values, bytes));
  }
  cursor_ += count;
  return kOk;
}

std::unique_ptr<NUVPCInputStream> NUVPCContainer::CreateInputStream() const {
  return repository_.OpenStream(name_);
}

std::unique_ptr<NUVPCOutputStream> NUVPCContainer::CreateOutputStream() const {
  return repository_.OpenOutputStream(name_);
}

std::vector<char> NUVPCContainer::SaveToChunk() const { return {name_.begin(), name_.end()}; }

Result NUVPCContainer::LoadFromChunk(std::span<const char> chunk) {
  const std::string_view name(chunk.data(), chunk.size());
  if (!IsStreamName(name)) return kHeaderDamaged;
  Describe(type_, name, element_size_);
  return kOk;
}

void NUVPCContainer::Describe(ContainerChunkType type, std::string_view name, u32 element_size) {
  // Builds a new string before assigning, since `name` may view name_ itself, as when only the
  // type changes.
  name_ = std::string(name);
  type_ = type;
  element_size_ = element_size;
  // The open streams belong to the old name; the next transfer opens those of the new one.
  input_.reset();
  output_.reset();
}

Result NUVPCContainer::ReadBytes(u64 position, void* buffer, u64 bytes) {
  if (!input_) input_ = CreateInputStream();
  // A short read is a fault, so reading past the end fails instead of delivering part of the
  // values.
  return input_ && input_->ReadAt(position, buffer, bytes) == bytes ? kOk : kReadFault;
}

Result NUVPCContainer::WriteBytes(u64 position, const void* data, u64 bytes) {
  if (!output_) output_ = CreateOutputStream();
  if (!output_) return kWriteFault;
  return output_->WriteAt(position, data, bytes) == bytes ? kOk : output_->WriteFailure();
}

NUVPCLODContainer::NUVPCLODContainer(NUVPCIDataRepository& repository, std::string_view name)
    : NUVPCContainer(repository, ContainerChunkType::kLod, name, 1) {}

std::unique_ptr<NUVPCOutputStream> NUVPCLODContainer::CreateLODOutputStream(bool afresh) const {
  return afresh ? repository_.CreateStagedStream(GetName()) : CreateOutputStream();
}

std::vector<char> NUVPCLODContainer::SaveToChunk() const {
  // The name carries no length, so it must come last: loading takes whatever follows the three
  // header fields.
  return ByteWriter()
      .Put(header_.format, header_.version, header_.index_entry_count)
      .PutBytes(NUVPCContainer::SaveToChunk())
      .Take();
}

Result NUVPCLODContainer::LoadFromChunk(std::span<const char> chunk) {
  ByteReader reader(chunk);
  reader.Get(header_.format, header_.version, header_.index_entry_count);
  return NUVPCContainer::LoadFromChunk(reader.GetBytes(reader.Remaining()));
}

}  // namespace nuvpc
