/*
 * Stores node records of one size in a named stream and describes them in a chunk. SetHeader fixes
 * the name and record size, Append writes behind the counted records, and Read fetches a range
 * through a stream of its own, so it leaves the cursor alone. The header's record count, not the
 * stream's length, decides which records exist.
 */
#include <algorithm>

#include "base/repository/names.h"
#include "base/util/bytes.h"
#include "nuvpc/container.h"

namespace nuvpc {
namespace {

bool HasIndexTable(ContainerChunkType type) {
  return type == ContainerChunkType::kNodeTable2 || type == ContainerChunkType::kNodeTable4;
}

}  // namespace

NUVPCAcceleratorContainer::NUVPCAcceleratorContainer(ContainerChunkType type,
                                                     NUVPCIDataRepository& repository)
    : NUVPCContainer(repository, type, {}, 0) {}

Result NUVPCAcceleratorContainer::SetHeader(const Header& header, std::string_view name) {
  // Both checks come before any change, so a refused header leaves the container as it was. Read
  // divides by the record size, hence no zero.
  if (!IsStreamName(name)) return kBadName;
  if (header.record_size == 0) return kInvalidArgument;
  Describe(GetChunkType(), name, header.record_size);
  header_ = header;
  return kOk;
}

void NUVPCAcceleratorContainer::SetChunkType(ContainerChunkType type) {
  Describe(type, GetName(), GetElementSize());
}

Result NUVPCAcceleratorContainer::Read(std::vector<char>& records, u64 first, u64 end) const {
  if (first >= end || end > header_.record_count) return kInvalidArgument;
  const std::unique_ptr<NUVPCInputStream> stream = CreateInputStream();
  // Dividing avoids an overflow of end times the record size. In a stream of 100 bytes with
  // records of 16, 6 fit, so an end of 7 fails, and does so before memory is allocated for it.
  if (!stream || end > stream->GetSize() / header_.record_size) return kReadFault;
  records.resize((end - first) * header_.record_size);
  const u64 read = stream->ReadAt(first * header_.record_size, records.data(), records.size());
  return read == records.size() ? kOk : kReadFault;
}

Result NUVPCAcceleratorContainer::ReadNode(u64 index, void* record) const {
  std::vector<char> bytes;
  // For the largest u64 index the end wraps to 0, which Read refuses as an empty range.
  NUVPC_TRY(Read(bytes, index, index + 1));
  std::copy(bytes.begin(), bytes.end(), static_cast<char*>(record));
  return kOk;
}

Result NUVPCAcceleratorContainer::Append(const void* records, u64 count) {
  // Records cut off by Truncate still lie in the stream; starting at the count overwrites them.
  Seek(header_.record_count);
  NUVPC_TRY(Write(records, count));
  // Raised last, so a failed write adds no records.
  header_.record_count += count;
  return kOk;
}

void NUVPCAcceleratorContainer::Truncate(u64 count) {
  header_.record_count = std::min(header_.record_count, count);
}

// The record size lies at byte 15, or at byte 19 in the layouts with an index table.
std::vector<char> NUVPCAcceleratorContainer::SaveToChunk() const {
  ByteWriter writer;
  writer.Put(header_.format, header_.grid_bits, header_.record_kind, header_.record_count);
  if (HasIndexTable(GetChunkType())) writer.Put(header_.index_entry_count);
  return writer.Put(header_.record_size).PutBytes(GetName()).Take();
}

Result NUVPCAcceleratorContainer::LoadFromChunk(std::span<const char> chunk) {
  ByteReader reader(chunk);
  Header header;
  reader.Get(header.format, header.grid_bits, header.record_kind, header.record_count);
  // The chunk type must be set before loading: with the wrong one, all later fields would be read
  // four bytes off.
  if (HasIndexTable(GetChunkType())) reader.Get(header.index_entry_count);
  reader.Get(header.record_size);
  const std::span<const char> name = reader.GetBytes(reader.Remaining());
  // The fields were read into a local header, so a damaged chunk leaves header_ untouched.
  return Failed(SetHeader(header, {name.data(), name.size()})) ? kHeaderDamaged : kOk;
}

}  // namespace nuvpc
