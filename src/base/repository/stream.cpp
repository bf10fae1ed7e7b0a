/*
 * Puts a buffer in front of ReadAt and WriteAt for small sequential requests, while those of
 * kDirectBytes or more bypass it. The reader keeps a window of bytes that it fetched ahead. The
 * writer collects bytes that belong at its position_, which therefore moves on only when they are
 * written through.
 */
#include "nuvpc/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace nuvpc {
namespace {

constexpr u64 kBufferBytes = 256 * kKiB;
/// From this size on, a copy through the buffer costs more than the system call that it saves.
constexpr u64 kDirectBytes = 32 * kKiB;

}  // namespace

NUVPCInputStream::~NUVPCInputStream() = default;

Result NUVPCInputStream::Seek(u64 position) {
  if (position > GetSize()) return kInvalidArgument;
  position_ = position;
  return kOk;
}

u64 NUVPCInputStream::Read(void* buffer, u64 bytes) {
  if (bytes == 0) return 0;
  u64 done = 0;
  if (bytes >= kDirectBytes) {
    done = ReadAt(position_, buffer, bytes);
  } else {
    // With a window over the bytes 0 to 65,535, a read of 100 bytes at 65,500 would run past its
    // end, so a new window is fetched from 65,500 on.
    if (position_ < window_position_ || position_ + bytes > window_position_ + window_.size()) {
      window_.resize(2 * kDirectBytes);
      // Cut to what arrived, so that near the end of the stream the read comes out short instead
      // of copying stale bytes.
      window_.resize(ReadAt(position_, window_.data(), window_.size()));
      window_position_ = position_;
    }
    const u64 offset = position_ - window_position_;
    done = std::min(bytes, window_.size() - offset);
    std::memcpy(buffer, window_.data() + offset, done);
  }
  position_ += done;
  return done;
}

// The system fetches the bytes in the background; waiting collects them.
void NUVPCInputStream::ReadAsync(void* buffer, u64 bytes) {
  if (bytes == 0) return;
  FetchAsync(bytes);
  started_.push_back({position_, buffer, bytes});
  position_ += bytes;
}

Result NUVPCInputStream::WaitUntilFinished() {
  // The list is emptied first, so reads left over after a failure are not tried again by the next
  // wait.
  for (const StartedRead& read : std::exchange(started_, {})) {
    if (ReadAt(read.position, read.buffer, read.bytes) != read.bytes) return kReadFault;
  }
  return kOk;
}

NUVPCOutputStream::~NUVPCOutputStream() = default;

Result NUVPCOutputStream::Seek(u64 position) {
  NUVPC_TRY(Flush());
  position_ = position;
  return kOk;
}

u64 NUVPCOutputStream::Write(const void* data, u64 bytes) {
  const bool direct = bytes >= kDirectBytes;
  // Buffered bytes come before these in the stream, so they must go out before a direct write.
  if ((direct || buffer_.size() + bytes > kBufferBytes) && Failed(Flush())) return 0;
  if (direct) {
    WriteThrough(data, bytes);
  } else {
    const char* first = static_cast<const char*>(data);
    buffer_.insert(buffer_.end(), first, first + bytes);
  }
  return failed_ ? 0 : bytes;
}

Result NUVPCOutputStream::Flush() {
  if (!buffer_.empty()) WriteThrough(buffer_.data(), buffer_.size());
  buffer_.clear();
  return failed_ ? WriteFailure() : kOk;
}

void NUVPCOutputStream::WriteThrough(const void* data, u64 bytes) {
  // After a failure WriteAt is no longer called. Write has already reported buffered bytes as
  // taken, so their failure shows only at a later Write, Seek or Flush.
  failed_ = failed_ || WriteAt(position_, data, bytes) != bytes;
  position_ += bytes;
}

}  // namespace nuvpc
