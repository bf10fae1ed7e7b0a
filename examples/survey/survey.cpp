// A host for a survey on map coordinates: it reads its own attributes by name, cuts a slice with
// the slicing plane, and stops a walk from other threads. It checks every answer against what it
// appended, and exits with 1 at the first that is wrong.
#include <nuvpc/nuvpc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using nuvpc::u16;
using nuvpc::u64;
using nuvpc::u8;

constexpr std::string_view kIntensityName = "INTENSITY";  // A u16.
constexpr std::string_view kClassName = "CLASS";          // A u8.
constexpr u8 kGround = 2;
constexpr u8 kBuilding = 6;

void Check(nuvpc::Result result, std::string_view what) {
  if (nuvpc::Succeeded(result)) return;
  std::cerr << what << ": " << nuvpc::Describe(result) << '\n';
  std::exit(1);
}

void Expect(bool holds, std::string_view what) {
  if (holds) return;
  std::cerr << "wrong: " << what << '\n';
  std::exit(1);
}

// A strip of 1,000 by 200 points, 20 cm apart, a million metres east and north of the map's origin.
// A roof covers the middle of the strip; its points are buildings and the others ground.
struct SurveyPoint {
  nuvpc::WYNMathPoint position;
  u16 intensity = 0;
  u8 kind = kGround;
};

constexpr nuvpc::WYNMathPoint kCorner{1'000'000.0, 1'000'000.0, 0.0};
constexpr double kSpacing = 0.2;

std::vector<SurveyPoint> Survey() {
  std::vector<SurveyPoint> points;
  for (int i = 0; i < 1000; ++i) {
    for (int j = 0; j < 200; ++j) {
      const bool roof = i >= 400 && i < 600;
      points.push_back({.position = kCorner + nuvpc::WYNMathPoint{i * kSpacing, j * kSpacing,
                                                                  roof ? 12.5 : 0.001 * j},
                        .intensity = static_cast<u16>((i * 7 + j * 13) % 4096),
                        .kind = roof ? kBuilding : kGround});
    }
  }
  return points;
}

// Sums the intensities of each class, and finds the box of the points in map coordinates.
class Tally : public NUVPCDispatcher {
 public:
  explicit Tally(const nuvpc::WYNMathPoint& origin) : origin_(origin) {}

  // The cache's layout is known here. The names are looked up once, and checked against the
  // registered sizes; a failure ends the walk with its code.
  nuvpc::Result InitTraversal(const nuvpc::TraversalConfig& /*config*/) override {
    const nuvpc::RecordLayout layout = GetRecordLayout();
    NUVPC_TRY(layout.Find(kIntensityName, intensity_));
    return layout.Find(kClassName, class_);
  }

  nuvpc::Result Dispatch(const nuvpc::NodeTuples& tuples) override {  // On all cores.
    const auto& [records, node] = tuples[0];
    const nuvpc::RecordLayout layout = GetRecordLayout();
    u64 sums[2] = {0, 0};
    nuvpc::WYNMathBox box;
    for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
      const char* record = layout.Record(records, i);
      sums[class_.Get(record) == kBuilding] += intensity_.Get(record);
      // Positions are stored relative to the origin.
      box.Add(layout.Position<double>(record) + origin_);
    }
    const std::lock_guard lock(mutex_);
    ground += sums[0];
    buildings += sums[1];
    points += node.GetClusterPoints();
    map_box.Add(box);
    return nuvpc::kUnchanged;  // Not kOk, which is kEdited: that would ask to store the records.
  }

  u64 ground = 0;
  u64 buildings = 0;
  u64 points = 0;
  nuvpc::WYNMathBox map_box;

 private:
  nuvpc::WYNMathPoint origin_;
  nuvpc::RecordField<u16> intensity_;
  nuvpc::RecordField<u8> class_;
  std::mutex mutex_;
};

void CheckTally(NUVPointCloudImpl& cloud, const std::vector<SurveyPoint>& survey) {
  Tally tally(cloud.GetOrigin());
  for (const std::string_view name : {nuvpc::kPositionName, kIntensityName, kClassName}) {
    Check(tally.RequestData(name, nuvpc::kRead), "requesting an attribute");
  }
  Check(cloud.Dispatch(&tally, {}, nuvpc::Algorithm::kDepthFirst), "dispatching");

  u64 ground = 0, buildings = 0;
  nuvpc::WYNMathBox box;
  for (const SurveyPoint& point : survey) {
    (point.kind == kBuilding ? buildings : ground) += point.intensity;
    box.Add(point.position);
  }
  std::cout << "Intensities summed by class: " << tally.ground << " on the ground, "
            << tally.buildings << " on buildings\n";
  Expect(tally.points == survey.size(), "every point is dispatched once");
  Expect(tally.ground == ground && tally.buildings == buildings, "the sums of intensities");
  for (int axis = 0; axis < 3; ++axis) {
    Expect(std::abs(tally.map_box.min[axis] - box.min[axis]) < 1e-6 &&
               std::abs(tally.map_box.max[axis] - box.max[axis]) < 1e-6,
           "positions on map coordinates");
  }
}

// Counts what a traversal through the slicing plane hands over.
class SliceCounter : public NUVPCTraverser {
 public:
  nuvpc::Result OnInCoreNode(const char* records, const NUVPointCloudNode& node) override {
    const nuvpc::RecordLayout layout = GetRecordLayout();
    for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
      xs.push_back(layout.Position<double>(layout.Record(records, i)).x);
    }
    return nuvpc::kUnchanged;  // Nothing for OnInCoreNodeEdit.
  }

  std::vector<double> xs;  // Relative to the origin.
};

// A slice 1 m thick across the strip, at a given easting.
void CheckSlice(NUVPointCloudImpl& cloud, const std::vector<SurveyPoint>& survey) {
  const double easting = kCorner.x + 100.05;
  const double thickness = 1.0;

  // The plane works on stored positions: its offset is measured from the cloud's origin.
  const nuvpc::WYNMathVector normal{1, 0, 0};
  const double offset = Dot(normal, nuvpc::WYNMathPoint{easting, 0, 0} - cloud.GetOrigin());
  // The block is centred on the plane's point nearest the origin, so its sizes in the plane must
  // reach from there across the whole box.
  nuvpc::WYNMathBox box;
  Check(cloud.GetBoundingBox(box), "reading the box");
  double reach = 0;
  for (unsigned corner = 0; corner < 8; ++corner) {
    reach = std::max(reach, (box.Corner(corner) - normal * offset).Length());
  }
  Check(cloud.SetSlicingPlane(normal, offset, 2 * reach, 2 * reach, thickness), "slicing");

  SliceCounter counter;
  Check(counter.RequestData(nuvpc::kPositionName, nuvpc::kRead), "requesting positions");
  nuvpc::TraversalConfig config;
  config.use_slicing_plane = true;
  Check(cloud.Traverse(&counter, config, nuvpc::Algorithm::kDepthFirst), "traversing the slice");
  Check(cloud.RemoveSlicingPlane(), "removing the slicing plane");

  const auto inside = [&](double x) { return std::abs(x - easting) <= thickness / 2; };
  const auto expected = std::count_if(survey.begin(), survey.end(),
                                      [&](const SurveyPoint& p) { return inside(p.position.x); });
  std::cout << "The slice at " << std::fixed << easting << " E holds " << counter.xs.size()
            << " points\n";
  Expect(counter.xs.size() == static_cast<std::size_t>(expected), "the points of the slice");
  Expect(std::all_of(counter.xs.begin(), counter.xs.end(),
                     [&](double x) { return inside(x + cloud.GetOrigin().x); }),
         "the slice holds only its points");
}

// ToggleOperatorsInterrupted flips one flag, and a walk that stops lowers it again. So two requests
// would cancel each other, and one that no walk notices would stop the next walk. The guard lets
// one request through for each walk, and lowers a flag that the walk has left raised.
class WalkStopper {
 public:
  explicit WalkStopper(NUVPointCloudImpl& cloud) : cloud_(cloud) {}

  /// Any thread may call it, as often as it likes.
  void Stop() {
    const std::lock_guard lock(mutex_);
    if (!running_ || asked_) return;
    asked_ = true;
    cloud_.ToggleOperatorsInterrupted();
  }

  template <class Walk>
  nuvpc::Result Run(Walk walk) {
    {
      const std::lock_guard lock(mutex_);
      running_ = true;
      asked_ = false;
    }
    const nuvpc::Result result = walk();
    const std::lock_guard lock(mutex_);
    running_ = false;
    // The walk ended before it saw the request.
    if (asked_ && cloud_.GetOperatorsInterruption()) cloud_.ToggleOperatorsInterrupted();
    return result;
  }

 private:
  NUVPointCloudImpl& cloud_;
  std::mutex mutex_;
  bool running_ = false;
  bool asked_ = false;
};

// Holds every cluster until the walk has been asked to stop, so that the stop comes mid-walk.
class Waiter : public NUVPCDispatcher {
 public:
  nuvpc::Result Dispatch(const nuvpc::NodeTuples& tuples) override {
    std::unique_lock lock(mutex_);
    started_ = true;
    points += std::get<NUVPointCloudNode>(tuples[0]).GetClusterPoints();
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return nuvpc::kUnchanged;
  }

  /// Or until it is released.
  void AwaitFirstCluster() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ || released_; });
  }
  void Release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  u64 points = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool released_ = false;
};

void CheckStop(NUVPointCloudImpl& cloud) {
  Waiter waiter;
  Check(waiter.RequestData(nuvpc::kPositionName, nuvpc::kRead), "requesting positions");
  WalkStopper stopper(cloud);
  // Two threads ask, as a button and a timeout might. The walk lowers the flag only once the
  // clusters that it has handed out are done, so until then the flag shows the two requests.
  bool raised = false;
  std::jthread asking([&] {
    waiter.AwaitFirstCluster();
    std::jthread other([&] { stopper.Stop(); });
    stopper.Stop();
    other.join();
    raised = cloud.GetOperatorsInterruption();
    waiter.Release();
  });
  const nuvpc::Result stopped = stopper.Run(
      [&] { return cloud.Dispatch(&waiter, {.max_threads = 4}, nuvpc::Algorithm::kDepthFirst); });
  waiter.Release();  // In case the walk failed before its first cluster.
  asking.join();

  std::cout << "The stopped walk saw " << waiter.points << " of " << cloud.GetPointCount()
            << " points\n";
  Expect(raised, "two requests do not cancel each other");
  Expect(stopped == nuvpc::kInterrupted, "the walk stops");
  Expect(waiter.points < cloud.GetPointCount(), "the walk stops before its end");
  Expect(!cloud.GetOperatorsInterruption(), "the flag is lowered for the next walk");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: survey DIRECTORY   builds a cloud in the new DIRECTORY\n";
    return 2;
  }
  const std::vector<SurveyPoint> survey = Survey();

  NUVPCMetaDataInfo layout;
  Check(layout.RegisterMetaData(nuvpc::kPositionName, sizeof(nuvpc::Vec3<double>)), "layout");
  Check(layout.RegisterMetaData(kIntensityName, sizeof(u16)), "layout");
  Check(layout.RegisterMetaData(kClassName, sizeof(u8)), "layout");
  NUVPointCloudSettings settings;
  // Map coordinates need doubles to be appended. Stored relative to the centre of the data, they
  // keep their millimetres.
  settings.SetCoordinateSystem(nuvpc::CoordinateSystem::kDouble);
  settings.SetBuilderTransformOrigin(true);
  settings.SetMaxBuilderLeafPoints(2048);

  std::unique_ptr<NUVPointCloudImpl> cloud(CreateAcceleratorImpl());
  Check(cloud->Create(argv[1], layout, settings), "creating the cloud");
  NUVPCInputBuffer* buffer = nullptr;
  Check(cloud->CreateInputBuffer(buffer), "creating a buffer");
  for (const SurveyPoint& point : survey) {
    buffer->Add(point.position);
    buffer->Add(point.intensity);
    buffer->Add(point.kind);
  }
  Check(cloud->ReleaseInputBuffer(buffer, nullptr), "building the cloud");
  std::cout << "The origin lies at " << std::fixed << cloud->GetOrigin().x << " E, "
            << cloud->GetOrigin().y << " N\n";

  CheckStop(*cloud);
  CheckTally(*cloud, survey);
  CheckSlice(*cloud, survey);
}
