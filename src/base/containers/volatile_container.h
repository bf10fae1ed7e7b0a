#pragma once

#include <memory>
#include <span>

#include "nuvpc/container.h"

namespace nuvpc {

/// An attribute in a private stream of the cloud object, which goes with the container's last
/// clone.
///
/// The stream holds each value exclusive-or its default, so that a hole in the file reads as the
/// default and registering the attribute costs nothing, however large the cloud.
class VolatileContainer final : public NUVPCContainer {
 public:
  static Result Create(NUVPCIDataRepository& repository, std::string_view name,
                       std::vector<char> default_value, std::unique_ptr<NUVPCContainer>& container);

  std::unique_ptr<NUVPCContainer> Clone() const override;
  /// The values from `count` on read as the default again.
  void Truncate(u64 count);

 private:
  struct Storage;

  VolatileContainer(NUVPCIDataRepository& repository, std::string_view name,
                    std::shared_ptr<Storage> storage);

  Result ReadBytes(u64 position, void* buffer, u64 bytes) override;
  Result WriteBytes(u64 position, const void* data, u64 bytes) override;
  void ToggleDefault(std::span<char> values) const;

  std::shared_ptr<Storage> storage_;
};

}  // namespace nuvpc
