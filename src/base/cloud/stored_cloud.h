// The content of a cloud's header.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "nuvpc/point_cloud.h"

namespace nuvpc {

struct StoredCloud {
  CloudHeader header;
  NUVPCMetaDataInfo layout;
  NUVPCStringRepository strings;
  std::unique_ptr<NUVPCAcceleratorContainer> node_table;
  std::unique_ptr<NUVPCUpdateIterationContainer> iterations;
  std::unique_ptr<NUVPCLODContainer> lod;  ///< May be null.
};

/// Whether a cloud can store records of this layout: `kBadName` or `kInvalidArgument` if not.
Result CheckLayout(const NUVPCMetaDataInfo& layout, CoordinateSystem system);

/// Whether the container holds per-point values; the layout describes those, not a chunk.
bool IsAttributeContainer(const NUVPCContainer& container);

std::vector<char> EncodeStrings(const NUVPCStringRepository& strings);
std::vector<char> EncodeCloud(const CloudHeader& header, const NUVPCMetaDataInfo& layout,
                              std::span<const char> strings,
                              std::span<const std::unique_ptr<NUVPCContainer>> containers);
/// Trusts nothing in `bytes`.
Result DecodeCloud(std::span<const char> bytes, NUVPCIDataRepository& repository,
                   StoredCloud& cloud);

}  // namespace nuvpc
