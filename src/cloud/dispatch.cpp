// Dispatching one cloud or two, and the Morton seed by which their cells are placed.
#include <utility>

#include "access/dispatch/bounding_box_dispatcher.h"
#include "access/dispatch/dispatch_engine.h"
#include "base/util/guard.h"
#include "cloud/accelerator.h"

namespace nuvpc {

// Only a walk that asks for neighbours needs the seed, so a plain dispatch leaves an unseeded
// cloud as it is and never takes the repository's global lock for it.
Result NUVPCAcceleratorImpl::Dispatch(NUVPCDispatcher* dispatcher, const DispatcherConfig& config,
                                      Algorithm algorithm) {
  if (!GetDataRepository()) return kWalkNoRepository;
  return Guarded([&] {
    std::unique_lock lock(mutex_);
    NUVPC_TRY(CheckDispatchable());
    if (!dispatcher) return kNoClient;
    if (config.neighbours != kNoNeighbours && !HasMortonSeed()) {
      // `EnsureMortonSeed` takes `mutex_` itself, and takes it after the repository, so it must
      // not be held here. The cloud may change before it is locked again, which is why
      // `DispatchLocked` repeats the check.
      lock.unlock();
      NUVPC_TRY(EnsureMortonSeed());
      lock.lock();
    }
    return DispatchLocked(*dispatcher, config, algorithm);
  });
}

Result NUVPCAcceleratorImpl::DoubleDispatch(NUVPointCloudImpl& other,
                                            NUVPCDoubleDispatcher* dispatcher,
                                            const DoubleDispatcherConfig& config,
                                            Algorithm algorithm) {
  if (!GetDataRepository()) return kWalkNoRepository;
  if (!dispatcher) return kNoClient;
  // The cast below relies on the kind, and the `scoped_lock` on two different mutexes.
  if (other.GetKind() != Kind::kOctree || &other == this) return kBadOtherCloud;
  auto& second = static_cast<NUVPCAcceleratorImpl&>(other);
  return Guarded([&] {
    // Both seeds come before the locks, for the same reason as in `Dispatch`. If the second fails,
    // the first cloud keeps the seed it was given.
    NUVPC_TRY(EnsureMortonSeed());
    NUVPC_TRY(second.EnsureMortonSeed());
    // Taken together, so that two threads that pair the same clouds in opposite order cannot
    // deadlock.
    const std::scoped_lock lock(mutex_, second.mutex_);
    NUVPC_TRY(CheckDispatchable());
    NUVPC_TRY(second.CheckDispatchable());

    const TraversalConfig traversal = DoubleDispatchTraversalConfig(config);
    // The other cloud's walk runs inside the body of this one's, so the engine starts once both
    // have their access, and its result passes out through both.
    return RunDispatchWalk(WalkRequest::Of(*dispatcher), traversal, [&](const WalkAccess& main) {
      const auto run = [&](const WalkAccess& access) {
        return RunDoubleDispatchEngine(main, access, *dispatcher, config, traversal, algorithm);
      };
      return second.RunWalk(WalkRequest::OfOtherCloud(*dispatcher), traversal, run);
    });
  });
}

Result NUVPCAcceleratorImpl::CheckDispatchable() const {
  if (!page_cache_) return kWalkNoPageCache;
  return node_store_ ? kOk : kWalkNoNodeStore;
}

Result NUVPCAcceleratorImpl::DispatchLocked(NUVPCDispatcher& dispatcher,
                                            const DispatcherConfig& config, Algorithm algorithm) {
  NUVPC_TRY(CheckDispatchable());
  const TraversalConfig traversal = DispatchTraversalConfig(config, algorithm);
  return RunDispatchWalk(WalkRequest::Of(dispatcher), traversal, [&](const WalkAccess& access) {
    return RunDispatchEngine(access, dispatcher, config, traversal, algorithm);
  });
}

Result NUVPCAcceleratorImpl::RunDispatchWalk(WalkRequest request, const TraversalConfig& config,
                                             const WalkBody& body) {
  const Result walked = RunWalk(std::move(request), config, body);
  // Edits that were made without the right must not be shown to the next walk.
  if (walked == kNoWriteAccess) NUVPC_TRY(page_cache_->Release());
  return walked;
}

Result NUVPCAcceleratorImpl::EnsureMortonSeed() {
  {
    // This scope ends before the repository is locked: the order is repository first, then mutex.
    const std::lock_guard lock(mutex_);
    if (HasMortonSeed()) return kUnchanged;
    NUVPC_TRY(CheckDispatchable());
  }
  RepoScopedLockable repository_lock(*GetDataRepository(), NUVPCIDataRepository::GLOBAL_KEYNAME,
                                     kReadWrite);
  NUVPC_TRY(repository_lock.TryLock(false));
  // A walk must not take over, on its way, a version that another writer has committed since the
  // cloud was read. An update has taken it over before it comes here.
  NUVPC_TRY(GetDataRepository()->CheckCurrent());
  const std::lock_guard lock(mutex_);
  NUVPC_TRY(FailAs(SyncHeader(), kContainerAbandoned));
  // Another thread may have placed the seed while the mutex was free.
  if (HasMortonSeed()) return kUnchanged;

  WYNMathBox cube;
  NUVPC_TRY(ComputeBoundingBox(cube));
  SetMortonSeed(cube);
  const Result saved = SaveHeader();
  // The seed counts only once it is stored, so a failed save takes it out of the header in memory
  // too.
  if (Failed(saved)) Header().seed_cube.reset();
  return Failed(saved) ? saved : kOk;
}

// Called with `mutex_` held. With iteration 3 current, it switches to 0, walks, and switches back
// to 3; with 0 current, it only walks.
Result NUVPCAcceleratorImpl::ComputeBoundingBox(WYNMathBox& box) {
  const u64 iteration = current_iteration_;
  if (iteration != 0) NUVPC_TRY(UnsafeSetUpdateIteration(0));
  const Result measured = Guarded([&] {
    // The query is set aside, since points that it hides belong in the box as well, and is put
    // back however the walk ends.
    const ScopeExit restore(
        [this, query = std::exchange(expression_, nullptr)] { expression_ = query; });
    NUVPCBoundingBoxDispatcher dispatcher;
    NUVPC_TRY(DispatchLocked(dispatcher, {}, Algorithm::kDepthFirst));
    box = dispatcher.SeedCube();
    return kOk;
  });
  // Reached after a failed walk too, so the cloud returns to its iteration; the walk's failure is
  // then the one reported.
  const Result returned = iteration != 0 ? UnsafeSetUpdateIteration(iteration) : kOk;
  return Failed(measured) ? measured : returned;
}

}  // namespace nuvpc
