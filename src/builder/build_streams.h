// The streams that a build writes, and their removal when it fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/stream_io.h"
#include "nuvpc/repository.h"

namespace nuvpc {

/// The appended records, in the order of their arrival.
inline constexpr std::string_view kRawDataName = "T_RAWDATA";
/// All records in Morton order.
inline constexpr std::string_view kSortedName = "SORTED";
/// The same without duplicates, until it is complete.
inline constexpr std::string_view kSortedCopyName = "SORTED_TMP";
/// The node records before they know their parents.
inline constexpr std::string_view kNodeDraftsName = "tmp_OCTREE_NODES";
/// The number of points in each file of a split stream.
inline constexpr std::string_view kSplitTableName = "DEF_OCTREE_FILE_ACCEL";

/// One chunk of the appended records in Morton order.
inline std::string RunName(u64 run) { return "T_SORTED_" + std::to_string(run); }

/// Notes every stream that is made through it, and removes at its end those that are still there,
/// unless the build has committed them. For one thread.
class BuildStreams {
 public:
  explicit BuildStreams(NUVPCIDataRepository& repository) : repository_(repository) {}
  BuildStreams(const BuildStreams&) = delete;
  BuildStreams& operator=(const BuildStreams&) = delete;
  ~BuildStreams();

  NUVPCIDataRepository& Repository() const { return repository_; }

  /// Null on failure.
  std::unique_ptr<NUVPCOutputStream> Create(std::string_view name);
  /// Notes a stream that the caller is about to make by other means.
  void Adopt(std::string_view name) { names_.emplace_back(name); }
  Result Rename(std::string_view from, std::string_view to);
  Result Remove(std::string_view name);
  /// Removes a temporary. One that stays does no harm: the next writer sweeps it away.
  void Drop(std::string_view name);
  /// The streams now belong to the cloud.
  void Keep() { names_.clear(); }

 private:
  void Forget(std::string_view name);

  NUVPCIDataRepository& repository_;
  std::vector<std::string> names_;  // Twice for a name that has a plain and a split stream.
};

}  // namespace nuvpc
