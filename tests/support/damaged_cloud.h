#pragma once

#include <map>

#include "base/repository/header_file.h"
#include "support/testing.h"

namespace nuvpc {

/// Where the fields of a level-of-detail set lie in its streams.
inline constexpr std::size_t kLODNodeSize = 116;
inline constexpr std::size_t kLODNodeChildren = 12;
inline constexpr std::size_t kLODNodePoints = 44;
inline constexpr std::size_t kLODSetNodes = 2;

/// The byte of the level-of-detail stream at which the second set starts.
std::size_t SecondLODSet(const std::vector<char>& sets);

/// A small stored cloud of two iterations, one file of which at a time is given other bytes.
class DamagedCloud {
 public:
  DamagedCloud();

  /// The sound bytes of each file. The header's are its content, without the envelope.
  const std::map<std::string, std::vector<char>>& Files() const { return files_; }

  /// Reads the cloud in every way, and then updates it, with `bytes` in the place of `file`. A
  /// header gets a valid checksum, and unless `reseal` is false so does the file in the header, so
  /// that their readers see the damage. Returns every result.
  std::vector<Result> Exercise(const std::string& file, const std::vector<char>& bytes,
                               bool reseal = true) const;
  /// The same with several files in other bytes at once.
  std::vector<Result> Exercise(const std::map<std::string, std::vector<char>>& replaced,
                               bool reseal = true) const;
  /// Only opens the cloud so damaged, and leaves it open in `cloud`.
  Result Open(const std::string& file, const std::vector<char>& bytes, bool reseal,
              NUVPointCloudImpl& cloud, StorageMode mode = StorageMode::kInMemory) const;

  /// Damage that no one file shows: the first iteration's range in the header claims the whole
  /// node table, and in the table one of its leaves points at the second iteration's root.
  std::map<std::string, std::vector<char>> DamageAcrossIterations() const;

 private:
  void Lay(const std::map<std::string, std::vector<char>>& replaced, bool reseal) const;

  TempDirectory directory_;
  std::map<std::string, std::vector<char>> files_;
  HeaderFile header_;
};

}  // namespace nuvpc
