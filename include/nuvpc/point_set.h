// Reading a cloud point by point: the simple way, on one thread.
#pragma once

#include <memory>
#include <string_view>

#include "nuvpc/meta_data.h"

namespace nuvpc {

class NUVPointCloudImpl;

/// Yields one attribute of the current iteration's points that pass the cloud's query, in Morton
/// order and holding one leaf at a time. It is single-pass, so copies share their position. It must
/// not outlive a change of the cloud.
class NUVPC_BASE_API NUVPCConstPointIterator {
 public:
  /// The end.
  NUVPCConstPointIterator() = default;
  NUVPCConstPointIterator(const NUVPointCloudImpl& cloud, std::string_view name);

  /// The attribute's bytes, unaligned.
  const char* operator*() const;
  template <class T>
  T As() const {
    return LoadUnaligned<T>(**this);
  }
  /// The point's index in the attribute streams.
  u64 GetPointIndex() const;

  NUVPCConstPointIterator& operator++();
  bool operator==(const NUVPCConstPointIterator& other) const;

  /// A failure ends the iteration early; ask here once it has ended.
  Result GetStatus() const;

 private:
  class Reader;

  bool AtEnd() const;

  std::shared_ptr<Reader> reader_;
  Result start_ = kOk;  // Why there is no reader.
};

/// Points are edited through a traverser or a dispatcher, never through an iterator.
using NUVPCPointIterator = NUVPCConstPointIterator;

/// The answer to a cloud's `Query`. It must not outlive a change of the cloud or of its query.
class NUVPC_BASE_API NUVPointSet {
 public:
  virtual ~NUVPointSet();

  virtual u64 GetPointCount() const = 0;
  virtual NUVPCConstPointIterator CBegin(std::string_view name) const = 0;
  virtual NUVPCConstPointIterator CEnd(std::string_view name) const = 0;
};

}  // namespace nuvpc

using nuvpc::NUVPCConstPointIterator;
using nuvpc::NUVPCPointIterator;
using nuvpc::NUVPointSet;
