/*
 * Replaces the global operator new and delete of the program, so that one chosen allocation can be
 * made to fail. Each replaced form of new goes through Allocate, which asks Fails whether to
 * refuse the request and otherwise takes memory from the C library. Arm sets the shared atomics
 * that Fails reads, and Fails disarms itself once it has struck. Where the thread sanitizer is in
 * use the replacements are compiled out, and arming has no effect.
 */
#include "support/allocation_fault.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The thread sanitizer's runtime brings an operator new that cannot be replaced.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NUVPC_KEEPS_OPERATOR_NEW 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define NUVPC_KEEPS_OPERATOR_NEW 1
#endif

namespace nuvpc {
namespace {

std::atomic<bool> armed{false};
std::atomic<bool> at_least{false};
std::atomic<std::size_t> armed_size{0};
std::atomic<u64> countdown{0};
std::atomic<bool> struck{false};

bool Fails(std::size_t size) {
  if (!armed.load(std::memory_order_relaxed)) return false;
  if (at_least ? size < armed_size : size != armed_size) return false;
  // fetch_sub returns the count before the subtraction, so with nth at 3 the matching requests see
  // 3, 2 and 1, and the third one fails. Requests of other sizes have returned above and do not
  // count.
  if (countdown.fetch_sub(1) != 1) return false;
  armed = false;
  struck = true;
  return true;
}

// With the operators compiled out nothing calls this, hence maybe_unused.
[[maybe_unused]] void* Allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  void* memory = nullptr;
  if (!Fails(size)) {
    // malloc(0) may return null, which would be taken for a failure below, while operator new must
    // return a real pointer even for zero bytes.
    const std::size_t bytes = size == 0 ? 1 : size;
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become (100 + 63) / 64 * 64
    // = 128.
    memory = alignment <= alignof(std::max_align_t)
                 ? std::malloc(bytes)
                 : std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
  }
  // A null from a struck fault and one from real exhaustion end here alike.
  if (!memory && !nothrow) throw std::bad_alloc();
  return memory;
}

[[maybe_unused]] constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

bool AllocationFault::Available() {
#ifdef NUVPC_KEEPS_OPERATOR_NEW
  return false;
#else
  return true;
#endif
}

void AllocationFault::Arm(std::size_t size, u64 nth, Sizes sizes) {
  struck = false;
  armed_size = size;
  at_least = sizes == Sizes::kAtLeast;
  countdown = nth;
  armed = true;
}

// Leaves struck alone, so that Struck can still be asked afterwards.
void AllocationFault::Disarm() { armed = false; }

bool AllocationFault::Struck() { return struck; }

}  // namespace nuvpc

#ifndef NUVPC_KEEPS_OPERATOR_NEW

using nuvpc::Allocate;
using nuvpc::kPlain;

void* operator new(std::size_t size) { return Allocate(size, kPlain, false); }
void* operator new[](std::size_t size) { return Allocate(size, kPlain, false); }
// The nothrow forms are noexcept: an exception leaving them would end the program, so they ask
// Allocate for null instead.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, kPlain, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, kPlain, true);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment), false);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return Allocate(size, static_cast<std::size_t>(alignment), false);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment), true);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment), true);
}

// Memory from malloc and from aligned_alloc may both go to free, so size and alignment are ignored
// in all of these forms.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}

#endif
