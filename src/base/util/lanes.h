// Four values side by side in one register, for loops that the compiler does not turn into such
// steps by itself.
#pragma once

#include <cstring>

#include "nuvpc/types.h"

namespace nuvpc {

template <class Value>
struct LaneType;
template <>
struct LaneType<float> {
  using Type = float __attribute__((vector_size(4 * sizeof(float))));
};
template <>
struct LaneType<double> {
  using Type = double __attribute__((vector_size(4 * sizeof(double))));
};

template <class Value>
using Lanes = typename LaneType<Value>::Type;

/// Four values as they lie in memory, aligned or not. Not returned, since wide lanes would then
/// be passed differently with and without the wider instructions.
template <class FourLanes>
void LoadLanes(const char* from, FourLanes& lanes) {
  std::memcpy(&lanes, from, sizeof(lanes));
}

}  // namespace nuvpc
