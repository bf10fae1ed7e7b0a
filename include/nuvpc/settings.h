// The tuning values of a cloud.
#pragma once

#include "nuvpc/meta_data.h"

namespace nuvpc {

/// Settings are not stored: a cloud copies those given to `Create` or `Open`. Change the copy only
/// between calls, and before the first walk if the change concerns the cache.
class NUVPointCloudSettings {
 public:
  /// The precision of a new cloud's positions. An opened cloud keeps the one it was built with.
  CoordinateSystem GetCoordinateSystem() const { return coordinate_system_; }
  void SetCoordinateSystem(CoordinateSystem system) { coordinate_system_ = system; }

  // Building.

  /// The memory budget of a build, whose sort, merge and attribute streams hold up to about twice
  /// this. The node table and the level of detail come on top.
  u64 GetMaxBuilderBytes() const { return max_builder_bytes_; }
  void SetMaxBuilderBytes(u64 bytes) { max_builder_bytes_ = bytes; }
  /// The leaf capacity. A build drops the points beyond it in one finest cell.
  u32 GetMaxBuilderLeafPoints() const { return max_builder_leaf_points_; }
  void SetMaxBuilderLeafPoints(u32 points) { max_builder_leaf_points_ = points; }
  /// In a repository that splits files, a file ends once its positions exceed this size.
  u64 GetMaxSplittedFilesBytes() const { return max_split_file_bytes_; }
  void SetMaxSplittedFilesBytes(u64 bytes) { max_split_file_bytes_ = bytes; }
  /// Whether to drop a point that repeats the position and colour of the one sorted before it.
  bool GetRemoveDuplicates() const { return remove_duplicates_; }
  void SetRemoveDuplicates(bool remove) { remove_duplicates_ = remove; }
  /// Whether to store positions relative to the centre of the data; see the cloud's `GetOrigin`.
  bool GetBuilderTransformOrigin() const { return transform_origin_; }
  void SetBuilderTransformOrigin(bool transform) { transform_origin_ = transform; }

  // The page cache.

  u64 GetMaxCacheBytes() const { return max_cache_bytes_; }
  void SetMaxCacheBytes(u64 bytes) { max_cache_bytes_ = bytes; }
  u32 GetMaxL1CachePage() const { return max_l1_pages_; }
  void SetMaxL1CachePage(u32 pages) { max_l1_pages_ = pages; }
  u32 GetMaxL2CachePage() const { return max_l2_pages_; }
  void SetMaxL2CachePage(u32 pages) { max_l2_pages_ = pages; }
  /// The page size in points. The cache raises it to the size of the largest leaf.
  u32 GetPointPerPage() const { return points_per_page_; }
  void SetPointPerPage(u32 points) { points_per_page_ = points; }
  /// Subtrees of at most this many points are handed out as one node; 0 hands out leaves.
  u32 GetLoadableNode() const { return loadable_node_; }
  void SetLoadableNode(u32 points) { loadable_node_ = points; }

  // The level of detail.

  /// The number of levels, 1 to 20, when `GetMaxLODRootPoints` is 0.
  u16 GetMaxLODLevel() const { return max_lod_level_; }
  void SetMaxLODLevel(u16 levels) { max_lod_level_ = levels; }
  /// The voxel edge of the finest level; 0 has it estimated.
  double GetLODSpacing() const { return lod_spacing_; }
  void SetLODSpacing(double spacing) { lod_spacing_ = spacing; }
  /// Limits `GetLODPoints` and the sample from which the spacing is estimated.
  u32 GetMaxLODPoints() const { return max_lod_points_; }
  void SetMaxLODPoints(u32 points) { max_lod_points_ = points; }
  /// The number of points to aim for: a larger selection is thinned to it, a smaller one is topped
  /// up from the leaves as far as that goes; 0 takes as many as the spacing gives.
  u32 GetLODPoints() const { return lod_points_; }
  void SetLODPoints(u32 points) { lod_points_ = points; }
  /// Decides the number of levels: the fewest for which R, 3R, 7R, ... (each twice the one before,
  /// plus R) reaches the points of the level of detail. The coarsest level then holds what the
  /// thinning leaves, which on surfaces is often far fewer than R.
  u32 GetMaxLODRootPoints() const { return max_lod_root_points_; }
  void SetMaxLODRootPoints(u32 points) { max_lod_root_points_ = points; }
  /// A share of the cloud to reach, in percent: while fewer points are selected, the spacing is
  /// made finer, at most three times, so a cloud may end below it. 0 sets none.
  u32 GetLODPercentage() const { return lod_percentage_; }
  void SetLODPercentage(u32 percent) { lod_percentage_ = percent; }

 private:
  static constexpr u32 kUnlimitedPages = 0x7FFFFFFF;  // Two of them still add up in 32 bits.

  CoordinateSystem coordinate_system_ = CoordinateSystem::kFloat;
  u64 max_builder_bytes_ = kGiB;
  u32 max_builder_leaf_points_ = 16'384;
  u64 max_split_file_bytes_ = kGiB;
  bool remove_duplicates_ = false;
  bool transform_origin_ = false;
  u64 max_cache_bytes_ = kGiB;
  u32 max_l1_pages_ = kUnlimitedPages;
  u32 max_l2_pages_ = kUnlimitedPages;
  u32 points_per_page_ = 131'072;
  u32 loadable_node_ = 0;
  u16 max_lod_level_ = 10;
  double lod_spacing_ = 0;
  u32 max_lod_points_ = 1'000'000;
  u32 lod_points_ = 0;
  u32 max_lod_root_points_ = 10'000;
  u32 lod_percentage_ = 0;
};

}  // namespace nuvpc

using nuvpc::NUVPointCloudSettings;
