// From appended records to a stored octree, by an external sort on Morton codes.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "builder/passes.h"
#include "builder/raw_buffer.h"
#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// What only the concrete cloud can do for its builder.
struct BuildHooks {
  /// Takes the node table into the cloud and loads the tree of the started iteration.
  std::function<Result(std::unique_ptr<NUVPCAcceleratorContainer>)> load_node_table;
};

/// Fills one empty, open cloud, once. It belongs to one thread at a time and must go before the
/// cloud's repository does: it then removes every stream that it has not committed.
template <class Real>
class OctreeBuilder {
 public:
  explicit OctreeBuilder(NUVPointCloudImpl& cloud);
  virtual ~OctreeBuilder() = default;

  /// See `RawBuffer::Append`. The last call before the build must flush.
  Result Append(std::span<const char> records, bool flush) { return raw_.Append(records, flush); }
  /// See `RawBuffer::FinishSpill`.
  Result FinishAppends() { return raw_.FinishSpill(); }

  /// Builds and commits iteration 0; `kRemark` if points were dropped. The caller holds the whole
  /// repository, and after a failure takes back what the cloud has been given.
  Result Build(const BuildHooks& hooks, NUVPCBuilderObserver* observer);

 protected:
  /// What is subtracted from every position.
  virtual Vec3<Real> ChooseOrigin() const;
  /// Sets the root cube and its placement, for the data box.
  virtual Result ComputeRootMortonCube();
  virtual Result BuildLOD(NUVPCBuilderObserver* observer);

  NUVPointCloudImpl& cloud_;
  BuildStreams streams_;
  RawBuffer<Real> raw_;
  Vec3<Real> origin_;
  WYNMathBox data_box_;  ///< Of the stored positions. It becomes the root's box.
  WYNMathBox root_cube_;
  SeedPlacement placement_;

 private:
  Result WritePoints(BuildJob& job);
  Result SweepSortedRecords(BuildJob& job, const MortonOrder<Real>& order);
  Result Store(BuildJob& job, const BuildHooks& hooks);
  void PublishBuildResults(const BuildJob& job, NUVPCUpdateIteration& iteration);
  Result BuildStrictMortonAccelerator(BuildJob& job, const BuildHooks& hooks);
  Result SplitFiles(BuildJob& job);
  Result CommitIteration();
};

/// Builds the new scan of an update in the frame of the cloud that it will be merged into, so that
/// a position has the same code in both.
template <class Real>
class UpdateAuxiliaryBuilder final : public OctreeBuilder<Real> {
 public:
  /// `reference` must outlive the build.
  UpdateAuxiliaryBuilder(NUVPointCloudImpl& cloud, const NUVPointCloudImpl& reference)
      : OctreeBuilder<Real>(cloud), reference_(reference) {}

 private:
  Vec3<Real> ChooseOrigin() const override;
  Result ComputeRootMortonCube() override { return ComputeUpdateSeedPlacement(); }
  /// Nobody ever looks at this cloud.
  Result BuildLOD(NUVPCBuilderObserver* /*observer*/) override { return kOk; }
  Result ComputeUpdateSeedPlacement();

  const NUVPointCloudImpl& reference_;
};

/// Asks the observer, if there is one and a user behind it: `kBuildCancelled` or `kOk`.
Result CheckCancellation(NUVPCBuilderObserver* observer);

}  // namespace nuvpc
