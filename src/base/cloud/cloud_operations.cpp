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

}  // namespace nuvpc
