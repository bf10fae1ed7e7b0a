// What the files in a repository may be called.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "nuvpc/types.h"

namespace nuvpc {

inline constexpr std::string_view kHeaderFile = "DEF_HEADER";
inline constexpr std::string_view kNextHeaderFile = "tmp_DEF_HEADER";
inline constexpr std::string_view kVolatilePrefix = "T_VOLATILE_";
inline constexpr std::string_view kAuxiliaryPrefix = "T_UPD_AUX_";

/// The key under which walks lock a volatile attribute. It can name no stored stream, and since the
/// values are the cloud object's own, a lock on it that writes claims no writer of the directory.
inline std::string VolatileLockKey(std::string_view attribute) {
  return std::string(kVolatilePrefix).append(attribute);
}
inline bool IsVolatileLockKey(std::string_view key) { return key.starts_with(kVolatilePrefix); }

/// A plain file name that the repository does not need for itself.
bool IsStreamName(std::string_view name);
/// A stream name that collides with none of the library's streams.
bool IsAttributeName(std::string_view name);
/// One of the library's temporaries. The test is narrow, because a writer deletes what passes it.
bool IsTemporaryName(std::string_view name);

/// The file that holds a part of a split stream.
std::string PartName(std::string_view stream, std::size_t part);

/// A file that replaces `stream` once the header of `generation` is committed.
struct StagedFile {
  std::string stream;
  u64 generation = 0;

  static std::optional<StagedFile> Parse(std::string_view file);
  std::string Name() const;
};

}  // namespace nuvpc
