// Dispatchers whose work a test supplies as a function.
#pragma once

#include <mutex>

#include "access/collector.h"

namespace nuvpc {

// Test functions stand in for the virtual hooks of the dispatchers here: a hook calls the function
// that the test has set, and falls back to a neutral or default result if there is none. A work
// function turns the tuples it is given back into test points through the client, which picks the
// record layout and id offset to read them with. Work may run on several threads, so shared
// tallies need the client's mutex.
inline TestPoints PointsOf(std::span<const NodeTuple> tuples, const RecordLayout& layout,
                           u32 id_offset) {
  TestPoints points;
  for (const auto& [records, node] : tuples) {
    // Asked for each node, since the stored width belongs to its cloud; floats are widened so that
    // all points compare as doubles.
    const bool doubles = node.GetCloud()->GetCoordinateSystem() == CoordinateSystem::kDouble;
    for (u64 i = 0; i < node.GetClusterPoints(); ++i) {
      const char* record = layout.Record(records, i);
      points.push_back({.position = doubles ? layout.Position<double>(record)
                                            : layout.Position<float>(record).As<double>(),
                        .id = LoadUnaligned<u32>(record + id_offset)});
    }
  }
  return points;
}

/// Requests positions, ids and labels.
template <class Base>
class Client : public Base {
 public:
  explicit Client(StreamFlags label_flags = kRead) {
    EXPECT_OK(this->RequestData(kPositionName, kRead));
    EXPECT_OK(this->RequestData(kIdName, kRead));
    EXPECT_OK(this->RequestData(kLabelName, label_flags));
  }

  /// Without their labels, which another thread may be writing.
  TestPoints Points(std::span<const NodeTuple> tuples) const {
    return PointsOf(tuples, this->GetRecordLayout(), this->GetMetaDataOffset(kIdName));
  }

  // Records lie one after another: with records of 20 bytes and the label at offset 16, index 2 is
  // byte 56. Cast to u8 before arithmetic, as char may be signed.
  char& Label(const NodeTuple& tuple, u64 index) const {
    return EditableRecords(
        tuple)[index * this->GetTotalMetaDataSize() + this->GetMetaDataOffset(kLabelName)];
  }

  std::mutex mutex;  ///< For the test's own tallies.
};

class SingleClient : public Client<NUVPCDispatcher> {
 public:
  using Client::Client;

  Result Dispatch(const NodeTuples& tuples) override { return work ? work(tuples) : kUnchanged; }
  Result LoadableNodeCluster(const NUVPCNodeCluster& cluster, int& score) override {
    // The default goes first, so that `score_of` has the last word on the score. `answer` can turn
    // down a wanted cluster but never revive a refused one.
    const Result wanted = NUVPCDispatcher::LoadableNodeCluster(cluster, score);
    if (score_of) score = score_of(cluster.GetMainNode());
    return wanted == kOk && answer ? answer(cluster) : wanted;
  }

  std::function<Result(const NodeTuples&)> work;
  std::function<int(const NUVPointCloudNode&)> score_of;
  /// Replaces the answer for the clusters that the default wants now.
  std::function<Result(const NUVPCNodeCluster&)> answer;
};

class DoubleClient : public Client<NUVPCDoubleDispatcher> {
 public:
  explicit DoubleClient(StreamFlags label_flags = kRead) : Client(label_flags) {
    // The other cloud's labels are not requested, so only its ids and positions may be read.
    EXPECT_OK(RequestOtherData(kIdName, kRead));
    EXPECT_OK(RequestOtherData(kPositionName, kRead));
  }

  TestPoints OtherPoints(const NodeTuples& tuples) const {
    // The two clouds have separate requests, hence a layout and offset of their own.
    return PointsOf(tuples, GetOtherRecordLayout(), GetOtherMetaDataOffset(kIdName));
  }

  Result InitDoubleDispatch(const DoubleDispatcherConfig&, const TraversalConfig&) override {
    return kOk;
  }
  Result ClusterDoubleDispatch(const NUVPCNodeCluster& cluster, const NodeTuples& main,
                               const NodeTuples& other) override {
    return work ? work(cluster, main, other) : kUnchanged;
  }
  Result LoadableNodeCluster(const NUVPCNodeCluster& cluster, int& score) override {
    const Result wanted = NUVPCDoubleDispatcher::LoadableNodeCluster(cluster, score);
    return wanted == kOk && answer ? answer(cluster) : wanted;
  }

  std::function<Result(const NUVPCNodeCluster&, const NodeTuples&, const NodeTuples&)> work;
  std::function<Result(const NUVPCNodeCluster&)> answer;
};

}  // namespace nuvpc
