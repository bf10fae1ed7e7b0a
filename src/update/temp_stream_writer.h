#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "nuvpc/repository.h"

namespace nuvpc {

/// A temporary stream of whole records, in which one thread collects the cells that it merges.
/// Once finished it is read back, and it is removed with the object.
class TempStreamWriter {
 public:
  /// Writes in blocks of `capacity` records, at least one.
  TempStreamWriter(NUVPCIDataRepository& repository, u32 record_size, u64 capacity);
  TempStreamWriter(const TempStreamWriter&) = delete;
  TempStreamWriter& operator=(const TempStreamWriter&) = delete;
  ~TempStreamWriter();

  /// The index in the stream of the next record.
  u64 GetRecordCount() const { return flushed_ + buffered_; }
  /// Where to put that record.
  char* NextRecord() { return buffer_.data() + buffered_ * record_size_; }
  /// Takes it.
  Result Advance() { return ++buffered_ * record_size_ == buffer_.size() ? Flush() : kOk; }

  /// Ends the writing.
  Result Finish();
  /// Replaces `records` with some of those written.
  Result Read(u64 first, u64 count, std::vector<char>& records) const;

 private:
  Result Flush();

  NUVPCIDataRepository& repository_;
  const u32 record_size_;
  const std::string name_;
  std::vector<char> buffer_;
  u64 buffered_ = 0;
  u64 flushed_ = 0;
  std::unique_ptr<NUVPCOutputStream> output_;
  std::unique_ptr<NUVPCInputStream> input_;
};

using TempStreamWriters = PerThread<TempStreamWriter>;

}  // namespace nuvpc
