/*
 * Supplies the geometry of the hall: the solids that stand in it in a given state, and the box in
 * which to look for a crate's points.
 */
#include "hall/hall.h"

namespace hall {

WYNMathBox AboveFloor(const WYNMathBox& crate) {
  constexpr double kNoiseMargin = 0.01;
  constexpr double kFootHeight = 0.05;
  // Growing comes before the foot is cut off. In the other order the margin would lower the cut
  // again, from 0.05 to 0.04.
  WYNMathBox box = crate.Grown(kNoiseMargin);
  box.min.z = kFootHeight;
  return box;
}

std::vector<Solid> Solids(State state) {
  constexpr nuvpc::Colour kConcrete{170, 170, 160, 255};
  constexpr nuvpc::Colour kWood{190, 140, 70, 255};
  constexpr nuvpc::Colour kRed{200, 50, 40, 255};
  constexpr nuvpc::Colour kGreen{50, 170, 70, 255};
  constexpr double kPillarHalfWidth = 0.4;

  std::vector<Solid> solids;
  for (const double x : {12, 24, 36, 48}) {
    for (const double y : {13, 27}) {
      solids.push_back({{{x - kPillarHalfWidth, y - kPillarHalfWidth, kRoom.min.z},
                         {x + kPillarHalfWidth, y + kPillarHalfWidth, kRoom.max.z}},
                        kConcrete});
    }
  }
  for (const WYNMathBox& crate : kLastingCrates) solids.push_back({crate, kWood});
  // Either state has twelve solids: eight pillars, three lasting crates and this one.
  solids.push_back(state == State::kBefore ? Solid{kGoneCrate, kRed} : Solid{kNewCrate, kGreen});
  return solids;
}

}  // namespace hall
