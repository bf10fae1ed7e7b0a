/*
 * Runs each chosen benchmark three times and prints the medians. The macros fill two registries
 * before `main`, and `Run` then either executes one job or hands benchmarks to `RunBenchmark`,
 * which lets `Note` reach the library's state through `current_run`. `PeakResidentMiB` is the
 * counterpart of the job branch: it starts this executable again and reads the peak from a file
 * that the child writes. Failures travel as exceptions up to `main`, which turns them into exit
 * status 1.
 */
#include "harness/harness.h"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRuns = 3;
constexpr std::string_view kJobFlag = "--job";

// Filled before main, so they must come into being on first use.
auto& Benchmarks() {
  static std::map<std::string, double (*)()> benchmarks;
  return benchmarks;
}
auto& Jobs() {
  static std::map<std::string, void (*)(const fs::path&)> jobs;
  return jobs;
}

// Set while a benchmark is running and null otherwise, as in a job's process, where `Note` then
// does nothing.
benchmark::State* current_run = nullptr;
/// What `NoteFigure` was given in the runs of the current benchmark.
std::map<std::string, std::vector<double>> noted_figures;

// Sorts a copy of its own. The values must not be empty; 5, 1 and 3 give index 1 of the sorted
// values, which is 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// The system's own count for a child would include what its parent held.
double OwnPeakResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string word;
  // Leaves the stream right before the number. If the label never comes, the next extraction fails
  // and `Require` reports it.
  while (status >> word && word != "VmHWM:") {
  }
  double kibibytes = 0;
  Require(static_cast<bool>(status >> kibibytes), "the system tells the peak resident size");
  return kibibytes / nuvpc::kKiB;
}

void RunBenchmark(const std::string& name, double (*measure)()) {
  std::vector<double> figures;
  std::string failure;
  const auto run = [&](benchmark::State& state) {
    current_run = &state;
    // The library's loop has to run to its end, so exceptions are caught inside it and kept for
    // later. After a failure the remaining repetitions no longer measure.
    for ([[maybe_unused]] const auto iteration : state) {
      try {
        if (failure.empty()) state.counters["figure"] = figures.emplace_back(measure());
      } catch (const std::exception& error) {
        failure = error.what();
      }
    }
    current_run = nullptr;
  };
  // With one iteration per repetition, each figure is one whole call of `measure`; left alone, the
  // library would choose the number of iterations itself.
  benchmark::RegisterBenchmark(name.c_str(), run)
      ->Iterations(1)
      ->Repetitions(kRuns)
      ->Unit(benchmark::kSecond);
  // The default reporter does not survive its first use.
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_None);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Otherwise the next benchmark's call would run this one again.
  benchmark::ClearRegisteredBenchmarks();

  // Comes before the check on the count, because a failure also leaves figures out and its message
  // says more.
  if (!failure.empty()) throw std::runtime_error(name + ": " + failure);
  Require(figures.size() == kRuns, "the benchmark runs three times");
  std::printf("%s %.2f\n", name.c_str(), Median(figures));
  // The exchange empties the notes, so the next benchmark starts without them.
  for (const auto& [note, values] : std::exchange(noted_figures, {})) {
    std::printf("%s %s %.2f\n", name.c_str(), note.c_str(), Median(values));
  }
  std::fflush(stdout);
}

void Run(const std::vector<std::string>& arguments) {
  // These are the four words that `PeakResidentMiB` passes: flag, job, directory and report file.
  // An unknown job makes `at` throw, and the parent sees a status other than 0.
  if (arguments.size() == 4 && arguments[0] == kJobFlag) {
    Jobs().at(arguments[1])(arguments[2]);
    std::ofstream(arguments[3]) << OwnPeakResidentMiB();
    return;
  }
  // Without names all benchmarks run, in alphabetical order, and the loop below has nothing to do.
  if (arguments.empty()) {
    for (const auto& [name, measure] : Benchmarks()) RunBenchmark(name, measure);
  }
  for (const std::string& name : arguments) {
    // Asked first, since `operator[]` would insert a null function for an unknown name.
    if (!Benchmarks().contains(name)) {
      std::string message = "no benchmark is named " + name + "; there are:";
      for (const auto& known : Benchmarks()) message += " " + known.first;
      throw std::runtime_error(message);
    }
    RunBenchmark(name, Benchmarks()[name]);
  }
}

}  // namespace

void Require(bool condition, std::string_view expectation) {
  if (!condition) throw std::runtime_error("expected that " + std::string(expectation));
}

void Check(nuvpc::Result result, std::string_view doing) {
  if (nuvpc::Failed(result)) {
    throw std::runtime_error(std::string(doing) + ": " + nuvpc::Describe(result));
  }
}

double Yardsticks(double seconds, u64 points) {
  std::vector<u64> numbers(points);
  // The generator has its default seed, so equal counts sort equal numbers. Filling the vector is
  // not timed. A job of 30 s where the sort takes 2 s gives 15.
  std::generate(numbers.begin(), numbers.end(), std::mt19937_64());
  const double yardstick = Seconds([&] { std::sort(numbers.begin(), numbers.end()); });
  Require(std::is_sorted(numbers.begin(), numbers.end()), "the yardstick sorts");
  Note("seconds", seconds);
  Note("yardstick", yardstick);
  return seconds / yardstick;
}

void Note(std::string_view name, double value) {
  if (current_run) current_run->counters[std::string(name)] = value;
}

void NoteFigure(std::string_view name, double value) {
  Note(name, value);
  noted_figures[std::string(name)].push_back(value);
}

double PeakResidentMiB(std::string_view job, const fs::path& directory) {
  const ScratchDirectory scratch;
  const fs::path report = scratch.Path() / "peak";
  // The link leads to the running executable, so the child has the same jobs registered.
  std::vector<std::string> words{fs::read_symlink("/proc/self/exe"), std::string(kJobFlag),
                                 std::string(job), directory, report};
  // The extra element stays null and ends the list, as `posix_spawn` requires. The others point
  // into `words`, which must not change before the call.
  std::vector<char*> argv(words.size() + 1);
  std::transform(words.begin(), words.end(), argv.begin(), [](auto& word) { return word.data(); });

  pid_t child = 0;
  int status = 0;
  // The status is 0 only if the child exited by itself with 0, so a child killed by a signal fails
  // here too.
  Require(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) == 0 &&
              waitpid(child, &status, 0) == child && status == 0,
          "the fresh process does its job");
  double peak = 0;
  Require(static_cast<bool>(std::ifstream(report) >> peak), "the fresh process reports its peak");
  return peak;
}

ScratchDirectory::ScratchDirectory()
    : path_(fs::temp_directory_path() / ("nuvpc-bench-" + nuvpc::WYNUuid().UUID_to_chaine())) {
  fs::create_directory(path_);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  // The overload with an error code does not throw for a failed removal, which in a destructor
  // would end the process.
  fs::remove_all(path_, ignored);
}

bool RegisterBenchmark(const char* name, double (*measure)()) {
  return Benchmarks().emplace(name, measure).second;
}

bool RegisterJob(const char* name, void (*job)(const fs::path&)) {
  return Jobs().emplace(name, job).second;
}

}  // namespace bench

int main(int argc, char** argv) {
  // Takes the library's own flags out of `argv`, so that `Run` sees only what is left.
  benchmark::Initialize(&argc, argv);
  try {
    bench::Run({argv + 1, argv + argc});
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "nuvpc_bench: " << error.what() << '\n';
    return 1;
  }
}
