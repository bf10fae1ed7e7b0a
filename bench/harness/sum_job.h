// The job by which reading is measured: summing x over a cloud that is larger than its cache.
#pragma once

#include <functional>

#include "harness/hall_cloud.h"

namespace bench {

/// Adds the x of each record to `sum`, and counts it.
void SumX(const char* records, u64 count, const nuvpc::RecordLayout& layout, PointTotals& sum);

/// Runs `job` twice on 20 M points with a cache of 128 MiB, and checks the count and sum that it
/// returns. The figure is the time of the second run over that of a plain loop on one thread, which
/// only reads positions and colours page by page and interleaves them.
double TimesThePlainLoop(const std::function<PointTotals(NUVPointCloudImpl&)>& job);

}  // namespace bench
