/*
 * Collects fixed-size records in a buffer, appends them in blocks to a uniquely named stream and
 * reads them back. Advance flushes a full buffer; Finish writes the rest and swaps the output for
 * an input. Read uses that input, so it needs a successful Finish first.
 */
#include "update/temp_stream_writer.h"

#include <algorithm>
#include <utility>

#include "base/util/guard.h"
#include "nuvpc/system.h"

namespace nuvpc {

TempStreamWriter::TempStreamWriter(NUVPCIDataRepository& repository, u32 record_size, u64 capacity)
    : repository_(repository),
      record_size_(record_size),
      name_("T_UPD_INTERLEAVED_" + WYNUuid().UUID_to_chaine()),
      buffer_(std::max<u64>(capacity, 1) * record_size),
      output_(repository.CreateOutputStream(name_)) {}

TempStreamWriter::~TempStreamWriter() {
  // Both streams are closed before their name is removed.
  output_.reset();
  input_.reset();
  // A temporary that stays is swept away by the next writer.
  BestEffort(Guarded([this] { return repository_.RemoveStream(name_); }));
}

Result TempStreamWriter::Flush() {
  // Emptied first: the thread may be handed further cells after a failure.
  const u64 count = std::exchange(buffered_, 0);
  const u64 bytes = count * record_size_;
  if (!output_) return kFail;
  NUVPC_TRY(repository_.Reserve(bytes));
  if (output_->WriteAt(flushed_ * record_size_, buffer_.data(), bytes) != bytes) {
    return FailAsUnlessDiskFull(output_->WriteFailure(), kFail);
  }
  // Moves on only after a complete write, so the block after a failed one reuses its offset.
  flushed_ += count;
  return kOk;
}

Result TempStreamWriter::Finish() {
  NUVPC_TRY(Flush());
  output_.reset();
  // Assigning a new vector releases the memory, which clear() would keep.
  buffer_ = std::vector<char>();
  input_ = repository_.OpenInputStream(name_);
  return input_ ? kOk : kFail;
}

Result TempStreamWriter::Read(u64 first, u64 count, std::vector<char>& records) const {
  records.resize(count * record_size_);
  const u64 read = input_->ReadAt(first * record_size_, records.data(), records.size());
  return read == records.size() ? kOk : kFail;
}

}  // namespace nuvpc
