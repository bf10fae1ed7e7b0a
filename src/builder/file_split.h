// Cutting the attribute streams of a new cloud into files of a limited size.
#pragma once

#include <vector>

#include "builder/passes.h"
#include "nuvpc/point_cloud.h"

namespace nuvpc {

/// The number of points in each file. What it does not cover goes into a last file.
using FileSplitTable = std::vector<u64>;

/// Adds up the leaves, breadth first below each child of the root, and ends a file with the leaf
/// that takes its positions past `max_bytes`.
Result BuildFileSplitTable(const NUVPointCloudImpl& cloud, u64 max_bytes, FileSplitTable& table);

/// Stores the table and hands it to the repository.
Result StoreFileSplitTable(BuildJob& job, FileSplitTable table);

/// Replaces each attribute stream by a split one.
Result SplitAttributeStreams(BuildJob& job);

}  // namespace nuvpc
