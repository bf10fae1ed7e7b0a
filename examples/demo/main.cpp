// A tour of the library, written against its public headers alone.
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "demo.h"

namespace {

namespace fs = std::filesystem;

/// Makes the directory for the cloud. Only one that an earlier run has marked is ever emptied.
void ClaimDirectory(const fs::path& directory) {
  const fs::path mark = directory / "made-by-the-demo";
  if (fs::exists(mark)) fs::remove_all(directory);
  // create_directories returns false when the directory is already there, so one without the mark
  // ends here with its contents untouched.
  if (!fs::create_directories(directory)) {
    throw std::runtime_error(directory.string() + " exists and is not the demo's");
  }
  // The mark is written before the cloud is built, so a run that fails halfway leaves a directory
  // that the next run may clear.
  std::ofstream(mark) << "The next run of the demo deletes this directory.\n";
}

void Run(const fs::path& directory) {
  // Only this subdirectory is claimed and cleared. The pictures go beside it, in its parent.
  const fs::path cloud_directory = directory / "cloud";
  ClaimDirectory(cloud_directory);
  demo::BuildHall(cloud_directory);

  std::cout << "Reopening " << cloud_directory.string() << '\n';
  const std::unique_ptr<NUVPointCloudImpl> cloud = demo::NewCloud();
  demo::Check(cloud->Open(cloud_directory), "opening the cloud");
  demo::DescribeCloud(*cloud);
  demo::ShowLevels(*cloud);
  demo::CountByHeight(*cloud);
  demo::DrawTopView(*cloud, directory / "top-view.png");

  // This has to come before the two calls below: it adds iteration 1, which the second of them
  // selects.
  demo::RescanHall(*cloud);
  demo::ShowIteration(*cloud, 0, directory / "before.png");
  demo::ShowIteration(*cloud, 1, directory / "after.png");
  std::cout << "The cloud stores " << cloud->GetUpdateIterationCount() << " iterations in "
            << cloud->GetAllUpdateIterationPointCount() << " points\n";
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong command line exits with 2 and a failed run with 1, so a script can tell them apart.
  if (argc != 2) {
    std::cerr << "usage: nuvpc_demo DIRECTORY\n";
    return 2;
  }
  try {
    Run(argv[1]);
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "nuvpc_demo: " << error.what() << '\n';
    return 1;
  }
}
