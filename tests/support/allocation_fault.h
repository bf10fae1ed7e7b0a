// Allocations that fail on demand, as they do on a machine out of memory.
#pragma once

#include <cstddef>

#include "nuvpc/types.h"

namespace nuvpc {

/// A test program that uses this gets a global operator new of its own, which the engine's
/// allocations meet as well. Arm it only around the call under test: the test's own allocations
/// fail too.
class AllocationFault {
 public:
  /// False where the thread sanitizer has the operator new, and nothing ever fails.
  static bool Available();
  enum class Sizes { kExactly, kAtLeast };

  /// Fails the `nth` allocation from now, counting from 1, of `size` bytes or, with `kAtLeast`, of
  /// that many or more; and no other.
  static void Arm(std::size_t size, u64 nth, Sizes sizes = Sizes::kExactly);
  static void Disarm();
  /// Whether an allocation has failed since the fault was last armed.
  static bool Struck();
};

}  // namespace nuvpc
