// The operations that a cloud offers on top of its engine's.
#include "base/util/guard.h"
#include "nuvpc/point_cloud.h"

namespace nuvpc {

Result NUVPointCloudImpl::GetBoundingBox(WYNMathBox& box) const {
  return GetRootNode().GetBoundingBox(box) ? kOk : kNoRootNode;
}

Result NUVPointCloudImpl::SetUpdateIteration(u64 iteration, bool force) {
  if (!repository_) return kNoRepository;
  return Guarded([&] {
    // Waits for a running update, which walks and switches the cloud several times.
    RepoScopedLockable repository_lock(*repository_, NUVPCIDataRepository::GLOBAL_KEYNAME, kRead);
    NUVPC_TRY(repository_lock.TryLock(true));
    const std::lock_guard lock(mutex_);
    if (iteration >= GetUpdateIterationCount()) return kInvalidArgument;
    if (iteration == current_iteration_ && !force && GetRootNode().IsValid()) return kOk;
    return UnsafeSetUpdateIteration(iteration);
  });
}

Result NUVPointCloudImpl::ResetQueries() {
  std::vector<QueryPtr> queries;
  NUVPC_TRY(ListQueriesFromBooleanExpression(expression_, queries));
  for (const QueryPtr& query : queries) NUVPC_TRY(query->Reset());
  return kOk;
}

// What an engine does not override, it does not offer.

Result NUVPointCloudImpl::Append(const NUVPCInputBuffer*) { return kNotImplemented; }
Result NUVPointCloudImpl::ReleaseInputBuffer(NUVPCInputBuffer*&, NUVPCBuilderObserver*) {
  return kNotImplemented;
}
Result NUVPointCloudImpl::Traverse(NUVPCTraverser*, const TraversalConfig&, Algorithm) {
  return kNotImplemented;
}
Result NUVPointCloudImpl::Dispatch(NUVPCDispatcher*, const DispatcherConfig&, Algorithm) {
  return kNotImplemented;
}
Result NUVPointCloudImpl::DoubleDispatch(NUVPointCloudImpl&, NUVPCDoubleDispatcher*,
                                         const DoubleDispatcherConfig&, Algorithm) {
  return kNotImplemented;
}
Result NUVPointCloudImpl::Query(std::unique_ptr<NUVPointSet>&) { return kNotImplemented; }
Result NUVPointCloudImpl::Update(u64, NUVPCImporter&, const UpdateInput&, const UpdateConfig&,
                                 NUVPCImportObserver*, NUVPCUpdaterObserver*) {
  return kNotImplemented;
}
Result NUVPointCloudImpl::PopLastUpdateIteration() { return kNotImplemented; }
Result NUVPointCloudImpl::SetTimePoint(u64, u64) { return kNotImplemented; }
Result NUVPointCloudImpl::BuildLOD() { return kNotImplemented; }
Result NUVPointCloudImpl::GetLODNodeCache(NUVPCLODNodeCache*&, bool) { return kNotImplemented; }
Result NUVPointCloudImpl::GetLODCache(NUVPCLODCache*&) { return kNotImplemented; }
Result NUVPointCloudImpl::AbortLODCache() { return kUnchanged; }
Result NUVPointCloudImpl::InstanciateBuilder(CoordinateSystem) { return kOk; }
Result NUVPointCloudImpl::InstanciateUpdateAuxiliaryBuilder(CoordinateSystem) {
  return kNotImplemented;
}
Result NUVPointCloudImpl::InstantiateLODNodeCache(std::unique_ptr<NUVPCLODContainer> container) {
  AddContainer(std::move(container));
  return kOk;
}

}  // namespace nuvpc
