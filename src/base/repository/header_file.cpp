#include "base/repository/header_file.h"

#include <array>

#include "base/util/bytes.h"

namespace nuvpc {
namespace {

constexpr std::array<char, 8> kMagic{'N', 'U', 'V', 'P', 'C', 'H', 'D', 'R'};
constexpr u16 kVersion = 1;

constexpr std::array<u32, 256> kCrcTable = [] {
  constexpr u32 kReflectedPolynomial = 0xEDB88320;
  std::array<u32, 256> table{};
  for (u32 byte = 0; byte < table.size(); ++byte) {
    u32 crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? kReflectedPolynomial : 0);
    table[byte] = crc;
  }
  return table;
}();

u32 Crc32(std::span<const char> bytes) {
  u32 crc = ~u32{0};
  for (const char byte : bytes) crc = (crc >> 8) ^ kCrcTable[static_cast<u8>(crc ^ byte)];
  return ~crc;
}

}  // namespace

std::vector<char> HeaderFile::Encode() const {
  const std::vector<char> body =
      ByteWriter().Put(kMagic, kVersion, generation, u8{replaces_streams}).PutSized(content).Take();
  return ByteWriter().PutBytes(body).Put(Crc32(body)).Take();
}

Result HeaderFile::Decode(std::span<const char> bytes) {
  ByteReader reader(bytes);
  if (reader.Get<std::array<char, 8>>() != kMagic) return kHeaderDamaged;
  // Before the checksum, which a later version may keep elsewhere.
  if (reader.Get<u16>() > kVersion) return kHeaderTooNew;

  generation = reader.Get<u64>();
  replaces_streams = reader.Get<u8>() != 0;
  const std::span<const char> stored = reader.GetSized();
  const u32 crc = reader.Get<u32>();
  if (!reader.Finished() || crc != Crc32(bytes.first(bytes.size() - sizeof crc))) {
    return kHeaderDamaged;
  }
  content.assign(stored.begin(), stored.end());
  return kOk;
}

}  // namespace nuvpc
