// What every test file needs.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "nuvpc/nuvpc.h"

namespace nuvpc {

void PrintTo(Result result, std::ostream* out);
std::ostream& operator<<(std::ostream& out, const WYNMathPoint& point);
std::ostream& operator<<(std::ostream& out, const WYNMathBox& box);

/// For any result that is not a failure.
#define ASSERT_OK(result) ASSERT_PRED1(::nuvpc::Succeeded, result)
#define EXPECT_OK(result) EXPECT_PRED1(::nuvpc::Succeeded, result)

/// A fresh directory that goes with the object.
class TempDirectory {
 public:
  TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory();

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Sorted; empty if the directory does not exist.
std::vector<std::string> ListFiles(const std::filesystem::path& directory);
/// The files of a cloud's directory that are not part of any cloud.
std::vector<std::string> ListTemporaries(const std::filesystem::path& directory);
std::vector<char> ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::vector<char>& bytes);

}  // namespace nuvpc
