// The abstract cloud: what a host calls, and the services on which an engine builds.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nuvpc/dispatcher.h"
#include "nuvpc/input.h"
#include "nuvpc/iterations.h"
#include "nuvpc/observer.h"
#include "nuvpc/point_set.h"
#include "nuvpc/settings.h"

namespace nuvpc {

class NUVPCLODCache;
class NUVPCLODNodeCache;
struct StoredCloud;

/// The fixed part of a cloud's header.
struct CloudHeader {
  u64 point_count = 0;  ///< In the attribute streams, over all iterations.
  WYNMathPoint box_centre;
  WYNMathVector box_half_extent;
  WYNMathPoint origin;
  std::optional<WYNMathBox> seed_cube;
  CoordinateSystem coordinate_system = CoordinateSystem::kFloat;
};

/// A point cloud in a directory. The host owns the object; destroying it closes the cloud.
///
/// Threads: walks, updates, pops and switches may be called from any thread. They exclude each
/// other, by waiting or by failing with `kLocked`. The const operations may run on many threads
/// while none of those changes the iteration. Everything else is for one thread, between calls.
class NUVPC_BASE_API NUVPointCloudImpl {
 public:
  enum class Kind : u32 { kOctree = 1 };

  using RepoScopedLockable = nuvpc::RepoScopedLockable;
  using RepoScopedMultiLockable = nuvpc::RepoScopedMultiLockable;

  NUVPointCloudImpl(const NUVPointCloudImpl&) = delete;
  NUVPointCloudImpl& operator=(const NUVPointCloudImpl&) = delete;
  virtual ~NUVPointCloudImpl();

  // Creating, opening and closing. After a failure the object is closed, as it was.

  /// Starts a new cloud, which exists on disk once its last input buffer is released.
  Result Create(const std::filesystem::path& directory, const NUVPCMetaDataInfo& layout,
                const NUVPointCloudSettings& settings = {}, const RepositoryOptions& options = {});
  /// Opens a stored cloud on its last iteration.
  Result Open(const std::filesystem::path& directory, const NUVPointCloudSettings& settings = {},
              const RepositoryOptions& options = {});
  /// Makes edits and new strings durable. A walk with write access does so itself. It waits for
  /// the walks and updates of other threads, and while it waits, a new walk that would edit is
  /// refused with `kLocked`.
  ///
  /// Every operation that commits refuses with `kCloudChanged`, before it writes anything, once
  /// another cloud object has committed since this one read the cloud; only `Update` takes over
  /// what the other has committed, and adds to it.
  virtual Result Commit();
  /// Closes the cloud. Its files stay. `kBuildBusy` from inside a build, which goes on.
  virtual Result DestroyDataRepository();

  // Filling.

  /// The cloud owns the buffer until it is released. Closing the cloud deletes the buffers that
  /// are left, with what they hold.
  Result CreateInputBuffer(NUVPCInputBuffer*& buffer);
  /// Takes the buffer's records and empties it. They are written to disk while the host goes on,
  /// so a failure to write them is reported by the next call, be it `Append` or the release. A
  /// failure leaves the buffer as it was, and the records taken before stay with the cloud: repeat
  /// the call.
  virtual Result Append(const NUVPCInputBuffer* buffer) = 0;
  /// Appends what is left in the buffer and deletes it. Releasing the last one builds the cloud:
  /// `kRemark` says that points were dropped, or that duplicates which were to be removed have
  /// stayed, and a failure leaves no cloud in the directory. Releasing any other buffer appends and
  /// deletes it, and answers `kBuffersRemain`, a code below 0 for the host to expect. If records
  /// could not be written, the buffer stays, emptied of what the cloud has taken, and the call can
  /// be repeated.
  virtual Result ReleaseInputBuffer(NUVPCInputBuffer*& buffer, NUVPCBuilderObserver* observer) = 0;

  // What the cloud holds.

  /// The stored record layout.
  const NUVPCMetaDataInfo& GetMetaDataInfo() const { return layout_; }
  /// All that a walk can request: the stored attributes, then the volatile ones.
  const NUVPCMetaDataInfo& GetRequestableMetaDataInfo() const { return requestable_; }
  /// Adds an attribute that lasts until the cloud closes and reads as `default_value`, or as zeros,
  /// wherever nothing was written. `kUnchanged` if it is there already. Its values are this
  /// object's own, in a directory of theirs inside the cloud's, which it removes when the attribute
  /// or the cloud goes. Neither registering nor writing them makes this object the directory's
  /// writer, so a reader may mark points beside another object's update, and the writer's sweep of
  /// temporaries leaves them alone. It does need to be able to make that directory.
  Result RegisterVolatileMetaData(std::string_view name, u32 size,
                                  const void* default_value = nullptr);
  NUVPCStringRepository& GetStringRepository() { return strings_; }
  const NUVPCStringRepository& GetStringRepository() const { return strings_; }
  NUVPointCloudSettings& GetSettings() { return settings_; }
  const NUVPointCloudSettings& GetSettings() const { return settings_; }
  CoordinateSystem GetCoordinateSystem() const { return header_.coordinate_system; }
  /// The builder stores each appended position minus the origin, computed in the cloud's
  /// coordinate type, so stored position + origin gives the appended position to within half a
  /// unit in the last place of the stored coordinate (a float's for a float cloud); exactly when
  /// the origin is 0. Boxes and queries work on stored positions.
  const WYNMathPoint& GetOrigin() const { return header_.origin; }
  /// Of the current iteration.
  u64 GetPointCount() const { return GetRootNode().GetClusterPoints(); }
  Result GetBoundingBox(WYNMathBox& box) const;
  /// The length of the attribute streams, which hold the points of every iteration.
  u64 GetAllUpdateIterationPointCount() const { return header_.point_count; }

  // Reading and editing. A failed walk may have made some of its edits.

  virtual Result Traverse(NUVPCTraverser* traverser, const TraversalConfig& config,
                          Algorithm algorithm) = 0;
  /// Hands every wanted cluster over once, or fails. A cluster's nodes must be in L1 together:
  /// `kClusterTooLarge` when a cluster that cannot be divided needs more L1 pages than the cache
  /// has. A cache always suffices whose L1 tier has a page for each node of the largest cluster:
  /// a leaf and its neighbours, or in the column order, which needs `kColumnNeighbours`, the nodes
  /// of the largest column. Without neighbours one page does, and so does a cache that holds
  /// every page in L1 whatever the cluster.
  virtual Result Dispatch(NUVPCDispatcher* dispatcher, const DispatcherConfig& config,
                          Algorithm algorithm) = 0;
  /// The same over two clouds: each cloud's L1 tier needs a page for each of its nodes in the
  /// largest cluster, beside the pages reserved for the threads.
  virtual Result DoubleDispatch(NUVPointCloudImpl& other, NUVPCDoubleDispatcher* dispatcher,
                                const DoubleDispatcherConfig& config, Algorithm algorithm) = 0;
  /// The points that pass the cloud's query.
  virtual Result Query(std::unique_ptr<NUVPointSet>& points) = 0;
  NUVPCConstPointIterator CBegin(std::string_view name) const { return {*this, name}; }
  NUVPCConstPointIterator CEnd(std::string_view /*name*/) const { return {}; }
  NUVPCPointIterator Begin(std::string_view name) const { return CBegin(name); }
  NUVPCPointIterator End(std::string_view name) const { return CEnd(name); }
  /// The attributes in the page cache's records.
  virtual std::vector<std::string> GetCacheMetaDataNames() const = 0;
  /// Whether a cache is still working in the background, so that another walk would see more.
  virtual bool Loading() = 0;
  /// Flips the flag that stops a running `Traverse` or `Dispatch` (not a double dispatch) before
  /// its next node: the walk answers `kInterrupted` and lowers the flag again. Any thread may call
  /// it, but it toggles. Two requests cancel each other, and one that no walk sees, because none
  /// runs or it ends first, stops the next walk at once. So pass requests through a guard of the
  /// host's that lets one through for each walk and, once the walk is over, lowers a flag that is
  /// still raised; examples/survey has one.
  void ToggleOperatorsInterrupted() { interruptions_.fetch_xor(1); }
  bool GetOperatorsInterruption() const { return interruptions_ != 0; }

  // The cloud's query, which filters what every reader sees. With `dirtify`, the nodes whose
  // passing points may change are marked for `OnDirtyNode` and the level of detail. What passes is
  // judged with the slicing plane, if one is set: outside it no point passes before or after, so
  // nodes there are not marked, also for a walk that does not ask for the plane. A change that
  // would leave a malformed tree, or one of more than `kMaxExpressionDepth` levels, is refused
  // and changes nothing.

  virtual Result AddQuery(const QueryPtr& query, bool dirtify) = 0;
  virtual Result RemoveQuery(const QueryPtr& query, bool dirtify) = 0;
  virtual Result SetQueryExpression(const NUVPCIQueryExpression& expression, bool dirtify) = 0;
  virtual Result ClearQueries(bool dirtify) = 0;
  const Expression& GetQueryExpression() const { return expression_; }
  /// A block around a plane, which filters the level of detail and the traversals that ask for it
  /// with `use_slicing_plane`. It replaces the last one. The sizes are whole ones (the query is
  /// given their halves): along the plane's first and second directions, as
  /// `WYNMathPlane::FromNormal` chooses them, and `thickness` across it.
  ///
  /// Like every query it works on stored positions, and the block is centred on `offset` times
  /// the unit normal: the plane's point nearest the origin of the stored positions. With the
  /// builder's origin transform that origin is `GetOrigin()`, the centre of the data. Without it,
  /// on map coordinates, it is the map's origin, far from the data, so the first two sizes must
  /// reach from there across the data. A slice 1 m thick at the map's easting `e`, either way:
  ///
  ///   const WYNMathVector normal{1, 0, 0};
  ///   const double offset = e - cloud->GetOrigin().x;
  ///   WYNMathBox box;                  // stored positions too
  ///   cloud->GetBoundingBox(box);
  ///   double reach = 0;
  ///   for (unsigned corner = 0; corner < 8; ++corner) {
  ///     reach = std::max(reach, (box.Corner(corner) - normal * offset).Length());
  ///   }
  ///   cloud->SetSlicingPlane(normal, offset, 2 * reach, 2 * reach, 1.0);
  virtual Result SetSlicingPlane(const WYNMathVector& normal, double offset, double first_size,
                                 double second_size, double thickness) = 0;
  virtual Result RemoveSlicingPlane() = 0;
  /// Null when there is none.
  virtual QueryPtr GetSlicingPlaneQuery() const = 0;
  /// Marks the nodes that `old_expression` and the present filter treat differently.
  virtual Result DirtifyImpactedNodes(const Expression& old_expression) = 0;
  virtual Result DirtyAllNodes() = 0;
  /// Grows whenever what a view has cached may be out of date.
  u64 GetDirtyTimeStamp() const { return dirty_time_stamp_; }
  virtual void UpdateTimeStampDirtyPC() { ++dirty_time_stamp_; }

  // Versions.

  /// Merges a new scan as a new iteration and stands on it; `kUnchanged` if that changes nothing.
  /// After a failure the stored cloud is what it was. It first takes over what another writer has
  /// committed since the cloud was read; if that fails, the cloud keeps what it had, and answers
  /// `kCloudChanged` until an update takes it over.
  virtual Result Update(u64 id, NUVPCImporter& importer, const UpdateInput& input,
                        const UpdateConfig& config, NUVPCImportObserver* import_observer,
                        NUVPCUpdaterObserver* observer) = 0;
  u64 GetUpdateIterationCount() const { return iterations_.GetUpdateIterationCount(); }
  u64 GetCurrentUpdateIteration() const { return current_iteration_; }
  /// Switches to an iteration; to the current one only with `force`. A failure stays on the old.
  Result SetUpdateIteration(u64 iteration, bool force = false);
  /// Removes the last iteration for good; `kRemark` if the cloud stood on it and has switched.
  virtual Result PopLastUpdateIteration() = 0;
  virtual Result SetTimePoint(u64 iteration, u64 time_point) = 0;
  NUVPCUpdateIterationCache& GetUpdateIterationCache() { return iterations_; }
  const NUVPCUpdateIterationCache& GetUpdateIterationCache() const { return iterations_; }

  // The level of detail. The cloud owns both caches.

  /// Builds it afresh for every iteration. A failure leaves the previous one.
  virtual Result BuildLOD() = 0;
  /// Builds the level of detail first if the cloud has none.
  virtual Result GetLODNodeCache(NUVPCLODNodeCache*& cache, bool asynchronous) = 0;
  virtual Result GetLODCache(NUVPCLODCache*& cache) = 0;
  /// Stops the view cache's running load and waits for it.
  virtual Result AbortLODCache() = 0;

  // Nodes by identifier. The handles offer the same.

  virtual NUVPointCloudNode GetRootNode() const = 0;
  virtual NUVPointCloudNode GetNode(u64 id) const = 0;
  /// The leaf whose cell holds the position, or else the last node before it in Morton order.
  virtual NUVPointCloudNode FindNearestNode(const WYNMathPoint& position) const = 0;
  virtual NUVPointCloudNode FindNearestNode(u64 point_index) const = 0;
  virtual u64 GetNodeCount() const = 0;
  virtual u64 GetAllUpdateIterationNodeCount() const = 0;
  virtual bool GetParentNode(const NUVPointCloudNode& node, NUVPointCloudNode& parent) const = 0;
  virtual bool GetChildNode(u64 id, unsigned octant, NUVPointCloudNode& child) const = 0;
  virtual bool GetChildrenNodes(u64 id, ChildNodes& children) const = 0;
  virtual bool GetSiblingNodes(u64 id, SiblingNodes& siblings) const = 0;
  /// Appends the nodes that hold the cells next to a node's, or the loadable nodes that touch it.
  virtual bool GetNeighbours(u64 id, eNeighbours mode, std::vector<NUVPointCloudNode>& neighbours,
                             bool loadable_only) const = 0;
  virtual bool HasChildren(u64 id) const = 0;
  virtual bool GetNodeBoundingBox(u64 id, WYNMathBox& box) const = 0;
  virtual bool GetSpaceBoundingBox(u64 id, WYNMathBox& box) const = 0;
  virtual i32 GetNodeDepth(u64 id) const = 0;
  virtual u64 GetCode(u64 id) const = 0;
  /// A leaf's is the mean of its points' colours; an inner node's is the mean of its children's,
  /// each child counting once however many points it has. Each channel is rounded down.
  virtual bool GetClusterColor(u64 id, Colour& colour) const = 0;
  virtual u64 GetNodeNUVId(u64 id) const = 0;
  virtual bool IsLoadableNode(u64 id) const = 0;
  virtual bool IsContiguousNode(u64 id) const = 0;
  virtual bool IsNodeSlice(u64 id) const = 0;
  virtual bool TargetSpaceCode(u64 id, u64 code, i32 depth, const NodeRecords& records,
                               u64 point_count, const char*& part_records,
                               NUVPointCloudNode& part) const = 0;

  // -----------------------------------------------------------------------------------------------
  // Services for an engine. A host needs nothing below this line.

  /// The containers of a header that is being opened, before anything is loaded from them.
  struct ChunkSelection {
    struct SavedChunk {
      ContainerChunkType type;
      std::vector<char> bytes;
    };

    const CloudHeader* header = nullptr;
    NUVPCAcceleratorContainer* node_table = nullptr;
    NUVPCUpdateIterationContainer* iterations = nullptr;
    const NUVPCLODContainer* lod = nullptr;
    /// The chunks as they were before an upgrade replaced them.
    std::vector<SavedChunk> saved_chunks;
  };

  Kind GetKind() const { return kind_; }
  /// Null while the cloud is closed.
  NUVPCIDataRepository* GetDataRepository() const { return repository_.get(); }

  CloudHeader& Header() { return header_; }
  /// Takes over what another writer has committed since; `kUnchanged` if there is nothing. The
  /// caller holds the whole repository and the cloud's mutex. A failure leaves the cloud on the
  /// header that it stood on, with its tree, and the repository answers `kCloudChanged` until it
  /// reads the header again.
  Result SyncHeader();
  /// The commit point: stores the header, the containers' chunks and the dumped strings.
  Result SaveHeader();
  /// Fixes the strings that the next header will carry.
  void DumpStringRepository();
  /// Replaces the cloud's strings, and dumps them.
  void CommitStringRepository(NUVPCStringRepository strings);
  /// `SaveHeader` with `strings`, which become the cloud's and are dumped. A failure changes
  /// nothing, so strings that were still to be stored stay so.
  Result SaveHeaderWith(NUVPCStringRepository strings);

  bool HasMortonSeed() const { return header_.seed_cube.has_value(); }
  void SetMortonSeed(const WYNMathBox& cube) { header_.seed_cube = cube; }
  const std::optional<WYNMathBox>& GetMortonSeed() const { return header_.seed_cube; }
  const SeedPlacement& GetSeedPlacement() const { return seed_placement_; }
  void SetSeedPlacement(const SeedPlacement& placement) { seed_placement_ = placement; }

  /// The container of an attribute, stored or volatile; null when there is none.
  NUVPCContainer* GetContainer(std::string_view name) const;
  NUVPCContainer* GetContainer(ContainerChunkType type, std::size_t index = 0) const;
  std::size_t GetContainerCount(ContainerChunkType type) const;
  NUVPCContainer* GetContainerByMask(u32 mask, std::size_t index = 0) const;
  std::size_t GetContainerCountByMask(u32 mask) const;
  void AddContainer(std::unique_ptr<NUVPCContainer> container);
  /// Hands the container back, or null if it is not the cloud's. Its stream stays.
  std::unique_ptr<NUVPCContainer> RemoveContainer(const NUVPCContainer* container);
  /// A reader's own clone of the positions; null when the cloud is closed.
  std::unique_ptr<NUVPCStaticPositionsContainer> ClonePositions() const;
  /// Drops a volatile attribute with its values, once no cache holds it any more.
  void UnregisterVolatileMetaData(std::string_view name);
  /// Has the volatile attributes forget the points beyond the header's count.
  void TruncateVolatileMetaData();

  /// Calls `Reset` on the queries of the cloud's expression.
  Result ResetQueries();
  /// Sets one flag per point of a contiguous node: whether it passes the cloud's query.
  virtual Result SelectPoints(const NUVPointCloudNode& node, std::vector<bool>& passes) const = 0;
  /// Drops what is held in memory and loads it again. The caller excludes every other user. A
  /// failure keeps what was held.
  virtual Result UnsafeResetICPointCloudInfo();

  /// Builds the importer's scan into this closed cloud, in the frame of `reference` and with its
  /// settings, origin and strings. `directory` receives the scratch directory, which the caller
  /// removes after closing this cloud, whatever the result.
  Result InitAsUpdateAuxiliary(const NUVPointCloudImpl& reference, NUVPCImporter& importer,
                               std::filesystem::path& directory, NUVPCImportObserver* observer);

  // What opening and creating ask of the engine. Each takes the container that it is given.

  virtual Result TryUpgradeChunkSelection(ChunkSelection& selection, bool& upgraded) = 0;
  virtual Result InstanciateBuilder(CoordinateSystem system) = 0;
  virtual Result InstanciateUpdateAuxiliaryBuilder(CoordinateSystem system) = 0;
  virtual Result InstanciateNodeCache(std::unique_ptr<NUVPCAcceleratorContainer> container,
                                      ContainerChunkType type, bool replace) = 0;
  virtual Result InstanciateCache() = 0;
  virtual Result InstantiateLODNodeCache(std::unique_ptr<NUVPCLODContainer> container) = 0;
  /// `SetUpdateIteration` without its locks.
  virtual Result UnsafeSetUpdateIteration(u64 iteration) = 0;
  /// The streams that the next commit names: the attributes, and with checksums the containers of
  /// structure. The engine adds the streams of its own that the containers imply.
  virtual std::vector<NamedStream> ListNamedStreams() const;

 protected:
  explicit NUVPointCloudImpl(Kind kind);

  /// Stops every background reader of the containers, which are about to be replaced. What the
  /// engine has built on them it keeps until `EndContainerChange`, however often this is called.
  virtual Result ReleaseContainers() = 0;
  /// Ends what `ReleaseContainers` began. With `restored`, the new containers could not be loaded
  /// and the released ones are the cloud's again, with the header and the iteration that went with
  /// them: the engine brings back what it had built on them, without reading the node table. Else
  /// it lets that go.
  virtual void EndContainerChange(bool restored) = 0;

  /// The cloud's own, writable buffer; null for one that it did not hand out.
  NUVPCInputBuffer* FindInputBuffer(const NUVPCInputBuffer* buffer) const;
  bool HasInputBuffers() const { return !input_buffers_.empty(); }
  /// Deletes the buffer if it is the cloud's, and nulls the pointer.
  void ReleaseInputBufferImpl(NUVPCInputBuffer*& buffer);

  /// Held by walks and switches. A thread that waits for a repository lock takes that lock first.
  std::mutex mutex_;
  Expression expression_;
  u64 current_iteration_ = 0;
  /// The cloud that an auxiliary cloud will update.
  const NUVPointCloudImpl* reference_cloud_ = nullptr;
  /// Set while a build runs.
  std::atomic<bool> busy_ = false;
  /// Set while appended points are waiting for their build.
  bool append_pending_ = false;

 private:
  Result Start(const std::filesystem::path& directory, const NUVPCMetaDataInfo& layout,
               const RepositoryOptions& options);
  Result Import(NUVPCImporter& importer, NUVPCImportObserver* observer);
  /// A failure leaves the cloud as it was, but for the volatile attributes' values beyond the new
  /// header's point count.
  Result Load(std::vector<char> header_bytes, u64 iteration);
  /// What loading a header replaces, kept to give back if the load fails.
  struct Standing;
  /// Moves out what `Adopt` replaces. Once anything has moved, nothing can fail.
  void Leave(Standing& standing);
  void Return(Standing& standing);
  Result Adopt(StoredCloud& stored);
  Result CloseOnFailure(Result result);
  void SetLayout(const NUVPCMetaDataInfo& layout);

  const Kind kind_;
  NUVPointCloudSettings settings_;
  std::unique_ptr<NUVPCIDataRepository> repository_;
  CloudHeader header_;
  std::vector<char> saved_header_;  // As last read or saved; empty before the first commit.
  NUVPCMetaDataInfo layout_;
  NUVPCMetaDataInfo requestable_;
  NUVPCStringRepository strings_;
  std::vector<char> dumped_strings_;
  std::vector<std::unique_ptr<NUVPCContainer>> containers_;
  NUVPCUpdateIterationCache iterations_;
  SeedPlacement seed_placement_;
  std::vector<std::unique_ptr<NUVPCInputBuffer>> input_buffers_;
  std::atomic<u8> interruptions_ = 0;
  std::atomic<u64> dirty_time_stamp_ = 0;
};

using NUVPointCloud = NUVPointCloudImpl;

}  // namespace nuvpc

using nuvpc::NUVPointCloud;
using nuvpc::NUVPointCloudImpl;
