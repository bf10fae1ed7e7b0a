/*
 * Decides in two passes which old points are gone, with one mark byte per point as their shared
 * state. The first pass asks the scan stations about each old point, looks for new points near it
 * where that can matter, and sets `kObsolete`. The second must come after it: it reads those marks
 * and adds `kConfirmed` to the ones that lie near a seed. It tries each node with all its
 * neighbours at once, and falls back to two walks over pairs of nodes when a cluster is too large.
 */
#include "update/obsolete_passes.h"

#include <algorithm>
#include <atomic>

#include "update/marks.h"

namespace nuvpc {
namespace {

/// Directions more than 120 degrees apart come from opposite sides.
constexpr double kOppositeCosine = -0.5;

// Takes unit vectors, so that the dot product is the cosine: two directions at a right angle give
// 0 and do not count, two that face each other give -1 and do. Fewer than two directions never
// have opposites.
bool HasOpposites(const std::vector<WYNMathVector>& directions) {
  for (std::size_t i = 0; i < directions.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (Dot(directions[i], directions[j]) < kOppositeCosine) return true;
    }
  }
  return false;
}

/// The filter confirms a node's marks while the clusters around it read them. They only ask for
/// `kObsolete`, which does not change, so no order is needed.
std::atomic_ref<u8> SharedMark(const char* mark) {
  // The const is cast away because the passes hold records as const pointers and still store marks
  // through this reference.
  return std::atomic_ref<u8>(reinterpret_cast<u8&>(const_cast<char&>(*mark)));
}

}  // namespace

// Sorts each station's signed distance into bands. With a proximity of 0.05 and a thickness of
// 0.5, a distance of -0.2 means looked through, 0.02 seen, 0.3 hidden, and 0.8 says nothing. One
// look through settles the matter at once. A station that saw the point only rules out
// `kEnclosed`, so the loop goes on, as a later station may still have looked through.
template <class Real>
auto ObsoleteDispatcher<Real>::AskStations(const WYNMathPoint& point,
                                           std::vector<WYNMathVector>& hidden_from) const
    -> Verdict {
  const double proximity = this->config_.GetDeltaProximityDistance();
  bool seen = false;
  hidden_from.clear();
  for (const ScanStation& station : stations_) {
    const std::optional<double> behind = station.SignedDistance(point);
    if (!behind) continue;
    if (*behind < -proximity) return Verdict::kLookedThrough;
    if (*behind < proximity) {
      seen = true;
    } else if (*behind < this->config_.GetMaximumObjectThickness()) {
      hidden_from.push_back(MakeUnitDirection(point - station.GetPosition()));
    }
  }
  return !seen && HasOpposites(hidden_from) ? Verdict::kEnclosed : Verdict::kUndecided;
}

template <class Real>
bool ObsoleteDispatcher<Real>::MarkNode(char* records, u64 count, const NodeTuples& other) const {
  const bool replaces = this->config_.GetUpdateMethod() == UpdateMethod::kPreferNew ||
                        this->config_.GetMaximumDeltaE() <= 0;
  std::optional<PointKdTree<Real>> new_points;  // Most nodes never need it.
  std::vector<WYNMathVector> hidden_from;

  // A node may come with some of the new nodes near it at a time. Then what the stations said,
  // and whether a new point was near, are kept from one time to the next.
  const auto new_mark = [&](const Vec3<Real>& position, u8 mark) -> u8 {
    if ((mark & kStationsAsked) == 0) {
      const Verdict verdict = AskStations(position.template As<double>(), hidden_from);
      mark = kStationsAsked | (verdict == Verdict::kLookedThrough ? kLookedThrough : 0) |
             (verdict == Verdict::kEnclosed ? kEnclosed : 0);
    }
    // Only the findings are carried over. `kObsolete` is left out and worked out afresh below, so
    // that a later visit can take it back.
    const u8 verdict = mark & (kStationsAsked | kLookedThrough | kEnclosed | kNearNew);
    if ((mark & kLookedThrough) != 0) return verdict | kObsolete;
    // A new point nearby overrules the stations, so it matters only where they disagree.
    const bool enclosed = (mark & kEnclosed) != 0;
    // Where both are true the point is obsolete, and where both are false it stays, whether or not
    // a new point is near; the search is skipped. In the two mixed cases nearness decides: an
    // enclosed point is kept if a new point is near and none replaces it, and a point that is not
    // enclosed goes only if a new one near it replaces it.
    if (enclosed == replaces) return verdict | (replaces ? kObsolete : 0);
    bool near = (mark & kNearNew) != 0;
    if (!near && !other.empty()) {
      if (!new_points) {
        new_points = this->IndexNearby(records, count, other, [](const char*) { return true; });
      }
      near = this->IsNear(*new_points, position);
    }
    // This can reverse an earlier visit. An enclosed point seen without new nodes is marked
    // obsolete at first; when a later node brings a near point that does not replace it, the mark
    // is dropped and `kNearNew` keeps it so. The marks are therefore final only after all visits.
    if (near) return verdict | kNearNew | (replaces ? kObsolete : 0);
    return verdict | (enclosed ? kObsolete : 0);
  };

  bool changed = false;
  for (u64 i = 0; i < count; ++i) {
    char* record = this->layout_.Record(records, i);
    u8& mark = this->MarkOf(record);
    const u8 fresh = new_mark(this->layout_.template Position<Real>(record), mark);
    // The kept findings count as a change as well, so the first visit to an unasked point reports
    // one even if the point stays.
    changed |= std::exchange(mark, fresh) != fresh;
  }
  return changed;
}

template <class Real>
Result ObsoleteFilterDispatcher<Real>::Run(const CloudWithNodes& old_cloud) {
  NUVPC_TRY(RequestData(kPositionName, kRead));
  NUVPC_TRY(RequestData(kObsoleteName, kReadWrite));
  // The two distances add up: a seed may lie a dilation distance away, and the unmarked point that
  // disqualifies it an erosion distance beyond that. With 0.2 and 0.1, nodes up to 0.3 away
  // matter.
  const double reach =
      ReachOf(config_.GetFiltDilationDistance() + config_.GetFiltErosionDistance());
  const Result whole = old_cloud.cloud.Dispatch(
      this, {.neighbours = kWithinDistance, .neighbour_distance = static_cast<float>(reach)},
      Algorithm::kDepthFirst);
  if (whole != kClusterTooLarge) return whole;

  // What the first walk has confirmed stands. On one thread, since the pairs of a node all write
  // its records.
  Result result = kOk;
  // The erosion walk must be through with all pairs before dilation starts. A marked point counts
  // as a seed until some pair has shown an unmarked point near it, so dilating early could confirm
  // marks from false seeds. Each walk needs only its own distance as reach.
  for (const auto& [walk, distance] :
       {std::pair{Walk::kErode, config_.GetFiltErosionDistance()},
        std::pair{Walk::kDilate, config_.GetFiltDilationDistance()}}) {
    walk_ = walk;
    result = WalkInWindows(PairLeaves(old_cloud.nodes, old_cloud.nodes, ReachOf(distance)), [&] {
      return old_cloud.cloud.Dispatch(this, {.max_threads = 1}, Algorithm::kClientOrder);
    });
    NUVPC_TRY(result);
  }
  return result;
}

template <class Real>
Result ObsoleteFilterDispatcher<Real>::InitTraversal(const TraversalConfig& /*config*/) {
  layout_ = GetRecordLayout();
  mark_offset_ = GetMetaDataOffset(kObsoleteName);
  return kOk;
}

template <class Real>
bool ObsoleteFilterDispatcher<Real>::IsObsolete(const char* record) const {
  return (SharedMark(record + mark_offset_).load(std::memory_order_relaxed) & kObsolete) != 0;
}

// The greater of the two distances is an open bound and the lesser a closed one. A seed always
// reaches itself, so that distances of 0 confirm every mark.
template <class Real>
Real ObsoleteFilterDispatcher<Real>::SquareRadius(double distance) const {
  const Real outer = static_cast<float>(
      std::max(config_.GetFiltErosionDistance(), config_.GetFiltDilationDistance()));
  // The searches compare with a strict less-than, so a square radius of 0 would not even find the
  // point itself. The smallest positive value lets a square distance of 0 pass.
  return std::max(std::min(outer * outer, Inclusive<Real>(distance * distance)),
                  std::numeric_limits<Real>::min());
}

// Gathers unmarked points from a wider box than the seeds. For a box from 0 to 1 along an axis, a
// dilation of 0.2 and an erosion of 0.1, seeds come from about -0.2 to 1.2 and unmarked points
// from about -0.3 to 1.3. With one box for both, a marked point at its edge could pass as a seed
// because its unmarked neighbour was left out.
template <class Real>
PointKdTree<Real> ObsoleteFilterDispatcher<Real>::IndexSeeds(const NodeTuples& tuples,
                                                             const WYNMathBox& box) const {
  const WYNMathBox inner = box.Grown(ReachOf(config_.GetFiltDilationDistance()));
  const WYNMathBox outer = inner.Grown(ReachOf(config_.GetFiltErosionDistance()));
  const auto unmarked = PointKdTree<Real>::Build(GatherPointsInBox<Real>(
      tuples, layout_, outer, [&](const char* record) { return !IsObsolete(record); }));

  const Real erosion = SquareRadius(config_.GetFiltErosionDistance());
  return PointKdTree<Real>::Build(
      GatherPointsInBox<Real>(tuples, layout_, inner, [&](const char* record) {
        return IsObsolete(record) &&
               !unmarked.RadiusSearch(layout_.Position<Real>(record), erosion);
      }));
}

// Reads the points of all nodes in the cluster, the first node's own included, but writes only to
// the first. The search box is drawn around the marked points alone, which keeps the index small.
template <class Real>
template <class Near>
Result ObsoleteFilterDispatcher<Real>::MarkNear(const NodeTuples& tuples, double distance, u8 bit,
                                                Near&& near) const {
  const auto& [records, node] = tuples.front();
  WYNMathBox box;
  for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
    const char* record = layout_.Record(records, i);
    if (IsObsolete(record)) box.Add(layout_.Position<Real>(record));
  }
  if (box.IsEmpty()) return kUnchanged;
  const auto found = PointKdTree<Real>::Build(
      GatherPointsInBox<Real>(tuples, layout_, box.Grown(ReachOf(distance)), near));
  const Real square_radius = SquareRadius(distance);
  Result result = kUnchanged;
  for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
    const char* record = layout_.Record(records, i);
    if (!IsObsolete(record) || !found.RadiusSearch(layout_.Position<Real>(record), square_radius))
      continue;
    // The bit is added to the others, since results gather over several pairs and the dilation
    // walk still has to read `kEroded`.
    SharedMark(record + mark_offset_).fetch_or(bit, std::memory_order_relaxed);
    result = kEdited;
  }
  return result;
}

template <class Real>
Result ObsoleteFilterDispatcher<Real>::Dispatch(const NodeTuples& tuples) {
  if (walk_ == Walk::kErode) {
    return MarkNear(tuples, config_.GetFiltErosionDistance(), kEroded,
                    [&](const char* record) { return !IsObsolete(record); });
  }
  if (walk_ == Walk::kDilate) {
    return MarkNear(tuples, config_.GetFiltDilationDistance(), kConfirmed, [&](const char* record) {
      const u8 mark = SharedMark(record + mark_offset_).load(std::memory_order_relaxed);
      return (mark & kObsolete) != 0 && (mark & kEroded) == 0;
    });
  }
  const auto& [records, node] = tuples.front();
  std::vector<const char*> marked;
  WYNMathBox box;
  for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
    const char* record = layout_.Record(records, i);
    if (!IsObsolete(record)) continue;
    marked.push_back(record);
    box.Add(layout_.Position<Real>(record));
  }
  if (marked.empty()) return kUnchanged;

  const PointKdTree<Real> seeds = IndexSeeds(tuples, box);
  const Real dilation = SquareRadius(config_.GetFiltDilationDistance());
  Result result = kUnchanged;
  for (const char* record : marked) {
    if (!seeds.RadiusSearch(layout_.Position<Real>(record), dilation)) continue;
    // This replaces the whole byte and drops the findings of the first pass. `kObsolete` must be
    // part of the value, because neighbouring clusters may be testing it at this moment. Marks
    // without a seed nearby keep `kObsolete` but get no `kConfirmed`.
    SharedMark(record + mark_offset_).store(kObsolete | kConfirmed, std::memory_order_relaxed);
    result = kEdited;
  }
  return result;
}

template class ObsoleteDispatcher<float>;
template class ObsoleteDispatcher<double>;
template class ObsoleteFilterDispatcher<float>;
template class ObsoleteFilterDispatcher<double>;

}  // namespace nuvpc
