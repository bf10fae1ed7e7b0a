/*
 * Works out how many points go into each file of a split cloud, stores that table, and copies each
 * attribute stream into a split one of the same name. The table is handed to the repository once
 * it is written, and the streams are then copied in pieces and their plain versions removed.
 */
#include "builder/file_split.h"

#include <queue>
#include <utility>

namespace nuvpc {
namespace {

/// The point counts of the leaves in a subtree, breadth first.
void ListLeafSizes(const NUVPointCloudNode& top, std::vector<u64>& sizes) {
  // The loop pops a node only after its body, so `node` stays valid while its children are pushed;
  // pushing to the queue does not move its front.
  std::queue<NUVPointCloudNode> waiting;
  for (waiting.push(top); !waiting.empty(); waiting.pop()) {
    const NUVPointCloudNode& node = waiting.front();
    if (!node.IsValid()) continue;
    ChildNodes children;
    if (node.HasChildren() && node.GetChildren(children)) {
      for (const NUVPointCloudNode& child : children) waiting.push(child);
    } else {
      sizes.push_back(node.GetClusterPoints());
    }
  }
}

Result CopyIntoSplitStream(BuildJob& job, const NUVPCMetaDataInfo::Attribute& attribute) {
  NUVPCIDataRepository& repository = job.Repository();
  const std::unique_ptr<NUVPCInputStream> plain = repository.OpenInputStream(attribute.name);
  // The name was noted when the plain stream was created. This second entry outlasts the removal
  // of the plain stream, so a failed build still removes the split one.
  job.streams.Adopt(attribute.name);
  const std::unique_ptr<NUVPCOutputStream> split =
      repository.CreateSizedStream(attribute.name, attribute.size);
  if (!plain || !split) return kFail;

  const u64 total = job.point_count * attribute.size;
  // A total of 10 MiB is copied in pieces of 4, 4 and 2 MiB.
  std::vector<char> buffer(std::min(total, 4 * kMiB));
  for (u64 position = 0; position < total; position += buffer.size()) {
    const u64 bytes = std::min<u64>(buffer.size(), total - position);
    NUVPC_TRY(ReadExactly(*plain, position, buffer.data(), bytes));
    NUVPC_TRY(repository.Reserve(bytes));
    NUVPC_TRY(WriteExactly(*split, position, buffer.data(), bytes));
  }
  return kOk;
}

}  // namespace

Result BuildFileSplitTable(const NUVPointCloudImpl& cloud, u64 max_bytes, FileSplitTable& table) {
  if (!cloud.GetDataRepository()) return kNoRepository;
  const NUVPointCloudNode root = cloud.GetRootNode();
  if (!root.IsValid()) return kNoRootNode;
  const u64 position_size = cloud.GetMetaDataInfo().GetMetaDataSize(kPositionName);
  if (position_size == 0) return kNoHeader;

  std::vector<u64> leaf_sizes;
  if (ChildNodes children; root.GetChildren(children)) {
    for (const NUVPointCloudNode& child : children) ListLeafSizes(child, leaf_sizes);
  }
  table.clear();
  u64 points = 0;
  for (const u64 size : leaf_sizes) {
    points += size;
    // A leaf is never divided between files. With 12-byte positions, a limit of 100 and leaves of
    // 5, 4 and 3 points, the second leaf reaches 108 bytes and closes a file of 9 points; the last
    // 3 form the next entry.
    if (points * position_size > max_bytes) table.push_back(std::exchange(points, 0));
  }
  if (points > 0) table.push_back(points);
  return kOk;
}

Result StoreFileSplitTable(BuildJob& job, FileSplitTable table) {
  const std::unique_ptr<NUVPCOutputStream> output = job.streams.Create(kSplitTableName);
  if (!output) return kFail;
  const u64 bytes = std::span(table).size_bytes();
  NUVPC_TRY(job.Repository().Reserve(bytes));
  NUVPC_TRY(WriteExactly(*output, 0, table.data(), bytes));
  // Moved only after the write, which still needs the table's data.
  job.Repository().TakeSplitTable(std::move(table));
  return kOk;
}

Result SplitAttributeStreams(BuildJob& job) {
  for (const NUVPCMetaDataInfo::Attribute& attribute : job.attributes.Attributes()) {
    NUVPC_TRY(CopyIntoSplitStream(job, attribute));
    // The plain stream would hide the split one.
    NUVPC_TRY(job.streams.Remove(attribute.name));
  }
  return kOk;
}

}  // namespace nuvpc
