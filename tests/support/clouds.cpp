/*
 * Generates points from a seed, writes them as records, builds clouds from them and reads the
 * points back, so that a test can compare what went in with what comes out. AddPoints turns points
 * into records; PointOfRecord and StoredPoints turn them back, both through SetAttribute.
 * TestCloud ties these steps to a directory of its own. The two queries differ in that one can
 * decide a whole node from its box, while the other looks at single points.
 */
#include "support/clouds.h"

#include <algorithm>
#include <random>

namespace nuvpc {
namespace {

WYNMathPoint PositionOf(const char* value, u32 size) {
  // The size alone tells the two forms of a position apart; anything but a full WYNMathPoint is
  // read as three floats and widened.
  return size == sizeof(WYNMathPoint) ? LoadUnaligned<WYNMathPoint>(value)
                                      : LoadUnaligned<Vec3<float>>(value).As<double>();
}

void SetAttribute(TestPoint& point, const NUVPCMetaDataInfo::Attribute& attribute,
                  const char* value) {
  // An attribute with any other name leaves the point as it was.
  if (attribute.name == kPositionName) point.position = PositionOf(value, attribute.size);
  if (attribute.name == kColourName) point.colour = LoadUnaligned<Colour>(value);
  if (attribute.name == kIdName) point.id = LoadUnaligned<u32>(value);
  if (attribute.name == kLabelName) point.label = LoadUnaligned<u8>(value);
}

class BelowQuery final : public NUVPCIQuery {
 public:
  BelowQuery(std::size_t axis, double limit)
      : NUVPCIQuery({std::string(kPositionName)}), axis_(axis), limit_(limit) {}

  bool Satisfy(const char* value, u32 size, const NodeAccelerator*) const override {
    return PositionOf(value, size)[axis_] < limit_;
  }
  ClassifyResult Classify(const NUVPointCloudNode& node) const override {
    WYNMathBox box;
    // A slice has only its cell for a box, which rounding may leave a point outside of.
    if (node.IsSlice() || !node.GetBoundingBox(box)) return ClassifyResult::kUndecided;
    // With a limit of 5, a box from 1 to 4 passes whole, one from 5 to 8 fails whole, and one from
    // 3 to 5 is undecided. Both comparisons are strict, to agree with Satisfy.
    if (box.max[axis_] < limit_) return ClassifyResult::kAllPass;
    return box.min[axis_] < limit_ ? ClassifyResult::kUndecided : ClassifyResult::kNonePass;
  }

 private:
  std::size_t axis_;
  double limit_;
};

class LabelQuery final : public NUVPCIQuery {
 public:
  explicit LabelQuery(u8 limit) : NUVPCIQuery({std::string(kLabelName)}), limit_(limit) {}

  bool Satisfy(const char* const* values, const u32* sizes, const NodeAccelerator*) const override {
    // The values come in the order of the names given to the base class, here just one. A label of
    // another size satisfies nothing.
    return sizes[0] == sizeof(u8) && LoadUnaligned<u8>(values[0]) < limit_;
  }

 private:
  u8 limit_;
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const TestPoint& point) {
  return out << "#" << point.id << " at " << point.position << " colour "
             << testing::PrintToString(point.colour) << " label " << int{point.label};
}

NUVPCMetaDataInfo TestLayout(CoordinateSystem system) {
  NUVPCMetaDataInfo layout;
  EXPECT_OK(layout.RegisterMetaData(kPositionName, PositionSize(system)));
  EXPECT_OK(layout.RegisterMetaData(kColourName, sizeof(Colour)));
  EXPECT_OK(layout.RegisterMetaData(kIdName, sizeof(u32)));
  EXPECT_OK(layout.RegisterMetaData(kLabelName, sizeof(u8)));
  return layout;
}

TestPoints RandomPoints(u32 count, u32 seed, const WYNMathBox& box, u32 first_id) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit;
  // Every draw advances the one generator, so adding, removing or reordering a draw changes all
  // the later points of a seed.
  const auto draw = [&] { return WYNMathVector{unit(random), unit(random), unit(random)}; };
  constexpr double kClumpSize = 0.05;
  const std::array<WYNMathVector, 3> clumps{draw(), draw(), draw()};

  TestPoints points(count);
  for (u32 i = 0; i < count; ++i) {
    WYNMathVector at = draw();
    // Odd points are pulled towards one of the three clumps: around 0.4 they land between 0.38 and
    // 0.43, as 0.4 * 0.95 + at * 0.05. The result stays within the unit range and so within the
    // box.
    if (i % 2 == 1) at = clumps[i % clumps.size()] * (1 - kClumpSize) + at * kClumpSize;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      // Rounded to float first, so that a cloud that stores floats gives back equal values.
      points[i].position[axis] = static_cast<float>(box.min[axis] + at[axis] * box.Extent()[axis]);
    }
    points[i].colour = std::bit_cast<Colour>(static_cast<u32>(random()));
    points[i].id = first_id + i;
    points[i].label = static_cast<u8>(random());
  }
  return points;
}

void AddPoints(std::span<const TestPoint> points, const NUVPCMetaDataInfo& layout,
               NUVPCInputBuffer& buffer) {
  for (const TestPoint& point : points) {
    // A record is filled value by value, so the additions must follow the order of the layout.
    for (const auto& [name, offset, size] : layout.Attributes()) {
      if (name == kPositionName && size == sizeof(WYNMathPoint)) {
        buffer.Add(point.position);
      } else if (name == kPositionName) {
        buffer.Add(point.position.As<float>());
      } else if (name == kColourName) {
        buffer.Add(point.colour);
      } else if (name == kIdName && size == sizeof point.id) {
        buffer.Add(point.id);
      } else if (name == kLabelName && size == sizeof point.label) {
        buffer.Add(point.label);
      } else {
        // An id or a label of an unexpected size ends up here too. The vector starts out zeroed,
        // and its length is that of the attribute.
        buffer.AddBytes(std::vector<char>(size).data(), size);
      }
    }
  }
}

TestPoint PointOfRecord(const char* record, const NUVPCMetaDataInfo& layout) {
  TestPoint point;
  for (const auto& attribute : layout.Attributes()) {
    SetAttribute(point, attribute, record + attribute.offset);
  }
  return point;
}

NUVPointCloudSettings SmallSettings(CoordinateSystem system) {
  NUVPointCloudSettings settings;
  settings.SetCoordinateSystem(system);
  settings.SetMaxBuilderLeafPoints(32);
  settings.SetPointPerPage(128);
  return settings;
}

std::unique_ptr<NUVPointCloudImpl> NewCloud() {
  return std::unique_ptr<NUVPointCloudImpl>(CreateAcceleratorImpl());
}

Result FillCloud(NUVPointCloudImpl& cloud, const TestPoints& points,
                 NUVPCBuilderObserver* observer) {
  NUVPCInputBuffer* buffer = nullptr;
  NUVPC_TRY(cloud.CreateInputBuffer(buffer));
  const std::span<const TestPoint> all(points);
  // The points go in as two batches through the same buffer: 7 points are split into 3, which are
  // appended, and 4, which go in as the buffer is released.
  AddPoints(all.first(all.size() / 2), cloud.GetMetaDataInfo(), *buffer);
  NUVPC_TRY(cloud.Append(buffer));
  AddPoints(all.subspan(all.size() / 2), cloud.GetMetaDataInfo(), *buffer);
  return cloud.ReleaseInputBuffer(buffer, observer);
}

TestPoints StoredPoints(const NUVPointCloudImpl& cloud) {
  TestPoints points;
  for (const auto& attribute : cloud.GetMetaDataInfo().Attributes()) {
    std::size_t index = 0;
    auto value = cloud.CBegin(attribute.name);
    for (; value != cloud.CEnd(attribute.name); ++value, ++index) {
      // The first attribute grows the list and the later ones fill in the same points by index. An
      // attribute with more values than the first adds points with defaults, and one with fewer
      // leaves defaults behind, so either shows up in a comparison.
      if (index == points.size()) points.emplace_back();
      SetAttribute(points[index], attribute, *value);
    }
    // Asked after the loop, so that an iterator that stopped on an error is not taken for a
    // shorter cloud.
    EXPECT_OK(value.GetStatus()) << attribute.name;
  }
  return points;
}

TestPoints SortedById(TestPoints points) {
  // Stable, so points with equal ids keep the order in which they were read.
  std::stable_sort(points.begin(), points.end(),
                   [](const TestPoint& a, const TestPoint& b) { return a.id < b.id; });
  return points;
}

std::vector<NUVPointCloudNode> Leaves(const NUVPointCloudImpl& cloud) {
  std::vector<NUVPointCloudNode> leaves;
  for (u64 id = 0; id < cloud.GetNodeCount(); ++id) {
    if (!cloud.HasChildren(id)) leaves.push_back(cloud.GetNode(id));
  }
  return leaves;
}

// The directory is declared before the cloud and is therefore destroyed after it, so the files
// outlast the cloud that uses them.
TestCloud::TestCloud(const TestPoints& points, const NUVPointCloudSettings& settings,
                     const RepositoryOptions& options)
    : cloud_(NewCloud()) {
  const NUVPCMetaDataInfo layout = TestLayout(settings.GetCoordinateSystem());
  EXPECT_OK(cloud_->Create(Directory(), layout, settings, options));
  EXPECT_OK(FillCloud(*cloud_, points));
}

void TestCloud::Reopen(const RepositoryOptions& options) {
  // Copied before the assignment below destroys the old cloud. That also closes it before Open
  // reads the same directory.
  const NUVPointCloudSettings settings = cloud_->GetSettings();
  cloud_ = NewCloud();
  EXPECT_OK(cloud_->Open(Directory(), settings, options));
}

QueryPtr Below(std::size_t axis, double limit) { return std::make_shared<BelowQuery>(axis, limit); }

QueryPtr LabelBelow(u8 limit) { return std::make_shared<LabelQuery>(limit); }

std::vector<u32> RecordingObserver::StepIds() const {
  std::vector<u32> ids;
  for (const Step& step : steps) ids.push_back(step.id);
  return ids;
}

}  // namespace nuvpc
