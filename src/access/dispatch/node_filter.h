// Taking a node's passing records out of the page cache, and putting edited ones back.
#pragma once

#include <vector>

#include "access/cache/page_cache.h"

namespace nuvpc {

/// Some of one node's records. Reuse it from node to node: it allocates only to grow.
struct WorkBuffer {
  std::vector<bool> mask;  ///< For each point of the node, whether its record is here.
  u64 count = 0;           ///< The set bits of `mask`.
  /// Starts with those records, in the byte layout of a page of `count` points.
  std::vector<char> records;
};

/// Nodes must fit one page, and that page must be in L1. Any number of threads may use a filter,
/// each with its own buffer, while no page moves.
class NodeFilter {
 public:
  /// A null expression lets every point pass.
  NodeFilter(const NUVPointCloudImpl& cloud, const PageCache& cache, Expression expression)
      : cloud_(cloud), cache_(cache), expression_(std::move(expression)) {}

  bool IsActive() const { return expression_ != nullptr; }

  /// Copies the passing records into `buffer` and has `node` count only them. Without an expression
  /// it touches neither and answers `kUnchanged`.
  Result FilterNodePointsByQuery(NUVPointCloudNode& node, WorkBuffer& buffer) const;
  /// Copies all the node's records, for a client whose edits may yet be refused.
  void CopyNodePoints(const NUVPointCloudNode& node, WorkBuffer& buffer) const;
  /// Puts the editable attributes of the records that were taken from `node` back into its page,
  /// and writes no other byte. `keep`, if given, has one bit per record: whether to store it.
  void StoreEdits(const NUVPointCloudNode& node, WorkBuffer& buffer,
                  const std::vector<bool>* keep = nullptr) const;

  /// A digest of the node's values of the attributes that are, or are not, editable, so that a walk
  /// can tell whether a client has written into a page that it was handed to read.
  u64 Fingerprint(const NUVPointCloudNode& node, bool editable) const;

  /// Sets one flag per point; `kUnchanged` if the node passes as a whole. Here the page may be
  /// anywhere, as long as it is clean: what is not in L1 is read from the streams.
  Result SelectPoints(const NUVPointCloudNode& node, std::vector<bool>& passes) const;

 private:
  void Gather(const NUVPointCloudNode& node, WorkBuffer& buffer) const;

  const NUVPointCloudImpl& cloud_;
  const PageCache& cache_;
  Expression expression_;
};

}  // namespace nuvpc
