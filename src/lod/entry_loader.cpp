#include "lod/entry_loader.h"

#include <algorithm>
#include <tuple>

#include "base/util/guard.h"
#include "lod/storage.h"

namespace nuvpc {
namespace {

/// Where a node's points and ids lie in the set.
auto PlaceOf(const LODNodeEntry& node) {
  return std::tuple(node.key, node.point_count, node.first_point, node.id_count, node.first_id);
}

}  // namespace

LODEntryLoader::LODEntryLoader(const NUVPointCloudImpl& cloud, const NUVPCLODNodeCacheImpl& nodes,
                               const NUVPCMetaDataInfo& layout, Expression expression)
    : cloud_(cloud), nodes_(nodes), layout_(layout), expression_(std::move(expression)) {
  for (const NUVPCMetaDataInfo::Attribute& attribute : layout_.Attributes()) {
    AddSource(attribute.name);
  }
  std::vector<QueryPtr> queries;
  // A malformed expression fails again where it is evaluated. The slicing plane is joined to a
  // cloud's expression of the greatest depth.
  BestEffort(ListQueriesFromBooleanExpression(expression_, queries, kMaxJoinedExpressionDepth));
  for (const QueryPtr& query : queries) {
    for (u32 i = 0; i < query->GetNumberOfMetadata(); ++i) AddSource(query->GetMetaName(i));
  }
}

void LODEntryLoader::AddSource(const std::string& name) {
  const NUVPCContainer* container = cloud_.GetContainer(name);
  if (!container) return;
  Source& source = sources_[name];
  source.container = container->Clone();
  source.has_companion =
      nodes_.GetSet().info.HasCompanions() && cloud_.GetMetaDataInfo().IsRegistered(name);
}

Result LODEntryLoader::Fill(LODCacheEntry& entry) {
  const Result filled = FillFromStreams(entry);
  // Another process may have committed since the cloud was opened, and changed what was read.
  const Result current = cloud_.GetDataRepository()->CheckCurrent();
  if (Failed(current)) return current;
  if (Succeeded(filled)) entry.complete = true;
  return filled;
}

Result LODEntryLoader::FillFromStreams(LODCacheEntry& entry) {
  const u32 total = entry.node.point_count;
  const u64 size = layout_.GetTotalMetaDataSize();
  entry.accepted = 0;
  if (total != 0) {
    if (entry.raw_records.empty()) NUVPC_TRY(ReadRawRecords(entry));
    NUVPC_TRY(ComputeQueryMask(entry));
    entry.accepted = static_cast<u32>(std::count(passes_.begin(), passes_.end(), true));
  }
  if (entry.accepted != total) {
    entry.passing_records.resize(entry.accepted * size);
    char* next = entry.passing_records.data();
    for (u64 i = 0; i < total; ++i) {
      if (passes_[i]) next = std::copy_n(entry.raw_records.data() + i * size, size, next);
    }
  }
  return kOk;
}

Result LODEntryLoader::ReadValues(const std::string& name, const LODNodeEntry& node,
                                  PointColumn& column) {
  const auto found = sources_.find(name);
  if (found == sources_.end()) return kUnknownAttribute;
  Source& source = found->second;
  const u64 size = source.container->GetElementSize();
  source.values.resize(node.point_count * size);
  column = {source.values.data(), size};
  if (source.has_companion) {
    if (!source.companion) source.companion = nodes_.OpenLODAttribute(name);
    if (!source.companion) return kFail;
    return ReadExactly(*source.companion, node.first_point * size, source.values.data(),
                       source.values.size());
  }
  if (!gatherer_) NUVPC_TRY(PrepareGatherer());
  return gatherer_->Gather(*source.container, node.first_point, node.point_count,
                           source.values.data());
}

Result LODEntryLoader::PrepareGatherer() {
  const LODSet& held = nodes_.GetSet();
  if (!held.values_loaded && !ids_) {
    const std::optional<u64> iteration = nodes_.GetIteration();
    if (!iteration || !nodes_.GetContainer()) return kFail;
    LODSet read;
    NUVPC_TRY(ReadIterationLOD(cloud_, *nodes_.GetContainer(), *iteration, read));
    // The place holds another set only where the cloud has changed since the node cache read it.
    const auto same = [](const LODNodeEntry& a, const LODNodeEntry& b) {
      return PlaceOf(a) == PlaceOf(b);
    };
    if (read.info.id != held.info.id || !std::ranges::equal(read.nodes, held.nodes, same)) {
      return kFail;
    }
    ids_ = std::move(read);
  }
  LODGatherer gatherer;
  NUVPC_TRY(gatherer.GroupLODPointIdsByNode(ids_ ? *ids_ : held));
  gatherer_ = std::move(gatherer);
  return kOk;
}

Result LODEntryLoader::ReadRawRecords(LODCacheEntry& entry) {
  const u64 record_size = layout_.GetTotalMetaDataSize();
  std::vector<char> records(entry.node.point_count * record_size);
  for (const NUVPCMetaDataInfo::Attribute& attribute : layout_.Attributes()) {
    PointColumn column;
    NUVPC_TRY(ReadValues(attribute.name, entry.node, column));
    const bool narrow = attribute.name == kPositionName && column.stride != attribute.size;
    if (!narrow && column.stride != attribute.size) return kUnexpected;
    for (u64 i = 0; i < entry.node.point_count; ++i) {
      const char* value = column.data + i * column.stride;
      char* field = records.data() + i * record_size + attribute.offset;
      if (narrow) {
        StoreUnaligned(field, LoadUnaligned<Vec3<double>>(value).As<float>());
      } else {
        std::copy_n(value, attribute.size, field);
      }
    }
  }
  entry.raw_records = std::move(records);
  return kOk;
}

Result LODEntryLoader::ComputeQueryMask(const LODCacheEntry& entry) {
  // The query sees stored values: from the records where they hold those, else from the source.
  const auto column_of = [&](const std::string& name, PointColumn& column) {
    const auto source = sources_.find(name);
    if (!layout_.IsRegistered(name) || source == sources_.end() ||
        layout_.GetMetaDataSize(name) != source->second.container->GetElementSize()) {
      return ReadValues(name, entry.node, column);
    }
    column = {entry.raw_records.data() + layout_.GetMetaDataOffset(name),
              layout_.GetTotalMetaDataSize()};
    return kOk;
  };
  if (!expression_) {
    passes_.assign(entry.node.point_count, true);
    return kOk;
  }
  const NUVPointCloudNode node = OctreeNodeOf(entry.node.key);
  if (!node.IsValid()) return kFail;
  return ComputePassMask(cloud_, expression_, node, entry.node.point_count, column_of, passes_);
}

// The points of a node of the set are points of the octree node of its key, and so of every node
// above that. A node that gives no children, as the root of a streamed cloud, stands for all below
// it: what it decides holds for them, and what it leaves open is asked point by point.
NUVPointCloudNode LODEntryLoader::OctreeNodeOf(const LODKey& key) const {
  NUVPointCloudNode node = cloud_.GetRootNode();
  for (i32 depth = 0; depth <= key.depth && node.HasChildren(); ++depth) {
    NUVPointCloudNode child;
    node.GetChild(key.Ancestor(depth).code % std::tuple_size_v<ChildNodes>, child);
    node = child;
  }
  return node;
}

}  // namespace nuvpc
