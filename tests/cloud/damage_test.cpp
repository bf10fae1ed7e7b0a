// Stored files that are cut short or garbled give a code or a clean run. A crash or a hang fails
// the test by itself, and under the address sanitizer so does a huge allocation.
#include <random>

#include "support/damaged_cloud.h"

namespace nuvpc {
namespace {

using testing::Contains;
using testing::Each;
using testing::Truly;

class Damage : public testing::TestWithParam<const char*> {};

TEST_P(Damage, NeverCrashesHangsOrRunsOutOfMemory) {
  const DamagedCloud cloud;
  const std::string file = GetParam();
  const std::vector<char>& sound = cloud.Files().at(file);
  ASSERT_THAT(cloud.Exercise(file, sound), Each(Truly(Succeeded)));
  EXPECT_THAT(cloud.Exercise(file, {}), Contains(Truly(Failed)));

  std::mt19937 random(1);
  for (int round = 0; round < 60; ++round) {
    std::vector<char> bytes = sound;
    const std::size_t at = random() % bytes.size();
    if (round % 10 == 0) bytes.resize(at);
    if (round % 10 >= 1) bytes[at] ^= static_cast<char>(1 << random() % 8);
    // A run of set bits makes a count huge and a coordinate not a number.
    if (round % 10 >= 6) std::fill_n(&bytes[at], std::min<std::size_t>(8, bytes.size() - at), -1);
    ASSERT_THAT(cloud.Exercise(file, bytes), Each(testing::Ne(kOutOfMemory))) << round;
  }
}

TEST(DamageAcrossIterations, IsRefusedWithACodeOfTheNodeTable) {
  const DamagedCloud cloud;
  for (const Result result : cloud.Exercise(cloud.DamageAcrossIterations())) {
    EXPECT_TRUE(Succeeded(result) || (result & 0xFFFF0000) == 0xA10F0000)
        << testing::PrintToString(result);
  }
  EXPECT_THAT(cloud.Exercise(cloud.DamageAcrossIterations()), Contains(kBadNodeRange));
}

INSTANTIATE_TEST_SUITE_P(System, Damage,
                         testing::Values("DEF_HEADER", "DEF_OCTREE_ACCEL_WSTRICTMORTON",
                                         "DEF_POSITION", "ID", "DEF_OCTREE_LOD_V4",
                                         "DEF_OCTREE_LOD_NODES_1", "DEF_POSITION_LOD_1",
                                         "DEF_COLOR_LOD_0"),
                         [](const auto& row) { return row.param; });

}  // namespace
}  // namespace nuvpc
