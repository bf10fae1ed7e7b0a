// The client of `Traverse`: a host's code that is handed a cloud node by node, on its own thread.
#pragma once

#include <string_view>

#include "nuvpc/query.h"
#include "nuvpc/repository.h"
#include "nuvpc/walk_config.h"

namespace nuvpc {

/// What a client asks of one cloud, and what the running walk has answered.
struct NUVPC_BASE_API CloudRequest {
  StreamRequests streams;
  Expression query;
  Expression cloud_query;
  NUVPCMetaDataInfo layout;

  Result Add(std::string_view name, StreamFlags flags);
  /// `kRejected` for a node of which the two queries let no point pass.
  Result Intersect(const NUVPointCloudNode& node) const;
};

/// The host owns it and lends it to one walk at a time. Request the attributes, then override the
/// callbacks of interest. Records are valid during the callback. A negative answer ends the walk.
/// A callback may ask nodes questions, but must not start a walk, commit or change the cloud.
///
/// The answers are result codes with fixed numbers, which result.h names twice: `kEdited` and
/// `kAccepted` are `kOk` (0), `kUnchanged` and `kRejected` are `kRemark` (1), and `kDescend` is
/// `kFail`. So `return kOk;` from `OnInCoreNodeEdit` or `Dispatch` asks to store the records, and
/// from a dispatcher that has not asked to write it fails the walk with `kNoWriteAccess`. A client
/// that only reads answers `kUnchanged` there.
class NUVPC_BASE_API NUVPCTraverser {
 public:
  virtual ~NUVPCTraverser();

  /// Asking again for a name replaces its flags.
  Result RequestData(std::string_view name, StreamFlags flags) { return request_.Add(name, flags); }
  /// Filters this client's points, on top of the cloud's own query. A walk refuses a malformed
  /// tree, or one of more than `kMaxExpressionDepth` levels, before it begins.
  void AddQuery(const QueryPtr& query) { AppendQueryToExpression(query, request_.query); }
  void SetQueryExpression(Expression expression) { request_.query = std::move(expression); }
  void ClearQueries() { request_.query = nullptr; }

  // Known once a walk has begun. The records may hold more than was requested.

  u32 GetTotalMetaDataSize() const { return request_.layout.GetTotalMetaDataSize(); }
  u32 GetMetaDataOffset(std::string_view name) const;
  /// The layout of the records that the callbacks get. Resolve the attributes with its `Find` in
  /// `InitTraversal`, where it is new for each walk, and read them with the fields per record. The
  /// column order does not call `InitTraversal`: a dispatcher for it resolves them in its
  /// callbacks.
  RecordLayout GetRecordLayout() const { return RecordLayout::Of(request_.layout); }
  const WYNMathBox& GetBoundingBox() const { return box_; }
  CoordinateSystem GetCoordinateSystem() const { return coordinate_system_; }

  // Callbacks, in the order in which a walk makes them.

  /// The cache's contents are new to this client.
  virtual void InitializeCache() {}
  virtual Result InitTraversal(const TraversalConfig& config);
  /// True ends the walk early.
  virtual bool TraversalEnd() { return false; }
  /// `kRejected` leaves the node and all below it out; by default, where the queries reject it.
  virtual Result NodeIntersection(const NUVPointCloudNode& node);
  /// `kOk` wants the node's points, as badly as `score` says; `kDescend` wants its children;
  /// `kRemark` wants only `OnOutOfCoreNode`.
  virtual Result LoadableNode(const NUVPointCloudNode& node, int& score);
  /// The node's points are not in memory now.
  virtual Result OnOutOfCoreNode(const NUVPointCloudNode& node);
  /// True skips the node.
  virtual bool DiscardNode(const NUVPointCloudNode& node);
  /// True takes the node's records unfiltered, and without `OnDirtyNode`.
  virtual bool DiscardFiltering(const NUVPointCloudNode& node, bool dirty);
  /// The node's points have changed. `kOk` clears that mark, and `kPending` asks to be told again.
  virtual Result OnDirtyNode(const char* records, const NUVPointCloudNode& node);
  /// `kOk` goes on to `OnInCoreNodeEdit` if the walk has write access; `kUnchanged` does not.
  virtual Result OnInCoreNode(const char* records, const NUVPointCloudNode& node);
  /// `kEdited` (0, which is `kOk`) has the records stored, all but their positions; `kUnchanged`
  /// stores nothing.
  virtual Result OnInCoreNodeEdit(char* records, const NUVPointCloudNode& node);

  // The walk itself, for `Algorithm::kClientOrder` only.

  virtual NUVPointCloudNode GetCurrentPointCloudNode() { return {}; }
  virtual void SetCurrentNode(const NUVPointCloudNode& node);
  /// Queues what lies below the current position.
  virtual Result DescendThroughHierarchy() { return kNotImplemented; }
  /// Moves to the next position.
  virtual void Pop() {}
  /// Keeps the current position for the next pass.
  virtual void RequeueCurrentNode() {}
  /// Starts the next pass, over the positions that were kept.
  virtual void RestartTraversal() {}

  // For the engine.

  const StreamRequests& GetRequestedData() const { return request_.streams; }
  void SetRequestedData(StreamRequests streams) { request_.streams = std::move(streams); }
  const Expression& GetQueryExpression() const { return request_.query; }
  void PrependQueriesForNodeIntersection(Expression cloud_query);
  void BindLayout(const NUVPCMetaDataInfo& layout) { request_.layout = layout; }
  void BindGeometry(const WYNMathBox& box, CoordinateSystem system);
  bool IsCacheInitialized() const { return cache_initialized_; }
  void SetCacheInitialized() { cache_initialized_ = true; }

 private:
  CloudRequest request_;
  WYNMathBox box_;
  CoordinateSystem coordinate_system_ = CoordinateSystem::kFloat;
  bool cache_initialized_ = false;
};

}  // namespace nuvpc

using nuvpc::NUVPCTraverser;
