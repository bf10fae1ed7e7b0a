#pragma once

#include <algorithm>

#include "core/morton.h"
#include "support/clouds.h"

namespace nuvpc {

/// Points at these places, with ids counting up and a colour and label of their own.
inline TestPoints PointsAt(const std::vector<WYNMathPoint>& positions) {
  TestPoints points;
  for (const WYNMathPoint& position : positions) {
    const auto id = static_cast<u32>(points.size());
    const auto low = static_cast<u8>(id);
    points.push_back({position, {low, static_cast<u8>(id >> 8), 200, 255}, id, low});
  }
  return points;
}

inline u64 CodeIn(const NUVPointCloudImpl& cloud, const WYNMathPoint& position) {
  return WithReal(cloud.GetCoordinateSystem(), [&]<class Real>(Real) {
    const auto frame = InitMortonQuantizer<Real>(*cloud.GetMortonSeed(), cloud.GetSeedPlacement());
    return ComputeMortonCode(frame, position.As<Real>());
  });
}

/// What a build must make of the points, if it drops none.
inline TestPoints InMortonOrder(const NUVPointCloudImpl& cloud, TestPoints points) {
  std::stable_sort(points.begin(), points.end(), [&](const TestPoint& a, const TestPoint& b) {
    return CodeIn(cloud, a.position) < CodeIn(cloud, b.position);
  });
  return points;
}

/// A cloud that is created but not yet filled. The test may change the members before `Create`.
class BuildTest : public testing::Test {
 protected:
  /// Starts afresh.
  Result Create() {
    cloud_ = NewCloud();
    std::filesystem::remove_all(Directory());
    const NUVPCMetaDataInfo layout = layout_.value_or(TestLayout(settings_.GetCoordinateSystem()));
    return cloud_->Create(Directory(), layout, settings_, options_);
  }
  Result Build(const TestPoints& points, NUVPCBuilderObserver* observer = nullptr) {
    NUVPC_TRY(Create());
    return FillCloud(*cloud_, points, observer);
  }
  Result Reopen() {
    cloud_ = NewCloud();
    return cloud_->Open(Directory(), settings_);
  }

  /// Records of 1 KiB: `TestLayout` and an attribute "WIDE" that fills them.
  void UseWideRecords() {
    layout_ = TestLayout();
    ASSERT_OK(layout_->RegisterMetaData("WIDE", kKiB - layout_->GetTotalMetaDataSize()));
  }

  /// A budget that makes runs of this many records of `TestLayout`.
  void SetChunkPoints(u64 points) {
    settings_.SetMaxBuilderBytes(
        points * TestLayout(settings_.GetCoordinateSystem()).GetTotalMetaDataSize());
  }

  std::filesystem::path Directory() const { return directory_ / "cloud"; }

  template <class Value>
  std::vector<Value> ReadStream(std::string_view name) const {
    const std::vector<char> bytes = ReadFile(Directory() / name);
    std::vector<Value> values;
    for (std::size_t at = 0; at + sizeof(Value) <= bytes.size(); at += sizeof(Value)) {
      values.push_back(LoadUnaligned<Value>(&bytes[at]));
    }
    return values;
  }

  TempDirectory directory_;
  std::optional<NUVPCMetaDataInfo> layout_;
  NUVPointCloudSettings settings_ = SmallSettings();
  RepositoryOptions options_{.durable = false};
  std::unique_ptr<NUVPointCloudImpl> cloud_;
};

}  // namespace nuvpc
