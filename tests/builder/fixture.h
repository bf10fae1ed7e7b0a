#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <string>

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

/// Runs the current test again in a new program, with `variable` set to `value`, and gives its exit
/// status, or -1. Not a fork: worker threads of a build may hold locks.
inline int RunTestInAnotherProcess(const std::string& variable, const std::string& value) {
  const std::string program = std::filesystem::read_symlink("/proc/self/exe");
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + test.test_suite_name() + "." + test.name();
  const std::string setting = variable + "=" + value;
  std::vector<char*> environment{const_cast<char*>(setting.c_str())};
  for (char** entry = environ; *entry; ++entry) environment.push_back(*entry);
  environment.push_back(nullptr);
  std::array<char*, 3> arguments{const_cast<char*>(program.c_str()),
                                 const_cast<char*>(filter.c_str()), nullptr};
  pid_t child = 0;
  if (posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments.data(),
                  environment.data()) != 0) {
    return -1;
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
