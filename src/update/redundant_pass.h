// The last pass of change detection: which of the new points add nothing.
#pragma once

#include "update/marks.h"
#include "update/proximity_pass.h"

namespace nuvpc {

/// Marks a new point as redundant when an old point that stays lies within the keep distance.
template <class Real>
class RedundantDispatcher final : public ProximityPass<Real> {
 public:
  RedundantDispatcher(const UpdateConfig& config, ObservedStep& step)
      : ProximityPass<Real>(config, step, kRedundantName) {}

  Result Run(const CloudWithNodes& old_cloud, const CloudWithNodes& new_cloud) {
    NUVPC_TRY(this->RequestOtherData(kObsoleteName, kRead));
    return this->MarkAll(new_cloud, old_cloud);
  }

 private:
  bool MarkNode(char* records, u64 count, const NodeTuples& other) const override {
    const u32 obsolete_offset = this->GetOtherMetaDataOffset(kObsoleteName);
    const PointKdTree<Real> staying = this->IndexNearby(
        records, count, other,
        [&](const char* record) { return !IsGone(LoadUnaligned<u8>(record + obsolete_offset)); });

    bool changed = false;
    for (u64 i = 0; i < count; ++i) {
      char* record = this->layout_.Record(records, i);
      u8& mark = this->MarkOf(record);
      if (mark != kAdmitted) continue;
      if (!this->IsNear(staying, this->layout_.template Position<Real>(record))) continue;
      mark = kRedundant;
      changed = true;
    }
    return changed;
  }
};

}  // namespace nuvpc
