/*
 * Checks that an attribute of a packed record can be found by name and then read or written
 * through a typed field, whatever its alignment. The first tests build a layout by hand and
 * compare the fields with bytes copied to offsets counted by hand. The last one takes the layout
 * from a walk over a cloud, where the fields are resolved as the walk begins and used for the
 * records of each node it delivers.
 */
#include <cstring>

#include "support/clouds.h"

namespace nuvpc {
namespace {

// Position at 0, intensity at 12, colour at 14, time at 18: 26 bytes, so most values are unaligned.
NUVPCMetaDataInfo ScanLayout() {
  NUVPCMetaDataInfo layout;
  // An attribute starts where the one before it ends, without padding, so reordering these calls
  // would shift the offsets that the tests spell out.
  EXPECT_OK(layout.RegisterMetaData(kPositionName, sizeof(Vec3<float>)));
  EXPECT_OK(layout.RegisterMetaData("INTENSITY", sizeof(u16)));
  EXPECT_OK(layout.RegisterMetaData(kColourName, sizeof(Colour)));
  EXPECT_OK(layout.RegisterMetaData("TIME", sizeof(double)));
  return layout;
}

template <class T>
Result FindAs(const RecordLayout& layout, std::string_view name) {
  RecordField<T> field;
  const Result found = layout.Find(name, field);
  EXPECT_EQ(field.IsResolved(), Succeeded(found)) << name;
  return found;
}

// `Find` reads the layout that `Of` was given, so a temporary one must not compile.
template <class Info>
constexpr bool kTakesLayout = requires(Info&& info) {
  // Forwarding keeps the kind of argument: a plain NUVPCMetaDataInfo arrives as a temporary, for
  // which the expression must be ill-formed, while a const reference stays an lvalue and is
  // accepted.
  RecordLayout::Of(std::forward<Info>(info));
};
static_assert(kTakesLayout<const NUVPCMetaDataInfo&> && !kTakesLayout<NUVPCMetaDataInfo>);

TEST(RecordLayout, ReadsAndWritesAnAttributeByNameAtItsRegisteredOffset) {
  const NUVPCMetaDataInfo info = ScanLayout();
  const RecordLayout layout = RecordLayout::Of(info);
  ASSERT_EQ(layout.stride, 26U);

  // One byte in, so that no record starts aligned.
  std::vector<char> bytes(1 + 3 * 26);
  char* const records = bytes.data() + 1;
  for (u16 i = 0; i < 3; ++i) {
    const u16 intensity = 1000 + i;
    const double time = 0.25 + i;
    const Colour colour{u8(i), 2, 3, 4};
    // The bytes go to offsets counted by hand, so the fields below are checked against something
    // other than the layout's own arithmetic.
    std::memcpy(records + i * 26 + 12, &intensity, sizeof intensity);
    std::memcpy(records + i * 26 + 14, &colour, sizeof colour);
    std::memcpy(records + i * 26 + 18, &time, sizeof time);
  }

  RecordField<u16> intensity;
  RecordField<double> time;
  RecordField<Colour> colour;
  ASSERT_OK(layout.Find("INTENSITY", intensity));
  ASSERT_OK(layout.Find("TIME", time));
  ASSERT_OK(layout.Find(kColourName, colour));
  EXPECT_EQ(intensity.Offset(), 12U);
  for (u16 i = 0; i < 3; ++i) {
    const char* record = layout.Record(records, i);
    EXPECT_EQ(intensity.Get(record), 1000 + i);
    EXPECT_EQ(time.Get(record), 0.25 + i);
    EXPECT_EQ(colour.Get(record), (Colour{u8(i), 2, 3, 4}));
  }

  time.Set(layout.Record(records, 1), -7.5);
  // Reads the double back past the field, at 26 + 18 = 44 bytes, and then looks at the neighbours
  // to see that the write stayed within record 1.
  double stored = 0;
  std::memcpy(&stored, records + 26 + 18, sizeof stored);
  EXPECT_EQ(stored, -7.5);
  EXPECT_EQ(time.Get(layout.Record(records, 0)), 0.25);
  EXPECT_EQ(time.Get(layout.Record(records, 2)), 2.25);
  EXPECT_EQ(intensity.Get(layout.Record(records, 2)), 1002);
}

TEST(RecordLayout, RefusesAnUnknownNameOrASizeOtherThanTheRegisteredOne) {
  const NUVPCMetaDataInfo info = ScanLayout();
  const RecordLayout layout = RecordLayout::Of(info);
  const struct {
    Result found;
    Result expected;
  } rows[] = {
      {FindAs<u16>(layout, "INTENSITY"), kOk},
      {FindAs<u32>(layout, "INTENSITY"), kInvalidArgument},
      {FindAs<u8>(layout, "INTENSITY"), kInvalidArgument},
      {FindAs<float>(layout, "TIME"), kInvalidArgument},
      {FindAs<Vec3<double>>(layout, kPositionName), kInvalidArgument},
      {FindAs<Vec3<float>>(layout, kPositionName), kOk},
      {FindAs<u16>(layout, "intensity"), kUnknownAttribute},
      {FindAs<u16>(layout, ""), kUnknownAttribute},
      {FindAs<u16>(RecordLayout{26, 0}, "INTENSITY"), kUnknownAttribute},
  };
  for (const auto& row : rows) EXPECT_EQ(row.found, row.expected) << &row - rows;

  // A failure forgets what the field held before.
  RecordField<u16> field;
  ASSERT_OK(layout.Find("INTENSITY", field));
  EXPECT_EQ(layout.Find("TIME", field), kInvalidArgument);
  EXPECT_FALSE(field.IsResolved());
}

// Resolves its fields when the walk begins, as a host does, and reads them per record.
class FieldReader : public NUVPCTraverser {
 public:
  explicit FieldReader(std::string_view label_name) : label_name_(label_name) {
    // Requests the stored label whatever label_name_ says. A walk with an unknown name thus gets
    // as far as InitTraversal and fails in the lookup there.
    EXPECT_OK(RequestData(kLabelName, kRead));
    EXPECT_OK(RequestData(kIdName, kRead));
  }

  /// Reads the label as a `Label`.
  template <class Label>
  Result Walk(NUVPointCloudImpl& cloud, const TraversalConfig& config) {
    labels.clear();
    // The label's type is known only in this template, but the overrides that need it cannot be
    // templates. So the type is wrapped in two functions: InitTraversal calls the first, which
    // resolves the field and sets the second, and OnInCoreNode calls the second for each record.
    // An error from Find travels back through InitTraversal and becomes the result of Traverse.
    resolve_label_ = [this]() -> Result {
      RecordField<Label> label;
      NUVPC_TRY(GetRecordLayout().Find(label_name_, label));
      // The field is captured by value because the local one ends with this call.
      read_label_ = [label](const char* record) { return static_cast<u32>(label.Get(record)); };
      return kOk;
    };
    return cloud.Traverse(this, config, Algorithm::kDepthFirst);
  }

  Result InitTraversal(const TraversalConfig&) override {
    NUVPC_TRY(GetRecordLayout().Find(kIdName, id_));
    RecordField<Colour> colour;  // Stored, but not requested, so not in the records.
    if (GetRecordLayout().Find(kColourName, colour) != kUnknownAttribute) return kFail;
    return resolve_label_();
  }

  Result OnInCoreNode(const char* records, const NUVPointCloudNode& node) override {
    const RecordLayout layout = GetRecordLayout();
    for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
      const char* record = layout.Record(records, i);
      labels.emplace_back(id_.Get(record), read_label_(record));
    }
    return kOk;
  }

  std::vector<std::pair<u32, u32>> labels;

 private:
  std::string label_name_;
  RecordField<u32> id_;
  std::function<Result()> resolve_label_;
  std::function<u32(const char*)> read_label_;
};

TEST(RecordLayout, OfAWalkDescribesTheCachesRecordsAsLaidOut) {
  const TestPoints points = RandomPoints(2'000, 7);
  const TestCloud cloud(points);
  std::vector<std::pair<u32, u32>> expected;
  for (const TestPoint& point : points) expected.emplace_back(point.id, point.label);

  FieldReader reader(kLabelName);
  ASSERT_OK(reader.Walk<u8>(*cloud, {}));
  // A walk delivers records node by node, not in the order of the input. The expected list is not
  // sorted, so it relies on the points' ids ascending.
  std::sort(reader.labels.begin(), reader.labels.end());
  EXPECT_EQ(reader.labels, expected);

  // Widened, the one-byte label takes four bytes in the cache's records.
  TraversalConfig widened;
  widened.widen_attributes = true;
  // The layout describes the records as widened, so the label's registered size of one byte no
  // longer fits and four bytes do.
  EXPECT_EQ(reader.Walk<u8>(*cloud, widened), kInvalidArgument);
  ASSERT_OK(reader.Walk<u32>(*cloud, widened));
  std::sort(reader.labels.begin(), reader.labels.end());
  EXPECT_EQ(reader.labels, expected);

  EXPECT_EQ(FieldReader("NO_SUCH").Walk<u8>(*cloud, {}), kUnknownAttribute);
}

}  // namespace
}  // namespace nuvpc
