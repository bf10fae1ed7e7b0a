// A cloud's attributes, containers and input buffers.
#include <algorithm>

#include "base/cloud/stored_cloud.h"
#include "base/containers/volatile_container.h"
#include "base/repository/names.h"
#include "base/util/guard.h"

namespace nuvpc {
namespace {

using Containers = std::vector<std::unique_ptr<NUVPCContainer>>;

// The index counts matches, not containers: it is lowered only when the predicate holds. With
// index 1 and matches at places 0 and 3, the first lowers it to 0 and the second is returned. An
// index past the last match gives null.
template <class Predicate>
NUVPCContainer* NthMatch(const Containers& containers, Predicate matches, std::size_t index) {
  for (const auto& container : containers) {
    if (matches(container) && index-- == 0) return container.get();
  }
  return nullptr;
}

auto OfType(ContainerChunkType type) {
  return [type](const auto& container) { return container->GetChunkType() == type; };
}

// Treats the chunk types as bits, so one shared bit is enough and a mask of 0 matches nothing.
auto InMask(u32 mask) {
  return [mask](const auto& container) {
    return (static_cast<u32>(container->GetChunkType()) & mask) != 0;
  };
}

// Compares addresses and never reads through the given pointer, so a pointer to an object that is
// already gone can be looked up too.
template <class Owned>
auto FindOwner(Owned& owners, const void* object) {
  return std::find_if(owners.begin(), owners.end(),
                      [object](const auto& owner) { return owner.get() == object; });
}

}  // namespace

void NUVPointCloudImpl::SetLayout(const NUVPCMetaDataInfo& layout) {
  // Both layouts start out equal. Volatile attributes later join only the requestable one, and
  // that difference tells them from the stored ones. Containers are appended here and earlier ones
  // are not removed.
  layout_ = requestable_ = layout;
  for (const NUVPCMetaDataInfo::Attribute& attribute : layout.Attributes()) {
    if (attribute.name == kPositionName) {
      AddContainer(ClonePositions());
    } else {
      AddContainer(std::make_unique<NUVPCContainer>(*repository_, ContainerChunkType::kAttribute,
                                                    attribute.name, attribute.size));
    }
  }
}

Result NUVPointCloudImpl::RegisterVolatileMetaData(std::string_view name, u32 size,
                                                   const void* default_value) {
  if (!repository_) return kNoRepository;
  if (!IsAttributeName(name) || layout_.IsRegistered(name)) return kBadName;
  return Guarded([&] {
    // Works on a copy that replaces the member last, after each step that can fail. A refused
    // registration therefore leaves the requestable layout as it was.
    NUVPCMetaDataInfo requestable = requestable_;
    if (const Result added = requestable.RegisterMetaData(name, size); added != kOk) return added;
    // The view cache's worker looks attributes up.
    NUVPC_TRY(AbortLODCache());

    // Starts out as zeros, so a null default means a value of all zero bytes. Otherwise the
    // caller's pointer must have at least `size` bytes behind it.
    std::vector<char> value(size);
    if (default_value) std::copy_n(static_cast<const char*>(default_value), size, value.begin());
    std::unique_ptr<NUVPCContainer> container;
    NUVPC_TRY(VolatileContainer::Create(*repository_, name, std::move(value), container));
    AddContainer(std::move(container));
    requestable_ = std::move(requestable);
    return kOk;
  });
}

void NUVPointCloudImpl::UnregisterVolatileMetaData(std::string_view name) {
  BestEffort(AbortLODCache());  // Stopping a load cannot fail.
  // Stored attributes and unknown names are left alone, though the load has been stopped by then.
  if (layout_.IsRegistered(name) || !requestable_.IsRegistered(name)) return;
  NUVPCMetaDataInfo rest;
  for (const NUVPCMetaDataInfo::Attribute& attribute : requestable_.Attributes()) {
    // It was registered before, so only memory can fail it, and then it is merely not requestable.
    if (attribute.name != name) BestEffort(rest.RegisterMetaData(attribute.name, attribute.size));
  }
  // The returned owner is not kept, so the container is destroyed in this statement and pointers
  // to it end here.
  RemoveContainer(GetContainer(name));
  requestable_ = std::move(rest);
}

void NUVPointCloudImpl::TruncateVolatileMetaData() {
  for (const auto& container : containers_) {
    if (container->GetChunkType() != ContainerChunkType::kVolatileAttribute) continue;
    // The cast relies on the chunk type checked above: a container of this type has to be a
    // VolatileContainer.
    static_cast<VolatileContainer&>(*container).Truncate(header_.point_count);
  }
}

NUVPCContainer* NUVPointCloudImpl::GetContainer(std::string_view name) const {
  const auto named = [name](const auto& container) {
    // The kind is tested as well as the name, so a container of another kind with the same name is
    // not returned.
    return IsAttributeContainer(*container) && container->GetName() == name;
  };
  return NthMatch(containers_, named, 0);
}

NUVPCContainer* NUVPointCloudImpl::GetContainer(ContainerChunkType type, std::size_t index) const {
  return NthMatch(containers_, OfType(type), index);
}

std::size_t NUVPointCloudImpl::GetContainerCount(ContainerChunkType type) const {
  return std::count_if(containers_.begin(), containers_.end(), OfType(type));
}

NUVPCContainer* NUVPointCloudImpl::GetContainerByMask(u32 mask, std::size_t index) const {
  return NthMatch(containers_, InMask(mask), index);
}

std::size_t NUVPointCloudImpl::GetContainerCountByMask(u32 mask) const {
  return std::count_if(containers_.begin(), containers_.end(), InMask(mask));
}

void NUVPointCloudImpl::AddContainer(std::unique_ptr<NUVPCContainer> container) {
  containers_.push_back(std::move(container));
}

// Hands ownership to the caller, or returns null if the cloud does not own the container, which
// includes a null argument from a failed lookup. Later containers move up one place, so indices
// found earlier may no longer fit, while pointers to the others stay good.
std::unique_ptr<NUVPCContainer> NUVPointCloudImpl::RemoveContainer(
    const NUVPCContainer* container) {
  const auto owner = FindOwner(containers_, container);
  if (owner == containers_.end()) return nullptr;
  std::unique_ptr<NUVPCContainer> removed = std::move(*owner);
  containers_.erase(owner);
  return removed;
}

// Makes a new container on each call, owned by the caller and not added to the cloud.
std::unique_ptr<NUVPCStaticPositionsContainer> NUVPointCloudImpl::ClonePositions() const {
  if (!repository_) return nullptr;
  return std::make_unique<NUVPCStaticPositionsContainer>(*repository_, GetCoordinateSystem());
}

Result NUVPointCloudImpl::CreateInputBuffer(NUVPCInputBuffer*& buffer) {
  // Cleared first, so that a failure leaves the caller with null and not an old pointer.
  buffer = nullptr;
  if (!repository_) return kNoRepository;
  return Guarded([&] {
    // The cloud keeps ownership. The buffer lives on the heap, so its address survives growth of
    // the list.
    buffer = input_buffers_.emplace_back(std::make_unique<NUVPCInputBuffer>()).get();
    return kOk;
  });
}

// Turns a caller's pointer into a buffer of this cloud, or null if the cloud does not own it.
NUVPCInputBuffer* NUVPointCloudImpl::FindInputBuffer(const NUVPCInputBuffer* buffer) const {
  const auto owner = FindOwner(input_buffers_, buffer);
  return owner == input_buffers_.end() ? nullptr : owner->get();
}

void NUVPointCloudImpl::ReleaseInputBufferImpl(NUVPCInputBuffer*& buffer) {
  const auto owner = FindOwner(input_buffers_, buffer);
  // A pointer that this cloud does not own is left unchanged; only a released one is set to null.
  if (owner == input_buffers_.end()) return;
  input_buffers_.erase(owner);
  buffer = nullptr;
}

}  // namespace nuvpc
