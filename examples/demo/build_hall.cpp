/*
 * Scans the hall into a new cloud: the scanner fills one buffer again and again, each filling is
 * appended, and releasing the buffer completes the build while a `ProgressLine` shows its steps.
 */
#include <iostream>

#include "demo.h"
#include "hall/scanner.h"

namespace demo {

void BuildHall(const std::filesystem::path& cloud_directory) {
  hall::Scanner scanner({.points = kScanPoints});
  std::cout << "Scanning the hall from " << hall::kStations.size() << " stations\n";

  const std::unique_ptr<NUVPointCloudImpl> cloud = NewCloud();
  Check(cloud->Create(cloud_directory, scanner.Layout()), "creating the cloud");
  NUVPCInputBuffer* buffer = nullptr;
  Check(cloud->CreateInputBuffer(buffer), "creating a buffer");
  while (scanner.Fill(*buffer)) Check(cloud->Append(buffer), "appending");

  ProgressLine progress("Building, step");
  Check(cloud->ReleaseInputBuffer(buffer, &progress), "building");
}

}  // namespace demo
