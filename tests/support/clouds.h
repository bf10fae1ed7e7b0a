// Small clouds whose every point can be told apart.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/testing.h"

namespace nuvpc {

inline constexpr std::string_view kIdName = "ID";        // A u32.
inline constexpr std::string_view kLabelName = "LABEL";  // A u8, which leaves records unaligned.

struct TestPoint {
  WYNMathPoint position;
  Colour colour = kDefaultColour;
  u32 id = 0;
  u8 label = 0;

  friend bool operator==(const TestPoint&, const TestPoint&) = default;
};
using TestPoints = std::vector<TestPoint>;

std::ostream& operator<<(std::ostream& out, const TestPoint& point);

/// Position, colour, id and label.
NUVPCMetaDataInfo TestLayout(CoordinateSystem system = CoordinateSystem::kFloat);

/// Points in `box`, half of them in a few clumps so that the tree is uneven, with ids counting up
/// from `first_id`. Their positions are exact in float.
TestPoints RandomPoints(u32 count, u32 seed, const WYNMathBox& box = {{0, 0, 0}, {10, 10, 10}},
                        u32 first_id = 0);

/// Writes the points as records of any layout; attributes other than those above are zero.
void AddPoints(std::span<const TestPoint> points, const NUVPCMetaDataInfo& layout,
               NUVPCInputBuffer& buffer);
/// The reverse for one record; what the layout lacks keeps its default.
TestPoint PointOfRecord(const char* record, const NUVPCMetaDataInfo& layout);

/// Leaves of 32 points and pages of 128, so that a few thousand points make a deep, paged tree.
NUVPointCloudSettings SmallSettings(CoordinateSystem system = CoordinateSystem::kFloat);

std::unique_ptr<NUVPointCloudImpl> NewCloud();

/// Appends the points to a cloud that was just created, and builds it.
Result FillCloud(NUVPointCloudImpl& cloud, const TestPoints& points,
                 NUVPCBuilderObserver* observer = nullptr);

/// What the cloud's iterators yield, in their order. A failure fails the test.
TestPoints StoredPoints(const NUVPointCloudImpl& cloud);
TestPoints SortedById(TestPoints points);
std::vector<NUVPointCloudNode> Leaves(const NUVPointCloudImpl& cloud);

/// A cloud of `TestLayout`, built in a directory of its own. A failure fails the test.
class TestCloud {
 public:
  explicit TestCloud(const TestPoints& points,
                     const NUVPointCloudSettings& settings = SmallSettings(),
                     const RepositoryOptions& options = {});

  /// Closes the cloud and opens it again, with the settings that it has now.
  void Reopen(const RepositoryOptions& options = {});

  std::filesystem::path Directory() const { return directory_ / "cloud"; }
  NUVPointCloudImpl& operator*() const { return *cloud_; }
  NUVPointCloudImpl* operator->() const { return cloud_.get(); }

 private:
  TempDirectory directory_;
  std::unique_ptr<NUVPointCloudImpl> cloud_;
};

/// Accepts the points whose coordinate on `axis` is below `limit`, and decides whole nodes.
QueryPtr Below(std::size_t axis, double limit);
/// Accepts the points whose label is below `limit`, and decides no node.
QueryPtr LabelBelow(u8 limit);

/// Notes the steps that it is told of.
class RecordingObserver : public NUVPCObserver {
 public:
  struct Step {
    u32 id = 0;
    u64 total = 0;
    u64 progress = 0;
    bool ended = false;
  };

  void BeginStep(u64 total, u32 step) override { steps.push_back({step, total}); }
  void Progress(u64 amount) override { steps.back().progress += amount; }
  void EndStep(u32 step) override { steps.back().ended = steps.back().id == step; }
  void ReportError(const std::vector<WYNUnicodeString>& messages) override {
    errors.insert(errors.end(), messages.begin(), messages.end());
  }

  std::vector<u32> StepIds() const;

  std::vector<Step> steps;
  std::vector<std::string> errors;
};

}  // namespace nuvpc
