/*
 * Builds an octree over sorted points in memory and writes it out as a stored cloud in a chosen
 * record layout. The constructor sorts the points, lets `AddNode` recurse over ranges of them and
 * closes the first iteration. Tests may then alter the public members, and `Write` turns them into
 * attribute files, a node table, an iteration history and a header. Until then nodes and
 * iterations are counted in records, not bytes.
 */
#include "support/hand_made_cloud.h"

#include <algorithm>

namespace nuvpc {
namespace {

struct Offsets {
  u16 size, parent, first_point, colour, box;
};
// Indexed by kind - 1, so a kind must be from 1 to 5. Children start at byte 16 in each: eight
// 4-byte distances end at 48 in kinds 1 and 3, eight 8-byte indices at 80 in the others.
constexpr Offsets kOffsetsByKind[] = {{112, 56, 64, 80, 84},
                                      {144, 88, 96, 112, 116},
                                      {136, 56, 64, 80, 88},
                                      {168, 88, 96, 112, 120},
                                      {160, 8, 80, 108, 112}};

void WriteRecord(const HandMadeNode& node, u64 index, u32 kind, char* record) {
  const Offsets& at = kOffsetsByKind[kind - 1];
  StoreUnaligned(record, index);
  // Only tells a root from other nodes; the parent's index is not recorded.
  StoreUnaligned(record + at.parent, node.depth == kRootDepth ? 0xFFFFFFFF : 0);
  for (u64 octant = 0; octant < 8; ++octant) {
    // A missing child is written as the node itself, which is distance 0 in kinds 1 and 3. For
    // node 7 with child 5 those kinds store 2, the others 5. A distance needs a child that does
    // not come after its parent.
    const u64 child = node.children[octant].value_or(index);
    if (kind == 1 || kind == 3) {
      StoreUnaligned(record + 16 + 4 * octant, static_cast<u32>(index - child));
    } else {
      StoreUnaligned(record + 16 + 8 * octant, child);
    }
  }
  StoreUnaligned(record + at.first_point, std::array{node.first_point, node.point_count});
  StoreUnaligned(record + at.colour, node.colour);
  if (kind <= 2) {
    // Too wide, so that a box which an upgrade has computed can be told from this one.
    const WYNMathBox box = node.box.Grown(1);
    StoreUnaligned(record + at.box, std::array{box.min.As<float>(), box.max.As<float>()});
  } else {
    StoreUnaligned(record + at.box, node.box);
  }
}

}  // namespace

// `AddNode` relies on the sorting, which puts the points of each octant side by side. There must
// be at least one point, as a node takes the colour of its first.
HandMadeCloud::HandMadeCloud(TestPoints unsorted, u64 leaf_capacity) : points(std::move(unsorted)) {
  std::stable_sort(points.begin(), points.end(), [](const TestPoint& a, const TestPoint& b) {
    return CodeOf(a.position) < CodeOf(b.position);
  });
  AddNode(0, points.size(), 0, kRootDepth, leaf_capacity);
  EndIteration(nodes.size());
}

u64 HandMadeCloud::CodeOf(const WYNMathPoint& position) {
  // Scales the cube's side of 16 to 2^20 cells, hence the 20 bits below. Coordinates must be at
  // least 0 and below 16. For (8, 0, 0) only bit 19 of x is set, so the code is 4 * 8^19.
  const Vec3<u64> cell = (position * 65536).As<u64>();
  u64 code = 0;
  for (int bit = 19; bit >= 0; --bit) {
    code = code * 8 + (cell.x >> bit & 1) * 4 + (cell.y >> bit & 1) * 2 + (cell.z >> bit & 1);
  }
  return code;
}

u64 HandMadeCloud::AddNode(u64 first, u64 end, u64 code, i32 depth, u64 leaf_capacity) {
  HandMadeNode node{{}, first, end - first, code, depth, points[first].colour, {}};
  for (u64 i = first; i < end; ++i) node.box.Add(points[i].position);
  // Drops the octal digits below the child's level: 57 bits at depth -1, leaving the top digit,
  // and none at depth 18. Depth 19 is never split, so many points in one cell end in a leaf above
  // the capacity.
  const int shift = 3 * (18 - depth);
  for (u64 from = first, to = first; to < end && end - first > leaf_capacity && depth < 19;) {
    const u64 prefix = CodeOf(points[from].position) >> shift;
    while (to < end && CodeOf(points[to].position) >> shift == prefix) ++to;
    node.children[prefix % 8] = AddNode(from, to, prefix << shift, depth + 1, leaf_capacity);
    from = to;
  }
  // Added after its children, so a child's index is below its parent's and the root comes last.
  nodes.push_back(node);
  return nodes.size() - 1;
}

void HandMadeCloud::EndIteration(u32 tree_node_count) {
  NUVPCUpdItrAcceleratorPayload payload;
  payload.first_node_byte = iterations.empty() ? 0 : iterations.back().end_node_byte;
  payload.end_node_byte = nodes.size();
  payload.tree_node_count = tree_node_count;
  // The first iteration stores all the points; the test gives a later one the points it adds.
  payload.point_count = iterations.empty() ? points.size() : 0;
  iterations.push_back(payload);
}

void HandMadeCloud::Write(const std::filesystem::path& directory, u32 kind) const {
  const std::unique_ptr<NUVPointCloudImpl> cloud = NewCloud();
  ASSERT_OK(cloud->Create(directory, TestLayout(), {}, {.durable = false}));
  NUVPCIDataRepository& repository = *cloud->GetDataRepository();
  for (const auto& attribute : cloud->GetMetaDataInfo().Attributes()) {
    NUVPCMetaDataInfo column;
    // Registers a single attribute, so that `AddPoints` yields just the bytes of that attribute's
    // file.
    ASSERT_OK(column.RegisterMetaData(attribute.name, attribute.size));
    NUVPCInputBuffer values;
    AddPoints(points, column, values);
    WriteFile(directory / attribute.name, {values.Bytes().begin(), values.Bytes().end()});
  }

  const u16 size = kOffsetsByKind[kind - 1].size;
  std::vector<char> records(nodes.size() * size);
  for (u64 i = 0; i < nodes.size(); ++i) WriteRecord(nodes[i], i, kind, &records[i * size]);
  const std::string name = kind == 5 ? "DEF_OCTREE_ACCEL_WSTRICTMORTON" : "DEF_OCTREE_ACCEL";
  WriteFile(directory / name, records);
  auto table =
      std::make_unique<NUVPCAcceleratorContainer>(ContainerChunkType{kind << 16}, repository);
  ASSERT_OK(table->SetHeader({.record_size = size,
                              .index_entry_count = 3,
                              .record_count = nodes.size(),
                              .record_kind = kind},
                             name));
  cloud->AddContainer(std::move(table));

  auto history = std::make_unique<NUVPCUpdateIterationContainer>(repository);
  for (NUVPCUpdItrAcceleratorPayload payload : iterations) {
    // Scales a copy from records to bytes: in kind 5, records 10 to 14 become bytes 1600 to 2240.
    payload.first_node_byte *= size;
    payload.end_node_byte *= size;
    history->Iterations().emplace_back().accelerator = payload;
  }
  // Has to precede the move below, which leaves `history` null.
  cloud->GetUpdateIterationCache().AttachContainer(*history);
  cloud->AddContainer(std::move(history));
  cloud->Header().point_count = points.size();
  if (has_seed) cloud->SetMortonSeed(kCube);
  ASSERT_OK(cloud->SaveHeader());
}

}  // namespace nuvpc
