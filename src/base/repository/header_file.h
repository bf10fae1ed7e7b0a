#pragma once

#include <span>
#include <vector>

#include "nuvpc/result.h"

namespace nuvpc {

/// The header as the repository stores it: a cloud's bytes in a numbered, checksummed envelope.
struct NUVPC_BASE_API HeaderFile {
  u64 generation = 0;  ///< Counts the commits; 0 before the first.
  /// Whether this commit replaced streams, which may still lie under their staged names.
  bool replaces_streams = false;
  std::vector<char> content;

  std::vector<char> Encode() const;
  /// `kHeaderDamaged` or `kHeaderTooNew` on failure.
  Result Decode(std::span<const char> bytes);

  friend bool operator==(const HeaderFile&, const HeaderFile&) = default;
};

}  // namespace nuvpc
