/*
 * Files each destination attribute's offset under the id of its source match; slots left empty
 * mark source attributes without a place.
 */
#include "core/meta_data_mapping.h"

#include <algorithm>

namespace nuvpc {

u32 MetaDataMapping::Build(const NUVPCMetaDataInfo& source, const NUVPCMetaDataInfo& destination) {
  source_ = source;
  // Sized before the loop because Set indexes without growing, and emptied so that a rebuild keeps
  // no earlier offsets.
  offsets_.assign(source.GetMetaDataCount(), std::nullopt);
  for (const NUVPCMetaDataInfo::Attribute& attribute : destination.Attributes()) {
    const u32 id = source.GetMetaDataId(attribute.name);
    if (id != NUVPCMetaDataInfo::kAbsent && source.Attributes()[id].size == attribute.size) {
      Set(id, attribute.offset);
    }
  }
  return MatchedCount();
}

u32 MetaDataMapping::MatchedCount() const {
  return static_cast<u32>(offsets_.size() -
                          std::count(offsets_.begin(), offsets_.end(), std::nullopt));
}

}  // namespace nuvpc
