// The build of an update's scan, in the frame of the cloud that it will join.
#include "builder/fixture.h"
#include "hall/scanner.h"

namespace nuvpc {
namespace {

// SetUp builds the reference cloud from one scan; each test then feeds a second scan to the
// auxiliary cloud through Import and compares the two.
class AuxiliaryBuild : public BuildTest {
 protected:
  static constexpr u64 kPoints = 2000;
  static constexpr WYNMathVector kSite{100.3, -70.1, 9.7};

  void SetUp() override {
    hall::Scanner scanner({.points = kPoints, .offset = kSite});
    layout_ = scanner.Layout();
    settings_.SetBuilderTransformOrigin(true);
    ASSERT_OK(Create());
    NUVPCInputBuffer* buffer = nullptr;
    ASSERT_OK(cloud_->CreateInputBuffer(buffer));
    while (scanner.Fill(*buffer)) ASSERT_OK(cloud_->Append(buffer));
    // The loop has already appended every batch that Fill delivered. This is the only buffer, so
    // its release is the last one and runs the build.
    ASSERT_OK(cloud_->ReleaseInputBuffer(buffer, nullptr));
  }

  void TearDown() override {
    // The cloud goes before the directory, so that it no longer holds files there when they are
    // removed.
    auxiliary_.reset();
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  // The scans differ in their offset alone, so kSite gives the very scan that SetUp stored.
  Result Import(const WYNMathVector& offset) {
    hall::Scanner scanner({.points = kPoints, .offset = offset});
    return auxiliary_->InitAsUpdateAuxiliary(*cloud_, scanner, scratch_, nullptr);
  }

  // Has no reference cloud until Import hands it one.
  std::unique_ptr<NUVPointCloudImpl> auxiliary_ = NewCloud();
  // Stays empty unless InitAsUpdateAuxiliary fills it in, and TearDown then has nothing to remove.
  std::filesystem::path scratch_;
};

TEST_F(AuxiliaryBuild, StoresTheSameScanBitForBitWhateverTheSettingIsNow) {
  cloud_->GetSettings().SetBuilderTransformOrigin(false);
  ASSERT_OK(Import(kSite));
  EXPECT_EQ(auxiliary_->GetOrigin(), cloud_->GetOrigin());
  EXPECT_EQ(auxiliary_->GetSeedPlacement(), SeedPlacement{});
  // Neither side is sorted by id, so the order of storage must match too.
  EXPECT_EQ(StoredPoints(*auxiliary_), StoredPoints(*cloud_));
}

TEST_F(AuxiliaryBuild, GrowsTheGridAroundTheSeedCubeToHoldAScanOutsideIt) {
  // The scan's offset becomes (10.3, -20.1, 9.7), while the origin and the seed cube stay those of
  // the reference.
  ASSERT_OK(Import(kSite + WYNMathVector{-90, 50, 0}));
  EXPECT_EQ(auxiliary_->GetOrigin(), cloud_->GetOrigin());
  EXPECT_EQ(auxiliary_->GetMortonSeed(), cloud_->GetMortonSeed());
  const SeedPlacement placement = auxiliary_->GetSeedPlacement();
  EXPECT_EQ(placement.level, 1);  // Three cubes along x and y need a grid of four.
  EXPECT_EQ(auxiliary_->GetUpdateIterationCache().GetUpdateIteration(0)->accelerator.seed,
            placement);

  const TestPoints stored = StoredPoints(*auxiliary_);
  EXPECT_EQ(stored.size(), cloud_->GetPointCount());
  for (const NUVPointCloudNode& leaf : Leaves(*auxiliary_)) {
    WYNMathBox box, cell;
    ASSERT_TRUE(leaf.GetBoundingBox(box) && leaf.GetSpaceBoundingBox(cell));
    // The margin allows for rounding of points that lie on a face of their cell.
    EXPECT_TRUE(cell.Grown(1e-4).Contains(box)) << box << " in " << cell;
  }
}

TEST_F(AuxiliaryBuild, NeedsAReferenceWhoseGridCanReachTheScan) {
  // Must come before Import, which would supply the reference.
  EXPECT_EQ(auxiliary_->InstanciateUpdateAuxiliaryBuilder(CoordinateSystem::kFloat),
            kNoReferenceCloud);
  EXPECT_EQ(Import({1e9, 0, 0}), kFail);
}

}  // namespace
}  // namespace nuvpc
