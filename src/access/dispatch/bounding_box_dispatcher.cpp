/*
 * Grows one box per thread while nodes are dispatched, and merges these boxes into one after the
 * dispatch.
 */
#include "access/dispatch/bounding_box_dispatcher.h"

#include <algorithm>

namespace nuvpc {

Result NUVPCBoundingBoxDispatcher::Dispatch(const NodeTuples& tuples) {
  const char* const records = std::get<const char*>(tuples.front());
  const u64 count = std::get<NUVPointCloudNode>(tuples.front()).GetClusterPoints();
  const RecordLayout layout = GetRecordLayout();
  WYNMathBox box;
  WithReal(GetCoordinateSystem(), [&]<class Real>(Real) {
    for (u64 i = 0; i < count; ++i) box.Add(layout.Position<Real>(layout.Record(records, i)));
  });
  boxes_.Local().Add(box);
  return kUnchanged;
}

WYNMathBox NUVPCBoundingBoxDispatcher::SeedCube() {
  WYNMathBox cube;
  for (const auto& [thread, box] : boxes_.All()) cube.Add(box);
  // A cloud without points gets a box around one default point. It has no extent, so each axis
  // grows by 1 below.
  if (cube.IsEmpty()) cube.Add(WYNMathPoint{});

  // The frame divides by each extent. Growing upwards leaves the points in the lowest cells.
  const WYNMathVector extent = cube.Extent();
  const double longest = std::max({extent.x, extent.y, extent.z});
  // Flat axes take on the longest extent: 10 by 4 by 0 becomes 10 by 4 by 10.
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (extent[axis] == 0) cube.max[axis] += longest > 0 ? longest : 1;
  }
  return cube;
}

}  // namespace nuvpc
