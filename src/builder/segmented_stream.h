// A temporary stream in files of a fixed size. Threads write them side by side, and each file goes
// as soon as it has been read, so that the file cache never holds more of the build's temporaries
// than it must, and the system has no reason to send them to the disk.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "builder/build_streams.h"

namespace nuvpc {

class SegmentedStream {
 public:
  static constexpr u64 kSegmentBytes = 16 * kMiB;

  /// The files are named `name` followed by "_" and their number.
  SegmentedStream(BuildStreams& streams, std::string name)
      : streams_(streams), name_(std::move(name)) {}

  /// Any thread may write, at any position, each byte once or, after a failure, again.
  Result Write(u64 position, const char* data, u64 bytes);
  /// Any thread may read what has been written.
  Result Read(u64 position, char* data, u64 bytes) const;
  /// Removes the files that lie wholly before `position`, which is never read again.
  void DropBefore(u64 position);
  void DropAll() { DropBefore(kEverything); }

 private:
  static constexpr u64 kEverything = ~u64{0};

  struct Segment {
    bool created = false;
    std::shared_ptr<NUVPCOutputStream> output;  // While it is being written.
    u64 written = 0;                            // By the writes that succeeded.
  };

  std::string SegmentName(u64 index) const { return name_ + "_" + std::to_string(index); }
  /// Writes within one file.
  Result WriteSegment(u64 index, u64 offset, const char* data, u64 bytes);

  BuildStreams& streams_;
  std::string name_;
  std::mutex mutex_;  // Guards the members below.
  std::map<u64, Segment> segments_;
};

}  // namespace nuvpc
