/*
 * Sets the time of a reading job against that of a bare loop over the same points.
 * `TimesThePlainLoop` opens the shared hall with a small cache, checks the totals that the job
 * returns and divides its time by that of `TimePlainLoop`, which goes straight to the attribute
 * files. Jobs make their totals with `SumX`.
 */
#include "harness/sum_job.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <vector>

namespace bench {
namespace {

constexpr u64 kCacheBytes = kTightBudgetBytes;
/// What adding in another order may change, per point.
constexpr double kRounding = 1e-9;

// Overwrites the first `count` elements, which must exist. A file that ends early leaves the
// stream in a failed state and throws, while reading exactly up to the end does not.
template <class Value>
void ReadValues(std::ifstream& file, std::vector<Value>& values, u64 count) {
  file.read(reinterpret_cast<char*>(values.data()),
            static_cast<std::streamsize>(count * sizeof(Value)));
  Require(file.good(), "a stream holds every point");
}

double TimePlainLoop(const HallCloud& hall, u64 page) {
  struct Record {
    nuvpc::Vec3<float> position;
    nuvpc::Colour colour;
  };
  std::ifstream position_file(hall.directory / nuvpc::kPositionName, std::ios::binary);
  std::ifstream colour_file(hall.directory / nuvpc::kColourName, std::ios::binary);
  std::vector<nuvpc::Vec3<float>> positions(page);
  std::vector<nuvpc::Colour> colours(page);
  std::vector<Record> records(page);
  // The files are open and the buffers allocated before the clock starts.
  return Seconds([&] {
    for (u64 first = 0; first < hall.scanned.count; first += page) {
      // The last page may be short: 10 points in pages of 4 are read as 4, 4 and 2.
      const u64 count = std::min(page, hall.scanned.count - first);
      ReadValues(position_file, positions, count);
      ReadValues(colour_file, colours, count);
      for (u64 i = 0; i < count; ++i) records[i] = {positions[i], colours[i]};
      // Nothing reads the records, so without these two calls the compiler could drop the
      // interleaving.
      benchmark::DoNotOptimize(records.data());
      benchmark::ClobberMemory();
    }
  });
}

}  // namespace

void SumX(const char* records, u64 count, const nuvpc::RecordLayout& layout, PointTotals& sum) {
  // Adds to what `sum` already holds, so one total can span many nodes.
  double sum_x = 0;
  for (u64 i = 0; i < count; ++i) sum_x += layout.Position<float>(layout.Record(records, i)).x;
  sum.sum_x += sum_x;
  sum.count += count;
}

double TimesThePlainLoop(const std::function<PointTotals(NUVPointCloudImpl&)>& job) {
  const HallCloud& hall = SharedHall(kHallPoints);
  NUVPointCloudSettings settings;
  settings.SetMaxCacheBytes(kCacheBytes);
  const std::unique_ptr<NUVPointCloudImpl> cloud = OpenCloud(hall.directory, settings);

  double seconds = 0;
  double plain_seconds = 0;
  // Both times are overwritten, so the second round counts, when the first has already read the
  // files once. The sum is checked in both.
  for (int run = 0; run < 2; ++run) {
    PointTotals sum;
    seconds = Seconds([&] { sum = job(*cloud); });
    // The sums may differ by 0.02 for 20,000,000 points, since the job adds them in another order.
    Require(sum.count == hall.scanned.count &&
                std::abs(sum.sum_x - hall.scanned.sum_x) <= kRounding * sum.count,
            "the sum is that of the scanned points");
    plain_seconds = TimePlainLoop(hall, settings.GetPointPerPage());
  }
  Note("seconds", seconds);
  Note("plain_seconds", plain_seconds);
  return seconds / plain_seconds;
}

}  // namespace bench
