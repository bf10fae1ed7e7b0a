// The clients of `Dispatch` and `DoubleDispatch`: a host's code that is handed clusters on all
// cores. The callbacks that get records run on several threads at once; the others run on the
// calling thread. A dispatcher is owned and lent like a traverser.
#pragma once

#include <tuple>
#include <vector>

#include "nuvpc/traverser.h"

namespace nuvpc {

/// A node's first record and the node, which counts the records. Valid during the callback.
using NodeTuple = std::tuple<const char*, NUVPointCloudNode>;
/// The main node first, then its neighbours.
using NodeTuples = std::vector<NodeTuple>;

/// The records of the main node, for a dispatcher that has asked to write and answers `kEdited`.
inline char* EditableRecords(const NodeTuple& tuple) {
  return const_cast<char*>(std::get<const char*>(tuple));
}

class NUVPC_BASE_API NUVPCDispatcher : public NUVPCTraverser {
 public:
  /// The work on one cluster. Answer `kUnchanged` (1), or `kEdited` (0) to have the main node's
  /// records stored. The numbers are fixed and `kEdited` is `kOk`, so `return kOk;` asks to store,
  /// and fails the walk with `kNoWriteAccess` unless the dispatcher has asked to write.
  virtual Result Dispatch(const NodeTuples& tuples);
  /// The same with the cluster at hand; by default it calls `Dispatch`.
  virtual Result ClusterDispatch(const NUVPCNodeCluster& cluster, const NodeTuples& tuples);
  /// Whether to get a cluster although no point of its main node passes the queries.
  virtual bool DispatchEmptyMainNodes() { return false; }
  /// True only for a `NUVPCSampleDispatcher`.
  virtual bool isASampleDispatcher() { return false; }

  /// `kAccepted` if `candidate`, or a node below it, is a neighbour of `main` or of one below that.
  virtual Result NodePairIntersection(const NUVPointCloudNode& main,
                                      const NUVPointCloudNode& candidate, eNeighbours mode,
                                      float distance);
  /// `kOk` wants the cluster, and `kDescend` a finer one.
  virtual Result LoadableNodeCluster(const NUVPCNodeCluster& cluster, int& score);

  // The walk itself, for `Algorithm::kClientOrder` only.

  virtual NUVPCNodeCluster GetCurrentNodeCluster() { return {}; }
  virtual void RequeueCurrentNodeCluster() {}

  /// Tests `node` against a cell by `mode`. Where rounding leaves a doubt it accepts; it fails for
  /// a node without a box.
  static Result NodePairDistanceThreshold(const WYNMathBox& cell, const NUVPointCloudNode& node,
                                          eNeighbours mode, float distance);
};

/// A dispatcher for the column order that may edit every node of a column.
class NUVPC_BASE_API NUVPCSampleDispatcher : public NUVPCDispatcher {
 public:
  bool isASampleDispatcher() final { return true; }
  /// A column has more to it than its first node.
  bool DispatchEmptyMainNodes() override { return true; }

  /// `rectangle` is the column's minimum x, maximum x, minimum y and maximum y. Fill `keep` with
  /// one mask per tuple and one bit per record: under a query, only those edits are stored.
  virtual Result SampleDispatch(const NodeTuples& tuples, const double rectangle[4],
                                std::vector<std::vector<bool>>& keep) = 0;
};

/// A dispatcher over two clouds. The other cloud is only read.
class NUVPC_BASE_API NUVPCDoubleDispatcher : public NUVPCDispatcher {
 public:
  Result RequestOtherData(std::string_view name, StreamFlags flags);
  void AddOtherQuery(const QueryPtr& query) { AppendQueryToExpression(query, other_.query); }
  void ClearOtherQueries() { other_.query = nullptr; }

  u32 GetOtherTotalMetaDataSize() const { return other_.layout.GetTotalMetaDataSize(); }
  u32 GetOtherMetaDataOffset(std::string_view name) const;
  RecordLayout GetOtherRecordLayout() const { return RecordLayout::Of(other_.layout); }

  /// Called once both record layouts are known.
  virtual Result InitDoubleDispatch(const DoubleDispatcherConfig& config,
                                    const TraversalConfig& traversal) = 0;
  /// The work on one cluster; answers as `Dispatch`. A bare cell has no main node in `main`.
  virtual Result ClusterDoubleDispatch(const NUVPCNodeCluster& cluster, const NodeTuples& main,
                                       const NodeTuples& other) = 0;

  virtual void InitializeOtherCache() {}
  virtual Result OtherNodeIntersection(const NUVPointCloudNode& node);
  virtual Result OtherNodePairIntersection(const NUVPointCloudNode& main,
                                           const NUVPointCloudNode& other, eNeighbours mode,
                                           float distance);

  // The tests for a phantom: a cell in which the main cloud has no node.

  virtual Result PhantomNodeIntersection(const WYNMathBox& cell);
  virtual Result PhantomNodePairIntersection(const WYNMathBox& cell, const NUVPointCloudNode& node,
                                             eNeighbours mode, float distance);
  virtual Result PhantomOthNodePairIntersection(const WYNMathBox& cell,
                                                const NUVPointCloudNode& other, eNeighbours mode,
                                                float distance);

  // The chance to give each new cluster its extended data.

  virtual Result BuildRootExtendedData(NUVPCNodeCluster& cluster);
  virtual Result BuildChildExtendedData(NUVPCNodeCluster& cluster, const NUVPCNodeCluster& parent);

  // For the engine.

  const StreamRequests& GetOtherRequestedData() const { return other_.streams; }
  void SetOtherRequestedData(StreamRequests streams) { other_.streams = std::move(streams); }
  const Expression& GetOtherQueryExpression() const { return other_.query; }
  void PrependOtherQueriesForNodeIntersection(Expression cloud_query);
  void BindOtherLayout(const NUVPCMetaDataInfo& layout) { other_.layout = layout; }

 private:
  CloudRequest other_;
};

}  // namespace nuvpc

using nuvpc::NUVPCDispatcher;
using nuvpc::NUVPCDoubleDispatcher;
using nuvpc::NUVPCSampleDispatcher;
