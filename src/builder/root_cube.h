#pragma once

#include "nuvpc/geometry.h"
#include "nuvpc/result.h"

namespace nuvpc {

/// Finds the box over which a new cloud lays its Morton grid: the least one that starts at the
/// data's low corner and in which, computing in `Real`, no position of `data` reaches the far end.
/// A flat axis is padded on both sides. `kFail` if `Real` cannot express such a box.
template <class Real>
Result FitRootCube(const WYNMathBox& data, WYNMathBox& cube);

}  // namespace nuvpc
