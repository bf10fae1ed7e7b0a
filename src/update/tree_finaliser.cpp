#include "update/tree_finaliser.h"

#include <utility>

#include "update/temp_stream_writer.h"

namespace nuvpc {
namespace {

/// Where they do not, the children bound the points much better than their parent does.
bool ChildrenFillHalfVolume(const MergedNode& node) {
  double volume = 0;
  for (const MergedNode* child : node.children) {
    if (child) volume += child->box.Volume();
  }
  return volume >= 0.5 * node.box.Volume();
}

}  // namespace

template <class Real>
TreeFinaliser<Real>::TreeFinaliser(const NUVPointCloudImpl& cloud, MergedTree& tree,
                                   const MortonQuantizer<Real>& frame, MergeOutput& output,
                                   ObservedStep& step)
    : tree_(tree),
      frame_(frame),
      output_(output),
      step_(step),
      layout_(MergeRecordLayout::Of(cloud)),
      leaf_limit_(cloud.GetSettings().GetMaxBuilderLeafPoints()),
      next_record_(cloud.GetAllUpdateIterationNodeCount()) {}

template <class Real>
Result TreeFinaliser<Real>::Finalise(MergedNode& node, bool may_split) {
  if (!node.rewritten) {
    KeepUnchanged(node);
    return kOk;
  }
  if (!may_split || node.depth == kMaxDepth) {
    NUVPC_TRY(MakeLeaf(node));
  } else {
    if (node.IsLeaf()) NUVPC_TRY(SplitLeafByOctant(node));
    const bool fits = node.point_count <= leaf_limit_;
    if (fits && ChildrenFillHalfVolume(node)) {
      NUVPC_TRY(MakeLeaf(node));
    } else {
      NUVPC_TRY(FinaliseChildren(node, !fits));
      // The children that were split or joined have the colours of their final shape now.
      node.AggregateChildren();
    }
  }
  node.stream = nullptr;
  node.index = next_record_++;
  return kOk;
}

// An old subtree sheds the cells that only the scan gave it; a slice of an old leaf gets a record.
template <class Real>
void TreeFinaliser<Real>::KeepUnchanged(MergedNode& node) {
  for (MergedNode*& child : node.children) {
    if (child && child->KeepsRecord()) {
      KeepUnchanged(*child);
    } else {
      child = nullptr;
    }
  }
  if (!node.KeepsRecord()) node.index = next_record_++;
}

template <class Real>
Result TreeFinaliser<Real>::FinaliseChildren(MergedNode& node, bool may_split) {
  bool first = true;
  for (MergedNode*& child : node.children) {
    if (child && child->point_count == 0) child = nullptr;
    if (!child) continue;
    NUVPC_TRY(Finalise(*child, may_split));
    if (std::exchange(first, false)) node.first_point = child->first_point;
  }
  return kOk;
}

template <class Real>
Result TreeFinaliser<Real>::MakeLeaf(MergedNode& node) {
  const u64 first = output_.GetNextPoint();
  NUVPC_TRY(WriteSubtree(node));
  node.first_point = first;
  // Nothing but a leaf's own points is written between two leaves.
  node.colour = output_.TakeMeanColour();
  node.children = {};
  return kOk;
}

template <class Real>
Result TreeFinaliser<Real>::SplitLeafByOctant(MergedNode& node) {
  NUVPC_TRY(node.stream->Read(node.first_point, node.point_count, records_));
  u64 next = 0;
  for (unsigned octant = 0; octant < 8; ++octant) {
    const u64 code = ChildCode(node.code, node.depth, octant);
    const u64 first = next;
    PointSummary summary;
    for (; next < node.point_count; ++next) {
      const char* record = layout_.Record(records_.data(), next);
      const u64 point_code = ComputeMortonCode(frame_, layout_.Position<Real>(record));
      if (!CellHoldsCode(code, node.depth + 1, point_code)) break;
      summary.Add<Real>(layout_, record);
    }
    if (next == first) continue;
    MergedNode& child = tree_.AddChild(node, octant);
    child.stream = node.stream;
    child.SetPoints(node.first_point + first, summary);
  }
  // Records are left over only if they were out of order, and then they would be lost.
  return next == node.point_count ? kOk : kFail;
}

template <class Real>
Result TreeFinaliser<Real>::WriteSubtree(const MergedNode& node) {
  if (node.point_count == 0) return kOk;
  if (node.stream) {
    NUVPC_TRY(node.stream->Read(node.first_point, node.point_count, records_));
    NUVPC_TRY(output_.DeinterleaveLeaf(records_));
    step_.Progress(node.point_count);
    return kOk;
  }
  if (node.IsLeaf()) return output_.CopyUnchangedRun(node.first_point, node.point_count);
  for (const MergedNode* child : node.children) {
    if (child) NUVPC_TRY(WriteSubtree(*child));
  }
  return kOk;
}

template class TreeFinaliser<float>;
template class TreeFinaliser<double>;

}  // namespace nuvpc
