// The stored node table and the split of files that follows it.
#include <functional>

#include "builder/build_streams.h"
#include "builder/fixture.h"
#include "core/node_records.h"

namespace nuvpc {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using Record = AcceleratorNodeRecord5;

class BuiltTree : public BuildTest {
 protected:
  std::vector<Record> Table() const { return ReadStream<Record>(kNodeTableName); }

  /// Depth and point count of each record.
  std::vector<std::pair<i32, u64>> Outline() const {
    std::vector<std::pair<i32, u64>> outline;
    for (const Record& record : Table()) outline.emplace_back(record.depth, record.point_count);
    return outline;
  }
};

Colour MeanOf(const std::vector<Colour>& colours) {
  Colour mean{};
  for (std::size_t channel = 0; channel < mean.size(); ++channel) {
    u64 sum = 0;
    for (const Colour& colour : colours) sum += colour[channel];
    // Rounds down, so 0 and 255 give 127. The list must not be empty. When it holds the colours of
    // children, each counts the same, whether it covers one point or 70'000.
    mean[channel] = static_cast<u8>(sum / colours.size());
  }
  return mean;
}

/// Each record covers the points of its cell, and gives their box, and the mean colour of its
/// children or of its own points.
void ExpectEveryRecordDescribesThePointsOfItsCell(NUVPointCloudImpl& cloud,
                                                  const std::vector<Record>& table,
                                                  u64 leaf_capacity) {
  const TestPoints points = StoredPoints(cloud);
  std::vector<u64> codes;
  // Runs parallel to the points and rises with them, because they are stored in Morton order; the
  // binary search in `rank` relies on that.
  for (const TestPoint& point : points) codes.push_back(CodeIn(cloud, point.position));
  ASSERT_EQ(table.size(), cloud.GetNodeCount());
  // Children are written before their parent, so the root comes last.
  EXPECT_EQ(table.back().parent, 0x00000000FFFFFFFFU);
  EXPECT_EQ(table.back().depth, kRootDepth);

  for (u64 index = 0; index < table.size(); ++index) {
    const Record& record = table[index];
    ASSERT_EQ(record.index, index);
    const auto rank = [&](u64 code) -> u64 {
      return std::lower_bound(codes.begin(), codes.end(), code) - codes.begin();
    };
    // A cell covers the codes from record.code up to, but not including, record.code +
    // CodeSpan(record.depth). The number of smaller codes at either end gives the first point and,
    // by subtraction, the count.
    ASSERT_EQ(record.first_point, rank(record.code));
    ASSERT_EQ(record.point_count, rank(record.code + CodeSpan(record.depth)) - record.first_point);
    const auto own = std::span(points).subspan(record.first_point, record.point_count);
    WYNMathBox box;
    for (const TestPoint& point : own) box.Add(point.position);
    EXPECT_EQ(record.box, box);

    std::vector<Colour> colours;
    u64 below = 0;
    for (unsigned octant = 0; octant < 8; ++octant) {
      // An absent child is marked with the record's own index, which no real child can have, since
      // children come earlier in the table.
      if (record.children[octant] == index) continue;
      ASSERT_LT(record.children[octant], index);
      const Record& child = table[record.children[octant]];
      EXPECT_EQ(std::tuple(child.parent, child.depth, child.code),
                std::tuple(index, record.depth + 1, ChildCode(record.code, record.depth, octant)));
      colours.push_back(child.colour);
      below += child.point_count;
    }
    if (colours.empty()) {
      EXPECT_LE(record.point_count, leaf_capacity);
      for (const TestPoint& point : own) colours.push_back(point.colour);
    } else {
      EXPECT_EQ(below, record.point_count);
    }
    EXPECT_EQ(record.colour, MeanOf(colours));
  }
}

TEST_F(BuiltTree, EveryRecordDescribesThePointsOfItsCell) {
  ASSERT_EQ(Build(RandomPoints(2000, 6)), kOk);
  ExpectEveryRecordDescribesThePointsOfItsCell(*cloud_, Table(),
                                               settings_.GetMaxBuilderLeafPoints());
}

TEST_F(BuiltTree, DescribesALeafOfManyPoints) {
  // All but one in a corner, so that one leaf takes them.
  TestPoints points = RandomPoints(70'000, 7, {{0, 0, 0}, {1, 1, 1}});
  points.push_back({.position = {10, 10, 10}, .colour = {9, 8, 7, 6}, .id = 70'000});
  settings_.SetMaxBuilderLeafPoints(100'000);
  ASSERT_EQ(Build(points), kOk);
  const std::vector<Record> table = Table();
  // The root splits although its 70'001 points are within the limit of 100'000, as they fill
  // little of it. The crowded child then stays a leaf, though its points fill little of that cell
  // too.
  EXPECT_THAT(Outline(), ElementsAre(std::pair(kRootDepth + 1, 70'000),
                                     std::pair(kRootDepth + 1, 1), std::pair(kRootDepth, 70'001)));
  ExpectEveryRecordDescribesThePointsOfItsCell(*cloud_, table, 100'000);
}

TEST_F(BuiltTree, SplitsASmallCellOnceIfItsPointsFillLessThanHalfOfIt) {
  // The cell is 8 long. In the first and last case the box of all points fills it, so what counts
  // is the boxes within the octants: twice 3^3 = 54 of 512 is less than half and splits, while
  // five times 3.9^3, about 297, is more and does not. The new cells are not split again for this
  // reason.
  const struct {
    const char* name;
    std::vector<WYNMathPoint> positions;
    std::vector<std::pair<i32, u64>> outline;
  } cases[] = {
      {"two corners, each of which would split again",
       {{0, 0, 0}, {3, 3, 3}, {5, 5, 5}, {7, 7, 7}, {8, 8, 8}},
       {{0, 2}, {0, 3}, {-1, 5}}},
      {"a plane has no volume", {{0, 0, 1}, {1, 1, 1}, {8, 8, 1}}, {{-1, 3}}},
      {"five octants nearly full",
       {{0, 0, 0},
        {3.9, 3.9, 3.9},
        {4.1, 0, 0},
        {8, 3.9, 3.9},
        {0, 4.1, 0},
        {3.9, 8, 3.9},
        {0, 0, 4.1},
        {3.9, 3.9, 8},
        {4.1, 4.1, 4.1},
        {8, 8, 8}},
       {{-1, 10}}},
  };
  for (const auto& row : cases) {
    ASSERT_EQ(Build(PointsAt(row.positions)), kOk);
    EXPECT_THAT(Outline(), ElementsAreArray(row.outline)) << row.name;
  }
}

TEST_F(BuiltTree, WritesRecordsInBatchesOfThreeLevels) {
  // Along x, the cells of depth 0 to 3 are 32, 16, 8 and 4 long. The leaf of depth 1 is finished
  // first, but waits for the batch of depth 0.
  settings_.SetMaxBuilderLeafPoints(1);
  // Along x, the points 0, 17 and 21 share the cell of depth 0 from 0 to 32. 17 and 21 stay
  // together from 16 to 24 at depth 2 and part at 20. Their two leaves of depth 3 form the lower
  // batch and come first; depths 0 to 2 follow, children before parents, and the root ends the
  // table.
  ASSERT_EQ(Build(PointsAt({{0, 0, 0}, {17, 0, 0}, {21, 0, 0}, {64, 0, 0}})), kOk);
  const std::vector<std::pair<i32, u64>> expected{{3, 1}, {3, 1}, {1, 1}, {2, 2},
                                                  {1, 2}, {0, 3}, {0, 1}, {-1, 4}};
  EXPECT_EQ(Outline(), expected);
}

TEST_F(BuiltTree, OfACloudWithoutColoursHasTheDefaultColour) {
  layout_.emplace();
  // The points carry colours, but this layout has no attribute to store them in.
  ASSERT_OK(layout_->RegisterMetaData(kPositionName, PositionSize(CoordinateSystem::kFloat)));
  ASSERT_EQ(Build(RandomPoints(200, 7)), kOk);
  for (const Record& record : Table()) EXPECT_THAT(record.colour, ElementsAre(0, 0, 0, 1));
}

TEST_F(BuiltTree, EndsEachFileWithTheLeafThatOverfillsIt) {
  std::vector<WYNMathPoint> positions;  // Three leaves, of 10, 20 and 30 points.
  for (int i = 0; i < 60; ++i)
    positions.push_back({i < 30 ? 0.0 : 100.0, i < 10 ? i : 90.0 + i, 0});
  options_.split_files = true;
  // At 12 bytes for a position the leaves take 120, 240 and 360 bytes. The second leaf passes a
  // limit of 300, so the first file ends with 30 points; it reaches 360 without passing it, so the
  // third leaf goes in as well. A limit of 0 gives each leaf its own file. In the last row all 60
  // points form one leaf, and the table stays empty.
  const struct {
    u32 leaf_capacity;
    u64 max_bytes;
    std::vector<u64> table;
  } cases[] = {{32, 300, {30, 30}}, {32, 0, {10, 20, 30}}, {32, 360, {60}}, {60, 0, {}}};

  for (const auto& row : cases) {
    settings_.SetMaxBuilderLeafPoints(row.leaf_capacity);
    settings_.SetMaxSplittedFilesBytes(row.max_bytes);
    ASSERT_EQ(Build(PointsAt(positions)), kOk);
    EXPECT_EQ(ReadStream<u64>(kSplitTableName), row.table);
    EXPECT_EQ(ReadStream<u32>("ID.0").size(), row.table.empty() ? 60 : row.table.front());
    EXPECT_FALSE(exists(Directory() / kIdName));
    ASSERT_OK(Reopen());
    EXPECT_EQ(StoredPoints(*cloud_), InMortonOrder(*cloud_, PointsAt(positions)));
  }
}

// The parts' sizes say where each point lies, so a part that grew or moved would shift the points
// after it. Only the last part may grow, as updates extend it.
TEST_F(BuiltTree, ReopeningRefusesSplitFilesThatDoNotFollowTheTable) {
  std::vector<WYNMathPoint> positions;  // Three leaves, of 10, 20 and 30 points.
  for (int i = 0; i < 60; ++i)
    positions.push_back({i < 30 ? 0.0 : 100.0, i < 10 ? i : 90.0 + i, 0});
  options_.split_files = true;
  settings_.SetMaxBuilderLeafPoints(32);
  settings_.SetMaxSplittedFilesBytes(0);
  const auto path = [this](std::string_view file) { return Directory() / file; };
  const auto grow = [&](std::string_view file) {
    std::vector<char> bytes = ReadFile(path(file));
    // 12 bytes are one more position of three floats, so the file still holds whole records.
    bytes.resize(bytes.size() + 12);
    WriteFile(path(file), bytes);
  };
  const struct {
    const char* damage;
    std::function<void()> apply;
    Result expected;
  } cases[] = {
      {"none", [] {}, kOk},
      {"a longer last part", [&] { grow("DEF_POSITION.2"); }, kOk},
      {"a longer first part", [&] { grow("DEF_POSITION.0"); }, kStreamDamaged},
      {"swapped parts",
       [&] {
         // Both parts keep their content, but 20 ids now stand where the table says 10.
         std::filesystem::rename(path("ID.0"), path("ID.x"));
         std::filesystem::rename(path("ID.1"), path("ID.0"));
         std::filesystem::rename(path("ID.x"), path("ID.1"));
       },
       kStreamDamaged},
      {"a part more", [&] { WriteFile(path("ID.3"), {}); }, kStreamDamaged},
      {"another count",
       [&] {
         std::vector<char> table = ReadFile(path(kSplitTableName));
         // Turns the first count from 10 into 11.
         table[0] ^= 1;
         WriteFile(path(kSplitTableName), table);
       },
       kStreamDamaged},
      {"no table", [&] { std::filesystem::remove(path(kSplitTableName)); }, kStreamDamaged}};

  // Damage stays in the directory, so each row starts from a new build.
  for (const auto& row : cases) {
    ASSERT_EQ(Build(PointsAt(positions)), kOk);
    ASSERT_EQ(ReadStream<u64>(kSplitTableName), (std::vector<u64>{10, 20, 30}));
    row.apply();
    EXPECT_EQ(Reopen(), row.expected) << row.damage;
  }
}

}  // namespace
}  // namespace nuvpc
