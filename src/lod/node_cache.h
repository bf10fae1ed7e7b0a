// The two node caches: one holds the current iteration's set in memory, the other reads on demand.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include "lod/set_reader.h"
#include "nuvpc/iterations.h"

namespace nuvpc {

/// A load reads the whole node table at once. The loader's thread only fills in ids and points,
/// node by node, and publishes their number, so readers take no lock.
class NUVPCLODNodeCacheImpl : public NUVPCLODNodeCache {
 public:
  ~NUVPCLODNodeCacheImpl() override;

  const LODHeader& GetHeader() const override { return set_.info.header; }
  double GetSpacing() const override { return set_.info.spacing; }
  bool GetOrigin(WYNMathPoint& origin) const override;

  Result GetNodeByIndex(u32 index, LODNodeRecord& node) const override;
  Result FindNode(const LODKey& key, LODNodeRecord& node) const override;
  void GetNodePointRange(const LODKey& key, u64& first, u64& count) const override;

  Result Open() override;
  u32 RetreiveLODNodeID(const LODKey& key) const override;
  Result GetLODPositionAndColorDataFromContainer(u32 node_id, u32& count, std::vector<char>& data,
                                                 bool subtract_origin) const override;
  Result GetLODMetaDataFromContainer(u32 node_id, std::string_view name, u32 element_size,
                                     u32& count, std::vector<char>& data) const override;

  void SetDataRepository(NUVPCIDataRepository* repository) override { repository_ = repository; }
  Result LoadFromStream(std::unique_ptr<NUVPCInputStream> stream, u32 size,
                        i16 highest_version) override;
  Result LoadFromStreamAsync(std::unique_ptr<NUVPCInputStream> stream, u32 size,
                             i16 highest_version) override;
  u32 LoadFromMemory(const void* data, u32 size) override;
  Result GetLoadResult() const override;
  Result WaitForLoad() const override;
  /// What `WaitForLoad` answers, for a caller that waits without keeping others from replacing the
  /// set meanwhile. Those hold the cloud's mutex, and so must the caller while it asks for this.
  std::shared_future<Result> LoadOutcome() const;
  void Clear() override;

  Result SaveToMemory(std::vector<char>& bytes) const override;
  Result Dump(std::ostream& out) const override;

  /// Borrows the container of the stored sets; null when the cloud takes it away.
  void SetContainer(const NUVPCLODContainer* container) { container_ = container; }
  const NUVPCLODContainer* GetContainer() const { return container_; }
  /// Replaces the set by that of a committed or the started iteration.
  Result LoadIterationLOD(const NUVPCUpdateIterationCache& iterations, u64 iteration,
                          bool asynchronous);
  /// Whether the iteration's set is loaded or on its way.
  bool HoldsIteration(u64 iteration) const;
  /// The iteration whose set was loaded last; none for a set that came from elsewhere.
  std::optional<u64> GetIteration() const { return iteration_; }
  /// Its node table is there once a load has returned, its ids and points once that is complete.
  const LODSet& GetSet() const { return set_; }
  /// The attribute's companion stream; null if there is none.
  std::unique_ptr<NUVPCInputStream> OpenLODAttribute(std::string_view name) const;

 protected:
  /// Whether a load brings the ids and point records of a set with companion streams into memory,
  /// or only its nodes. An older set is read whole, since its points lie among its nodes.
  virtual bool LoadsValues() const { return true; }

 private:
  Result Load(std::unique_ptr<NUVPCInputStream> stream, u32 size, i16 highest_version,
              bool asynchronous);
  Result StartLODNodeLoader(LODSetReader reader);
  /// Asks the streams of the points for their first bytes, which a view reads first.
  void PrefetchPoints() const;
  Result RunLODNodeLoader(const LODSetReader& reader);
  /// Leaves no set behind a failure, and remembers it.
  Result EndLoad(Result result);
  Result Describe(const LODNodeEntry* entry, LODNodeRecord& node) const;
  Result ReadNodeEntry(u32 node_id, LODNodeEntry& entry) const;
  /// `read`, unless another writer has committed since the cloud was read: `kCloudChanged`.
  static Result OfTheOpenedCloud(NUVPCIDataRepository* repository, Result read);

  NUVPCIDataRepository* repository_ = nullptr;
  const NUVPCLODContainer* container_ = nullptr;
  std::optional<u64> iteration_;
  LODSet set_;
  LODCompanions companions_;

  Result load_result_ = kOk;  // Of the part of the load that the caller's thread did.
  std::shared_future<Result> loader_;
  std::atomic<bool> stop_loader_ = false;
  std::atomic<u64> loaded_nodes_ = 0;
};

/// The node cache of a cloud in the streamed storage mode. It loads a set's nodes, which take 116
/// bytes each, and reads their ids and points from the streams when they are asked for.
class NUVPCStreamedLODNodeCache final : public NUVPCLODNodeCacheImpl {
 protected:
  bool LoadsValues() const override { return false; }
};

/// Opens the container's stream at an iteration's set, which takes at most `size` bytes.
Result OpenIterationLOD(const NUVPCLODContainer& container,
                        const NUVPCUpdateIterationCache& iterations, u64 iteration,
                        std::unique_ptr<NUVPCInputStream>& stream, u32& size);

}  // namespace nuvpc
