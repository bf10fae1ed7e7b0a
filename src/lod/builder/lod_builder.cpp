/*
 * Builds the level-of-detail set of one update iteration. BuildLODSet checks the settings, loads
 * the node tree and opens the positions, then runs an LODBuilder for the cloud's coordinate type.
 * The builder's steps share `selection_`: it first receives the leaves, then their samples, then a
 * level for each sample, and is finally turned into the nodes and ids of the set. Each step relies
 * on the one before, so their order in Run is fixed.
 */
#include "lod/builder/lod_builder.h"

#include <cmath>
#include <limits>

#include "core/morton.h"
#include "core/observed_step.h"
#include "lod/builder/selection.h"

namespace nuvpc {
namespace {

constexpr i32 kMaxLevelCount = 20;
constexpr u32 kOctants = 8;
/// A set's size in bytes has 32 bits, with room to spare here for the header.
constexpr u64 kMaxSetPoints = (std::numeric_limits<u32>::max() - kKiB) / sizeof(LODPointIdEntry);

template <class Real>
class LODBuilder {
 public:
  // `tree` must not be empty, and it must outlive the builder, which keeps a view of it.
  // `settings_` is declared before `selection_` because the spacing is read through it during
  // initialisation.
  LODBuilder(const NUVPointCloudImpl& cloud, std::span<const NodeEntry> tree,
             const SeedPlacement& placement, const NUVPCInputStream& positions)
      : settings_(cloud.GetSettings()),
        selection_{tree, positions, {}, settings_.GetLODSpacing()},
        // A cloud of an old layout may have no frame yet; its octants divide its box.
        frame_(InitMortonQuantizer<Real>(cloud.GetMortonSeed().value_or(tree.back().box),
                                         placement)) {}

  Result Run(NUVPCObserver* observer, LODSet& set) {
    ObservedStep step(observer, kOctants, kStepLevelOfDetail);
    NUVPC_TRY(ListLeaves());
    NUVPC_TRY(Select());
    // Must come before the levels are built: sample turns there and the point count in the header
    // have 32 bits.
    if (selection_.SampleCount() > kMaxSetPoints) return kUnexpected;
    const i32 level_count = CountLevels();
    NUVPC_TRY(BuildLevelHierarchy(selection_, level_count));
    // Node boxes come from the Morton frame's cells, not from the extent of the points inside.
    const auto cell_of = [this](const NodeEntry& node) {
      return GetNodeCellBox(frame_, node.code, node.depth);
    };
    NUVPC_TRY(EmitLODNodes<Real>(selection_, level_count, cell_of, set));
    Describe(set);
    for (u32 octant = 0; octant < kOctants; ++octant) step.Progress(1);
    step.End();
    return kOk;
  }

 private:
  // Goes breadth first through each of the root's octants, so that each leaf is recorded with the
  // octant it lies in. A root without children is itself the leaf, under octant 0.
  Result ListLeaves() {
    const NodeEntry& root = selection_.Root();
    if (!root.HasChildren()) return AddLeaf(root, 0);
    for (u32 octant = 0; octant < kOctants; ++octant) {
      if (!root.HasChild(octant)) continue;
      std::vector<u64> queue{root.Child(octant)};
      // The queue grows while it is read, hence the index instead of an iterator. `node` refers
      // into the tree, so it stays valid when the queue reallocates.
      for (std::size_t next = 0; next < queue.size(); ++next) {
        const NodeEntry& node = selection_.tree[queue[next]];
        if (!node.HasChildren()) NUVPC_TRY(AddLeaf(node, octant));
        for (u32 child = 0; child < kOctants; ++child) {
          if (node.HasChild(child)) queue.push_back(node.Child(child));
        }
      }
    }
    return kOk;
  }

  Result AddLeaf(const NodeEntry& node, u32 octant) {
    const u64 stored = selection_.positions.GetSize() / sizeof(Vec3<Real>);
    // Samples name their point within the leaf by a 32-bit index.
    if (node.point_count >= std::numeric_limits<u32>::max()) return kFail;
    if (node.first_point + node.point_count > stored) return kFail;
    if (node.point_count != 0) selection_.leaves.push_back({&node, octant, {}, {}});
    return kOk;
  }

  Result Select() {
    // Zero means that no spacing was set. It has to be known before the levels are built, where it
    // is the radius of the first thinning pass.
    if (selection_.spacing == 0) {
      NUVPC_TRY(EstimateSpacing(selection_, settings_.GetMaxLODPoints()));
    }
    if (selection_.Root().HasChildren()) {
      NUVPC_TRY(SelectVoxelPoints(selection_));
      return ApproachTargets(selection_, settings_);
    }
    // A cloud of one leaf is its own level of detail.
    return selection_.ForEachLeaf([](LODLeaf<Real>& leaf, auto positions) {
      for (u32 i = 0; i < positions.size(); ++i) leaf.samples.push_back({positions[i], i});
    });
  }

  /// Enough for the points if the root takes its share and each level twice the one above.
  i32 CountLevels() const {
    const u64 root_points = settings_.GetMaxLODRootPoints();
    if (root_points == 0) return settings_.GetMaxLODLevel();
    // A requested number of points takes precedence over the number actually selected.
    const u64 points =
        settings_.GetLODPoints() != 0 ? settings_.GetLODPoints() : selection_.SampleCount();
    // `count` levels hold 2^count - 1 root shares. For 10000 points and a root share of 1000, the
    // levels hold 1000, 3000, 7000 and then 15000, so the count is 4.
    i32 count = 1;
    while (count < kMaxLevelCount && ((u64{1} << count) - 1) * root_points < points) ++count;
    return count;
  }

  void Describe(LODSet& set) const {
    // Relies on the set order ending with a deepest node, so the nodes must have been emitted and
    // sorted. A set without nodes gets a depth of 1.
    const i32 deepest = set.nodes.empty() ? kRootDepth : set.nodes.back().key.depth;
    set.info.header = {.version = NUVPCLODNodeCache::kVersion,
                       .lod_count = static_cast<u32>(set.nodes.size()),
                       .point_count = static_cast<u32>(selection_.SampleCount()),
                       .point_meta_size = sizeof(Vec3<Real>) + sizeof(Colour),
                       .depth = deepest - kRootDepth + 1};
    set.info.spacing = selection_.spacing;
    set.info.origin = selection_.Root().box.Centre();
  }

  const NUVPointCloudSettings& settings_;
  LODSelection<Real> selection_;
  const MortonQuantizer<Real> frame_;
};

Result CheckSettings(const NUVPointCloudSettings& settings) {
  const bool levels = settings.GetMaxLODLevel() >= 1 && settings.GetMaxLODLevel() <= kMaxLevelCount;
  // The comparison already rejects NaN, while infinity needs the second test. Zero passes, as it
  // asks for an estimate.
  const bool spacing = settings.GetLODSpacing() >= 0 && std::isfinite(settings.GetLODSpacing());
  return levels && spacing ? kOk : kInvalidArgument;
}

Result LoadTree(const NUVPointCloudImpl& cloud, u64 iteration, NodeStore& store) {
  const NUVPCContainer* table = cloud.GetContainerByMask(kNodeTableMask);
  if (!table) return kFail;
  NUVPC_TRY(store.AttachContainer(static_cast<const NUVPCAcceleratorContainer*>(table)));
  NodeIdSet removed;
  NodeIdSet added;
  NUVPC_TRY(store.LoadIteration(iteration, cloud.GetUpdateIterationCache(), removed, added));
  // The builder takes the last entry's box when the cloud has no Morton seed, so an empty tree has
  // to stop here.
  return store.Entries().empty() ? kFail : kOk;
}

}  // namespace

Result BuildLODSet(const NUVPointCloudImpl& cloud, u64 iteration, NUVPCObserver* observer,
                   LODSet& set) {
  if (!cloud.GetDataRepository()) return kUnexpected;
  NUVPC_TRY(CheckSettings(cloud.GetSettings()));
  // Must outlive the builder, whose leaves point at the entries of this store.
  NodeStore store(cloud);
  NUVPC_TRY(LoadTree(cloud, iteration, store));
  NUVPCUpdItrAcceleratorPayload payload;
  NUVPC_TRY(cloud.GetUpdateIterationCache().GetUpdItrAcceleratorPayload(iteration, payload));
  const NUVPCContainer* container = cloud.GetContainer(kPositionName);
  if (!container) return kInvalidArgument;
  const std::unique_ptr<NUVPCInputStream> positions = container->CreateInputStream();
  if (!positions) return kFail;

  // Describe fills in the rest of the info and leaves the id alone. The id is set even if the
  // build then fails.
  set.info.id = iteration;
  // `real` is passed only for its type, which selects float or double positions.
  return WithReal(cloud.GetCoordinateSystem(), [&](auto real) {
    return LODBuilder<decltype(real)>(cloud, store.Entries(), payload.seed, *positions)
        .Run(observer, set);
  });
}

}  // namespace nuvpc
