// Number types and the export macros of the two libraries.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define NUVPC_EXPORT __declspec(dllexport)
#define NUVPC_IMPORT __declspec(dllimport)
#else
#define NUVPC_EXPORT __attribute__((visibility("default")))
// Default visibility serves both sides here, so a library and its users see the same attribute.
#define NUVPC_IMPORT NUVPC_EXPORT
#endif

#if defined(NUVPC_BUILDING_BASE)
// Each library has its own switch, so that the octree library can export its own names while it
// imports those of the base.
#define NUVPC_BASE_API NUVPC_EXPORT
#else
#define NUVPC_BASE_API NUVPC_IMPORT
#endif

#if defined(NUVPC_BUILDING_OCTREE)
#define NUVPC_OCTREE_API NUVPC_EXPORT
#else
#define NUVPC_OCTREE_API NUVPC_IMPORT
#endif

namespace nuvpc {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// The type is u64 so that products stay in 64 bits: 4 * kGiB is 4294967296, one more than a u32
// holds.
inline constexpr u64 kKiB = 1024;
inline constexpr u64 kMiB = 1024 * kKiB;
inline constexpr u64 kGiB = 1024 * kMiB;

static_assert(std::endian::native == std::endian::little && sizeof(std::size_t) == sizeof(u64),
              "stored records are little-endian and are read in place on a 64-bit machine");

}  // namespace nuvpc
