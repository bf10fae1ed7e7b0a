/*
 * Decides which names a caller may give to streams and attributes, and builds and reads the
 * numbered suffixes of parts and staged files. The checks build on each other: an attribute name
 * must first pass as a stream name, and a stream name must not read as a part or a staged file. So
 * an accepted name cannot be taken for a file that PartName or StagedFile::Name makes.
 */
#include "base/repository/names.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

namespace nuvpc {
namespace {

constexpr std::string_view kStagedMark = ".staged-";
// Both leave room for the suffixes of parts, staged files and level-of-detail companions.
constexpr std::size_t kMaxStreamNameLength = 200;
constexpr std::size_t kMaxAttributeNameLength = 160;

// The digits must fill the whole text and fit a u64: "12" gives 12, while "", "+1", "12a" and a
// number that overflows give nothing.
std::optional<u64> ParseNumber(std::string_view text) {
  u64 number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

bool StartsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Only what follows the last dot counts: "a.b.3" is a part, "a.3.b" and "a." are not.
bool IsPartName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && ParseNumber(name.substr(dot + 1));
}

}  // namespace

bool IsStreamName(std::string_view name) {
  const auto leaves_the_directory = [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
    // refused as control characters.
    return c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < ' ';
  };
  return !name.empty() && name.size() <= kMaxStreamNameLength && !name.starts_with('.') &&
         std::none_of(name.begin(), name.end(), leaves_the_directory) && name != kHeaderFile &&
         name != kNextHeaderFile && !IsPartName(name) && !StagedFile::Parse(name);
}

bool IsAttributeName(std::string_view name) {
  return IsStreamName(name) && name.size() <= kMaxAttributeNameLength && !IsTemporaryName(name) &&
         !name.starts_with("DEF_OCTREE_") && name != "DEF_UPDATE_ITERATIONS" &&
         name.find("_LOD_") == std::string_view::npos;
}

bool IsTemporaryName(std::string_view name) {
  return name == "SORTED" || name == "SORTED_TMP" || name == "T_RAWDATA" ||
         name == "tmp_OCTREE_NODES" || name == kNextHeaderFile ||
         StartsWithAny(name, {"T_RAWDATA_", "T_SORTED_", "T_UPD_", kVolatilePrefix});
}

std::string PartName(std::string_view stream, std::size_t part) {
  return std::string(stream).append(".").append(std::to_string(part));
}

std::optional<StagedFile> StagedFile::Parse(std::string_view file) {
  // The last mark counts, so "a.staged-1.staged-2" is generation 2 of the stream "a.staged-1".
  const std::size_t mark = file.rfind(kStagedMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::optional<u64> generation = ParseNumber(file.substr(mark + kStagedMark.size()));
  if (!generation) return std::nullopt;
  return StagedFile{std::string(file.substr(0, mark)), *generation};
}

std::string StagedFile::Name() const {
  return std::string(stream).append(kStagedMark).append(std::to_string(generation));
}

}  // namespace nuvpc
