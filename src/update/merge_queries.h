// The filters that admit the points of a new scan to the merge.
#pragma once

#include "nuvpc/query.h"
#include "nuvpc/update.h"

namespace nuvpc {

/// Accepts the points whose attribute starts with a given byte.
class MetaByteEqualsQuery final : public NUVPCIQuery {
 public:
  MetaByteEqualsQuery(std::string_view name, u8 value)
      : NUVPCIQuery({std::string(name)}), value_(value) {}

  bool Satisfy(const char* value, u32 /*size*/,
               const NodeAccelerator* /*accelerator*/) const override {
    return LoadUnaligned<u8>(value) == value_;
  }

 private:
  u8 value_;
};

/// Accepts the exclusive points of an overlap scan.
class OverlapExclusiveQuery final : public NUVPCIQuery {
 public:
  OverlapExclusiveQuery() : NUVPCIQuery({std::string(kOverlapName)}) {}

  bool Satisfy(const char* value, u32 /*size*/,
               const NodeAccelerator* /*accelerator*/) const override {
    return UpdOverlapIsExcl(LoadUnaligned<u8>(value));
  }
};

}  // namespace nuvpc
