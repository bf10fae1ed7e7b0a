// A storage hall to scan: 60 x 40 x 12 m, with eight pillars and a few crates. Lengths are in
// metres, z is up, and one corner of the floor is the origin.
#pragma once

#include <array>
#include <vector>

#include "nuvpc/meta_data.h"

namespace hall {

/// Between the two, one crate has gone and another has come.
enum class State { kBefore, kAfter };

struct Solid {
  WYNMathBox box;
  nuvpc::Colour colour;
};

inline constexpr WYNMathBox kRoom{{0, 0, 0}, {60, 40, 12}};
inline constexpr WYNMathBox kGoneCrate{{21, 17, 0}, {24, 19.5, 2.2}};
inline constexpr WYNMathBox kNewCrate{{36, 21, 0}, {38.5, 24, 2.5}};
/// The crates that are there in both states.
inline constexpr std::array<WYNMathBox, 3> kLastingCrates{
    {{{5, 18, 0}, {7, 22, 1.5}}, {{28, 4, 0}, {32, 6, 2}}, {{52, 32, 0}, {55, 35, 3}}}};
/// Where the scanner stands.
inline constexpr std::array<WYNMathPoint, 4> kStations{
    {{16, 9, 1.7}, {43, 10, 1.7}, {44, 31, 1.7}, {17, 30, 1.7}}};

/// Holds the points measured on a crate, but for its foot, which cannot be told from the floor.
WYNMathBox AboveFloor(const WYNMathBox& crate);

/// The pillars and crates.
std::vector<Solid> Solids(State state);

}  // namespace hall
