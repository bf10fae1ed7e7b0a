// The node cache's set in memory: loading it and looking its nodes up.
#include "lod/node_cache.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <ostream>

#include "base/util/guard.h"
#include "lod/set_checks.h"

namespace nuvpc {
namespace {

/// Reads a borrowed block of memory.
class NUVPCMemoryInputStream final : public NUVPCInputStream {
 public:
  explicit NUVPCMemoryInputStream(std::span<const char> bytes) : bytes_(bytes) {}

  u64 GetSize() const override { return bytes_.size(); }
  // Copies what is left when the request runs past the end: 10 bytes asked for at position 95 of
  // 100 give 5. The test before the subtraction keeps it from wrapping.
  u64 ReadAt(u64 position, void* buffer, u64 bytes) const override {
    if (position >= bytes_.size()) return 0;
    bytes = std::min<u64>(bytes, bytes_.size() - position);
    std::memcpy(buffer, bytes_.data() + position, bytes);
    return bytes;
  }

 private:
  // The memory must outlast the stream. LoadFromMemory loads synchronously, so its caller may
  // release the memory afterwards.
  std::span<const char> bytes_;
};

}  // namespace

Result OpenIterationLOD(const NUVPCLODContainer& container,
                        const NUVPCUpdateIterationCache& iterations, u64 iteration,
                        std::unique_ptr<NUVPCInputStream>& stream, u32& size) {
  NUVPCUpdItrLODPayload payload;
  NUVPC_TRY(iterations.GetUpdItrLODPayload(iteration, payload));
  if (payload.end - payload.begin > std::numeric_limits<u32>::max()) return kUnexpected;
  size = static_cast<u32>(payload.end - payload.begin);
  stream = container.CreateLODInputStream();
  return stream ? FailAs(stream->Seek(payload.begin), kFail) : kFail;
}

// The loader's thread works on this object's members, so it has to end before they are destroyed.
NUVPCLODNodeCacheImpl::~NUVPCLODNodeCacheImpl() { NUVPCLODNodeCacheImpl::Clear(); }

// Stops the loader before touching what it writes. The order matters: raise the flag, wait for the
// thread, and lower the flag again so that the next loader does not abort at once.
void NUVPCLODNodeCacheImpl::Clear() {
  stop_loader_ = true;
  if (loader_.valid()) loader_.wait();
  loader_ = {};
  stop_loader_ = false;
  loaded_nodes_ = 0;
  load_result_ = kOk;
  iteration_.reset();
  companions_ = {};
  // Spacing, origin and set id survive, while the zeroed header reports no nodes and no points.
  LODSetInfo kept = set_.info;
  kept.header = {};
  set_ = {};
  set_.info = kept;
}

Result NUVPCLODNodeCacheImpl::LoadIterationLOD(const NUVPCUpdateIterationCache& iterations,
                                               u64 iteration, bool asynchronous) {
  // Clears here as well as in Load, since the steps before Load can fail and must not leave the
  // previous set in place.
  Clear();
  const Result loaded = Guarded([&] {
    if (!container_) return kUnexpected;
    if (repository_) NUVPC_TRY(CheckLODStream(*repository_, container_->GetName()));
    std::unique_ptr<NUVPCInputStream> stream;
    u32 size = 0;
    NUVPC_TRY(OpenIterationLOD(*container_, iterations, iteration, stream, size));
    NUVPC_TRY(asynchronous ? LoadFromStreamAsync(std::move(stream), size, kVersion)
                           : LoadFromStream(std::move(stream), size, kVersion));
    // Set only now because Load clears the cache, which would reset it.
    iteration_ = iteration;
    return kOk;
  });
  // The second EndLoad also covers failures outside the load itself. If another process has
  // committed meanwhile, its Clear stops a loader that has already started.
  return EndLoad(OfTheOpenedCloud(repository_, loaded));
}

// A loader that fails leaves `iteration_` set, so the number alone does not tell whether the set
// is usable.
bool NUVPCLODNodeCacheImpl::HoldsIteration(u64 iteration) const {
  const Result result = GetLoadResult();
  return iteration_ == iteration && (result == kPending || Succeeded(result));
}

Result NUVPCLODNodeCacheImpl::LoadFromStream(std::unique_ptr<NUVPCInputStream> stream, u32 size,
                                             i16 highest_version) {
  return EndLoad(Guarded([&] { return Load(std::move(stream), size, highest_version, false); }));
}

Result NUVPCLODNodeCacheImpl::LoadFromStreamAsync(std::unique_ptr<NUVPCInputStream> stream,
                                                  u32 size, i16 highest_version) {
  return EndLoad(Guarded([&] { return Load(std::move(stream), size, highest_version, true); }));
}

u32 NUVPCLODNodeCacheImpl::LoadFromMemory(const void* data, u32 size) {
  if (!data || size == 0) return 0;
  const Result result = Guarded([&] {
    const std::span bytes(static_cast<const char*>(data), size);
    return LoadFromStream(std::make_unique<NUVPCMemoryInputStream>(bytes), size, kVersion);
  });
  // Returns the size computed from the header that was read, not the `size` passed in; zero stands
  // for failure.
  return Failed(result) ? 0 : static_cast<u32>(ComputeLODSerializedSize(GetHeader()));
}

Result NUVPCLODNodeCacheImpl::Load(std::unique_ptr<NUVPCInputStream> stream, u32 size,
                                   i16 highest_version, bool asynchronous) {
  Clear();
  // The reader fills `set_` and `companions_` directly, so Clear has to come first.
  LODSetReader reader(std::move(stream), set_, companions_);
  NUVPC_TRY(reader.ReadHeader(size, highest_version));
  if (asynchronous && set_.info.HasCompanions() && !repository_) return kFail;
  // A nodes-only load is possible only if companion streams hold the rest.
  const bool values = LoadsValues() || !set_.info.HasCompanions();
  NUVPC_TRY(reader.ReadTable(repository_, values ? LODValues::kIdsAndPoints : LODValues::kNone));
  if (!values) {
    // The nodes are all there is to load, and so the load is complete at once.
    loaded_nodes_ = set_.nodes.size();
    PrefetchPoints();
    return kOk;
  }
  if (asynchronous) return StartLODNodeLoader(std::move(reader));
  NUVPC_TRY(reader.ReadAllNodes());
  loaded_nodes_ = set_.nodes.size();
  return kOk;
}

// Reads the first node on the caller's thread, so an early read error is returned directly and
// node 0 is available at once. The rest goes to a thread, unless there is no more.
Result NUVPCLODNodeCacheImpl::StartLODNodeLoader(LODSetReader reader) {
  if (set_.nodes.empty()) return kFail;
  NUVPC_TRY(reader.ReadNode(0));
  loaded_nodes_ = 1;
  if (set_.nodes.size() == 1) return kOk;
  // The host may hand the cache another repository meanwhile.
  loader_ =
      std::async(std::launch::async, [this, reader = std::move(reader), repository = repository_] {
        const Result result =
            OfTheOpenedCloud(repository, Guarded([&] { return RunLODNodeLoader(reader); }));
        // A part of the set must not pass for the whole. What readers already hold stays valid.
        if (Failed(result)) loaded_nodes_ = 0;
        return result;
      });
  return kOk;
}

Result NUVPCLODNodeCacheImpl::RunLODNodeLoader(const LODSetReader& reader) {
  // The number rises only after a node has been read, which is what lets readers trust every index
  // below it. Checking the flag between nodes means Clear waits for one node at most, not for the
  // whole set.
  for (; loaded_nodes_ < set_.nodes.size(); ++loaded_nodes_) {
    if (stop_loader_) return kAborted;
    NUVPC_TRY(reader.ReadNode(loaded_nodes_));
  }
  return kOk;
}

Result NUVPCLODNodeCacheImpl::EndLoad(Result result) {
  if (Failed(result)) Clear();
  // Stored after Clear, which resets the result to `kOk` and would otherwise hide the failure.
  return load_result_ = result;
}

// Polls without blocking. Once the thread is done, WaitForLoad returns its result immediately.
Result NUVPCLODNodeCacheImpl::GetLoadResult() const {
  const bool running =
      loader_.valid() && loader_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  return running ? kPending : WaitForLoad();
}

Result NUVPCLODNodeCacheImpl::WaitForLoad() const {
  // A loader exists only if the caller's part succeeded, so its result decides. The future is
  // shared and can be asked repeatedly.
  return loader_.valid() ? loader_.get() : load_result_;
}

std::shared_future<Result> NUVPCLODNodeCacheImpl::LoadOutcome() const {
  if (loader_.valid()) return loader_;
  // Without a thread the result is already known, so the caller gets a future that is ready.
  std::promise<Result> ended;
  ended.set_value(load_result_);
  return ended.get_future().share();
}

bool NUVPCLODNodeCacheImpl::GetOrigin(WYNMathPoint& origin) const {
  if (GetHeader().version < kLODVersionWithOrigin) return false;
  origin = set_.info.origin;
  return true;
}

// Counts in key order, not in set order. An index past the end becomes null, which Describe turns
// into `kFail`.
Result NUVPCLODNodeCacheImpl::GetNodeByIndex(u32 index, LODNodeRecord& node) const {
  return Describe(index < set_.by_key.size() ? &set_.nodes[set_.by_key[index]] : nullptr, node);
}

Result NUVPCLODNodeCacheImpl::FindNode(const LODKey& key, LODNodeRecord& node) const {
  return Describe(set_.Find(key), node);
}

Result NUVPCLODNodeCacheImpl::Describe(const LODNodeEntry* entry, LODNodeRecord& node) const {
  node = {};
  // During an asynchronous load the whole node table is searchable, but a node whose ids and
  // points have yet to be read is refused. With 10 nodes loaded, indices 0 to 9 pass.
  if (!entry || entry->index >= loaded_nodes_) return kFail;
  node = {entry->key, entry->box, entry->point_count, set_.PointsOf(*entry), set_.IdsOf(*entry)};
  return kOk;
}

// Leaves `first` and `count` as they were if the key has no node, so the caller must set them
// beforehand. The range comes from the node table and does not depend on the loader's progress.
void NUVPCLODNodeCacheImpl::GetNodePointRange(const LODKey& key, u64& first, u64& count) const {
  if (const LODNodeEntry* entry = set_.Find(key)) {
    first = entry->first_point;
    count = entry->point_count;
  }
}

Result NUVPCLODNodeCacheImpl::SaveToMemory(std::vector<char>& bytes) const {
  if (!bytes.empty()) return kInvalidArgument;
  const LODHeader& header = GetHeader();
  if (header.point_count == 0 || header.lod_count == 0 || header.point_meta_size == 0) {
    return kUnexpected;
  }
  // The wait has to precede the test of `loaded_nodes_`, which is still rising while the loader
  // runs. The number alone is not enough either: a nodes-only load also sets it to the full count.
  NUVPC_TRY(WaitForLoad());
  if (loaded_nodes_ != header.lod_count || !set_.values_loaded) return kFail;
  return Guarded([&] { return SerializeLODSet(set_, bytes); });
}

Result NUVPCLODNodeCacheImpl::Dump(std::ostream& out) const {
  return Guarded([&] {
    DumpLODSet(set_, loaded_nodes_, out);
    return out ? kOk : kFail;
  });
}

}  // namespace nuvpc
