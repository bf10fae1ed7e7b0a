/*
 * Tests points against a block laid out along a plane, and settles a whole node at once where its
 * bounding box allows. Points and box corners go through the same projection, so both are compared
 * with the block in the plane's own frame.
 */
#include "base/cloud/rounding.h"
#include "nuvpc/query.h"

namespace nuvpc {

NUVBlockCloudOrientedPlaneQuery::NUVBlockCloudOrientedPlaneQuery(const WYNMathVector& normal,
                                                                 double offset)
    : NUVPCIQuery({std::string(kPositionName)}),
      plane_(WYNMathPlane::FromNormal(MakeUnitDirection(normal) * offset, normal)) {
  // Until a caller sets its own half sizes, the block reaches kFar both ways on each axis.
  SetBlockHalfDims(WYNMathBox::kFar, WYNMathBox::kFar, WYNMathBox::kFar);
}

void NUVBlockCloudOrientedPlaneQuery::SetBlockHalfDims(double first, double second, double across) {
  block_.max = {first, second, across};
  block_.min = -block_.max;
}

bool NUVBlockCloudOrientedPlaneQuery::Satisfy(const char* value, u32 size,
                                              const NodeAccelerator* /*accelerator*/) const {
  // Any size other than that of a WYNMathPoint is read as three floats, so `value` must hold at
  // least those.
  const WYNMathPoint position = size == sizeof(WYNMathPoint)
                                    ? LoadUnaligned<WYNMathPoint>(value)
                                    : LoadUnaligned<Vec3<float>>(value).As<double>();
  return block_.Contains(plane_.Project(position));
}

NUVPCIQuery::ClassifyResult NUVBlockCloudOrientedPlaneQuery::Classify(
    const NUVPointCloudNode& node) const {
  WYNMathBox box;
  if (!node.GetBoundingBox(box)) return ClassifyResult::kUndecided;
  WYNMathBox shadow;
  for (unsigned corner = 0; corner < 8; ++corner) shadow.Add(plane_.Project(box.Corner(corner)));
  // Without the margin, a point rounded to just outside the box could contradict the node's
  // answer.
  shadow = shadow.Grown(RoundingMargin(node, box));

  if (block_.Contains(shadow)) return ClassifyResult::kAllPass;
  // A block of -1 to 1 and a shadow of 2 to 3 on one axis give a minimum of 2 above a maximum of
  // 1: empty.
  const WYNMathBox common{Max(block_.min, shadow.min), Min(block_.max, shadow.max)};
  return common.IsEmpty() ? ClassifyResult::kNonePass : ClassifyResult::kUndecided;
}

}  // namespace nuvpc
