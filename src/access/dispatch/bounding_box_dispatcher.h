// Measures a cloud that has no Morton seed yet.
#pragma once

#include "core/parallel.h"
#include "nuvpc/dispatcher.h"

namespace nuvpc {

/// Finds the box of the points that it is handed, with positions as they are stored.
class NUVPCBoundingBoxDispatcher final : public NUVPCDispatcher {
 public:
  NUVPCBoundingBoxDispatcher() { SetRequestedData({{std::string(kPositionName), kRead}}); }

  Result Dispatch(const NodeTuples& tuples) override;

  /// For after the dispatch: the box, with a thickness along any axis on which it has none.
  WYNMathBox SeedCube();

 private:
  PerThread<WYNMathBox> boxes_;
};

}  // namespace nuvpc
