#pragma once

#include "nuvpc/stream.h"

namespace nuvpc {

/// `kFail` unless all the bytes are moved, or `kDiskFull` for a write that found no room. Any
/// thread may call them.
inline Result ReadExactly(const NUVPCInputStream& stream, u64 position, void* buffer, u64 bytes) {
  return bytes == 0 || stream.ReadAt(position, buffer, bytes) == bytes ? kOk : kFail;
}
inline Result WriteExactly(NUVPCOutputStream& stream, u64 position, const void* data, u64 bytes) {
  if (stream.WriteAt(position, data, bytes) == bytes) return kOk;
  return stream.WriteFailure() == kDiskFull ? kDiskFull : kFail;
}

}  // namespace nuvpc
