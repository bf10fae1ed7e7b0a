#pragma once

#include "core/observed_step.h"
#include "update/merge_output.h"
#include "update/merged_tree.h"

namespace nuvpc {

/// Gives the rewritten part of a merged tree the shape that a build would give it, stores the
/// points of its leaves, and numbers the nodes that need a record, children first. It holds the
/// records of one merged cell at a time.
template <class Real>
class TreeFinaliser {
 public:
  TreeFinaliser(const NUVPointCloudImpl& cloud, MergedTree& tree,
                const MortonQuantizer<Real>& frame, MergeOutput& output, ObservedStep& step);

  /// The tree must be aggregated, and its root rewritten and not empty. Afterwards it holds just
  /// the nodes of the new iteration.
  Result FinaliseMergedTree() { return Finalise(tree_.GetRoot(), true); }

 private:
  /// Without `may_split`, a rewritten node becomes one leaf.
  Result Finalise(MergedNode& node, bool may_split);
  void KeepUnchanged(MergedNode& node);
  Result FinaliseChildren(MergedNode& node, bool may_split);
  Result MakeLeaf(MergedNode& node);

  Result SplitLeafByOctant(MergedNode& node);
  Result WriteSubtree(const MergedNode& node);

  MergedTree& tree_;
  const MortonQuantizer<Real>& frame_;
  MergeOutput& output_;
  ObservedStep& step_;
  const RecordLayout layout_;
  const u64 leaf_limit_;
  u64 next_record_;
  std::vector<char> records_;
};

}  // namespace nuvpc
