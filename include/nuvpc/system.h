// Small services of the surrounding system. Any thread may call them.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <string>

#include "nuvpc/result.h"

namespace nuvpc {

/// Text is UTF-8 throughout.
using WYNUnicodeString = std::string;

struct NUVPC_BASE_API WYNThreads {
  /// At least 1.
  static u32 GetProcessorsNumber();
};

/// A random identifier, new with each construction.
class NUVPC_BASE_API WYNUuid {
 public:
  WYNUuid();
  /// The usual 8-4-4-4-12 hexadecimal form.
  std::string UUID_to_chaine() const;

 private:
  std::array<u8, 16> bytes_{};
};

/// Tells the libraries that the host is replaying a recording, so that no user is there to be
/// asked whether a build should be cancelled.
class NUVPC_BASE_API WYNRecord {
 public:
  static WYNRecord& GetMain();
  bool IsReplay() const { return replay_; }
  void SetReplay(bool replay) { replay_ = replay; }

 private:
  std::atomic<bool> replay_ = false;
};

/// Removes a directory with all that is in it. One that does not exist is no failure.
NUVPC_BASE_API Result WYNDeleteDirectory(const std::filesystem::path& directory);

}  // namespace nuvpc

using nuvpc::WYNRecord;
using nuvpc::WYNUnicodeString;
