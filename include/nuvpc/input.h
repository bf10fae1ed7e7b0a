// How points get into a cloud.
#pragma once

#include <span>
#include <type_traits>
#include <vector>

#include "nuvpc/meta_data.h"

namespace nuvpc {

/// Point records in the cloud's layout, waiting to be appended. The cloud owns it; one thread at a
/// time fills it.
class NUVPCInputBuffer {
 public:
  void AddBytes(const void* records, std::size_t bytes) {
    const char* first = static_cast<const char*>(records);
    bytes_.insert(bytes_.end(), first, first + bytes);
  }
  /// Adds the bytes of `value`: a whole packed record, or the next attribute of one.
  template <class T>
  void Add(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    AddBytes(&value, sizeof value);
  }

  std::span<const char> Bytes() const { return bytes_; }
  /// Keeps the storage.
  void Clear() { bytes_.clear(); }

 private:
  std::vector<char> bytes_;
};

/// The source of an update's new scan. It is called on the updating thread.
class NUVPC_BASE_API NUVPCImporter {
 public:
  virtual ~NUVPCImporter();

  /// Goes to the start of the scan and registers its attributes in the empty `layout`. Positions
  /// have the precision of the cloud, and the same coordinates as were appended to it.
  virtual Result Open(NUVPCMetaDataInfo& layout) = 0;
  /// Adds the next records to the empty `buffer`: `kOk` while more may follow, `kRemark` at the
  /// end. `strings` starts as a copy of the cloud's and may be added to.
  virtual Result Read(NUVPCInputBuffer& buffer, NUVPCStringRepository& strings) = 0;
};

}  // namespace nuvpc

using nuvpc::NUVPCImporter;
using nuvpc::NUVPCInputBuffer;
