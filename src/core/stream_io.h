#pragma once

#include "nuvpc/stream.h"

namespace nuvpc {

/// `kFail` unless all the bytes are moved. Any thread may call them.
inline Result ReadExactly(const NUVPCInputStream& stream, u64 position, void* buffer, u64 bytes) {
  return bytes == 0 || stream.ReadAt(position, buffer, bytes) == bytes ? kOk : kFail;
}
inline Result WriteExactly(NUVPCOutputStream& stream, u64 position, const void* data, u64 bytes) {
  return stream.WriteAt(position, data, bytes) == bytes ? kOk : kFail;
}

}  // namespace nuvpc
