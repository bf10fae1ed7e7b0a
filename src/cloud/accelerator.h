// The octree cloud. It owns the engine's components; its operations lock, check and delegate. Each
// group below is implemented in the file that it names.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <unordered_set>

#include "access/dispatch/requested_data.h"
#include "access/dispatch/traverse.h"
#include "builder/builder_holder.h"
#include "core/node_store.h"
#include "lod/view_cache.h"
#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// A switch of iterations that is under way. The view cache is suspended for as long as it lives.
struct IterationSwitch {
  u64 from_iteration = 0;
  SeedPlacement from_seed;
  NodeIdSet removed;
  NodeIdSet added;
  /// The tree that the node store held before; empty until it holds the new one.
  std::optional<NodeStore::Tree> replaced_tree;
  Result result = kOk;  ///< Of the last step that was taken.
  std::optional<LODCacheChange> view;
};

class NUVPCAcceleratorImpl final : public NUVPointCloudImpl {
 public:
  NUVPCAcceleratorImpl();
  ~NUVPCAcceleratorImpl() override;

  // accelerator.cpp: the components' lives.

  Result DestroyDataRepository() override;
  Result TryUpgradeChunkSelection(ChunkSelection& selection, bool& upgraded) override;
  Result InstanciateNodeCache(std::unique_ptr<NUVPCAcceleratorContainer> container,
                              ContainerChunkType type, bool replace) override;
  void UpdateTimeStampDirtyPC() override;

  // build.cpp: taking points and building.

  Result InstanciateBuilder(CoordinateSystem system) override;
  Result InstanciateUpdateAuxiliaryBuilder(CoordinateSystem system) override;
  Result Append(const NUVPCInputBuffer* buffer) override;
  Result ReleaseInputBuffer(NUVPCInputBuffer*& buffer, NUVPCBuilderObserver* observer) override;

  // nodes.cpp: questions for the node store.

  NUVPointCloudNode GetRootNode() const override;
  NUVPointCloudNode GetNode(u64 id) const override;
  NUVPointCloudNode FindNearestNode(const WYNMathPoint& position) const override;
  NUVPointCloudNode FindNearestNode(u64 point_index) const override;
  u64 GetNodeCount() const override;
  u64 GetAllUpdateIterationNodeCount() const override;
  bool GetParentNode(const NUVPointCloudNode& node, NUVPointCloudNode& parent) const override;
  bool GetChildNode(u64 id, unsigned octant, NUVPointCloudNode& child) const override;
  bool GetChildrenNodes(u64 id, ChildNodes& children) const override;
  bool GetSiblingNodes(u64 id, SiblingNodes& siblings) const override;
  bool GetNeighbours(u64 id, eNeighbours mode, std::vector<NUVPointCloudNode>& neighbours,
                     bool loadable_only) const override;
  bool HasChildren(u64 id) const override;
  bool GetNodeBoundingBox(u64 id, WYNMathBox& box) const override;
  bool GetSpaceBoundingBox(u64 id, WYNMathBox& box) const override;
  i32 GetNodeDepth(u64 id) const override;
  u64 GetCode(u64 id) const override;
  bool GetClusterColor(u64 id, Colour& colour) const override;
  u64 GetNodeNUVId(u64 id) const override;
  bool IsLoadableNode(u64 id) const override;
  bool IsContiguousNode(u64 id) const override;
  bool IsNodeSlice(u64 id) const override;
  bool TargetSpaceCode(u64 id, u64 code, i32 depth, const NodeRecords& records, u64 point_count,
                       const char*& part_records, NUVPointCloudNode& part) const override;

  // queries.cpp: the query expression, the slicing plane and dirty nodes.

  Result AddQuery(const QueryPtr& query, bool dirtify) override;
  Result RemoveQuery(const QueryPtr& query, bool dirtify) override;
  Result SetQueryExpression(const NUVPCIQueryExpression& expression, bool dirtify) override;
  Result ClearQueries(bool dirtify) override;
  Result SetSlicingPlane(const WYNMathVector& normal, double offset, double first_size,
                         double second_size, double thickness) override;
  Result RemoveSlicingPlane() override;
  QueryPtr GetSlicingPlaneQuery() const override { return slicing_plane_; }
  Result DirtifyImpactedNodes(const Expression& old_expression) override;
  Result DirtyAllNodes() override;
  Result SelectPoints(const NUVPointCloudNode& node, std::vector<bool>& passes) const override;

  void DirtyNode(const NUVPointCloudNode& node);
  void DirtySubtree(const NUVPointCloudNode& node);
  void DirtifyImpactedRecursive(const Expression& before, const Expression& after,
                                const NUVPointCloudNode& node);
  /// Tells the page cache that the leaves which a background walk has handed out are as they were.
  void MarkSubtreeInPageCache(const NUVPointCloudNode& node);
  std::unordered_set<u64>& DirtyNodes() { return dirty_nodes_; }

  // walks.cpp: the page cache, what all walks share, and `Traverse`.

  Result InstanciateCache() override;
  Result Commit() override;
  bool Loading() override;
  std::vector<std::string> GetCacheMetaDataNames() const override;
  Result Traverse(NUVPCTraverser* traverser, const TraversalConfig& config,
                  Algorithm algorithm) override;
  /// Null while the cloud is closed.
  PageCache* GetPageCache() const { return page_cache_.get(); }

  // dispatch.cpp: the walks on all cores.

  Result Dispatch(NUVPCDispatcher* dispatcher, const DispatcherConfig& config,
                  Algorithm algorithm) override;
  Result DoubleDispatch(NUVPointCloudImpl& other, NUVPCDoubleDispatcher* dispatcher,
                        const DoubleDispatcherConfig& config, Algorithm algorithm) override;
  /// Gives a cloud without a Morton seed the box of its first iteration's points, and commits it;
  /// else `kUnchanged`. The caller may hold the repository, but not the mutex.
  Result EnsureMortonSeed();

  // point_set.cpp: the passing points as a set.

  Result Query(std::unique_ptr<NUVPointSet>& points) override;

  // iterations.cpp: switching, popping and stamping.

  Result UnsafeSetUpdateIteration(u64 iteration) override;
  Result PopLastUpdateIteration() override;
  Result SetTimePoint(u64 iteration, u64 time_point) override;

  // update.cpp: merging a new scan.

  Result Update(u64 id, NUVPCImporter& importer, const UpdateInput& input,
                const UpdateConfig& config, NUVPCImportObserver* import_observer,
                NUVPCUpdaterObserver* observer) override;

  // lod.cpp: the level of detail.

  Result InstantiateLODNodeCache(std::unique_ptr<NUVPCLODContainer> container) override;
  /// Adds the companion streams of the level of detail.
  std::vector<NamedStream> ListNamedStreams() const override;
  Result BuildLOD() override;
  Result GetLODNodeCache(NUVPCLODNodeCache*& cache, bool asynchronous) override;
  Result GetLODCache(NUVPCLODCache*& cache) override;
  Result AbortLODCache() override;

  /// Null while the cloud has no nodes.
  NodeStore* GetNodeStore() const { return node_store_.get(); }

 private:
  Result ReleaseContainers() override;
  void EndContainerChange(bool restored) override;

  Result StartBuilder(CoordinateSystem system, const NUVPointCloudImpl* reference);
  /// Uses the builder up, whatever the result.
  Result RunBuild(NUVPCBuilderObserver* observer);
  Result LoadBuiltTree(std::unique_ptr<NUVPCAcceleratorContainer> table);
  /// Takes back all that a failed build has given the cloud.
  void DiscardBuild();

  /// The cloud's query with the slicing plane.
  Expression EffectiveExpression() const;
  Result ChangeExpression(Expression expression, bool dirtify);
  Result ChangeSlicingPlane(QueryPtr plane);

  // The steps of a switch, in their order. The caller holds the repository and the mutex.

  /// Moves the frame, the node store and the page cache to a committed or the started iteration.
  Result ApplyUpdateIteration(u64 iteration, IterationSwitch& change);
  /// Only in an update: stores the started iteration's set behind the last one.
  Result UpdateLODAfterIteration(NUVPCUpdItrLODPayload& payload, NUVPCUpdaterObserver* observer);
  /// Starts to load the iteration's set.
  Result UpdateLODForIteration(u64 iteration, IterationSwitch& change);
  /// Makes the iteration the current one.
  void ApplyIterationDirtySets(u64 iteration, const IterationSwitch& change);
  /// Undoes the steps before that, the tree without reading. Always a failure: its own, else that
  /// of the step that failed, else `kRolledBack`.
  Result RollbackUpdateIteration(IterationSwitch& change);

  /// Commits a header without the last iteration. A failure changes nothing.
  Result ForgetLastIteration();
  /// Whether the node table can take an update. The caller has synchronised the header.
  Result CheckUpdatableAccelerator() const;

  // The steps of an update. The caller holds the repository, and not the mutex.

  Result SyncForUpdate();
  /// Takes the mutex. `kUnchanged` if the cloud stands there; a failure leaves it where it was.
  Result SwitchToLastIteration(IterationSwitch& change);
  /// Takes the mutex, and undoes that switch without reading the tree. Always a failure but for
  /// `kUnchanged`.
  Result SwitchBackFromLastIteration(IterationSwitch& change);
  /// Fills and commits the started iteration. With any result but `kOk` nothing has changed.
  Result AddIteration(NUVPCUpdateIteration& iteration, NUVPCImporter& importer,
                      NUVPCImportObserver* import_observer, NUVPCUpdaterObserver* observer);
  /// `strings` receives the cloud's strings with those that the scan has added.
  Result ImportAndMerge(NUVPCUpdateIteration& iteration, NUVPCImporter& importer,
                        NUVPCImportObserver* import_observer, NUVPCUpdaterObserver* observer,
                        NUVPCStringRepository& strings);
  /// Runs an update's walks without the cloud's query, and clears away what they leave behind.
  Result WalkAllPoints(const std::function<Result()>& walks);
  /// A failure switches back.
  Result SwitchAndCommit(NUVPCUpdateIteration& iteration, NUVPCStringRepository strings,
                         NUVPCUpdaterObserver* observer);
  /// The commit point. A failure drops the started iteration and leaves the old strings.
  Result SaveNewIteration(NUVPCStringRepository strings);

  bool HasLOD() const;
  bool LODIsLoading() const;
  /// `kUnchanged` if the cloud has no level of detail, or the iteration's set is there already.
  Result LoadLOD(u64 iteration, bool asynchronous);
  void ReleaseLODContainer();
  /// The node cache's container, or none. It tells the view cache's slot whether a view can be
  /// made.
  void SetLODContainer(const NUVPCLODContainer* container);
  /// Takes the locks. Without `replace` it keeps what another writer has built meanwhile.
  Result BuildAndLoadLOD(bool replace, bool asynchronous);
  /// Stages a set for each iteration.
  Result BuildLODContainer(const NUVPCLODContainer& container,
                           std::span<NUVPCUpdItrLODPayload> payloads) const;
  /// A failure leaves the old container and payloads.
  Result CommitLODContainer(std::unique_ptr<NUVPCLODContainer> container,
                            std::span<NUVPCUpdItrLODPayload> payloads);
  /// For a walk that is about to write.
  void NoteEditedAttributes(const StreamRequests& streams);
  /// Copies the noted attributes into the sets, once the edits have reached their streams. If a
  /// set cannot follow, the level of detail is forgotten, for the next to need it to build anew,
  /// and the failure returned; if that cannot be stored, the attributes stay noted. `kRemark` for
  /// a set of the first version, which cannot follow an edit of the colour.
  Result RefreshLODColours();
  /// Commits a header without the level of detail. A failure changes nothing.
  Result ForgetLOD();

  /// `Commit` for a caller that holds `mutex_`.
  Result CommitEdits();
  /// `walked`, unless another writer has committed since the cloud was read: `kCloudChanged`.
  Result OfTheOpenedCloud(Result walked);
  /// Checks the request, locks its streams, lays the cache out, binds the client and runs `body`.
  /// With write access it then commits, also after a failure. The caller holds `mutex_` and has
  /// seen to it that there are a repository, a node store and a page cache. For two clouds, call
  /// the second's from the body of the first's.
  Result RunWalk(WalkRequest request, const TraversalConfig& config, const WalkBody& body);
  Result WalkLockedStreams(const WalkRequest& request, const TraversalConfig& config,
                           Result checked, bool write_access, const WalkBody& body);
  Result TraverseLevelOfDetail(NUVPCTraverser& traverser, const TraversalConfig& config,
                               Algorithm algorithm) const;

  // For a caller that holds `mutex_`.

  Result CheckDispatchable() const;
  Result DispatchLocked(NUVPCDispatcher& dispatcher, const DispatcherConfig& config,
                        Algorithm algorithm);
  /// `RunWalk` for a client that works on the pages themselves.
  Result RunDispatchWalk(WalkRequest request, const TraversalConfig& config, const WalkBody& body);
  /// Of all the points of the first iteration.
  Result ComputeBoundingBox(WYNMathBox& box);

  std::optional<BuilderHolder> builder_;
  std::unique_ptr<NodeStore> node_store_;
  /// From the first `ReleaseContainers` to `EndContainerChange`: the store that the cloud had, with
  /// its tree and the container that it borrows, which the base cloud keeps meanwhile.
  std::optional<std::unique_ptr<NodeStore>> released_store_;
  std::unique_ptr<PageCache> page_cache_;
  TraverseState traverse_state_;
  /// Whether the last traversal left nodes pending, for a host that asks while another walks.
  std::atomic<bool> traverse_pending_ = false;
  const NUVPCTraverser* last_client_ = nullptr;  // Only ever compared.
  std::unique_ptr<NUVPCLODNodeCacheImpl> lod_node_cache_;
  /// Whether the node cache holds the whole set of the current iteration, so that
  /// `GetLODNodeCache` can hand it out without the mutex, which a walk may hold while it calls the
  /// host back. The set and the current iteration change under the mutex, and lower this first.
  std::atomic<bool> lod_whole_ = false;
  LODCacheSlot lod_cache_{*this};
  /// The stored attributes that may have been edited since the sets last took their values.
  std::set<std::string> stale_lod_attributes_;
  QueryPtr slicing_plane_;
  /// The records of the nodes whose points have changed without a traverser having been told.
  std::unordered_set<u64> dirty_nodes_;
};

}  // namespace nuvpc
