// Byte streams. Their cursors belong to one thread at a time; `ReadAt` and `WriteAt` have no cursor
// and may be called from several threads at once.
#pragma once

#include <vector>

#include "nuvpc/result.h"

namespace nuvpc {

class NUVPC_BASE_API NUVPCInputStream {
 public:
  NUVPCInputStream() = default;
  NUVPCInputStream(const NUVPCInputStream&) = delete;
  NUVPCInputStream& operator=(const NUVPCInputStream&) = delete;
  virtual ~NUVPCInputStream();

  virtual u64 GetSize() const = 0;
  /// Reads straight from the source. Returns the bytes read: fewer at the end or on an error.
  [[nodiscard]] virtual u64 ReadAt(u64 position, void* buffer, u64 bytes) const = 0;

  u64 Tell() const { return position_; }
  /// `kInvalidArgument` for a position beyond the end.
  virtual Result Seek(u64 position);
  /// Reads at the cursor. Small reads come from a buffer that does not see later writes.
  [[nodiscard]] virtual u64 Read(void* buffer, u64 bytes);

  /// A hint that the next `bytes` will be read soon.
  void FetchAsync(u64 bytes) { Prefetch(position_, bytes); }
  /// Starts a read at the cursor. `buffer` must live until `WaitUntilFinished` has returned.
  void ReadAsync(void* buffer, u64 bytes);
  /// Completes the started reads; `kReadFault` if one came out short.
  Result WaitUntilFinished();

 protected:
  virtual void Prefetch(u64 /*position*/, u64 /*bytes*/) const {}

  u64 position_ = 0;

 private:
  struct StartedRead {
    u64 position;
    void* buffer;
    u64 bytes;
  };

  std::vector<char> window_;
  u64 window_position_ = 0;
  std::vector<StartedRead> started_;
};

/// Small writes are buffered, and only `Flush` reports whether they arrived: what is still in the
/// buffer when the stream is destroyed is lost.
class NUVPC_BASE_API NUVPCOutputStream {
 public:
  NUVPCOutputStream() = default;
  NUVPCOutputStream(const NUVPCOutputStream&) = delete;
  NUVPCOutputStream& operator=(const NUVPCOutputStream&) = delete;
  virtual ~NUVPCOutputStream();

  /// Writes straight to the target, past the buffer. Returns the bytes written: fewer on an error.
  [[nodiscard]] virtual u64 WriteAt(u64 position, const void* data, u64 bytes) = 0;
  /// Why a write moved fewer bytes: `kDiskFull` once one found the disk without room, else
  /// `kWriteFault`.
  virtual Result WriteFailure() const { return kWriteFault; }

  u64 Tell() const { return position_ + buffer_.size(); }
  /// Flushes first. A position beyond the end leaves zeros in between.
  Result Seek(u64 position);
  /// Writes at the cursor. Returns `bytes`, or 0 on an error, after which the stream stays failed.
  [[nodiscard]] u64 Write(const void* data, u64 bytes);
  /// `WriteFailure` if a write has failed.
  Result Flush();

 private:
  void WriteThrough(const void* data, u64 bytes);

  std::vector<char> buffer_;
  u64 position_ = 0;  // Of the buffer's first byte.
  bool failed_ = false;
};

}  // namespace nuvpc

using nuvpc::NUVPCInputStream;
using nuvpc::NUVPCOutputStream;
