#pragma once

#include <memory>
#include <span>
#include <variant>

#include "builder/octree_builder.h"

namespace nuvpc {

/// The cloud's handle on its builder, whatever the precision. Without a builder, its operations
/// answer `kUnexpected`.
class BuilderHolder {
 public:
  /// Makes a builder for the cloud; an auxiliary one if there is a `reference`.
  Result Instantiate(NUVPointCloudImpl& cloud, CoordinateSystem system,
                     const NUVPointCloudImpl* reference);

  Result Append(std::span<const char> records, bool flush);
  Result FinishAppends();
  Result Build(const BuildHooks& hooks, NUVPCBuilderObserver* observer);

 private:
  template <class Operation>
  Result WithBuilder(const Operation& operation);

  std::variant<std::unique_ptr<OctreeBuilder<float>>, std::unique_ptr<OctreeBuilder<double>>>
      builder_;
};

}  // namespace nuvpc
