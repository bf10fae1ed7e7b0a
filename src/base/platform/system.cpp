/*
 * Supplies a processor count and a main record, each made once on first use, random identifiers
 * with their text form, and directory removal that can be repeated.
 */
#include "nuvpc/system.h"

#include <algorithm>
#include <random>
#include <thread>

#include "base/platform/platform.h"
#include "base/util/guard.h"

namespace nuvpc {

u32 WYNThreads::GetProcessorsNumber() {
  // The library may return 0 when it cannot tell, hence the floor of 1.
  static const u32 count = std::max(1U, std::thread::hardware_concurrency());
  return count;
}

WYNUuid::WYNUuid() {
  std::random_device random;
  for (u8& byte : bytes_) byte = static_cast<u8>(random());
  // The masks keep the random low bits: 0xAB in byte 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
  bytes_[6] = (bytes_[6] & 0x0F) | 0x40;  // The version "random",
  bytes_[8] = (bytes_[8] & 0x3F) | 0x80;  // of the standard variant.
}

std::string WYNUuid::UUID_to_chaine() const {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes_[i] / 16];
    text += kDigits[bytes_[i] % 16];
  }
  return text;
}

WYNRecord& WYNRecord::GetMain() {
  static WYNRecord record;
  return record;
}

Result WYNDeleteDirectory(const std::filesystem::path& directory) {
  const Result result = Guarded([&] { return FileSystem::Native()->Remove(directory); });
  // A directory that is already gone counts as removed.
  return result == kNotFound ? kOk : result;
}

}  // namespace nuvpc
