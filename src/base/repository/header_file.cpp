/*
 * Turns a header into bytes and back, and computes the checksum that guards them. The fields are
 * followed by a CRC-32 of all the bytes before it, and writing and reading must keep the same
 * order of fields. Writing uses the newer version, while reading also takes the first, which has
 * no list of streams.
 */
#include "base/repository/header_file.h"

#include <algorithm>
#include <array>

#include "base/util/bytes.h"

namespace nuvpc {
namespace {

constexpr std::array<char, 8> kMagic{'N', 'U', 'V', 'P', 'C', 'H', 'D', 'R'};
constexpr u16 kFirstVersion = 1;
constexpr u16 kVersionWithStreams = 2;

/// Row 0 advances the checksum by one byte; row k by one byte followed by k zero bytes, so that
/// eight rows take eight bytes at once.
constexpr std::array<std::array<u32, 256>, 8> kCrcTables = [] {
  constexpr u32 kReflectedPolynomial = 0xEDB88320;
  std::array<std::array<u32, 256>, 8> tables{};
  for (u32 byte = 0; byte < 256; ++byte) {
    u32 crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? kReflectedPolynomial : 0);
    tables[0][byte] = crc;
  }
  for (std::size_t row = 1; row < tables.size(); ++row) {
    for (u32 byte = 0; byte < 256; ++byte) {
      const u32 previous = tables[row - 1][byte];
      // Adds one more zero byte to the row above: the low 8 bits go through row 0 and the rest
      // move down.
      tables[row][byte] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}();

}  // namespace

u32 Crc32(std::span<const char> bytes, u32 crc) {
  const auto& t = kCrcTables;
  // Undoes the inversion that ended the previous call, so that `Crc32(b, Crc32(a))` is the
  // checksum of a followed by b.
  crc = ~crc;
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    // The first of the eight bytes has seven after it and takes row 7, the last takes row 0. This
    // relies on a load that puts the first byte lowest.
    const u32 low = crc ^ LoadUnaligned<u32>(&bytes[at]);
    const u32 high = LoadUnaligned<u32>(&bytes[at + 4]);
    crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
          t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^
          t[0][high >> 24];
  }
  for (; at < bytes.size(); ++at) crc = (crc >> 8) ^ t[0][static_cast<u8>(crc ^ bytes[at])];
  return ~crc;
}

std::vector<char> HeaderFile::Encode() const {
  ByteWriter writer;
  writer.Put(kMagic, kVersionWithStreams, generation, u8{replaces_streams}).PutSized(content);
  writer.Put(static_cast<u32>(streams.size()));
  for (const StreamSeal& stream : streams) {
    writer.PutSized(stream.name).Put(u8{stream.sealed}, stream.length, stream.crc);
  }
  const std::vector<char> body = writer.Take();
  return ByteWriter().PutBytes(body).Put(Crc32(body)).Take();
}

Result HeaderFile::Decode(std::span<const char> bytes) {
  ByteReader reader(bytes);
  if (reader.Get<std::array<char, 8>>() != kMagic) return kHeaderDamaged;
  // Before the checksum, which a later version may keep elsewhere.
  const u16 version = reader.Get<u16>();
  if (version > kVersionWithStreams) return kHeaderTooNew;
  if (version < kFirstVersion) return kHeaderDamaged;

  generation = reader.Get<u64>();
  replaces_streams = reader.Get<u8>() != 0;
  const std::span<const char> stored = reader.GetSized();
  std::vector<StreamSeal> named;
  // What each takes at least bounds what a garbled count can allocate.
  constexpr u64 kLeastStreamBytes = sizeof(u64) + sizeof(u8) + sizeof(u64) + sizeof(u32);
  const u32 count = version >= kVersionWithStreams ? reader.Get<u32>() : 0;
  // A stream takes at least 8 + 1 + 8 + 4 = 21 bytes, so with 100 left a count of 5 is refused, as
  // 100 / 21 gives 4.
  if (count > reader.Remaining() / kLeastStreamBytes) return kHeaderDamaged;
  for (u32 i = 0; i < count; ++i) {
    StreamSeal& stream = named.emplace_back();
    stream.name = reader.GetText();
    stream.sealed = reader.Get<u8>() != 0;
    reader.Get(stream.length, stream.crc);
  }
  const u32 crc = reader.Get<u32>();
  if (!reader.Finished() || crc != Crc32(bytes.first(bytes.size() - sizeof crc))) {
    return kHeaderDamaged;
  }
  // Content and streams change only once all checks have passed. The generation and the flag are
  // set earlier, so after a failure the object may mix old and new.
  content.assign(stored.begin(), stored.end());
  streams = std::move(named);
  return kOk;
}

// Checks neither the version nor the checksum, and sets `generation` even where it returns false.
bool HeaderFile::PeekGeneration(std::span<const char> bytes, u64& generation) {
  ByteReader reader(bytes);
  const bool header = reader.Get<std::array<char, 8>>() == kMagic;
  reader.Get<u16>();
  generation = reader.Get<u64>();
  return header && reader.Ok();
}

// The result points into `streams` and lasts only until that changes.
const StreamSeal* HeaderFile::Find(std::string_view name) const {
  const auto found = std::find_if(streams.begin(), streams.end(),
                                  [&](const StreamSeal& stream) { return stream.name == name; });
  return found == streams.end() ? nullptr : &*found;
}

}  // namespace nuvpc
