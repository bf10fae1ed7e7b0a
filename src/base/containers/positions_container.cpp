/*
 * Delivers stored positions as they are or narrowed to float, optionally relative to an origin.
 * The base class reads the bytes and advances the cursor; the values are converted afterwards.
 * Write refuses every call.
 */
#include <algorithm>

#include "nuvpc/container.h"

namespace nuvpc {
namespace {

/// The positions that a narrowing read holds in their stored size at one time.
constexpr u64 kNarrowingBatch = 4096;

/// `to` may be `from`.
template <class Stored, class Delivered>
void Convert(const char* from, char* to, u64 count, const WYNMathPoint& origin) {
  for (u64 i = 0; i < count; ++i) {
    const auto stored = LoadUnaligned<Vec3<Stored>>(from + i * sizeof(Vec3<Stored>));
    // Subtracts in double before narrowing: 5000000.25 less an origin of 5000000 gives exactly
    // 0.25, while a float would first round the position to 5000000.
    const WYNMathPoint relative = stored.template As<double>() - origin;
    StoreUnaligned(to + i * sizeof(Vec3<Delivered>), relative.As<Delivered>());
  }
}

}  // namespace

NUVPCStaticPositionsContainer::NUVPCStaticPositionsContainer(NUVPCIDataRepository& repository,
                                                             CoordinateSystem system)
    : NUVPCContainer(repository, ContainerChunkType::kPositions, kPositionName,
                     PositionSize(system)),
      system_(system) {}

std::unique_ptr<NUVPCContainer> NUVPCStaticPositionsContainer::Clone() const {
  return std::make_unique<NUVPCStaticPositionsContainer>(*this);
}

Result NUVPCStaticPositionsContainer::Read(void* values, u64 count, bool /*widen*/) {
  char* out = static_cast<char*>(values);
  // Stored floats have nothing to narrow, so they are read straight into the caller's memory and
  // shifted in place.
  if (!narrow_ || system_ == CoordinateSystem::kFloat) {
    NUVPC_TRY(NUVPCContainer::Read(out, count));
    if (relative_) {
      WithReal(system_, [&]<class Real>(Real) { Convert<Real, Real>(out, out, count, origin_); });
    }
    return kOk;
  }

  std::vector<char> stored(std::min(count, kNarrowingBatch) * GetElementSize());
  // 10000 positions take batches of 4096, 4096 and 1808. If a later batch fails, the cursor stays
  // behind those already delivered.
  for (u64 done = 0; done < count; done += kNarrowingBatch) {
    const u64 batch = std::min(count - done, kNarrowingBatch);
    NUVPC_TRY(NUVPCContainer::Read(stored.data(), batch));
    Convert<double, float>(stored.data(), out + done * sizeof(Vec3<float>), batch,
                           relative_ ? origin_ : WYNMathPoint{});
  }
  return kOk;
}

Result NUVPCStaticPositionsContainer::Write(const void* /*values*/, u64 /*count*/,
                                            bool /*widened*/) {
  return kReadOnly;
}

}  // namespace nuvpc
