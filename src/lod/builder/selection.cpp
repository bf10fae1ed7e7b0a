/*
 * Gives the phases a parallel pass over the leaves and a repeatable random draw. Each pass reads
 * the positions from the stream again and drops them at its end, so between passes only the
 * selected points stay in memory.
 */
#include "lod/builder/selection.h"

#include <numeric>
#include <random>

#include "core/parallel.h"

namespace nuvpc {
namespace {

/// The sequence of `std::mt19937` from words of 32 bits, of which a processor twists twice as many
/// at once as of that engine's own.
using Standard = std::mt19937;
using Twister = std::mersenne_twister_engine<
    u32, Standard::word_size, Standard::state_size, Standard::shift_size, Standard::mask_bits,
    Standard::xor_mask, Standard::tempering_u, Standard::tempering_d, Standard::tempering_s,
    Standard::tempering_b, Standard::tempering_t, Standard::tempering_c, Standard::tempering_l,
    Standard::initialization_multiplier>;

}  // namespace

template <class Real>
u64 LODSelection<Real>::SampleCount() const {
  u64 count = 0;
  for (const LODLeaf<Real>& leaf : leaves) count += leaf.samples.size();
  return count;
}

// The span given to `visit` lies in a buffer that the thread reuses for its next leaf, so
// positions to be kept must be copied. Calls run side by side: `visit` may change its own leaf,
// but whatever else it writes must be per thread.
template <class Real>
Result LODSelection<Real>::ForEachLeaf(
    const std::function<void(LODLeaf<Real>&, Positions)>& visit) {
  PerThread<std::vector<Vec3<Real>>> buffers;
  return ParallelFor(leaves.size(), [&](u64 i) {
    const NodeEntry& node = *leaves[i].node;
    std::vector<Vec3<Real>>& buffer = buffers.Local();
    if (buffer.size() < node.point_count) buffer.resize(node.point_count);
    NUVPC_TRY(ReadExactly(positions, node.first_point * sizeof(Vec3<Real>), buffer.data(),
                          node.point_count * sizeof(Vec3<Real>)));
    visit(leaves[i], Positions(buffer).first(node.point_count));
    return kOk;
  });
}

template struct LODSelection<float>;
template struct LODSelection<double>;

// Starts with the first `wanted` indices, then lets later ones replace a random slot with falling
// chance. With 10 wanted, index 11 has a chance of 90.9 and enters on a draw of 0 to 90. `wanted`
// must be at least 1, since the slots end at `wanted - 1`.
std::vector<u32> DrawReservoir(u32 wanted, u32 count) {
  constexpr u32 kPercent = 100;
  std::vector<u32> drawn(std::min(wanted, count));
  std::iota(drawn.begin(), drawn.end(), 0);
  Twister random(count);
  std::uniform_int_distribution<u32> any_slot(0, wanted - 1);
  std::uniform_int_distribution<u32> any_percentage(0, kPercent);
  for (u32 i = wanted; i < count; ++i) {
    const u32 slot = any_slot(random);
    const float chance = static_cast<float>(wanted) / static_cast<float>(i) * kPercent;
    if (chance > static_cast<float>(any_percentage(random))) drawn[slot] = i;
  }
  return drawn;
}

}  // namespace nuvpc
