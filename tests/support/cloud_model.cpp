/*
 * Predicts what a cloud should hold after updates and edits, and compares a real cloud with that
 * prediction. CloudModel keeps one sorted list of points per iteration; Update appends a merged
 * list, and Edit changes the points that share an edited stored point. ExpectCloudMatches then
 * steps the cloud through its iterations and checks the iterators, the tree, both walks and the
 * level of detail against the lists. RecordVisitor does the walking for both CollectPoints and
 * EditPoints.
 */
#include "support/cloud_model.h"

#include <future>
#include <mutex>
#include <set>

#include "support/lod.h"

namespace nuvpc {
namespace {

/// Hands every record of either kind of walk to one function, one at a time.
class RecordVisitor final : public NUVPCDispatcher {
 public:
  using Visit = std::function<void(char* record, const NUVPCMetaDataInfo& layout)>;

  RecordVisitor(StreamFlags flags, Visit visit) : flags_(flags), visit_(std::move(visit)) {}

  Result Run(NUVPointCloudImpl& cloud, Walk walk) {
    layout_ = cloud.GetMetaDataInfo();
    for (const auto& attribute : layout_.Attributes()) {
      // Only colour and label are requested with the visitor's own flags; position and id stay
      // read-only even in an editing walk.
      const bool editable = attribute.name == kColourName || attribute.name == kLabelName;
      NUVPC_TRY(RequestData(attribute.name, editable ? flags_ : kRead));
    }
    // Asks for records that hold exactly what was requested.
    return walk == Walk::kTraverse ? cloud.Traverse(this, {.viewpoint = {}, .keep_worker = true},
                                                    Algorithm::kDepthFirst)
                                   : cloud.Dispatch(this, {.max_threads = 2, .keep_worker = true},
                                                    Algorithm::kDepthFirst);
  }

  // A writing visitor does nothing here and leaves the records to OnInCoreNodeEdit, so that an
  // edit is applied in one of the two callbacks only.
  Result OnInCoreNode(const char* records, const NUVPointCloudNode& node) override {
    return AsksToWrite(flags_) ? kOk : Dispatch({{records, node}});
  }
  Result OnInCoreNodeEdit(char* records, const NUVPointCloudNode& node) override {
    return Dispatch({{records, node}});
  }
  Result Dispatch(const NodeTuples& tuples) override {
    // Dispatch may use two threads, while the visit functions may append to a shared vector, so
    // the visits are serialised.
    const std::lock_guard lock(mutex_);
    for (u64 i = 0; i < std::get<NUVPointCloudNode>(tuples[0]).GetClusterPoints(); ++i) {
      visit_(GetRecordLayout().Record(EditableRecords(tuples[0]), i), layout_);
    }
    return AsksToWrite(flags_) ? kEdited : kUnchanged;
  }

 private:
  StreamFlags flags_;
  Visit visit_;
  NUVPCMetaDataInfo layout_;
  std::mutex mutex_;
};

/// The stream index of each point of the current iteration that passes the query, by id.
std::map<u32, u64> IndicesById(const NUVPointCloudImpl& cloud) {
  std::map<u32, u64> indices;
  for (auto id = cloud.CBegin(kIdName); id != cloud.CEnd(kIdName); ++id) {
    // Relies on ids being unique: of a repeated id only the last index would remain.
    indices[id.As<u32>()] = id.GetPointIndex();
  }
  return indices;
}

/// `points` are those below `node`, in Morton order.
void ExpectSubtreeHolds(const NUVPointCloudNode& node, std::span<const TestPoint> points) {
  ASSERT_EQ(node.GetClusterPoints(), points.size());
  WYNMathBox stored, actual;
  for (const TestPoint& point : points) actual.Add(point.position);
  ASSERT_TRUE(node.GetBoundingBox(stored));
  ASSERT_EQ(stored, actual);
  ChildNodes children;
  // No children means a leaf, and a search from each of its points must lead back to this very
  // node.
  if (!node.GetChildren(children)) {
    for (const TestPoint& point : points) {
      ASSERT_EQ(node.GetCloud()->FindNearestNode(point.position).GetId(), node.GetId()) << point;
    }
    return;
  }
  for (const NUVPointCloudNode& child : children) {
    if (!child.IsValid()) continue;
    // Guards the call of first() below, which is undefined for more points than the span has.
    ASSERT_LE(child.GetClusterPoints(), points.size());
    ExpectSubtreeHolds(child, points.first(child.GetClusterPoints()));
    // Children take consecutive runs of the parent's points: with 10 points and children of 4 and
    // 6, the first is checked against points 0 to 3 and the second against 4 to 9.
    points = points.subspan(child.GetClusterPoints());
  }
  ASSERT_TRUE(points.empty());
}

}  // namespace

void ExpectIterationHolds(NUVPointCloudImpl& cloud, const TestPoints& expected) {
  // Kept in the order of the iterators, which the subtree check needs; only the comparison with
  // the expected points sorts a copy by id.
  const TestPoints stored = StoredPoints(cloud);
  ASSERT_EQ(SortedById(stored), expected);
  ExpectSubtreeHolds(cloud.GetRootNode(), stored);
  for (const Walk walk : {Walk::kTraverse, Walk::kDispatch}) {
    TestPoints walked;
    ASSERT_OK(CollectPoints(cloud, walk, walked));
    ASSERT_EQ(walked, expected);
  }
  ExpectSoundLOD(cloud);
}

void CloudModel::Update(const TestScan& scan, const UpdateConfig& config,
                        const WYNMathPoint& origin, CoordinateSystem system) {
  // Positions are stored relative to the origin: a coordinate of 105 with an origin of 100 is
  // modelled as 5. The merge starts from the newest iteration, so there must be one already.
  const TestScan as_stored(Shifted(scan.points, -origin), scan.layout, scan.overlap);
  iterations.push_back(MergeByOverlap(iterations.back(), as_stored, config, system));
}

void CloudModel::Edit(NUVPointCloudImpl& cloud, const PointPredicate& passes) {
  const u64 current = cloud.GetCurrentUpdateIteration();
  std::set<u64> edited;
  const std::map<u32, u64> visible = IndicesById(cloud);
  for (const TestPoint& point : iterations[current]) {
    // at() throws if the predicate passes a point that the cloud's query hides, so the two must
    // agree.
    if (passes(point)) edited.insert(visible.at(point.id));
  }
  for (u64 iteration = 0; iteration < iterations.size(); ++iteration) {
    ASSERT_OK(cloud.SetUpdateIteration(iteration));
    std::map<u32, u64> indices = IndicesById(cloud);
    for (TestPoint& point : iterations[iteration]) {
      // The stream index identifies a stored point across iterations. If id 7 has index 40 both
      // now and in an older iteration, both entries change; if the older one has it at another
      // index, that entry stays. Ids that the query hides have no index and are skipped.
      if (indices.contains(point.id) && edited.contains(indices[point.id])) point = Edited(point);
    }
  }
  ASSERT_OK(cloud.SetUpdateIteration(current));
}

TestPoints Shifted(TestPoints points, const WYNMathVector& by) {
  for (TestPoint& point : points) point.position = point.position + by;
  return points;
}

Result CollectPoints(NUVPointCloudImpl& cloud, Walk walk, TestPoints& points) {
  points.clear();
  const auto collect = [&](const char* record, const NUVPCMetaDataInfo& layout) {
    points.push_back(PointOfRecord(record, layout));
  };
  const Result walked = RecordVisitor(kRead, collect).Run(cloud, walk);
  points = SortedById(std::move(points));
  return walked;
}

// A second application changes the point again, so a record edited twice does not pass for one
// edited once. The label is a u8 and wraps: 250 becomes 1.
TestPoint Edited(TestPoint point) {
  ++point.colour[1];
  point.label += 7;
  return point;
}

Result EditPoints(NUVPointCloudImpl& cloud, Walk walk) {
  const auto edit = [](char* record, const NUVPCMetaDataInfo& layout) {
    const TestPoint point = Edited(PointOfRecord(record, layout));
    // Writes back just the two attributes that were requested for writing.
    StoreUnaligned(record + layout.GetMetaDataOffset(kColourName), point.colour);
    StoreUnaligned(record + layout.GetMetaDataOffset(kLabelName), point.label);
  };
  return RecordVisitor(kReadWrite, edit).Run(cloud, walk);
}

void ExpectCloudMatches(NUVPointCloudImpl& cloud, const CloudModel& model) {
  // Tries the lock from a second thread rather than from the calling one; get() waits for the
  // outcome before the checks go on.
  const auto lock_all = [&cloud] {
    return RepoScopedLockable(*cloud.GetDataRepository(), NUVPCIDataRepository::GLOBAL_KEYNAME,
                              kRead)
        .TryLock(false);
  };
  ASSERT_OK(std::async(std::launch::async, lock_all).get());
  ASSERT_EQ(cloud.GetUpdateIterationCount(), model.iterations.size());

  // The current iteration first, as the last operation left it.
  const u64 current = cloud.GetCurrentUpdateIteration();
  for (u64 step = 0; step < model.iterations.size(); ++step) {
    // Wraps around: with three iterations and the current one at 2, the order is 2, 0, 1.
    const u64 iteration = (current + step) % model.iterations.size();
    SCOPED_TRACE(testing::Message() << "iteration " << iteration);
    ASSERT_OK(cloud.SetUpdateIteration(iteration));
    // A fatal assertion only returns from the function it is in, so this wrapper is what stops the
    // loop.
    ASSERT_NO_FATAL_FAILURE(ExpectIterationHolds(cloud, model.iterations[iteration]));
  }
  ASSERT_OK(cloud.SetUpdateIteration(current));
}

}  // namespace nuvpc
