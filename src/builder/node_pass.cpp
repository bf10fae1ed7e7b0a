// One sweep over the sorted records decides the tree. A window that sees one record more than a
// leaf can hold tells whether the cell at its front must be split.
#include <array>
#include <cstring>

#include "base/util/guard.h"
#include "builder/passes.h"
#include "builder/position_bounds.h"

namespace nuvpc {
namespace {

/// Records are written in batches: a node of every third level with what hangs below it.
constexpr i32 kLevelsPerBatch = 3;

/// The next records of the sorted stream.
class RecordWindow {
 public:
  RecordWindow(const NUVPCInputStream& input, u32 stride, u64 point_count, u64 size)
      : input_(input),
        stride_(stride),
        unread_(point_count),
        size_(size),
        buffer_(std::min(2 * size, point_count) * stride) {}

  /// Shorter than the window's size only at the end of the stream.
  RecordRange Records() const {
    return {buffer_.data() + front_ * stride_, std::min(held_, size_)};
  }

  /// Lets `count` records go and reads on behind the rest.
  Result Advance(u64 count) {
    front_ += count;
    held_ -= count;
    if (held_ >= size_ || unread_ == 0) return kOk;
    std::memmove(buffer_.data(), buffer_.data() + front_ * stride_, held_ * stride_);
    front_ = 0;
    const u64 fresh = std::min(buffer_.size() / stride_ - held_, unread_);
    NUVPC_TRY(ReadExactly(input_, position_, buffer_.data() + held_ * stride_, fresh * stride_));
    position_ += fresh * stride_;
    held_ += fresh;
    unread_ -= fresh;
    return kOk;
  }

 private:
  const NUVPCInputStream& input_;
  u32 stride_;
  u64 unread_;
  u64 size_;
  std::vector<char> buffer_;
  u64 position_ = 0;
  u64 front_ = 0;
  u64 held_ = 0;
};

struct ColourSum {
  std::array<u64, 4> channels{};

  template <class Channels>
  void Add(const Channels& colour) {
    for (std::size_t i = 0; i < channels.size(); ++i) channels[i] += colour[i];
  }
  Colour Mean(u64 count) const {
    Colour mean{};
    for (std::size_t i = 0; i < mean.size(); ++i) mean[i] = static_cast<u8>(channels[i] / count);
    return mean;
  }
};

/// What a leaf needs to know of its points.
struct PointSummary {
  u64 count = 0;
  WYNMathBox box;
  ColourSum colours;

  void Add(const PointSummary& other) {
    count += other.count;
    box.Add(other.box);
    colours.Add(other.colours.channels);
  }
};
using OctantSummaries = std::array<PointSummary, 8>;

template <class Real>
PointSummary Summarise(const RecordLayout& layout, const RecordRange& records) {
  if (records.count == 0) return {};
  PositionBounds<Real> bounds;
  ColourSum colours;
  for (u64 i = 0; i < records.count; ++i) {
    const char* record = layout.Record(records.data, i);
    bounds.Add(layout.Position<Real>(record));
    colours.Add(layout.ColourOf(record));
  }
  return {records.count, bounds.Box(), colours};
}

/// A node whose points huddle in a few corners is worth one more split, however few they are.
bool ChildrenFillHalfVolume(const PointSummary& whole, const OctantSummaries& octants) {
  double filled = 0;
  for (const PointSummary& octant : octants) filled += octant.box.Volume();
  return !(whole.box.Volume() / 2 > filled);
}

struct OctreeBuildNode {
  AcceleratorNodeRecord5 record;
  std::array<std::unique_ptr<OctreeBuildNode>, 8> children;  // Until the record is written.
};
using NodePointer = std::unique_ptr<OctreeBuildNode>;
using WriteQueue = std::vector<OctreeBuildNode*>;

template <class Real>
class NodePass {
 public:
  NodePass(BuildJob& job, const MortonOrder<Real>& order, u32 leaf_capacity,
           const NUVPCInputStream& sorted, NUVPCOutputStream& drafts, ObservedStep& step)
      : job_(job),
        order_(order),
        capacity_(leaf_capacity),
        window_(sorted, order.layout.stride, job.point_count, capacity_ + 1),
        drafts_(drafts),
        step_(step) {}

  Result Run() {
    NUVPC_TRY(window_.Advance(0));
    NodePointer root;
    WriteQueue none;
    NUVPC_TRY(BuildOctreeNodes(0, kRootDepth, nullptr, none, root));
    // Records are left over only if the stream is not in order.
    if (next_point_ + job_.DroppedCount() != job_.point_count) return kFail;
    job_.point_count = next_point_;
    return FailAs(drafts_.Flush(), kFail);
  }

 private:
  /// Builds the subtree of a cell from the front of the window; `node` stays null if it is empty.
  /// With `leaf` the cell is not split, and that describes its points.
  Result BuildOctreeNodes(u64 code, i32 depth, const PointSummary* leaf, WriteQueue& outer_queue,
                          NodePointer& node) {
    const u64 count = leaf ? leaf->count : CountInCell(code, depth);
    if (count == 0) return kOk;
    node = std::make_unique<OctreeBuildNode>();
    node->record = {.first_point = next_point_, .code = code, .depth = depth};
    WriteQueue own_queue;
    const bool owns_queue = std::max(depth, 0) % kLevelsPerBatch == 0;
    WriteQueue& queue = owns_queue ? own_queue : outer_queue;

    if (leaf) {
      NUVPC_TRY(TakePoints(*node, *leaf));
    } else if (depth == kMaxDepth) {
      NUVPC_TRY(FillFinestCell(*node, count));
    } else if (count > capacity_) {
      NUVPC_TRY(Split(*node, nullptr, queue));
    } else {
      NUVPC_TRY(FillSmallCell(*node, count, queue));
    }
    queue.push_back(node.get());
    return owns_queue ? Drain(queue) : kOk;
  }

  /// As far as the window can see.
  u64 CountInCell(u64 code, i32 depth) const {
    return order_.CountBelow(window_.Records(), code + CodeSpan(depth));
  }

  Result Split(OctreeBuildNode& node, const OctantSummaries* leaves, WriteQueue& queue) {
    AcceleratorNodeRecord5& record = node.record;
    ColourSum colours;
    u64 child_count = 0;
    for (unsigned octant = 0; octant < 8; ++octant) {
      NodePointer& child = node.children[octant];
      NUVPC_TRY(BuildOctreeNodes(ChildCode(record.code, record.depth, octant), record.depth + 1,
                                 leaves ? &(*leaves)[octant] : nullptr, queue, child));
      if (!child) continue;
      colours.Add(child->record.colour);
      ++child_count;
    }
    if (child_count == 0) return kFail;
    record.point_count = next_point_ - record.first_point;
    record.colour = colours.Mean(child_count);
    return kOk;
  }

  Result FillSmallCell(OctreeBuildNode& node, u64 count, WriteQueue& queue) {
    const i32 depth = node.record.depth;
    RecordRange rest{window_.Records().data, count};
    OctantSummaries octants;
    PointSummary whole;
    for (unsigned octant = 0; octant < 8; ++octant) {
      const u64 limit = ChildCode(node.record.code, depth, octant) + CodeSpan(depth + 1);
      const u64 size = order_.CountBelow(rest, limit);
      octants[octant] = Summarise<Real>(order_.layout, {rest.data, size});
      whole.Add(octants[octant]);
      rest = {order_.layout.Record(rest.data, size), rest.count - size};
    }
    if (rest.count > 0) return kFail;
    if (ChildrenFillHalfVolume(whole, octants)) return TakePoints(node, whole);
    return Split(node, &octants, queue);
  }

  /// A finest cell cannot be split, so the points that do not fit are dropped.
  Result FillFinestCell(OctreeBuildNode& node, u64 count) {
    const RecordRange kept{window_.Records().data, std::min(count, capacity_)};
    NUVPC_TRY(TakePoints(node, Summarise<Real>(order_.layout, kept)));
    u64 total = job_.DroppedCount();
    while (const u64 surplus = CountInCell(node.record.code, kMaxDepth)) {
      total += surplus;
      NUVPC_TRY(window_.Advance(surplus));
    }
    if (total > job_.DroppedCount()) job_.dropped.push_back({next_point_, total});
    return kOk;
  }

  Result TakePoints(OctreeBuildNode& leaf, const PointSummary& points) {
    leaf.record.point_count = points.count;
    leaf.record.colour = points.colours.Mean(points.count);
    leaf.record.box = points.box;
    next_point_ += points.count;
    return window_.Advance(points.count);
  }

  Result Drain(const WriteQueue& queue) {
    constexpr u64 kRecordSize = sizeof(AcceleratorNodeRecord5);
    NUVPC_TRY(FailAs(job_.Repository().Reserve(queue.size() * kRecordSize), kFail));
    u64 leaf_points = 0;
    for (OctreeBuildNode* node : queue) {
      AcceleratorNodeRecord5& record = node->record;
      record.index = job_.node_count++;
      bool is_leaf = true;
      for (unsigned octant = 0; octant < 8; ++octant) {
        const NodePointer child = std::move(node->children[octant]);
        record.children[octant] = child ? child->record.index : record.index;
        if (child) is_leaf = false;
      }
      if (is_leaf) leaf_points += record.point_count;
      if (drafts_.Write(&record, kRecordSize) != kRecordSize) return kFail;
    }
    step_.Progress(leaf_points);
    return kOk;
  }

  BuildJob& job_;
  const MortonOrder<Real>& order_;
  u64 capacity_;
  RecordWindow window_;
  NUVPCOutputStream& drafts_;
  ObservedStep& step_;
  u64 next_point_ = 0;
};

}  // namespace

template <class Real>
Result RunNodePass(BuildJob& job, const MortonOrder<Real>& order, u32 leaf_capacity) {
  ObservedStep step(job.observer, job.point_count, kStepNodePass);
  const std::unique_ptr<NUVPCInputStream> sorted = job.Repository().OpenInputStream(kSortedName);
  const std::unique_ptr<NUVPCOutputStream> drafts = job.streams.Create(kNodeDraftsName);
  if (!sorted || !drafts) return kFail;
  NUVPC_TRY(NodePass<Real>(job, order, leaf_capacity, *sorted, *drafts, step).Run());
  if (job.DroppedCount() > 0) step.Progress(job.DroppedCount());
  step.End();
  return kOk;
}

template Result RunNodePass(BuildJob&, const MortonOrder<float>&, u32);
template Result RunNodePass(BuildJob&, const MortonOrder<double>&, u32);

}  // namespace nuvpc
