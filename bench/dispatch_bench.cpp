// Handing a cloud to a client on all cores, through a cache that holds a part of it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <mutex>

#include "harness/sum_job.h"

namespace bench {
namespace {

// The smaller hall takes 320 MB, so this cache holds about two fifths of it.
NUVPointCloudSettings SmallCache() {
  NUVPointCloudSettings settings;
  settings.SetMaxCacheBytes(kTightBudgetBytes);
  return settings;
}

/// A chain of square roots, each of which has to wait for the one before.
double Churn(double value, u64 steps) {
  // From 1 the values run through the roots of 2, 3, 4 and so on. With no steps the value comes
  // back as it was.
  for (u64 step = 0; step < steps; ++step) value = std::sqrt(value * value + 1);
  return value;
}

/// Sums x over the main nodes, and spends `steps` of `Churn` for each of their points.
class Summer final : public NUVPCDispatcher {
 public:
  // The sum needs positions only. Colours are requested too, so that the job reads the same two
  // attributes as the plain loop it is compared with.
  explicit Summer(u64 steps = 0) : steps_(steps) {
    Check(RequestData(nuvpc::kPositionName, nuvpc::kRead), "requesting positions");
    Check(RequestData(nuvpc::kColourName, nuvpc::kRead), "requesting colours");
  }

  // `sum_` is not reset here, so the check on the count holds for one run per object. Callers make
  // a new `Summer` for each run.
  PointTotals Run(NUVPointCloudImpl& cloud, const nuvpc::DispatcherConfig& config) {
    Check(cloud.Dispatch(this, config, nuvpc::Algorithm::kDepthFirst), "dispatching");
    Require(sum_.count == cloud.GetPointCount(), "every point is handed over once");
    return sum_;
  }

  u64 Neighbours() const { return neighbours_; }

 private:
  nuvpc::Result Dispatch(const nuvpc::NodeTuples& tuples) override {
    // The first tuple is the main node. The others are its neighbours, which are counted below but
    // not summed, or points would enter the sum more than once.
    const auto& [records, node] = tuples.front();
    PointTotals own;
    // Summing and churning work on a local total without the lock, which is then held just for
    // three additions. Under the lock, the threads would wait for each other and the speedup would
    // vanish.
    SumX(records, node.GetClusterPoints(), GetRecordLayout(), own);
    benchmark::DoNotOptimize(Churn(own.sum_x, steps_ * own.count));

    const std::lock_guard lock(mutex_);
    sum_.count += own.count;
    sum_.sum_x += own.sum_x;
    neighbours_ += tuples.size() - 1;
    return nuvpc::kUnchanged;
  }

  const u64 steps_;
  std::mutex mutex_;
  PointTotals sum_;
  u64 neighbours_ = 0;
};

NUVPC_BENCHMARK(dispatch) {
  return TimesThePlainLoop([](NUVPointCloudImpl& cloud) { return Summer().Run(cloud, {}); });
}

NUVPC_BENCHMARK(dispatch_speedup) {
  constexpr double kSecondsPerPoint = 200e-9;
  constexpr u64 kTrialSteps = 10'000'000;
  constexpr u32 kThreads = 8;
  const auto cloud = OpenCloud(SharedHall(kHallPoints).directory, SmallCache());
  const double trial = Seconds([] { benchmark::DoNotOptimize(Churn(1, kTrialSteps)); });
  // Turns a time per point into steps on this machine: if the 10,000,000 trial steps take 0.02 s,
  // a step takes 2 ns and 200 ns make 100 steps.
  const auto steps = static_cast<u64>(std::lround(kSecondsPerPoint * kTrialSteps / trial));

  const auto time = [&](u32 threads) {
    return Seconds([&] { Summer(steps).Run(*cloud, {.max_threads = threads}); });
  };
  const double alone = time(1);
  Note("ns_per_point_alone", alone / static_cast<double>(cloud->GetPointCount()) * 1e9);
  // With 8 s alone and 1.25 s on eight threads, the figure is 6.4.
  return alone / time(kThreads);
}

NUVPC_FRESH_PROCESS_JOB(dispatch_neighbours) {
  Summer summer;
  // The opened cloud is a temporary that lives to the end of this statement, and so through the
  // whole run.
  summer.Run(*OpenCloud(directory, SmallCache()), {.neighbours = nuvpc::kAllNeighbours});
  Require(summer.Neighbours() > 0, "the clusters have neighbours");
}

NUVPC_BENCHMARK(dispatch_memory) {
  // The hall is built in this process and before the clock starts, so neither the child's peak nor
  // the noted seconds include the build.
  const std::filesystem::path& directory = SharedHall(kLargeHallPoints).directory;
  double peak = 0;
  Note("seconds", Seconds([&] { peak = PeakResidentMiB("dispatch_neighbours", directory); }));
  return peak;
}

}  // namespace
}  // namespace bench
