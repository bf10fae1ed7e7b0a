#pragma once

#include <span>
#include <string>
#include <vector>

#include "nuvpc/result.h"

namespace nuvpc {

/// The CRC-32 of `bytes`, continued from the `crc` of the bytes before them.
NUVPC_BASE_API u32 Crc32(std::span<const char> bytes, u32 crc = 0);

/// A stream that a header names. The first `length` bytes of a sealed one have the checksum `crc`.
struct StreamSeal {
  std::string name;
  bool sealed = false;
  u64 length = 0;
  u32 crc = 0;

  friend bool operator==(const StreamSeal&, const StreamSeal&) = default;
};

/// The header as the repository stores it: a cloud's bytes in a numbered, checksummed envelope,
/// with the streams that they name.
struct NUVPC_BASE_API HeaderFile {
  u64 generation = 0;  ///< Counts the commits; 0 before the first.
  /// Whether this commit replaced streams, which may still lie under their staged names.
  bool replaces_streams = false;
  std::vector<char> content;
  /// Empty in a header of the first version, which named no streams.
  std::vector<StreamSeal> streams;

  std::vector<char> Encode() const;
  /// `kHeaderDamaged` or `kHeaderTooNew` on failure.
  Result Decode(std::span<const char> bytes);
  /// The generation alone, from the start of the bytes. False if they are no header.
  static bool PeekGeneration(std::span<const char> bytes, u64& generation);

  const StreamSeal* Find(std::string_view name) const;

  friend bool operator==(const HeaderFile&, const HeaderFile&) = default;
};

}  // namespace nuvpc
