/*
 * Maps positions in one long stream to files of `kSegmentBytes`, splitting writes and reads where
 * a file ends. The mutex covers the table of segments but not the transfer of data, so threads can
 * write side by side. A file is created by the first write to it, closed once enough bytes are
 * counted, and removed by DropBefore.
 */
#include "builder/segmented_stream.h"

#include <algorithm>

#include "core/stream_io.h"

namespace nuvpc {

Result SegmentedStream::Write(u64 position, const char* data, u64 bytes) {
  while (bytes > 0) {
    // 4 MiB written at position 30 MiB become 2 MiB at offset 14 MiB of file 1 and 2 MiB at the
    // start of file 2.
    const u64 offset = position % kSegmentBytes;
    const u64 part = std::min(bytes, kSegmentBytes - offset);
    NUVPC_TRY(WriteSegment(position / kSegmentBytes, offset, data, part));
    position += part;
    data += part;
    bytes -= part;
  }
  return kOk;
}

Result SegmentedStream::WriteSegment(u64 index, u64 offset, const char* data, u64 bytes) {
  std::shared_ptr<NUVPCOutputStream> output;
  {
    const std::lock_guard lock(mutex_);
    Segment& segment = segments_[index];
    // A write repeated after a failure can count bytes twice and so close the file early.
    // `created` then has it reopened instead of created again.
    if (!segment.output) {
      const std::string name = SegmentName(index);
      segment.output =
          segment.created ? streams_.Repository().OpenOutputStream(name) : streams_.Create(name);
    }
    if (!segment.output) return kFail;
    segment.created = true;
    // This copy keeps the stream alive outside the lock, even if another thread resets the
    // segment's pointer.
    output = segment.output;
  }
  NUVPC_TRY(WriteExactly(*output, offset, data, bytes));
  const std::lock_guard lock(mutex_);
  Segment& segment = segments_[index];
  // A full file has no writer left, and need not stay open.
  if ((segment.written += bytes) >= kSegmentBytes) segment.output.reset();
  return kOk;
}

Result SegmentedStream::Read(u64 position, char* data, u64 bytes) const {
  while (bytes > 0) {
    const u64 offset = position % kSegmentBytes;
    const u64 part = std::min(bytes, kSegmentBytes - offset);
    // Opened anew each time, since all the files of all the runs may be more than a process may
    // have open.
    const std::unique_ptr<NUVPCInputStream> input =
        streams_.Repository().OpenStream(SegmentName(position / kSegmentBytes));
    if (!input) return kFail;
    NUVPC_TRY(ReadExactly(*input, offset, data, part));
    position += part;
    data += part;
    bytes -= part;
  }
  return kOk;
}

void SegmentedStream::DropBefore(u64 position) {
  const std::lock_guard lock(mutex_);
  // For 40 MiB, files 0 and 1 go, while file 2, which holds that position, stays.
  const u64 end = position == kEverything ? kEverything : position / kSegmentBytes;
  for (auto segment = segments_.begin(); segment != segments_.end() && segment->first < end;) {
    segment->second.output.reset();
    streams_.Drop(SegmentName(segment->first));
    segment = segments_.erase(segment);
  }
}

}  // namespace nuvpc
