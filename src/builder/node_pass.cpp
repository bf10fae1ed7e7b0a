// One sweep over the sorted records decides the tree. A window that sees one record more than a
// leaf can hold tells whether the cell at its front must be split.
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "base/util/guard.h"
#include "builder/column_writer.h"
#include "builder/passes.h"
#include "builder/position_bounds.h"
#include "builder/sorted_source.h"

namespace nuvpc {
namespace {

/// Records are written in batches: a node of every third level with what hangs below it.
constexpr i32 kLevelsPerBatch = 3;

/// Tells the merge's step how far it has come.
class ReportingSource final : public SortedSource {
 public:
  ReportingSource(SortedSource& source, ObservedStep& step, u32 stride)
      : source_(source), step_(step), stride_(stride) {}

  Result Next(RecordRange& records) override {
    NUVPC_TRY(source_.Next(records));
    if (records.count > 0) step_.Progress(records.count * stride_);
    return kOk;
  }

 private:
  SortedSource& source_;
  ObservedStep& step_;
  u32 stride_;
};

/// What makes a point a duplicate. Equal positions have equal codes, so the code is not needed.
template <class Real>
struct Appearance {
  Vec3<Real> position;
  u8 red, green, blue;

  friend bool operator==(const Appearance&, const Appearance&) = default;
};

/// Leaves out each record that looks like the one before it.
template <class Real>
class DistinctFilter {
 public:
  explicit DistinctFilter(const RecordLayout& layout) : layout_(layout) {}

  /// Copies the distinct records of `from` to `to`, and returns their number.
  u64 Copy(const RecordRange& from, char* to) {
    u64 distinct = 0;
    for (u64 i = 0; i < from.count; ++i) {
      const char* record = layout_.Record(from.data, i);
      const Colour colour = layout_.ColourOf(record);
      const Appearance<Real> point{layout_.Position<Real>(record), colour[0], colour[1], colour[2]};
      if (point == previous_) continue;
      previous_ = point;
      std::memcpy(layout_.Record(to, distinct++), record, layout_.stride);
    }
    return distinct;
  }

 private:
  RecordLayout layout_;
  // Starts as not a number, which no point equals.
  Appearance<Real> previous_{{std::numeric_limits<Real>::quiet_NaN()}, 0, 0, 0};
};

/// The next records of the sorted source. Those that it lets go are kept, and go to the attribute
/// streams, or dropped. A failure of the source or of the streams is noted with its step.
template <class Real>
class RecordWindow {
 public:
  /// Holds up to twice `size` of the `total` records that the source hands on.
  RecordWindow(SortedSource& source, DistinctFilter<Real>* filter, ColumnWriter& columns,
               u32 stride, u64 size, u64 total, SweepReport& report)
      : source_(source),
        filter_(filter),
        columns_(columns),
        stride_(stride),
        size_(size),
        buffer_(std::min(2 * size, std::max<u64>(total, 1)) * stride),
        report_(report) {}

  /// Shorter than the window's size only at the end of the records.
  RecordRange Records() const {
    return {buffer_.data() + front_ * stride_, std::min(held_, size_)};
  }

  /// Whether records are left that the window has not seen yet.
  bool Exhausted() const { return exhausted_ && unread_.count == 0; }

  /// Lets `count` records go and reads on behind the rest.
  Result Keep(u64 count) {
    if (const Result taken = Guarded([&] {
          return columns_.Take({Records().data, count});
        });
        Failed(taken)) {
      return Note(kStepAttributeStreams, taken);
    }
    return Advance(count);
  }
  Result Drop(u64 count) { return Advance(count); }

  /// Fills the window at the start.
  Result Start() { return Advance(0); }

 private:
  Result Advance(u64 count) {
    front_ += count;
    held_ -= count;
    if (held_ >= size_) return kOk;
    std::memmove(buffer_.data(), buffer_.data() + front_ * stride_, held_ * stride_);
    front_ = 0;
    while (held_ < buffer_.size() / stride_ && !Exhausted()) {
      if (unread_.count == 0) {
        if (const Result next = Guarded([&] { return source_.Next(unread_); }); Failed(next)) {
          return Note(kStepMergeRuns, next);
        }
        exhausted_ = unread_.count == 0;
        report_.examined += unread_.count;
        continue;
      }
      const u64 taken = std::min(buffer_.size() / stride_ - held_, unread_.count);
      const u64 kept = Copy({unread_.data, taken}, buffer_.data() + held_ * stride_);
      held_ += kept;
      report_.distinct += kept;
      unread_ = {unread_.data + taken * stride_, unread_.count - taken};
    }
    return kOk;
  }

  u64 Copy(const RecordRange& records, char* to) {
    if (filter_) return filter_->Copy(records, to);
    std::memcpy(to, records.data, records.count * stride_);
    return records.count;
  }

  Result Note(BuildStep step, Result result) {
    report_.failed_step = step;
    return result;
  }

  SortedSource& source_;
  DistinctFilter<Real>* filter_;
  ColumnWriter& columns_;
  u32 stride_;
  u64 size_;
  std::vector<char> buffer_;
  SweepReport& report_;
  RecordRange unread_;  // Of the source's last block.
  bool exhausted_ = false;
  u64 front_ = 0;
  u64 held_ = 0;
};

struct ColourSum {
  std::array<u64, 4> channels{};

  template <class Channels>
  void Add(const Channels& colour) {
    for (std::size_t i = 0; i < channels.size(); ++i) channels[i] += colour[i];
  }
  /// Adds the colours of `count` records, two channels to a word.
  void AddAll(const RecordLayout& layout, const char* records, u64 count) {
    if (layout.colour_offset == NUVPCMetaDataInfo::kAbsent) {
      for (std::size_t i = 0; i < channels.size(); ++i) channels[i] += kDefaultColour[i] * count;
      return;
    }
    // A word holds two channels, each in a half of its own; spread, the four take a quarter each.
    constexpr int kHalf = 32;
    constexpr int kQuarter = kHalf / 2;
    constexpr u64 kLowHalf = (u64{1} << kHalf) - 1;
    constexpr u64 kOneByteEach = 0xFF | u64{0xFF} << kHalf;
    // Short enough that no channel outgrows its half.
    constexpr u64 kRun = u64{1} << 16;
    for (u64 first = 0; first < count; first += kRun) {
      u64 even = 0;  // Channels 0 and 2.
      u64 odd = 0;   // Channels 1 and 3.
      for (u64 i = first; i < std::min(first + kRun, count); ++i) {
        const auto* colour =
            reinterpret_cast<const u8*>(layout.Record(records, i) + layout.colour_offset);
        const u64 spread = colour[0] | u64{colour[1]} << kQuarter | u64{colour[2]} << kHalf |
                           u64{colour[3]} << (kHalf + kQuarter);
        even += spread & kOneByteEach;
        odd += spread >> kQuarter & kOneByteEach;
      }
      channels[0] += even & kLowHalf;
      channels[1] += odd & kLowHalf;
      channels[2] += even >> kHalf;
      channels[3] += odd >> kHalf;
    }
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
  bounds.AddAll(layout, records.data, records.count);  // Appending has refused what is not finite.
  ColourSum colours;
  colours.AddAll(layout, records.data, records.count);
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
  NodePass(BuildJob& job, const MortonOrder<Real>& order, RecordWindow<Real>& window,
           u64 leaf_capacity, NUVPCOutputStream& drafts, SweepReport& report)
      : job_(job),
        order_(order),
        capacity_(leaf_capacity),
        window_(window),
        drafts_(drafts),
        report_(report) {}

  Result Run() {
    NUVPC_TRY(window_.Start());
    NodePointer root;
    WriteQueue none;
    NUVPC_TRY(BuildOctreeNodes(0, kRootDepth, nullptr, none, root));
    // Records are left over only if the source is not in order.
    if (window_.Records().count > 0 || !window_.Exhausted()) return kFail;
    return FailAsUnlessDiskFull(drafts_.Flush(), kFail);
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
    while (const u64 surplus = CountInCell(node.record.code, kMaxDepth)) {
      job_.dropped_count += surplus;
      report_.leaf_points += surplus;
      NUVPC_TRY(window_.Drop(surplus));
    }
    return kOk;
  }

  Result TakePoints(OctreeBuildNode& leaf, const PointSummary& points) {
    leaf.record.point_count = points.count;
    leaf.record.colour = points.colours.Mean(points.count);
    leaf.record.box = points.box;
    next_point_ += points.count;
    return window_.Keep(points.count);
  }

  Result Drain(const WriteQueue& queue) {
    constexpr u64 kRecordSize = sizeof(AcceleratorNodeRecord5);
    NUVPC_TRY(job_.Repository().Reserve(queue.size() * kRecordSize));
    for (OctreeBuildNode* node : queue) {
      AcceleratorNodeRecord5& record = node->record;
      record.index = job_.node_count++;
      bool is_leaf = true;
      for (unsigned octant = 0; octant < 8; ++octant) {
        const NodePointer child = std::move(node->children[octant]);
        record.children[octant] = child ? child->record.index : record.index;
        if (child) is_leaf = false;
      }
      if (is_leaf) report_.leaf_points += record.point_count;
      if (drafts_.Write(&record, kRecordSize) != kRecordSize) {
        return FailAsUnlessDiskFull(drafts_.WriteFailure(), kFail);
      }
    }
    return kOk;
  }

  BuildJob& job_;
  const MortonOrder<Real>& order_;
  u64 capacity_;
  RecordWindow<Real>& window_;
  NUVPCOutputStream& drafts_;
  SweepReport& report_;
  u64 next_point_ = 0;
};

}  // namespace

template <class Real>
SweepReport SweepSortedRecords(BuildJob& job, const MortonOrder<Real>& order, u32 leaf_capacity,
                               bool remove_duplicates, ObservedStep& merge_step) {
  SweepReport report;
  const auto failed = [&](BuildStep step, Result result) {
    if (!report.failed_step) report.failed_step = step;
    report.result = result;
    return report;
  };
  std::unique_ptr<SortedSource> source;
  // Either allocates the memory of its rounds.
  const Result made = Guarded([&] {
    if (!job.sorted.data()) return MakeMergingSource(job, order, source);
    source = MakePieceMergingSource(job, order);
    return kOk;
  });
  if (Failed(made)) return failed(kStepMergeRuns, made);
  source = MakeAheadSource(std::move(source));
  ColumnWriter columns(job);
  if (const Result opened = Guarded([&] { return columns.Open(); }); Failed(opened)) {
    return failed(kStepAttributeStreams, opened);
  }

  const Result swept = Guarded([&] {
    ReportingSource reporting(*source, merge_step, order.layout.stride);
    std::optional<DistinctFilter<Real>> filter;
    if (remove_duplicates) filter.emplace(order.layout);
    RecordWindow<Real> window(reporting, filter ? &*filter : nullptr, columns, order.layout.stride,
                              u64{leaf_capacity} + 1, job.point_count, report);
    const std::unique_ptr<NUVPCOutputStream> drafts = job.streams.Create(kNodeDraftsName);
    if (!drafts) return kFail;
    return NodePass<Real>(job, order, window, leaf_capacity, *drafts, report).Run();
  });
  if (Failed(swept)) return failed(kStepNodePass, swept);
  // A source that ended early would leave points out without a word.
  if (report.examined != job.point_count) return failed(kStepMergeRuns, kUnexpected);
  if (const Result flushed = Guarded([&] { return columns.Finish(); }); Failed(flushed)) {
    return failed(kStepAttributeStreams, flushed);
  }
  report.written = columns.Written();
  for (const std::unique_ptr<SegmentedStream>& run : job.runs) run->DropAll();
  return report;
}

template SweepReport SweepSortedRecords(BuildJob&, const MortonOrder<float>&, u32, bool,
                                        ObservedStep&);
template SweepReport SweepSortedRecords(BuildJob&, const MortonOrder<double>&, u32, bool,
                                        ObservedStep&);

}  // namespace nuvpc
