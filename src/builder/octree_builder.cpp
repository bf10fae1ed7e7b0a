/*
 * Runs a whole build on the caller's thread, from the closed raw buffer to a committed iteration.
 * `Build` first fixes the frame (origin, data box, root cube, placement), since the sort order and
 * the published header derive from it. `WritePoints` then sorts and sweeps the records, and
 * `Store` publishes the counts, writes the node table and commits. A `BuildJob` carries the
 * streams and the shrinking point count between the passes. A failed pass ends the build early,
 * and the streams are kept only once the header is saved.
 */
#include "builder/octree_builder.h"

#include "base/util/guard.h"
#include "builder/file_split.h"
#include "builder/root_cube.h"
#include "lod/storage.h"

namespace nuvpc {
namespace {

void Report(const BuildJob& job, BuildStep step) {
  // The observer gets the number as decimal text: a failed merge arrives as "24". Steps without a
  // number of their own would arrive as "0".
  if (job.observer) job.observer->ReportError({std::to_string(FailureNumber(step))});
}

// Hands the result back unchanged, so that a caller can report and return in one expression.
Result Reported(const BuildJob& job, BuildStep step, Result result) {
  if (Failed(result)) Report(job, step);
  return result;
}

/// A pass that runs out of memory fails and is reported as any other.
template <class Pass>
Result RunPass(const BuildJob& job, BuildStep step, Pass&& pass) {
  return Reported(job, step, Guarded(std::forward<Pass>(pass)));
}

}  // namespace

Result CheckCancellation(NUVPCBuilderObserver* observer) {
  // A replay counts as not cancelled, and its observer is not even asked.
  const bool cancelled =
      observer && !WYNRecord::GetMain().IsReplay() && observer->IsCancelRequested();
  return cancelled ? kBuildCancelled : kOk;
}

// `raw_` keeps a reference to `streams_`, so it must stay declared after it: it is then built
// later and destroyed first, which ends a write in flight while the streams still exist. The
// record layout is fixed here from the cloud's attributes.
template <class Real>
OctreeBuilder<Real>::OctreeBuilder(NUVPointCloudImpl& cloud)
    : cloud_(cloud),
      streams_(*cloud.GetDataRepository()),
      raw_(streams_, RecordLayout::Of(cloud.GetMetaDataInfo())) {}

template <class Real>
Result OctreeBuilder<Real>::Build(const BuildHooks& hooks, NUVPCBuilderObserver* observer) {
  const NUVPointCloudSettings& settings = cloud_.GetSettings();
  // The count includes records still waiting in memory, so it can be taken before `Close` writes
  // them.
  const u64 point_count = raw_.PointCount();
  if (point_count == 0) return kFail;
  if (settings.GetMaxBuilderLeafPoints() == 0) return kInvalidArgument;
  NUVPC_TRY(raw_.Close());

  // The corners are rounded just as the positions will be, so that the box holds them all.
  origin_ = ChooseOrigin();
  for (const WYNMathPoint& corner : {raw_.Box().min, raw_.Box().max}) {
    data_box_.Add(corner.As<Real>() - origin_);
  }
  // A virtual call that reads `data_box_` and, in an update, also enlarges it. It must follow the
  // loop above and precede every use of the cube or the placement.
  NUVPC_TRY(ComputeRootMortonCube());

  const NUVPCMetaDataInfo& attributes = cloud_.GetMetaDataInfo();
  const BuildPlan plan =
      BuildPlan::For(point_count, attributes.GetTotalMetaDataSize(), settings.GetMaxBuilderBytes(),
                     WYNThreads::GetProcessorsNumber());
  BuildJob job{streams_, attributes, observer, plan, point_count};
  NUVPC_TRY(WritePoints(job));
  // The attribute streams hold most of the bytes: the disk takes the rest of them while the node
  // table and the level of detail are built.
  job.syncer.SyncAll();
  NUVPC_TRY(Store(job, hooks));

  // The cloud exists now, whatever the observer throws.
  BestEffort(Guarded([observer] {
    ObservedStep step(observer, 1, kStepCommitBuild);
    step.Progress(1);
    step.End();
    return kOk;
  }));
  // Dropped points do not undo the build: with `kRemark` the iteration is committed all the same.
  return job.dropped_count > 0 ? kRemark : kOk;
}

template <class Real>
Vec3<Real> OctreeBuilder<Real>::ChooseOrigin() const {
  if (!cloud_.GetSettings().GetBuilderTransformOrigin()) return {};
  return raw_.Box().Centre().template As<Real>();
}

template <class Real>
Result OctreeBuilder<Real>::ComputeRootMortonCube() {
  return FitRootCube<Real>(data_box_, root_cube_);
}

template <class Real>
Result OctreeBuilder<Real>::WritePoints(BuildJob& job) {
  const MortonOrder<Real> order{RecordLayout::Of(job.attributes),
                                InitMortonQuantizer<Real>(root_cube_, placement_)};
  NUVPC_TRY(RunPass(job, kStepSortRuns, [&] { return SortRuns(job, order, origin_, raw_); }));
  NUVPC_TRY(CheckCancellation(job.observer));
  return SweepSortedRecords(job, order);
}

// One sweep does the work of the merge, the duplicate removal, the node pass and the attribute
// streams, so that no record is written before its place in the streams is known. The merge's step
// is open while it runs; the others are told afterwards, each in full up to a failure of its own.
template <class Real>
Result OctreeBuilder<Real>::SweepSortedRecords(BuildJob& job, const MortonOrder<Real>& order) {
  const NUVPointCloudSettings& settings = cloud_.GetSettings();
  const u64 appended = job.point_count;
  SweepReport report;
  {
    // The merge counts its progress in bytes: 1000 records of 20 bytes make a total of 20000.
    ObservedStep step(job.observer, appended * order.layout.stride, kStepMergeRuns);
    report = nuvpc::SweepSortedRecords(job, order, settings.GetMaxBuilderLeafPoints(),
                                       settings.GetRemoveDuplicates(), step);
    // Only a failure of the merge itself leaves its step open. A later pass that failed in the
    // same sweep lets this step end, and is told under its own step below.
    if (report.failed_step == kStepMergeRuns) return Reported(job, kStepMergeRuns, report.result);
    step.End();
  }
  // Replays one pass to the observer from the report, up to the `done` that it reached. The step
  // is ended only if the pass did not fail.
  const auto tell = [&](BuildStep id, u64 total, u64 done) {
    ObservedStep step(job.observer, total, id);
    step.Progress(done);
    if (report.failed_step == id) return Reported(job, id, report.result);
    step.End();
    return kOk;
  };
  NUVPC_TRY(CheckCancellation(job.observer));
  if (settings.GetRemoveDuplicates()) {
    NUVPC_TRY(tell(kStepRemoveDuplicates, appended, report.examined));
  }
  NUVPC_TRY(tell(kStepNodePass, report.distinct, report.leaf_points));
  // The node pass was told with the dropped points in its total, the streams are told without
  // them. With 1000 appended, 950 distinct and 10 dropped, the totals are 950 and then 940.
  job.point_count = report.distinct - job.dropped_count;
  NUVPC_TRY(CheckCancellation(job.observer));
  NUVPC_TRY(tell(kStepAttributeStreams, job.point_count, report.written));
  return CheckCancellation(job.observer);
}

template <class Real>
Result OctreeBuilder<Real>::Store(BuildJob& job, const BuildHooks& hooks) {
  auto container = std::make_unique<NUVPCUpdateIterationContainer>(job.Repository());
  // Taken before the move below empties the pointer; the container itself stays where it is.
  NUVPCUpdateIterationContainer& iterations = *container;
  cloud_.AddContainer(std::move(container));
  cloud_.GetUpdateIterationCache().AttachContainer(iterations);
  NUVPCUpdateIteration* iteration = cloud_.GetUpdateIterationCache().StartNewIteration();
  // The header and the iteration hold 32-bit node counts, so a larger tree is refused before
  // `PublishBuildResults` narrows the number.
  if (!iteration || job.node_count > std::numeric_limits<u32>::max()) return kFail;

  // The node store checks the table against the header, so that comes first.
  PublishBuildResults(job, *iteration);
  NUVPC_TRY(BuildStrictMortonAccelerator(job, hooks));
  NUVPC_TRY(CheckCancellation(job.observer));
  if (job.Repository().SplitsFiles()) NUVPC_TRY(SplitFiles(job));
  NUVPC_TRY(BuildLOD(job.observer));
  return RunPass(job, kStepCommitBuild, [&] {
    // A file whose sync has failed may have lost what it was given, even if a later sync of it
    // succeeds, so that must not be committed.
    NUVPC_TRY(job.syncer.Wait());
    return CommitIteration();
  });
}

template <class Real>
void OctreeBuilder<Real>::PublishBuildResults(const BuildJob& job,
                                              NUVPCUpdateIteration& iteration) {
  CloudHeader& header = cloud_.Header();
  header.point_count = job.point_count;
  header.box_centre = data_box_.Centre();
  // Half the extent: an axis from -2 to 6 is stored as centre 2 and half extent 4, relative to the
  // origin.
  header.box_half_extent = data_box_.Extent() / 2;
  header.origin = origin_.template As<double>();
  cloud_.SetMortonSeed(root_cube_);
  cloud_.SetSeedPlacement(placement_);

  const auto node_count = static_cast<u32>(job.node_count);
  iteration.accelerator = {.seed = placement_,
                           .end_node_byte = node_count * sizeof(AcceleratorNodeRecord5),
                           .tree_node_count = node_count,
                           .node_count = node_count,
                           .point_count = job.point_count};
}

template <class Real>
Result OctreeBuilder<Real>::BuildStrictMortonAccelerator(BuildJob& job, const BuildHooks& hooks) {
  // The total is the number of child slots of a node, because `WriteNodeTable` advances the step
  // once for each child entry of the root.
  ObservedStep step(job.observer, std::tuple_size_v<ChildNodes>, kStepNodeTable);
  // The lambda catches the early returns, so that the step ends after a failure too. The drafts
  // are removed only after the table has been written from them and has its header.
  const Result result = [&] {
    NUVPC_TRY(WriteNodeTable(job, data_box_, step));
    auto table = std::make_unique<NUVPCAcceleratorContainer>(ContainerChunkType::kNodeTable5,
                                                             job.Repository());
    NUVPC_TRY(table->SetHeader(NodeTableHeader(job.node_count), kNodeTableName));
    NUVPC_TRY(streams_.Remove(kNodeDraftsName));
    return hooks.load_node_table(std::move(table));
  }();
  step.End();
  return result;
}

template <class Real>
Result OctreeBuilder<Real>::SplitFiles(BuildJob& job) {
  FileSplitTable table;
  const u64 max_bytes = cloud_.GetSettings().GetMaxSplittedFilesBytes();
  NUVPC_TRY(FailAs(BuildFileSplitTable(cloud_, max_bytes, table), kFail));
  NUVPC_TRY(StoreFileSplitTable(job, std::move(table)));
  return SplitAttributeStreams(job);
}

template <class Real>
Result OctreeBuilder<Real>::BuildLOD(NUVPCBuilderObserver* observer) {
  // Adopted before they are built, so that a level of detail that fails halfway is among the
  // streams that the builder removes.
  streams_.Adopt(GetLODContainerName());
  for (const std::string& name : ListLODCompanions(cloud_, 0)) streams_.Adopt(name);
  return BuildFirstLOD(cloud_, observer);
}

template <class Real>
Result OctreeBuilder<Real>::CommitIteration() {
  NUVPC_TRY(FailAs(cloud_.GetUpdateIterationCache().CommitNewIteration(), kFail));
  NUVPC_TRY(cloud_.SetUpdateIteration(0, true));
  NUVPC_TRY(cloud_.SaveHeader());
  // Must stay last: if any step above fails, the streams still count as uncommitted and go with
  // the builder.
  streams_.Keep();
  return kOk;
}

template <class Real>
Vec3<Real> UpdateAuxiliaryBuilder<Real>::ChooseOrigin() const {
  // The reference's origin is used whatever this cloud's own setting says, because codes match
  // only between positions shifted alike.
  return reference_.GetOrigin().template As<Real>();
}

template <class Real>
Result UpdateAuxiliaryBuilder<Real>::ComputeUpdateSeedPlacement() {
  MortonQuantizer<Real> frame;
  NUVPC_TRY(FailAs(GetSeedQuantizer(reference_, frame), kFail));
  // The cube is the reference's own, not one fitted to the new points; only the placement is
  // computed for them.
  NUVPC_TRY(FailAs(GetSeedCube(reference_, this->root_cube_), kFail));
  Cell seed;
  i32 level = kNoDepth;
  if (!ComputeSeedLevel(frame, this->data_box_, seed, level)) return kFail;
  PlaceSeed(frame, this->data_box_, seed, level);
  this->placement_ = {MortonEncode(seed), level};

  // The quantizer is made anew, as `frame` does not know the placement just chosen. The data box,
  // still tight for the calls above, now grows to cover the whole root cell, and this larger box
  // reaches the header and the root's record.
  const auto grown = InitMortonQuantizer<Real>(this->root_cube_, this->placement_);
  this->data_box_.Add(GetNodeCellBox(grown, 0, kRootDepth));
  return kOk;
}

// The member templates are defined in this source file, so other sources can link only against the
// types instantiated here.
template class OctreeBuilder<float>;
template class OctreeBuilder<double>;
template class UpdateAuxiliaryBuilder<float>;
template class UpdateAuxiliaryBuilder<double>;

}  // namespace nuvpc
