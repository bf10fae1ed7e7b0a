// Which points a set takes, and at which levels.
#include <random>

#include "support/faulty_file_system.h"
#include "support/lod.h"

namespace nuvpc {
namespace {

const RepositoryOptions kFast{.durable = false};

using GridKey = std::array<i32, 3>;
using Levels = std::map<u32, i32>;  // By the points' id.

// The casts cut toward zero, which equals rounding down only from zero up. Callers therefore pass
// offsets from the box's minimum; otherwise -0.5 and 0.5 would both land in cell 0.
GridKey KeyAt(const WYNMathVector& v) {
  return {static_cast<i32>(v.x), static_cast<i32>(v.y), static_cast<i32>(v.z)};
}

WYNMathPoint PointOf(const GridKey& key) { return Vec3<i32>{key[0], key[1], key[2]}.As<double>(); }

// Ids must be unique within the cloud, since a repeated id would overwrite the level noted before
// it.
Levels LevelsOf(NUVPointCloudImpl& cloud) {
  Levels levels;
  for (const auto& [key, points] : StoredLOD(cloud)) {
    for (const TestPoint& point : points) levels[point.id] = key.depth;
  }
  return levels;
}

/// The selection done the slow way, point by point with ordered maps.
class PlainBuilder {
 public:
  // Offers every stored point together with its leaf, so that each voxel ends up holding one
  // winner. Run only reads these winners.
  PlainBuilder(const NUVPointCloudImpl& cloud, double spacing) : spacing_(spacing) {
    EXPECT_OK(cloud.GetBoundingBox(box_));
    const TestPoints points = StoredPoints(cloud);
    for (const NUVPointCloudNode& leaf : Leaves(cloud)) {
      for (u64 i = 0; i < leaf.GetClusterPoints(); ++i) {
        Offer({points[leaf.GetFirstPoint() + i], leaf});
      }
    }
  }

  Levels Run(i32 level_count) const {
    std::vector<Choice> order;
    for (const auto& [voxel, choice] : voxels_) order.push_back(choice);
    // Thin favours earlier choices, so the outcome hangs on this order. The map yields choices by
    // group and key, the stable sort keeps that order within a leaf, and the fixed seed repeats
    // the same shuffle on every run.
    std::stable_sort(order.begin(), order.end(),
                     [](auto& a, auto& b) { return a.leaf.GetId() < b.leaf.GetId(); });
    std::shuffle(order.begin(), order.end(), std::mt19937(19));
    Levels levels;
    double radius = spacing_;
    // Works from fine to coarse, each pass overwriting the level of the points that survived the
    // last thinning. With 4 levels and a spacing of 0.7, all choices start at level 2; those left
    // after thinning at 0.7 move to level 1, at 1.4 to level 0, and at 2.8 to level -1, the root.
    for (i32 level = level_count - 2; level >= -1; --level, radius *= 2) {
      for (const Choice& choice : order) {
        // A point can't sit deeper than its leaf, so one from a leaf at depth 0 gets level 0 even
        // in the pass for level 2.
        levels[choice.point.id] = std::min(level, choice.leaf.GetDepth());
      }
      order = Thin(order, radius);
    }
    return levels;
  }

 private:
  struct Choice {
    TestPoint point;
    NUVPointCloudNode leaf;
    // Squared distance from the voxel's centre, measured in voxel edges.
    double off_centre = 0;
  };

  // Puts a point in its voxel, where the one nearest to the centre wins.
  void Offer(Choice choice) {
    const auto centred = [&](const WYNMathPoint& p) {
      // The centre is subtracted before rounding to float. Large map coordinates would otherwise
      // lose the digits that tell neighbouring voxels apart.
      return (p - box_.Centre()).As<float>().As<double>();
    };
    const WYNMathVector at = (centred(choice.point.position) - centred(box_.min)) / spacing_;
    const GridKey key = KeyAt(at);
    const GridKey middle = KeyAt(box_.Extent() / 2 / spacing_);
    // The middle layer of an axis can straddle the box's centre plane: with an extent of 10 and a
    // spacing of 0.7, layer 7 runs from 4.9 to 5.6. Its points may come from leaves whose codes
    // differ in the top bits, so they share group 8 and still compete for one place. Elsewhere
    // those bits are part of the key.
    const bool shared = key[0] == middle[0] || key[1] == middle[1] || key[2] == middle[2];
    choice.off_centre = at.SquareDistanceTo(PointOf(key) + WYNMathVector{0.5, 0.5, 0.5});
    // emplace leaves an existing entry alone and returns it, so the comparison below decides. It
    // is strict, which lets the first point offered win a tie.
    Choice& held = voxels_.emplace(std::pair(shared ? 8 : choice.leaf.GetCode() >> 57, key), choice)
                       .first->second;
    if (choice.off_centre < held.off_centre) held = choice;
  }

  // Goes through the choices in order and accepts one only if no accepted point lies within the
  // radius of its grid cell. The cell contains the choice, so accepted points are at least a
  // radius apart, and a cell yields at most one.
  std::vector<Choice> Thin(const std::vector<Choice>& order, double radius) const {
    // A cube with this edge has a diagonal of twice the radius; a radius of 0.7 gives an edge of
    // about 0.81.
    const double edge = 2 * radius / std::sqrt(3.0);
    std::vector<Choice> accepted;
    for (const Choice& choice : order) {
      const WYNMathPoint low =
          box_.min + PointOf(KeyAt((choice.point.position - box_.min) / edge)) * edge;
      const auto reaches_cell = [&](const Choice& earlier) {
        const WYNMathPoint& p = earlier.point.position;
        // Clamping finds the point of the cell nearest to the accepted one. The distance is 0 when
        // that one lies inside the cell.
        return (Min(Max(p, low), low + WYNMathVector{edge, edge, edge}) - p).Length() < radius;
      };
      if (std::none_of(accepted.begin(), accepted.end(), reaches_cell)) accepted.push_back(choice);
    }
    return accepted;
  }

  double spacing_;
  WYNMathBox box_;
  std::map<std::pair<u64, GridKey>, Choice> voxels_;
};

TestPoints Moved(TestPoints points, const WYNMathVector& by) {
  for (TestPoint& point : points) point.position = point.position + by;
  return points;
}

TEST(LODBuilder, SelectsAndOrdersAsThePlainWayDoes) {
  const WYNMathVector map_coordinates{4.5e5, 5.4e6, 300};
  for (const CoordinateSystem system : {CoordinateSystem::kFloat, CoordinateSystem::kDouble}) {
    NUVPointCloudSettings settings = SmallLODSettings(system);
    settings.SetMaxLODRootPoints(0);
    settings.SetMaxLODLevel(4);
    settings.SetLODSpacing(0.7);
    // The factor is 0 or 1, so only the cloud with double coordinates moves. Near 5.4e6 a float's
    // step is 0.5, almost the spacing of 0.7.
    const bool far = system == CoordinateSystem::kDouble;
    const TestCloud cloud(Moved(RandomPoints(4000, 4), map_coordinates * far), settings, kFast);
    EXPECT_EQ(LevelsOf(*cloud), PlainBuilder(*cloud, 0.7).Run(4));
    EXPECT_EQ(NodeCacheOf(*cloud).GetHeader().depth, 4);
    ExpectSoundLOD(*cloud);
  }
}

TEST(LODBuilder, CoarserLevelsKeepTheirSpacing) {
  NUVPointCloudSettings settings = SmallLODSettings();
  settings.SetMaxBuilderLeafPoints(1);  // No point is lifted to a shallow leaf.
  settings.SetMaxLODRootPoints(0);
  settings.SetMaxLODLevel(3);
  const TestCloud cloud(RandomPoints(1500, 5), settings, kFast);
  const LODContents contents = StoredLOD(*cloud);
  // Each check takes in the coarser levels too, as points of level -1 must also keep their
  // distance from those of level 0.
  for (const auto& [level, radius] : {std::pair{-1, 0.6}, std::pair{0, 0.3}}) {
    TestPoints points;
    for (const auto& [key, some] : contents) {
      if (key.depth <= level) points.insert(points.end(), some.begin(), some.end());
    }
    // Keeps the pairwise check below from passing on a nearly empty selection.
    ASSERT_GT(points.size(), 100u);
    for (std::size_t i = 0; i < points.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        ASSERT_GE((points[i].position - points[j].position).Length(), radius);
      }
    }
  }
}

// Spreads points over a flat square of 10 by 10, so its area is 100 and a count divides directly
// into a density.
TestPoints Sheet(u32 count) {
  std::mt19937 random(6);
  std::uniform_real_distribution<float> along(0, 10);
  TestPoints points;
  for (u32 id = 0; id < count; ++id) points.push_back({{along(random), along(random), 2}, {}, id});
  return points;
}

TEST(LODBuilder, EstimatesTheSpacingOfATwentiethOfThePoints) {
  // At a density d, the nearest random point in a quadrant lies 1 / sqrt(d) away on average.
  const TestCloud cloud(Sheet(40'000), {}, kFast);
  // A twentieth of the points is 2000, or 20 per unit of area, which gives a spacing of about
  // 0.224.
  EXPECT_NEAR(NodeCacheOf(*cloud).GetSpacing(), 1 / std::sqrt(40'000 / 20 / 100.0), 0.025);
}

TEST(LODBuilder, AwkwardCloudsGetASoundSet) {
  TestPoints heap(20, {{1, 2, 3}});
  TestPoints line;
  TestPoints nested;
  for (u32 id = 0; id < heap.size(); ++id) heap[id].id = id;
  for (u32 id = 0; id < 500; ++id) line.push_back({{id / 4.0, 5, 5}, {}, id});
  for (u32 id = 0; id < 600; ++id) {
    // Every 40 points form a cluster half the size of the one before and closer to the origin: id
    // 0 lies at 1, id 40 at 0.5 and id 80 at 0.25.
    nested.push_back({{std::ldexp(1 + id % 40 / 64.0, -static_cast<int>(id / 40)), 0, 0}, {}, id});
  }
  // Map coordinates, where a float's step is far coarser than the points' spacing.
  TestPoints map;
  for (u32 id = 0; id < 4000; ++id) {
    const WYNMathPoint step{id % 20 * 0.2, id / 20 % 20 * 0.2, id / 400 * 0.2};
    map.push_back({WYNMathPoint{5'000'000.3, 600'000.3, 100.3} + step, {}, id});
  }
  NUVPointCloudSettings deep = SmallSettings();
  deep.SetMaxLODRootPoints(0);
  deep.SetMaxLODLevel(20);
  deep.SetLODSpacing(1e-7);
  NUVPointCloudSettings frugal = SmallLODSettings();
  // As floats, the positions of the 2000 points paired with these settings take 24,000 bytes, well
  // beyond this budget.
  frugal.SetMaxBuilderBytes(4 * kKiB);

  const std::vector<std::pair<TestPoints, NUVPointCloudSettings>> cases{
      {RandomPoints(1, 7), SmallSettings()},
      {heap, SmallSettings()},
      {line, SmallLODSettings()},
      {Sheet(2000), SmallSettings()},
      {RandomPoints(2000, 7), frugal},
      {nested, deep},
      {map, SmallLODSettings(CoordinateSystem::kDouble)}};
  for (const auto& [points, settings] : cases) {
    SCOPED_TRACE(points.size());
    const TestCloud cloud(points, settings, kFast);
    ExpectSoundLOD(*cloud);
    const NUVPCLODNodeCache& cache = NodeCacheOf(*cloud);
    EXPECT_GT(cache.GetSpacing(), 0);
    // Small clouds must keep all their points, even the 20 that share one position and so would
    // fall into a single voxel.
    if (points.size() <= 32) {
      EXPECT_EQ(cache.GetHeader().point_count, points.size());
    }
    if (points == nested) {
      EXPECT_EQ(cache.GetHeader().depth, 11);
    }
  }
}

TEST(LODBuilder, CloudWithoutColourGetsTheDefaultOne) {
  NUVPCMetaDataInfo layout;
  ASSERT_OK(layout.RegisterMetaData(kIdName, sizeof(u32)));
  ASSERT_OK(layout.RegisterMetaData("EMPTY", 0));
  ASSERT_OK(layout.RegisterMetaData(kPositionName, sizeof(Vec3<float>)));
  // Declared before the cloud so that it is destroyed after it, once the cloud has let go of its
  // files.
  const TempDirectory directory;
  const std::unique_ptr<NUVPointCloudImpl> cloud = NewCloud();
  ASSERT_OK(cloud->Create(directory / "cloud", layout, SmallLODSettings(), kFast));
  ASSERT_OK(FillCloud(*cloud, RandomPoints(500, 8)));
  ExpectSoundLOD(*cloud);
}

TEST(LODBuilder, ApproachesItsTargets) {
  NUVPointCloudSettings settings = SmallLODSettings();
  settings.SetMaxBuilderLeafPoints(500);
  const TestCloud cloud(Sheet(6000), settings, kFast);
  const u32 voxels = NodeCacheOf(*cloud).GetHeader().point_count;
  // At a spacing of 0.3, a side of 10 spans 34 cells, the last one partial. The sheet is one layer
  // thick, and about five points per full cell leave few cells empty.
  ASSERT_NEAR(voxels, 34 * 34, 30);

  struct Case {
    u32 points, max_points, percentage;
    double expected_count, tolerance, spacing;
  };
  // The cases cover a target met at the given spacing, a cap of 900 that overrides 9000, a coarser
  // and a finer target, and 40 percent of 6000 points. A spacing of 0 means that it isn't checked.
  for (const Case& target : std::vector<Case>{{voxels, 9999, 0, 1.0 * voxels, 0, 0.3},
                                              {9000, 900, 0, 900, 10, 0.3 * std::sqrt(2.0)},
                                              {200, 9999, 0, 200, 10, 0.9},
                                              {2000, 9999, 0, 2000, 10, 0.3 / 1.8},
                                              {0, 9999, 40, 2400, 100, 0}}) {
    SCOPED_TRACE(target.expected_count);
    // Each case sets all three limits, so none lingers from the case before. The expected spacings
    // all derive from 0.3, not from the result of the previous build.
    cloud->GetSettings().SetLODPoints(target.points);
    cloud->GetSettings().SetMaxLODPoints(target.max_points);
    cloud->GetSettings().SetLODPercentage(target.percentage);
    ASSERT_OK(cloud->BuildLOD());
    const NUVPCLODNodeCache& cache = NodeCacheOf(*cloud);
    EXPECT_NEAR(cache.GetHeader().point_count, target.expected_count, target.tolerance);
    if (target.spacing != 0) {
      EXPECT_DOUBLE_EQ(cache.GetSpacing(), target.spacing);
    }
    ExpectSoundLOD(*cloud);
  }
}

TEST(LODBuilder, RootShareDecidesTheNumberOfLevels) {
  const TestCloud cloud(RandomPoints(3000, 9), SmallLODSettings(), kFast);
  cloud->GetSettings().SetMaxLODRootPoints(100);
  // The expected counts fit levels that double from a root of 100: three levels hold 100 + 200 +
  // 400 = 700 points, so the 701st calls for a fourth.
  for (const auto& [points, levels] : {std::pair{100, 1}, std::pair{700, 3}, std::pair{701, 4}}) {
    cloud->GetSettings().SetLODPoints(points);
    ASSERT_OK(cloud->BuildLOD());
    EXPECT_EQ(NodeCacheOf(*cloud).GetHeader().depth, levels);
  }
  for (const u16 levels : {u16{0}, u16{21}}) {
    cloud->GetSettings().SetMaxLODLevel(levels);
    EXPECT_EQ(cloud->BuildLOD(), kInvalidArgument);
  }
}

TEST(LODBuilder, RebuildThatFailsAnywhereLeavesTheOldSetOrTheNew) {
  using enum FaultyFileSystem::Fault;
  NUVPointCloudSettings settings = SmallLODSettings();
  settings.SetMaxBuilderLeafPoints(100);
  settings.SetMaxLODRootPoints(0);
  settings.SetMaxLODLevel(1);
  const auto disk = FaultyFileSystem::Make();
  TestCloud cloud(RandomPoints(150, 10), settings, disk->Options());
  std::map<double, LODContents> sets;
  // Records what an undisturbed build stores for each spacing, as the reference for the faulty
  // rebuilds.
  for (const double spacing : {1.0, 2.0}) {
    cloud->GetSettings().SetLODSpacing(spacing);
    ASSERT_OK(cloud->BuildLOD());
    sets[spacing] = StoredLOD(*cloud);
  }

  for (const auto fault : {kShortenOnce, kFailForGood}) {
    bool struck = true;
    // Moves the fault one operation further each round, until a build finishes without meeting it.
    for (u64 operation = 1; struck; ++operation) {
      SCOPED_TRACE(operation);
      // Switches between 1 and 2, so each rebuild asks for the set not in place, whichever one the
      // last round left.
      const double wanted = 3 - NodeCacheOf(*cloud).GetSpacing();
      cloud->GetSettings().SetLODSpacing(wanted);
      disk->Arm(fault, operation);
      const Result result = cloud->BuildLOD();
      struck = disk->Struck();
      disk->Disarm();
      // A build may succeed despite a fault, but it may fail only if one struck. Success must also
      // bring the new spacing.
      ASSERT_TRUE(struck || Succeeded(result));
      ASSERT_TRUE(Failed(result) || NodeCacheOf(*cloud).GetSpacing() == wanted);
      // Compares the set in the open cloud first, then the one read back after reopening. The
      // spacing found picks the reference, so a mixture of both sets matches neither.
      for (const bool reopen : {false, true}) {
        if (reopen) cloud.Reopen(disk->Options());
        ASSERT_EQ(StoredLOD(*cloud), sets[NodeCacheOf(*cloud).GetSpacing()]);
      }
    }
  }
}

}  // namespace
}  // namespace nuvpc
