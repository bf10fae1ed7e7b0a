/*
 * Computes unit vectors to the centres of the 12 * k * k cells of a sphere, ring by ring from the
 * pole at z = 1 down.
 */
#pragma once

#include <algorithm>
#include <vector>

#include "nuvpc/geometry.h"

namespace nuvpc {

inline WYNMathVector Direction(double z, double azimuth) {
  const double sine = std::sqrt(1 - z * z);
  return {sine * std::cos(azimuth), sine * std::sin(azimuth), z};
}

/// The centres of all cells of the sphere, from the closed forms.
inline std::vector<WYNMathVector> CellCentres(int k) {
  std::vector<WYNMathVector> centres;
  for (int r = 1; r < 4 * k; ++r) {
    const int quarter = std::min({r, k, 4 * k - r});
    const double cap = 1 - quarter * quarter / (3.0 * k * k);
    const double z = r < k ? cap : r > 3 * k ? -cap : 2.0 * (2 * k - r) / (3 * k);
    // Belt rings alternate between half a step and none: with k = 1, the first ring starts at 45
    // degrees, the second at 90.
    const double shift = quarter < k ? 0.5 : ((r - k + 1) % 2) / 2.0;
    for (int p = 1; p <= 4 * quarter; ++p) {
      centres.push_back(Direction(z, (p - shift) * WYNPIBY2 / quarter));
    }
  }
  return centres;
}

}  // namespace nuvpc
