// A benchmark is a function that does a job once, checks its outcome and returns a figure:
//
//   NUVPC_BENCHMARK(build) { ...; return bench::Yardsticks(seconds, points); }
//
// It is run three times, and its report ends with the line "NAME FIGURE", the median, and a line
// for each `NoteFigure`.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "nuvpc/nuvpc.h"

namespace bench {

using nuvpc::u32;
using nuvpc::u64;

/// Both end the benchmark without a figure.
void Require(bool condition, std::string_view expectation);
void Check(nuvpc::Result result, std::string_view doing);

/// The wall-clock time of `job`.
template <class Job>
double Seconds(Job&& job) {
  const auto start = std::chrono::steady_clock::now();
  job();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Expresses a time in a unit that travels between machines: the time that one thread takes, now,
/// to `std::sort` as many random 64-bit numbers as the job has points.
double Yardsticks(double seconds, u64 points);

/// Shows a value beside the figure of the current run.
void Note(std::string_view name, double value);
/// The same, and the report then ends with the line "NAME NOTE MEDIAN" as well.
void NoteFigure(std::string_view name, double value);

/// Runs a job declared with `NUVPC_FRESH_PROCESS_JOB` in a process of its own, where nothing else
/// has used memory, and returns that process's peak resident size.
double PeakResidentMiB(std::string_view job, const std::filesystem::path& directory);

/// A new directory under TMPDIR that goes with the object.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory();

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// For the two macros below.
bool RegisterBenchmark(const char* name, double (*measure)());
bool RegisterJob(const char* name, void (*job)(const std::filesystem::path&));

}  // namespace bench

#define NUVPC_BENCHMARK(name)                            \
  static double Measure_##name();                        \
  [[maybe_unused]] static const bool name##_benchmark =  \
      ::bench::RegisterBenchmark(#name, Measure_##name); \
  static double Measure_##name()

/// The body that follows gets the `directory` that was given to `PeakResidentMiB`.
#define NUVPC_FRESH_PROCESS_JOB(name)                                                      \
  static void Job_##name(const std::filesystem::path& directory);                          \
  [[maybe_unused]] static const bool name##_job = ::bench::RegisterJob(#name, Job_##name); \
  static void Job_##name(const std::filesystem::path& directory)
