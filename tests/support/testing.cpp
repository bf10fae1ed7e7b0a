/*
 * Gives tests readable failure messages, a directory that lives as long as its object, and simple
 * access to whole files. ListTemporaries filters what ListFiles returns, so both give sorted names
 * and neither descends into subdirectories.
 */
#include "support/testing.h"

#include <algorithm>
#include <fstream>
#include <iomanip>
#include <iterator>

namespace nuvpc {

void PrintTo(Result result, std::ostream* out) {
  *out << "0x" << std::hex << static_cast<u32>(result) << std::dec << " (" << Describe(result)
       << ")";
}

std::ostream& operator<<(std::ostream& out, const WYNMathPoint& point) {
  // Seventeen significant digits tell any two doubles apart. The precision stays set on the stream
  // afterwards.
  return out << std::setprecision(17) << "(" << point.x << ", " << point.y << ", " << point.z
             << ")";
}

std::ostream& operator<<(std::ostream& out, const WYNMathBox& box) {
  return out << box.min << " to " << box.max;
}

// The random name keeps tests that run at the same time out of each other's directories.
TempDirectory::TempDirectory()
    : path_(std::filesystem::temp_directory_path() / ("nuvpc-" + WYNUuid().UUID_to_chaine())) {
  std::filesystem::create_directory(path_);
}

TempDirectory::~TempDirectory() { EXPECT_OK(WYNDeleteDirectory(path_)); }

std::vector<std::string> ListFiles(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  std::error_code missing;
  // With an error code, a directory that cannot be opened yields no entries instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(directory, missing)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so sorting is what lets callers compare two listings directly.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> ListTemporaries(const std::filesystem::path& directory) {
  std::vector<std::string> names = ListFiles(directory);
  std::erase_if(names, [](const std::string& name) {
    return !name.starts_with("T_") && !name.starts_with("tmp_") && !name.starts_with("SORTED") &&
           name.find(".staged") == std::string::npos;
  });
  return names;
}

std::vector<char> ReadFile(const std::filesystem::path& path) {
  // The buffer is sized up front, so a missing file throws here.
  std::vector<char> bytes(std::filesystem::file_size(path));
  std::ifstream(path, std::ios::binary).read(bytes.data(), std::ssize(bytes));
  return bytes;
}

void WriteFile(const std::filesystem::path& path, const std::vector<char>& bytes) {
  // A new file, because some file systems sync one that is emptied and written again.
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::ssize(bytes));
}

}  // namespace nuvpc
