// What the node records of a loaded tree imply, checked before anything trusts them.
#pragma once

#include <span>

#include "core/morton.h"
#include "core/node_store.h"

namespace nuvpc {

/// `kTreeDamaged` unless a root, read without its tree, has a box for its points and holds no more
/// than the `stored_points` points of the streams.
Result CheckRootRecord(const NodeEntry& root, u64 stored_points);

/// `kTreeDamaged` unless the tree is one that a build or an update can have written: each node
/// counts what its children count, the leaves own disjoint runs among the `stored_points` points of
/// the streams, and each child's points lie in its parent's box, which none lacks. `table` holds
/// children before their parents, as a load numbers them.
Result CheckTreeShape(std::span<const NodeEntry> table, u64 stored_points);

/// `kTreeDamaged` unless the leaves keep to the points that the iterations up to `iteration` added,
/// each after those of the ones before it. A leaf may take points of earlier iterations, as an
/// update leaves the points that it keeps where they are, but none beyond those of the iteration
/// that added its record (`origins`, by node). And as builds and updates store no point that no
/// leaf takes, the leaves take every point that `iteration` added. `CheckTreeShape` must have
/// passed the table.
Result CheckIterationPoints(std::span<const NodeEntry> table, std::span<const u64> origins,
                            const NUVPCUpdateIterationCache& iterations, u64 iteration);

/// `kTreeDamaged` unless each node's points lie in its cell of `frame`, the grid of its iteration.
/// A build files points by codes that it computes in the cloud's own precision, so a box may reach
/// beyond its cell by what that rounds.
Result CheckCells(std::span<const NodeEntry> table, const MortonQuantizer<double>& frame);

}  // namespace nuvpc
