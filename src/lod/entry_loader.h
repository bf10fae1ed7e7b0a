// Filling the entries of the view cache.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/query_evaluator.h"
#include "lod/gatherer.h"
#include "lod/node_cache.h"

namespace nuvpc {

/// The points of one node. A load writes them and then sets `complete`; until the cache's next
/// update nobody writes them again.
struct LODCacheEntry {
  explicit LODCacheEntry(const LODNodeEntry& of) : node(of) {}

  const LODNodeEntry& node;
  /// All of the node's points. They outlast a change of the query.
  std::vector<char> raw_records;
  /// Those that pass, unless all do.
  std::vector<char> passing_records;
  u32 accepted = 0;
  std::atomic<bool> complete = false;
  /// Why the last load could not fill it; `kOk` if none has tried since it was emptied.
  std::atomic<Result> failure = kOk;
};

/// The state of one load. It is made on the host's thread, where it takes what it needs of the
/// cloud's containers, and is then used by one thread. It borrows all that it is given.
class LODEntryLoader {
 public:
  LODEntryLoader(const NUVPointCloudImpl& cloud, const NUVPCLODNodeCacheImpl& nodes,
                 const NUVPCMetaDataInfo& layout, Expression expression);

  /// The node cache's load must be complete. A failure leaves the entry incomplete; it is
  /// `kCloudChanged` once another process has committed since the cloud was read.
  Result Fill(LODCacheEntry& entry);

 private:
  /// Where the values of one attribute come from.
  struct Source {
    std::unique_ptr<NUVPCContainer> container;
    /// Volatile attributes have no companion stream, and nor has any in an older set.
    bool has_companion = false;
    std::unique_ptr<NUVPCInputStream> companion;
    std::vector<char> values;  ///< Of the node at hand.
  };

  Result FillFromStreams(LODCacheEntry& entry);
  /// Makes the gatherer, from the node cache's ids or, where it keeps none, from ids read for this
  /// load alone.
  Result PrepareGatherer();
  void AddSource(const std::string& name);
  Result ReadValues(const std::string& name, const LODNodeEntry& node, PointColumn& column);
  Result ReadRawRecords(LODCacheEntry& entry);
  Result ComputeQueryMask(const LODCacheEntry& entry);
  NUVPointCloudNode OctreeNodeOf(const LODKey& key) const;

  const NUVPointCloudImpl& cloud_;
  const NUVPCLODNodeCacheImpl& nodes_;
  const NUVPCMetaDataInfo& layout_;
  const Expression expression_;
  std::map<std::string, Source> sources_;
  std::optional<LODSet> ids_;            // The set with its ids, where the node cache has none.
  std::optional<LODGatherer> gatherer_;  // Made for the first attribute without a companion.
  std::vector<bool> passes_;
};

}  // namespace nuvpc
