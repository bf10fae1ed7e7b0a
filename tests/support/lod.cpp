/*
 * Reads a stored level of detail through its node cache and compares it with the cloud it was made
 * from; it also writes sets in older formats. `NodeCacheOf` supplies the cache, `NodesOf` the node
 * records and `ReadLODNode` the points of one node from the attribute streams. `ExpectSoundLOD`
 * joins these with the cloud's own points, matching them by id. `OldLODSet` stands apart and needs
 * no cloud.
 */
#include "support/lod.h"

#include <algorithm>
#include <stdexcept>

#include "base/util/bytes.h"

namespace nuvpc {
namespace {

/// The ids of the current iteration's points, by their index in the attribute streams.
std::map<u64, u32> IdsByIndex(const NUVPointCloudImpl& cloud) {
  std::map<u64, u32> ids;
  for (auto id = cloud.CBegin(kIdName); id != cloud.CEnd(kIdName); ++id) {
    ids[id.GetPointIndex()] = id.As<u32>();
  }
  return ids;
}

// The records in memory hold position and colour alone, so the stored points are cut down to these
// two before they are compared. The sizes are compared first, which keeps `stored[i]` in range.
void ExpectInMemoryAndInBox(const LODNodeRecord& node, const TestPoints& stored,
                            CoordinateSystem system) {
  NUVPCMetaDataInfo layout;
  ASSERT_OK(layout.RegisterMetaData(kPositionName, PositionSize(system)));
  ASSERT_OK(layout.RegisterMetaData(kColourName, sizeof(Colour)));
  ASSERT_EQ(node.point_count, stored.size());
  for (u32 i = 0; i < node.point_count; ++i) {
    const TestPoint held = PointOfRecord(node.points + i * layout.GetTotalMetaDataSize(), layout);
    ASSERT_EQ(held, (TestPoint{stored[i].position, stored[i].colour}));
    ASSERT_TRUE(node.box.Contains(held.position)) << held << " in " << node.box;
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const LODKey& key) {
  return out << "code " << key.code << " at depth " << key.depth;
}

NUVPointCloudSettings SmallLODSettings(CoordinateSystem system) {
  NUVPointCloudSettings settings = SmallSettings(system);
  settings.SetLODSpacing(0.3);
  settings.SetMaxLODRootPoints(50);
  return settings;
}

NUVPCLODNodeCache& NodeCacheOf(NUVPointCloudImpl& cloud) {
  NUVPCLODNodeCache* cache = nullptr;
  EXPECT_OK(cloud.GetLODNodeCache(cache, false));
  // The function returns a reference, so without a cache it cannot just record a failure and go
  // on.
  if (!cache) throw std::runtime_error("no level of detail");
  return *cache;
}

std::vector<LODNodeRecord> NodesOf(const NUVPCLODNodeCache& cache) {
  std::vector<LODNodeRecord> nodes(cache.GetHeader().lod_count);
  for (u32 i = 0; i < nodes.size(); ++i) EXPECT_OK(cache.GetNodeByIndex(i, nodes[i]));
  return nodes;
}

// Gathers the attributes, which are stored one after another, into whole records. An attribute
// with value size 4 and offset 12 in records of 16 bytes has its value 1 copied from byte 4 to
// byte 28.
TestPoints ReadLODNode(NUVPointCloudImpl& cloud, const LODKey& key) {
  const NUVPCLODNodeCache& cache = NodeCacheOf(cloud);
  const NUVPCMetaDataInfo& layout = cloud.GetMetaDataInfo();
  const u32 node = cache.RetreiveLODNodeID(key);
  const u64 stride = layout.GetTotalMetaDataSize();
  u32 count = 0;
  std::vector<char> records;
  for (const NUVPCMetaDataInfo::Attribute& attribute : layout.Attributes()) {
    std::vector<char> values;
    EXPECT_OK(
        cache.GetLODMetaDataFromContainer(node, attribute.name, attribute.size, count, values));
    // A stream of the wrong length would be read past its end below. The empty result then differs
    // from the node's point count, which `ExpectSoundLOD` notices.
    if (values.size() != u64{count} * attribute.size) return {};
    records.resize(count * stride);
    // A node without points has no first element whose address could be taken.
    if (values.empty()) continue;
    for (u64 i = 0; i < count; ++i) {
      std::copy_n(&values[i * attribute.size], attribute.size,
                  &records[i * stride + attribute.offset]);
    }
  }
  TestPoints points;
  for (u64 i = 0; i < count; ++i) points.push_back(PointOfRecord(&records[i * stride], layout));
  return points;
}

LODContents StoredLOD(NUVPointCloudImpl& cloud) {
  LODContents contents;
  for (const LODNodeRecord& node : NodesOf(NodeCacheOf(cloud))) {
    contents[node.key] = ReadLODNode(cloud, node.key);
  }
  return contents;
}

// Builds two maps from point id to node key, one from the points that nodes hold and one from the
// id entries, and expects them to be equal. Distinct ids matter because a repeated one would
// overwrite its entry in `by_id`.
void ExpectSoundLOD(NUVPointCloudImpl& cloud) {
  std::map<u32, TestPoint> by_id;
  for (const TestPoint& point : StoredPoints(cloud)) by_id[point.id] = point;
  const std::map<u64, u32> ids = IdsByIndex(cloud);

  std::map<u32, LODKey> held;
  std::map<u32, LODKey> named;
  for (const LODNodeRecord& node : NodesOf(NodeCacheOf(cloud))) {
    SCOPED_TRACE(node.key);
    const TestPoints points = ReadLODNode(cloud, node.key);
    ASSERT_NO_FATAL_FAILURE(ExpectInMemoryAndInBox(node, points, cloud.GetCoordinateSystem()));
    for (const TestPoint& point : points) {
      ASSERT_EQ(point, by_id[point.id]);
      // `emplace` does not insert an id that is already there, which reveals a point held by two
      // nodes or twice by one.
      ASSERT_TRUE(held.emplace(point.id, node.key).second) << point << " is held twice";
    }
    for (const LODPointIdEntry& id : node.ids) {
      ASSERT_TRUE(ids.contains(id.GetIndex()));
      // An entry may sit in a node below the one that holds its point; its level picks the
      // ancestor that is meant.
      named.emplace(ids.at(id.GetIndex()), node.key.Ancestor(id.GetLevel()));
    }
  }
  // Without nodes the loop checks nothing and two empty maps are equal, so an empty set has to be
  // ruled out here.
  EXPECT_FALSE(held.empty());
  EXPECT_EQ(held.size(), NodeCacheOf(cloud).GetHeader().point_count);
  EXPECT_TRUE(held == named);
}

// `nodes` must not be empty and its last node must be the deepest, as that one sets the number of
// levels. `origin` is subtracted in every version but stored only from version 3 on, so for the
// older two it should be left at zero.
std::vector<char> OldLODSet(i16 version, const std::vector<OldLODNode>& nodes,
                            const WYNMathPoint& origin) {
  u32 point_count = 0;
  // Level 0 counts the nodes of depth -1. A last node of depth 1 gives three counts, for depths
  // -1, 0 and 1.
  std::vector<u16> nodes_by_level(nodes.back().key.depth + 2);
  for (const OldLODNode& node : nodes) {
    point_count += static_cast<u32>(node.points.size());
    ++nodes_by_level[node.key.depth + 1];
  }
  ByteWriter out;
  // The argument types set the width of the fields, so the casts are part of the format.
  out.Put(version, static_cast<u32>(nodes.size()), point_count, u32{16},
          static_cast<i32>(nodes_by_level.size()), u64{0});
  if (version >= 2) out.Put(0.5);
  if (version >= 3) out.Put(origin);
  for (const u16 count : nodes_by_level) out.Put(count);
  for (const OldLODNode& node : nodes) {
    out.Put(node.key.code, node.key.depth, static_cast<u32>(node.points.size()));
    // Version 1 goes straight from a node's point count to its points; the later ones put the ids,
    // preceded by their number, in between.
    if (version >= 2) {
      out.Put(-1.0, u32{0}, 2.0, u32{0}, static_cast<u32>(node.ids.size()));
      for (const LODPointIdEntry& id : node.ids) {
        out.Put(id.GetIndex(), static_cast<i8>(id.GetLevel()));
      }
    }
    for (const TestPoint& point : node.points) {
      // Three floats and the colour make up the 16-byte record announced in the set's header.
      out.Put((point.position - origin).As<float>(), point.colour);
    }
  }
  return out.Take();
}

}  // namespace nuvpc
