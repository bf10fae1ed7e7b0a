#pragma once

#include <map>

#include "support/testing.h"

namespace nuvpc {

/// A small stored cloud of two iterations, one file of which at a time is given other bytes.
class DamagedCloud {
 public:
  DamagedCloud();

  /// The sound bytes of each file. The header's are its content, without the envelope.
  const std::map<std::string, std::vector<char>>& Files() const { return files_; }

  /// Reads the cloud in every way, and then updates it, with `bytes` in the place of `file`. A
  /// header gets a valid checksum, so that its readers see the damage. Returns every result.
  std::vector<Result> Exercise(const std::string& file, const std::vector<char>& bytes) const;
  /// The same with several files in other bytes at once.
  std::vector<Result> Exercise(const std::map<std::string, std::vector<char>>& replaced) const;

  /// Damage that no one file shows: the first iteration's range in the header claims the whole
  /// node table, and in the table one of its leaves points at the second iteration's root.
  std::map<std::string, std::vector<char>> DamageAcrossIterations() const;

 private:
  TempDirectory directory_;
  std::map<std::string, std::vector<char>> files_;
};

}  // namespace nuvpc
