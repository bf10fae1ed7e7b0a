#pragma once

#include <optional>
#include <vector>

#include "nuvpc/meta_data.h"

namespace nuvpc {

/// Where the attributes of one record layout lie in another. Name and size must both be equal.
class MetaDataMapping {
 public:
  /// Returns the number of source attributes that have a place.
  u32 Build(const NUVPCMetaDataInfo& source, const NUVPCMetaDataInfo& destination);
  void Set(u32 source_id, u32 destination_offset) { offsets_[source_id] = destination_offset; }
  void Clear() { *this = {}; }

  const NUVPCMetaDataInfo& Source() const { return source_; }
  std::optional<u32> DestinationOffset(u32 source_id) const { return offsets_[source_id]; }
  u32 MatchedCount() const;

 private:
  NUVPCMetaDataInfo source_;
  std::vector<std::optional<u32>> offsets_;
};

}  // namespace nuvpc
