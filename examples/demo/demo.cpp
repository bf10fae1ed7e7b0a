/*
 * Holds the helpers that the demo's steps share: failed results become exceptions, and a
 * `ProgressLine` prints dots. Each `BeginStep` resets its counts, and `Progress` and `EndStep`
 * both go through `Draw`, which adds just the dots still lacking.
 */
#include "demo.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <string>

namespace demo {
namespace {

constexpr nuvpc::u64 kDotsPerStep = 5;

}  // namespace

void Check(nuvpc::Result result, std::string_view doing) {
  if (nuvpc::Failed(result)) {
    throw std::runtime_error(std::string(doing) + ": " + nuvpc::Describe(result));
  }
}

std::unique_ptr<NUVPointCloudImpl> NewCloud() {
  std::unique_ptr<NUVPointCloudImpl> cloud(CreateAcceleratorImpl());
  if (!cloud) throw std::bad_alloc();
  return cloud;
}

ProgressLine::ProgressLine(std::string_view title) { std::cout << title << std::flush; }

ProgressLine::~ProgressLine() { std::cout << '\n'; }

void ProgressLine::BeginStep(nuvpc::u64 total, nuvpc::u32 step) {
  total_ = total;
  done_ = dots_ = 0;
  std::cout << ' ' << step << std::flush;
}

void ProgressLine::Progress(nuvpc::u64 amount) {
  done_ += amount;
  // With 90 of 200 done this draws up to 2 dots. A total of 0 is skipped, and `EndStep` fills the
  // bar.
  if (total_ > 0) Draw(std::min(done_, total_) * kDotsPerStep / total_);
}

void ProgressLine::EndStep(nuvpc::u32 /*step*/) { Draw(kDotsPerStep); }

void ProgressLine::Draw(nuvpc::u64 dots) {
  for (; dots_ < dots; ++dots_) std::cout << '.' << std::flush;
}

}  // namespace demo
