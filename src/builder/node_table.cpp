#include "base/util/guard.h"
#include "builder/passes.h"

namespace nuvpc {
namespace {

using NodeTable = std::vector<AcceleratorNodeRecord5>;

/// Gives a subtree its parent fields, and its inner nodes the union of their children's boxes.
Result ComputeRecordBox(NodeTable& table, u64 index, u64 parent) {
  if (index >= parent) return kUnexpected;  // The drafts did not come back as they were written.
  AcceleratorNodeRecord5& record = table[index];
  record.parent = parent;
  WYNMathBox box;
  for (const u64 child : record.children) {
    if (child == index) continue;
    NUVPC_TRY(ComputeRecordBox(table, child, index));
    box.Add(table[child].box);
  }
  if (!box.IsEmpty()) record.box = box;
  return kOk;
}

}  // namespace

Result WriteNodeTable(BuildJob& job, const WYNMathBox& root_box, ObservedStep& step) {
  const std::unique_ptr<NUVPCInputStream> drafts = job.Repository().OpenStream(kNodeDraftsName);
  const std::unique_ptr<NUVPCOutputStream> output = job.streams.Create(kNodeTableName);
  if (!drafts || !output) return kFail;
  NodeTable table(job.node_count);
  const u64 bytes = std::span(table).size_bytes();
  NUVPC_TRY(FailAs(ReadExactly(*drafts, 0, table.data(), bytes), kUnexpected));

  const u64 root = table.size() - 1;
  table[root].box = root_box;
  for (const u64 child : table[root].children) {
    if (child != root) NUVPC_TRY(ComputeRecordBox(table, child, root));
    step.Progress(1);
  }

  NUVPC_TRY(job.Repository().Reserve(bytes));
  return FailAsUnlessDiskFull(WriteExactly(*output, 0, table.data(), bytes), kUnexpected);
}

}  // namespace nuvpc
