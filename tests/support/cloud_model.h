// A whole cloud as plain vectors, and the one check that judges a real cloud by it.
#pragma once

#include <functional>

#include "support/scans.h"

namespace nuvpc {

using PointPredicate = std::function<bool(const TestPoint&)>;

struct CloudModel {
  /// The points of each iteration as they are stored, sorted by id.
  std::vector<TestPoints> iterations;

  void Update(const TestScan& scan, const UpdateConfig& config, const WYNMathPoint& origin = {},
              CoordinateSystem system = CoordinateSystem::kFloat);
  /// Follows `EditPoints`, which is about to run on `cloud`. An edit shows in every iteration that
  /// shares the stored point; which those are is the engine's choice, so the cloud is asked.
  void Edit(NUVPointCloudImpl& cloud, const PointPredicate& passes);
};

TestPoints Shifted(TestPoints points, const WYNMathVector& by);

enum class Walk { kTraverse, kDispatch };

/// What a walk hands over, sorted by id.
Result CollectPoints(NUVPointCloudImpl& cloud, Walk walk, TestPoints& points);
/// Changes the colour and the label of every point that passes the cloud's query, by `Edited`.
Result EditPoints(NUVPointCloudImpl& cloud, Walk walk);
TestPoint Edited(TestPoint point);

/// Checks the current iteration as `ExpectCloudMatches` does, without switching.
void ExpectIterationHolds(NUVPointCloudImpl& cloud, const TestPoints& expected);

/// Checks every iteration: its points by each way of reading them, its tree and its level of
/// detail, and that no lock is left. The cloud must have no query, and ends where it stood.
void ExpectCloudMatches(NUVPointCloudImpl& cloud, const CloudModel& model);

}  // namespace nuvpc
