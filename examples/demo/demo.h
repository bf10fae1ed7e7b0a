// What the steps of the demo share. Each step has a file of its own, and main.cpp lists them.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "nuvpc/nuvpc.h"

namespace demo {

inline constexpr nuvpc::u64 kScanPoints = 2'000'000;

/// Throws a failure, with its text and what was being done.
void Check(nuvpc::Result result, std::string_view doing);

/// A closed cloud.
std::unique_ptr<NUVPointCloudImpl> NewCloud();

/// Shows the steps of a long operation on one line, which ends with the object.
class ProgressLine final : public nuvpc::NUVPCObserver {
 public:
  explicit ProgressLine(std::string_view title);
  ~ProgressLine() override;

  void BeginStep(nuvpc::u64 total, nuvpc::u32 step) override;
  void Progress(nuvpc::u64 amount) override;
  void EndStep(nuvpc::u32 step) override;

 private:
  /// Draws the running step's bar up to `dots`.
  void Draw(nuvpc::u64 dots);

  nuvpc::u64 total_ = 0;
  nuvpc::u64 done_ = 0;
  nuvpc::u64 dots_ = 0;
};

// The steps.

/// Scans the hall into a new cloud.
void BuildHall(const std::filesystem::path& cloud_directory);
/// Says what a cloud holds.
void DescribeCloud(const NUVPointCloudImpl& cloud);
/// Reads the level of detail as a viewer would, whole and in a slice.
void ShowLevels(NUVPointCloudImpl& cloud);
/// Traverses a cloud of float positions, and shows how its points spread over its height.
void CountByHeight(NUVPointCloudImpl& cloud);
/// Dispatches the current iteration along the floor, and draws the hall without its roof.
void DrawTopView(NUVPointCloudImpl& cloud, const std::filesystem::path& png);
/// Scans the hall after its crates have changed, and merges that as a new iteration.
void RescanHall(NUVPointCloudImpl& cloud);
/// Switches to an iteration, counts the points on the two crates and draws it.
void ShowIteration(NUVPointCloudImpl& cloud, nuvpc::u64 iteration,
                   const std::filesystem::path& png);

}  // namespace demo
