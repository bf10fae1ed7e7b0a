#include "update/obsolete_passes.h"

#include <algorithm>
#include <atomic>

#include "update/marks.h"

namespace nuvpc {
namespace {

/// Directions more than 120 degrees apart come from opposite sides.
constexpr double kOppositeCosine = -0.5;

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
  return std::atomic_ref<u8>(reinterpret_cast<u8&>(const_cast<char&>(*mark)));
}

}  // namespace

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

  const auto is_obsolete = [&](const Vec3<Real>& position) {
    const Verdict verdict = AskStations(position.template As<double>(), hidden_from);
    if (verdict == Verdict::kLookedThrough) return true;
    // A new point nearby overrules the stations, so it matters only where they disagree.
    const bool enclosed = verdict == Verdict::kEnclosed;
    if (enclosed == replaces) return replaces;
    if (!new_points) {
      new_points = this->IndexNearby(records, count, other, [](const char*) { return true; });
    }
    return this->IsNear(*new_points, position) ? replaces : enclosed;
  };

  bool changed = false;
  for (u64 i = 0; i < count; ++i) {
    char* record = this->layout_.Record(records, i);
    const u8 mark = is_obsolete(this->layout_.template Position<Real>(record)) ? kObsolete : 0;
    changed |= std::exchange(this->MarkOf(record), mark) != mark;
  }
  return changed;
}

template <class Real>
Result ObsoleteFilterDispatcher<Real>::Run(NUVPointCloudImpl& old_cloud) {
  NUVPC_TRY(RequestData(kPositionName, kRead));
  NUVPC_TRY(RequestData(kObsoleteName, kReadWrite));
  const double reach =
      ReachOf(config_.GetFiltDilationDistance() + config_.GetFiltErosionDistance());
  return old_cloud.Dispatch(
      this, {.neighbours = kWithinDistance, .neighbour_distance = static_cast<float>(reach)},
      Algorithm::kDepthFirst);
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
  return std::max(std::min(outer * outer, Inclusive<Real>(distance * distance)),
                  std::numeric_limits<Real>::min());
}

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

template <class Real>
Result ObsoleteFilterDispatcher<Real>::Dispatch(const NodeTuples& tuples) {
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
