/*
 * Builds, writes, reads, refreshes and removes the stored sets of a cloud. A new set goes out as
 * header and ids in the stream of sets, and then `CompanionWriter` gathers the attribute values in
 * the order of those ids and writes them with the node records. After an edit, each iteration's
 * set is taken from the cache or read back. Version 4 sets have just the edited attribute streams
 * overwritten, whereas sets of versions 2 and 3 are serialized again over their old place.
 */
#include "lod/storage.h"

#include <algorithm>

#include "base/util/guard.h"
#include "lod/builder/lod_builder.h"
#include "lod/gatherer.h"

namespace nuvpc {
namespace {

Result WriteAll(NUVPCOutputStream& stream, std::span<const char> bytes) {
  const bool written = stream.Write(bytes.data(), bytes.size()) == bytes.size();
  // Flushing here makes an error in buffered bytes show up in this result and not after the caller
  // has gone on.
  if (written && Succeeded(stream.Flush())) return kOk;
  // A full disk keeps its own code, which callers pass on while they fold other failures into
  // `kFail`.
  return stream.WriteFailure() == kDiskFull ? kDiskFull : kLodWriteFault;
}

/// Writes the companion streams of one set. Beyond the set it holds at most the builder's budget.
class CompanionWriter {
 public:
  // Keeps references to the cloud and the set, so both must outlive the writer, and the cloud must
  // have a repository.
  CompanionWriter(const NUVPointCloudImpl& cloud, const LODSet& set, LODWriteMode mode)
      : cloud_(cloud), repository_(*cloud.GetDataRepository()), set_(set), mode_(mode) {}

  // Has to come before any attribute is written: `Gather` is given no set, so the grouping made
  // here is what tells it which points to fetch.
  Result Prepare() { return gatherer_.GroupLODPointIdsByNode(set_); }

  Result WriteLODNodesStream() {
    const std::vector<char> bytes = PackLODNodes(set_.nodes);
    NUVPC_TRY(Start(GetLODNodesStreamName(set_.info.id), bytes.size()));
    return WriteAll(*stream_, bytes);
  }

  Result WriteLODAttributeStreams() {
    const NUVPCMetaDataInfo& layout = cloud_.GetMetaDataInfo();
    for (const NUVPCMetaDataInfo::Attribute& attribute : layout.Attributes()) {
      NUVPC_TRY(WriteAttribute(attribute.name));
    }
    // `LODCompanions::Open` takes a set without a colour stream for damaged, so one is written
    // even for a cloud without colours.
    if (layout.IsRegistered(kColourName)) return kOk;
    // Point records have a colour whether the cloud stores one or not.
    return WriteValues(kColourName, sizeof(Colour), [](u64 /*first*/, std::span<char> values) {
      for (u64 at = 0; at < values.size(); at += sizeof(Colour)) {
        StoreUnaligned(&values[at], kDefaultColour);
      }
      return kOk;
    });
  }

  /// New colours also go into the set's point records, if it has them.
  Result WriteAttribute(std::string_view name) {
    const NUVPCContainer* source = cloud_.GetContainer(name);
    if (!source) return kNoAttributeContainer;
    const u32 size = source->GetElementSize();
    return WriteValues(name, size, [&](u64 first, std::span<char> values) {
      // The division is sound because `WriteValues` returns before calling this for a size of 0.
      NUVPC_TRY(gatherer_.Gather(*source, first, values.size() / size, values.data()));
      // The values are in the set's point order, so `first` fits the point records as well. A
      // version 4 set from `ReadIterationLOD` has none, while one held by the cache may.
      if (name == kColourName && set_.points.data()) {
        set_.SetPointField(first, values, set_.info.PositionBytes(), sizeof(Colour));
      }
      return kOk;
    });
  }

 private:
  Result Start(const std::string& name, u64 bytes) {
    // Overwriting goes into the stream that is already there, so space is reserved for the other
    // two modes alone.
    if (mode_ == LODWriteMode::kInPlace) {
      stream_ = repository_.OpenOutputStream(name);
    } else {
      NUVPC_TRY(repository_.Reserve(bytes));
      stream_ = mode_ == LODWriteMode::kStaged ? repository_.CreateStagedStream(name)
                                               : repository_.CreateStream(name);
    }
    return stream_ ? kOk : kLodStreamMissing;
  }

  // Writes one value per point in rounds that `fill` supplies, so that the attribute need not fit
  // into memory whole. With a budget of 1,000,000 bytes and values of 12, a round has 83,333
  // values, and 200,000 points take rounds of 83,333, 83,333 and 33,334.
  template <class Fill>
  Result WriteValues(std::string_view name, u32 size, const Fill& fill) {
    const u64 total = set_.info.header.point_count;
    NUVPC_TRY(Start(GetLODAttributeStreamName(name, set_.info.id), total * size));
    // The stream has been created by now and stays empty. Going on would divide by zero.
    if (size == 0) return kOk;
    // At least one value per round, or a value larger than the budget would leave the loop without
    // progress.
    const u64 budget = std::max<u64>(cloud_.GetSettings().GetMaxBuilderBytes() / size, 1);
    const u64 per_round = std::min(total, budget);
    // The buffer is kept from one attribute to the next and only grows, so it can be longer than a
    // round; the span below cuts it to length.
    if (buffer_.size() < per_round * size) buffer_ = LargeBuffer(per_round * size);
    for (u64 first = 0; first < total; first += per_round) {
      const std::span<char> values(buffer_.data(), std::min(per_round, total - first) * size);
      NUVPC_TRY(fill(first, values));
      NUVPC_TRY(WriteAll(*stream_, values));
    }
    return kOk;
  }

  const NUVPointCloudImpl& cloud_;
  NUVPCIDataRepository& repository_;
  const LODSet& set_;
  const LODWriteMode mode_;
  LODGatherer gatherer_;
  // Each `Start` replaces it, so one companion stream is open at a time.
  std::unique_ptr<NUVPCOutputStream> stream_;
  LargeBuffer buffer_;
};

Result WriteHeaderAndIds(const LODSet& set, NUVPCIDataRepository& repository,
                         NUVPCOutputStream& sets) {
  // Asks for the space of header and ids together, before the first byte is written.
  NUVPC_TRY(repository.Reserve(ComputeLODSerializedSize(set.info.header)));
  NUVPC_TRY(WriteAll(sets, PackLODHeader(set.info)));
  return WriteAll(sets, {set.ids.data(), set.info.header.point_count * sizeof(LODPointIdEntry)});
}

/// Writes a set over the stored one of the iteration, into whose place it must fit.
Result SaveIterationLOD(const NUVPointCloudImpl& cloud, const NUVPCLODContainer& container,
                        u64 iteration, const LODSet& set) {
  std::vector<char> bytes;
  NUVPC_TRY(SerializeLODSet(set, bytes));
  NUVPCUpdItrLODPayload payload;
  NUVPC_TRY(cloud.GetUpdateIterationCache().GetUpdItrLODPayload(iteration, payload));
  // Tested before the stream is opened, so a refusal changes nothing. A longer set would run over
  // whatever follows `payload.end`.
  if (bytes.size() > payload.end - payload.begin) return kInvalidArgument;
  const std::unique_ptr<NUVPCOutputStream> sets = container.CreateLODOutputStream(false);
  if (!sets || Failed(sets->Seek(payload.begin))) return kFail;
  return FailAsUnlessDiskFull(WriteAll(*sets, bytes), kFail);
}

/// Refills the point records of a set of version 2 or 3. Nothing says in which order they were
/// written, so the positions are fetched again with the colours.
Result RefreshLODPointData(const NUVPointCloudImpl& cloud, const LODSet& set) {
  const NUVPCContainer* colours = cloud.GetContainer(kColourName);
  const NUVPCContainer* positions = cloud.GetContainer(kPositionName);
  if (!colours || !positions) return kNoAttributeContainer;
  // The set must have its point records in memory. For versions 2 and 3 `ReadIterationLOD` sees to
  // that.
  LODGatherer gatherer;
  NUVPC_TRY(gatherer.GroupLODPointIdsByNode(set));
  const LODSetInfo& info = set.info;
  const u64 count = info.header.point_count;
  std::vector<char> new_colours(count * sizeof(Colour));
  NUVPC_TRY(gatherer.Gather(*colours, 0, count, new_colours.data()));
  // Two precisions meet here: the outer call picks the type in which the cloud stores positions,
  // the inner one the type of the set's records.
  NUVPC_TRY(WithReal(cloud.GetCoordinateSystem(), [&](auto stored) {
    std::vector<Vec3<decltype(stored)>> values(count);
    NUVPC_TRY(gatherer.Gather(*positions, 0, count, reinterpret_cast<char*>(values.data())));
    for (u64 i = 0; i < count; ++i) {
      // Subtracts in double and narrows afterwards. Near 500,000 a float has steps of about 0.03,
      // so 500,000.123 would lose its decimals, while the difference of 0.123 from an origin at
      // 500,000 keeps them.
      const WYNMathPoint relative = values[i].template As<double>() - info.origin;
      char* record = set.points.data() + i * info.header.point_meta_size;
      WithReal(info.System(),
               [&](auto real) { StoreUnaligned(record, relative.As<decltype(real)>()); });
    }
    return kOk;
  }));
  set.SetPointField(0, new_colours, info.PositionBytes(), sizeof(Colour));
  return kOk;
}

/// `kRemark` if the set cannot follow; `rewrote` is set when it was written again in the stream of
/// sets.
Result RefreshSet(const NUVPointCloudImpl& cloud, const NUVPCLODContainer& container, u64 iteration,
                  const LODSet& set, const std::set<std::string>& names, bool& rewrote) {
  if (set.info.HasCompanions()) {
    // The id names the streams to overwrite, so a garbled one would spoil another set.
    if (set.info.id != iteration) return kFail;
    CompanionWriter writer(cloud, set, LODWriteMode::kInPlace);
    NUVPC_TRY(writer.Prepare());
    for (const std::string& name : names) NUVPC_TRY(writer.WriteAttribute(name));
    return kOk;
  }
  // An older set holds no attribute but the colour, and version 1 cannot tell its points' source.
  const bool colour = names.contains(std::string(kColourName));
  // Comes before the version test, so an edit without colour is no remark even for version 1.
  if (!colour) return kOk;
  if (set.info.header.version < kLODVersionWithIds) return kRemark;
  NUVPC_TRY(RefreshLODPointData(cloud, set));
  NUVPC_TRY(SaveIterationLOD(cloud, container, iteration, set));
  // Set after the save has succeeded and never cleared, so the flag gathers over all iterations
  // and the caller must start it at false.
  rewrote = true;
  return kOk;
}

}  // namespace

Result ReadIterationLOD(const NUVPointCloudImpl& cloud, const NUVPCLODContainer& container,
                        u64 iteration, LODSet& set) {
  std::unique_ptr<NUVPCInputStream> stream;
  u32 size = 0;
  NUVPC_TRY(OpenIterationLOD(container, cloud.GetUpdateIterationCache(), iteration, stream, size));
  LODCompanions companions;
  LODSetReader reader(std::move(stream), set, companions);
  NUVPC_TRY(reader.ReadHeader(size, NUVPCLODNodeCache::kVersion));
  // The choice depends on `set.info`, which `ReadHeader` has just filled. In version 4 the point
  // values are in the companion streams, and the ids are enough to gather them anew.
  NUVPC_TRY(reader.ReadTable(cloud.GetDataRepository(), set.info.HasCompanions()
                                                            ? LODValues::kIds
                                                            : LODValues::kIdsAndPoints));
  // The companion streams are closed on return, which is possible because all reading ends here.
  return reader.ReadAllNodes();
}

std::unique_ptr<NUVPCLODContainer> MakeLODContainer(NUVPCIDataRepository& repository) {
  auto container = std::make_unique<NUVPCLODContainer>(repository, GetLODContainerName());
  container->SetHeader({.version = NUVPCLODNodeCache::kVersion});
  return container;
}

Result StoreIterationLOD(const NUVPointCloudImpl& cloud, u64 iteration, NUVPCOutputStream& sets,
                         LODWriteMode mode, NUVPCObserver* observer,
                         NUVPCUpdItrLODPayload& payload) {
  LODSet set;
  NUVPC_TRY(BuildLODSet(cloud, iteration, observer, set));
  // An empty set is turned down before anything reaches `sets`.
  if (set.nodes.empty()) return kLodSetEmpty;
  // The two `Tell` calls enclose header and ids, so the place covers no companion stream. It is
  // filled in even if a companion stream fails later, so it counts only when the result is a
  // success.
  payload.begin = sets.Tell();
  NUVPC_TRY(WriteHeaderAndIds(set, *cloud.GetDataRepository(), sets));
  payload.end = sets.Tell();

  CompanionWriter writer(cloud, set, mode);
  NUVPC_TRY(writer.Prepare());
  NUVPC_TRY(writer.WriteLODAttributeStreams());
  return writer.WriteLODNodesStream();
}

Result BuildFirstLOD(NUVPointCloudImpl& cloud, NUVPCObserver* observer) {
  NUVPCIDataRepository& repository = *cloud.GetDataRepository();
  std::unique_ptr<NUVPCLODContainer> container = MakeLODContainer(repository);
  const std::unique_ptr<NUVPCOutputStream> sets = repository.CreateStream(container->GetName());
  NUVPCUpdItrLODPayload payload;
  if (!sets) return kFail;
  NUVPC_TRY(FailAsUnlessDiskFull(
      StoreIterationLOD(cloud, 0, *sets, LODWriteMode::kPlain, observer, payload), kFail));
  // Recorded only once the set and its companions are written, so a failed build leaves no place
  // that points to half a set.
  NUVPC_TRY(cloud.GetUpdateIterationCache().SetUpdItrLODPayload(0, payload));
  // The container is given away here. Its name was needed earlier to create the stream.
  NUVPC_TRY(cloud.InstantiateLODNodeCache(std::move(container)));
  NUVPCLODNodeCache* cache = nullptr;
  // The pointer is dropped; the call is made for its result, so a cache that cannot be had fails
  // the build.
  return cloud.GetLODNodeCache(cache, false);
}

Result RefreshLODAttributes(const NUVPointCloudImpl& cloud, const NUVPCLODNodeCacheImpl& cache,
                            const std::set<std::string>& names, bool& rewrote) {
  const NUVPCLODContainer& container = *cache.GetContainer();
  // Waits for the load before looking at the set. One with nodes alone will not do, since
  // gathering needs its ids.
  const bool in_memory = Succeeded(cache.WaitForLoad()) && !cache.GetSet().nodes.empty() &&
                         cache.GetSet().values_loaded;
  Result result = kOk;
  for (u64 iteration = 0; iteration < cloud.GetUpdateIterationCount(); ++iteration) {
    // Inside the lambda `NUVPC_TRY` leaves just this iteration, and the loop goes on.
    const Result refreshed = Guarded([&] {
      const bool held = in_memory && cache.HoldsIteration(iteration);
      LODSet read;
      if (!held) NUVPC_TRY(ReadIterationLOD(cloud, container, iteration, read));
      // Where the cache holds the iteration, its own set is passed, so the colours in memory
      // change along with the stored ones.
      return RefreshSet(cloud, container, iteration, held ? cache.GetSet() : read, names, rewrote);
    });
    // One set that fails must not keep the others from following the points.
    if (Failed(refreshed) && Succeeded(result)) result = refreshed;
    // A remark replaces nothing but `kOk`: the results `kRemark`, `kFail`, `kRemark` end as
    // `kFail`.
    if (refreshed == kRemark && result == kOk) result = kRemark;
  }
  return result;
}

// Has to name the same streams as `CompanionWriter` writes, or removal would leave some behind.
// The names follow the cloud's present attributes.
std::vector<std::string> ListLODCompanions(const NUVPointCloudImpl& cloud, u64 set_id) {
  std::vector<std::string> names{GetLODNodesStreamName(set_id)};
  const NUVPCMetaDataInfo& layout = cloud.GetMetaDataInfo();
  for (const NUVPCMetaDataInfo::Attribute& attribute : layout.Attributes()) {
    names.push_back(GetLODAttributeStreamName(attribute.name, set_id));
  }
  // The writer adds a stream of default colours in this case, so it is listed too.
  if (!layout.IsRegistered(kColourName)) {
    names.push_back(GetLODAttributeStreamName(kColourName, set_id));
  }
  return names;
}

void RemoveLODCompanions(const NUVPointCloudImpl& cloud, u64 set_id) {
  for (const std::string& name : ListLODCompanions(cloud, set_id)) {
    // One that stays only takes space, until the next set with this id replaces it.
    BestEffort(cloud.GetDataRepository()->RemoveStream(name));
  }
}

}  // namespace nuvpc
