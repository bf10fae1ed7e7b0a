// What a point record holds, and how to read it. All are plain values without locks.
#pragma once

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nuvpc/geometry.h"
#include "nuvpc/result.h"

namespace nuvpc {

/// Three floats or three doubles. Every cloud has it, and it is read-only once built.
inline constexpr std::string_view kPositionName = "DEF_POSITION";
/// Four bytes; optional.
inline constexpr std::string_view kColourName = "DEF_COLOR";

using Colour = std::array<u8, 4>;
/// The colour of every point of a cloud that stores none.
inline constexpr Colour kDefaultColour{0, 0, 0, 1};

enum class CoordinateSystem : u32 { kFloat = 0, kDouble = 1 };

constexpr u32 PositionSize(CoordinateSystem system) {
  return system == CoordinateSystem::kDouble ? sizeof(Vec3<double>) : sizeof(Vec3<float>);
}

/// Calls `function` with a float or a double, to choose the instance of a template.
template <class Function>
decltype(auto) WithReal(CoordinateSystem system, Function&& function) {
  return system == CoordinateSystem::kDouble ? function(double{}) : function(float{});
}

/// Records are packed, so their values may lie at any address.
template <class T>
T LoadUnaligned(const void* address) {
  T value;
  std::memcpy(static_cast<void*>(&value), address, sizeof value);
  return value;
}

template <class T>
void StoreUnaligned(void* address, const T& value) {
  std::memcpy(address, &value, sizeof value);
}

/// The attributes of a point record, packed in the order of their registration.
class NUVPC_BASE_API NUVPCMetaDataInfo {
 public:
  /// The id or offset of a name that is not registered.
  static constexpr u32 kAbsent = 0xFFFFFFFF;

  struct Attribute {
    std::string name;
    u32 offset = 0;
    u32 size = 0;
    friend bool operator==(const Attribute&, const Attribute&) = default;
  };

  /// Adds an attribute after the last. A known name changes nothing: the answer is `kUnchanged`
  /// for the same size and `kInvalidArgument` for another.
  Result RegisterMetaData(std::string_view name, u32 size);
  void Clear() { attributes_.clear(); }

  std::span<const Attribute> Attributes() const { return attributes_; }
  u32 GetMetaDataCount() const { return static_cast<u32>(attributes_.size()); }
  const std::string& GetMetaDataName(u32 id) const { return attributes_[id].name; }

  bool IsRegistered(std::string_view name) const { return GetMetaDataId(name) != kAbsent; }
  u32 GetMetaDataId(std::string_view name) const;
  u32 GetMetaDataOffset(std::string_view name) const;
  /// 0 for a name that is not registered.
  u32 GetMetaDataSize(std::string_view name) const;
  /// The size of one record.
  u32 GetTotalMetaDataSize() const;

  friend bool operator==(const NUVPCMetaDataInfo&, const NUVPCMetaDataInfo&) = default;

 private:
  std::vector<Attribute> attributes_;
};

/// One attribute of a record, resolved by `RecordLayout::Find` to where it lies and checked to
/// have the size of `T`. It reads and writes without a lookup, for the records of the layout that
/// resolved it. A walk may lay the cache out anew, so resolve it again in each `InitTraversal`.
template <class T>
class RecordField {
  static_assert(std::is_trivially_copyable_v<T>, "an attribute is read as plain bytes");

 public:
  /// Unresolved: read nothing through it.
  RecordField() = default;

  bool IsResolved() const { return offset_ != NUVPCMetaDataInfo::kAbsent; }
  /// The attribute's byte offset in a record.
  u32 Offset() const { return offset_; }

  T Get(const char* record) const { return LoadUnaligned<T>(record + offset_); }
  /// For the records of a walk that has asked to write the attribute.
  void Set(char* record, const T& value) const { StoreUnaligned(record + offset_, value); }

 private:
  friend struct RecordLayout;
  explicit RecordField(u32 offset) : offset_(offset) {}

  u32 offset_ = NUVPCMetaDataInfo::kAbsent;
};

/// Where the attributes lie in a record. Position and colour are at hand; resolve any other once
/// with `Find`, then read it per point.
struct RecordLayout {
  u32 stride = 0;
  u32 position_offset = NUVPCMetaDataInfo::kAbsent;
  u32 colour_offset = NUVPCMetaDataInfo::kAbsent;
  /// The attributes by name, or null. It is the layout that `Of` was given, which has to outlive
  /// the calls to `Find`; a walk's layout lasts as long as its traverser. The offsets need it not.
  const NUVPCMetaDataInfo* attributes = nullptr;

  static RecordLayout Of(const NUVPCMetaDataInfo& info) {
    return {info.GetTotalMetaDataSize(), info.GetMetaDataOffset(kPositionName),
            info.GetMetaDataOffset(kColourName), &info};
  }
  /// A temporary layout would be gone before the first `Find`.
  static RecordLayout Of(const NUVPCMetaDataInfo&& info) = delete;

  /// Resolves the attribute `name` as a `T`: `kUnknownAttribute` if the records do not hold it,
  /// and `kInvalidArgument` if its registered size is not that of `T`. A failure leaves `field`
  /// unresolved.
  template <class T>
  Result Find(std::string_view name, RecordField<T>& field) const {
    field = {};
    if (!attributes || !attributes->IsRegistered(name)) return kUnknownAttribute;
    if (attributes->GetMetaDataSize(name) != sizeof(T)) return kInvalidArgument;
    field = RecordField<T>(attributes->GetMetaDataOffset(name));
    return kOk;
  }

  template <class Byte>
  Byte* Record(Byte* records, u64 index) const {
    return records + index * stride;
  }
  template <class Real>
  Vec3<Real> Position(const char* record) const {
    return LoadUnaligned<Vec3<Real>>(record + position_offset);
  }
  Colour ColourOf(const char* record) const {
    if (colour_offset == NUVPCMetaDataInfo::kAbsent) return kDefaultColour;
    return LoadUnaligned<Colour>(record + colour_offset);
  }
};

/// The texts of string-valued attributes. Such an attribute holds a u32 id in the record, and a
/// query is handed the text.
class NUVPC_BASE_API NUVPCStringRepository {
 public:
  using Names = std::set<std::string, std::less<>>;

  /// Declares the attribute `name` to hold string ids.
  void Register(std::string_view name) { names_.emplace(name); }
  bool IsRegistered(std::string_view name) const { return names_.contains(name); }

  /// The id of `text`, which is added if it is new. Ids count up from 0 and never change.
  u32 AddString(std::string_view text);
  /// Null for an unknown id. Valid until the next change.
  const std::string* GetString(u32 id) const { return id < texts_.size() ? &texts_[id] : nullptr; }

  /// Whether every id means the same text in `other`.
  bool IsStringPrefixOf(const NUVPCStringRepository& other) const;
  /// Whether every registered attribute is registered in `other` too.
  bool IsRegMetaSubsetOf(const NUVPCStringRepository& other) const;

  const Names& RegisteredNames() const { return names_; }
  std::span<const std::string> Texts() const { return texts_; }

 private:
  Names names_;
  std::vector<std::string> texts_;
  std::map<std::string, u32, std::less<>> ids_;
};

}  // namespace nuvpc

using nuvpc::NUVPCMetaDataInfo;
using nuvpc::NUVPCStringRepository;
