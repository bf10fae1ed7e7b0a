/*
 * Keeps a point's attributes as a packed list of names with offsets and sizes, and interns strings
 * so that each distinct text has its position in a list as its id. Layout lookups are linear and
 * answer kAbsent, or size 0, for an unknown name.
 */
#include "nuvpc/meta_data.h"

#include <algorithm>

#include "base/util/guard.h"

namespace nuvpc {

Result NUVPCMetaDataInfo::RegisterMetaData(std::string_view name, u32 size) {
  if (IsRegistered(name)) return GetMetaDataSize(name) == size ? kUnchanged : kInvalidArgument;
  const u32 offset = GetTotalMetaDataSize();
  // Keeps offsets and totals below kAbsent, so neither can be taken for that marker; subtracting
  // avoids an overflow in the test itself. After sizes 12 and 4 the next offset is 16.
  if (size >= kAbsent - offset) return kInvalidArgument;
  return Guarded([&] {
    attributes_.push_back({std::string(name), offset, size});
    return kOk;
  });
}

u32 NUVPCMetaDataInfo::GetMetaDataId(std::string_view name) const {
  for (u32 id = 0; id < attributes_.size(); ++id) {
    if (attributes_[id].name == name) return id;
  }
  return kAbsent;
}

u32 NUVPCMetaDataInfo::GetMetaDataOffset(std::string_view name) const {
  const u32 id = GetMetaDataId(name);
  return id == kAbsent ? kAbsent : attributes_[id].offset;
}

u32 NUVPCMetaDataInfo::GetMetaDataSize(std::string_view name) const {
  const u32 id = GetMetaDataId(name);
  return id == kAbsent ? 0 : attributes_[id].size;
}

u32 NUVPCMetaDataInfo::GetTotalMetaDataSize() const {
  return attributes_.empty() ? 0 : attributes_.back().offset + attributes_.back().size;
}

u32 NUVPCStringRepository::AddString(std::string_view text) {
  if (const auto known = ids_.find(text); known != ids_.end()) return known->second;
  texts_.emplace_back(text);
  return ids_.emplace(text, static_cast<u32>(texts_.size() - 1)).first->second;
}

bool NUVPCStringRepository::IsStringPrefixOf(const NUVPCStringRepository& other) const {
  // Ids are positions, so a prefix means that the ids given out here name the same texts in the
  // other. The size test keeps std::equal in range.
  return texts_.size() <= other.texts_.size() &&
         std::equal(texts_.begin(), texts_.end(), other.texts_.begin());
}

bool NUVPCStringRepository::IsRegMetaSubsetOf(const NUVPCStringRepository& other) const {
  return std::includes(other.names_.begin(), other.names_.end(), names_.begin(), names_.end());
}

}  // namespace nuvpc
