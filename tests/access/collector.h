// A traverser that keeps what it is offered, for the tests of the page cache and of `Traverse`.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "support/clouds.h"

namespace nuvpc {

inline const RepositoryOptions kNotDurable{.durable = false};

/// Small pages, and tiers of so many of them.
inline NUVPointCloudSettings PagedSettings(u32 l1, u32 l2,
                                           CoordinateSystem system = CoordinateSystem::kFloat) {
  NUVPointCloudSettings settings = SmallSettings(system);
  settings.SetMaxL1CachePage(l1);
  settings.SetMaxL2CachePage(l2);
  return settings;
}

inline TestPoints Passing(TestPoints points, const std::function<bool(const TestPoint&)>& passes) {
  std::erase_if(points, [&](const TestPoint& point) { return !passes(point); });
  return points;
}

/// Requests the whole of `TestLayout`. A hook that is not set leaves the default.
class Collector : public NUVPCTraverser {
 public:
  explicit Collector(StreamFlags label_flags = kRead) {
    for (const std::string_view name : {kPositionName, kColourName, kIdName}) {
      EXPECT_OK(RequestData(name, kRead));
    }
    EXPECT_OK(RequestData(kLabelName, label_flags));
  }

  Result Walk(NUVPointCloudImpl& cloud, const TraversalConfig& config = {},
              Algorithm algorithm = Algorithm::kDepthFirst) {
    offered.clear();
    out_of_core = 0;
    return cloud.Traverse(this, config, algorithm);
  }

  /// Background walks, each once the worker is idle, until one finds nothing missing.
  Result WalkUntilLoaded(NUVPointCloudImpl& cloud, TraversalConfig config = {}) {
    config.use_worker = true;
    for (int round = 0; round < 10; ++round) {
      NUVPC_TRY(Walk(cloud, config));
      while (cloud.Loading()) std::this_thread::yield();
      if (out_of_core == 0) return kOk;
    }
    return kPending;
  }

  /// A host's round of background walks: it walks again, each time once the worker is idle, while
  /// a node whose points it wants was out of core. The ids of all the points offered on the way;
  /// none if the round does not end within more walks than it could ever need.
  std::optional<std::set<u32>> WalkRound(NUVPointCloudImpl& cloud, TraversalConfig config) {
    config.use_worker = true;
    std::set<u32> ids;
    for (int walk = 0; walk < 1000; ++walk) {
      if (Failed(Walk(cloud, config))) return std::nullopt;
      for (const TestPoint& point : offered) ids.insert(point.id);
      while (cloud.Loading()) std::this_thread::yield();
      if (out_of_core == 0) return ids;
    }
    return std::nullopt;
  }

  TestPoints Offered() const { return SortedById(offered); }

  void InitializeCache() override { ++cache_initialisations; }

  Result InitTraversal(const TraversalConfig& config) override {
    config_ = config;
    return kOk;
  }

  Result LoadableNode(const NUVPointCloudNode& node, int& score) override {
    return loadable ? loadable(node, score) : NUVPCTraverser::LoadableNode(node, score);
  }

  Result OnOutOfCoreNode(const NUVPointCloudNode& node) override {
    out_of_core += node.IsLoadable();
    return kOk;
  }

  bool DiscardNode(const NUVPointCloudNode& node) override { return discard && discard(node); }

  Result OnInCoreNode(const char* records, const NUVPointCloudNode& node) override {
    for (u64 i = 0; i < node.GetClusterPoints(); ++i) offered.push_back(Point(records, node, i));
    return in_core ? in_core(node) : kOk;
  }

  /// Scribbles over every byte, and then sets the labels as `relabel` says.
  Result OnInCoreNodeEdit(char* records, const NUVPointCloudNode& node) override {
    if (!relabel) return kUnchanged;
    const u64 count = node.GetClusterPoints();
    const TestPoints before(offered.end() - static_cast<i64>(count), offered.end());
    std::fill_n(records, count * GetTotalMetaDataSize(), '\xEE');
    for (u64 i = 0; i < count; ++i) {
      StoreUnaligned(records + Offset(kLabelName, LabelSize(), count, i), relabel(before[i]));
    }
    return accept_edit ? accept_edit(node) : kEdited;
  }

  std::function<Result(const NUVPointCloudNode&, int&)> loadable;
  std::function<bool(const NUVPointCloudNode&)> discard;
  std::function<Result(const NUVPointCloudNode&)> in_core;
  std::function<u8(const TestPoint&)> relabel;
  std::function<Result(const NUVPointCloudNode&)> accept_edit;

  TestPoints offered;
  u32 out_of_core = 0;
  u32 cache_initialisations = 0;

 private:
  u32 LabelSize() const { return config_.widen_attributes ? sizeof(u32) : sizeof(u8); }

  u64 Offset(std::string_view name, u32 size, u64 count, u64 index) const {
    const u64 offset = GetMetaDataOffset(name);
    return config_.point_major ? index * GetTotalMetaDataSize() + offset
                               : offset * count + index * size;
  }

  TestPoint Point(const char* records, const NUVPointCloudNode& node, u64 index) const {
    const auto value = [&]<class T>(std::string_view name, T) {
      return LoadUnaligned<T>(records + Offset(name, sizeof(T), node.GetClusterPoints(), index));
    };
    const bool doubles =
        GetCoordinateSystem() == CoordinateSystem::kDouble && !config_.narrow_positions;
    const u32 label = config_.widen_attributes ? value(kLabelName, u32{}) : value(kLabelName, u8{});
    EXPECT_LE(label, 0xFFU);
    return {doubles ? value(kPositionName, WYNMathPoint{})
                    : value(kPositionName, Vec3<float>{}).template As<double>(),
            value(kColourName, Colour{}), value(kIdName, u32{}), static_cast<u8>(label)};
  }

  TraversalConfig config_;
};

}  // namespace nuvpc
