// The second and third pass of change detection: which of the old points are gone.
#pragma once

#include "update/proximity_pass.h"
#include "update/scan_station.h"

namespace nuvpc {

/// Sets `kObsolete` on an old point that a station has looked through, that a new point replaces,
/// or that lies inside a new object.
template <class Real>
class ObsoleteDispatcher final : public ProximityPass<Real> {
 public:
  ObsoleteDispatcher(const UpdateConfig& config, const ScanStations& stations, ObservedStep& step)
      : ProximityPass<Real>(config, step, kObsoleteName), stations_(stations) {}

  Result Run(const CloudWithNodes& old_cloud, const CloudWithNodes& new_cloud) {
    return this->MarkAll(old_cloud, new_cloud);
  }

 private:
  enum class Verdict { kLookedThrough, kEnclosed, kUndecided };

  bool MarkNode(char* records, u64 count, const NodeTuples& other) const override;
  /// `hidden_from` is scratch space.
  Verdict AskStations(const WYNMathPoint& point, std::vector<WYNMathVector>& hidden_from) const;

  const ScanStations& stations_;
};

/// Opens the set of obsolete points, which drops stray marks. A seed is an obsolete point without
/// an unmarked one within the erosion distance; `kConfirmed` goes to every obsolete point that has
/// a seed within the dilation distance.
template <class Real>
class ObsoleteFilterDispatcher final : public ListedClusters<NUVPCDispatcher> {
 public:
  explicit ObsoleteFilterDispatcher(const UpdateConfig& config) : config_(config) {}

  Result Run(const CloudWithNodes& old_cloud);

 private:
  /// Where a cache cannot hold a node with all its neighbours, it takes one at a time: first to
  /// find the marks that are no seeds, then to confirm.
  enum class Walk { kWhole, kErode, kDilate };

  Result InitTraversal(const TraversalConfig& config) override;
  Result Dispatch(const NodeTuples& tuples) override;
  /// Sets `bit` on each marked point of the first node near which a point of any node lies, within
  /// `distance`, for which `near` holds.
  template <class Near>
  Result MarkNear(const NodeTuples& tuples, double distance, u8 bit, Near&& near) const;

  /// The seeds that can confirm a point inside `box`.
  PointKdTree<Real> IndexSeeds(const NodeTuples& tuples, const WYNMathBox& box) const;
  Real SquareRadius(double distance) const;
  bool IsObsolete(const char* record) const;

  const UpdateConfig& config_;
  RecordLayout layout_;
  u32 mark_offset_ = 0;
  Walk walk_ = Walk::kWhole;
};

}  // namespace nuvpc
