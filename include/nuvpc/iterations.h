// The versions of a cloud: iteration 0 is the build, and each update adds one. The cloud owns them
// and changes them under its locks; a host reads them between calls.
#pragma once

#include <optional>
#include <vector>

#include "nuvpc/container.h"
#include "nuvpc/update.h"

namespace nuvpc {

/// Where the seed cube lies in the Morton grid: it is the cell `code` of depth `level`.
struct SeedPlacement {
  u64 code = 0;
  i32 level = -1;
  friend bool operator==(const SeedPlacement&, const SeedPlacement&) = default;
};

struct NUVPCUpdItrAcceleratorPayload {
  SeedPlacement seed;
  u64 first_node_byte = 0;  ///< The records that the iteration added; the last is its root.
  u64 end_node_byte = 0;
  u32 tree_node_count = 0;  ///< The nodes of its tree, reused ones included.
  u32 node_count = 0;       ///< The records that it added.
  u64 point_count = 0;      ///< The points that it added to the attribute streams.
};

/// The bytes of the iteration's set in the level-of-detail stream.
struct NUVPCUpdItrLODPayload {
  u64 begin = 0;
  u64 end = 0;
};

struct NUVPCUpdateIteration {
  static constexpr u32 kOctreeKind = 3;

  u32 kind = kOctreeKind;
  u64 id = 0;          ///< The host's own, as given to `Update`.
  u64 time_point = 0;  ///< The host's own, as given to `SetTimePoint`.
  NUVPCUpdItrAcceleratorPayload accelerator;
  NUVPCUpdItrLODPayload lod;
  UpdateConfig config;
  UpdateInput input;
};

/// Holds the committed iterations. They are stored in its chunk, so that they change with the
/// header.
class NUVPC_BASE_API NUVPCUpdateIterationContainer final : public NUVPCContainer {
 public:
  static constexpr std::string_view DEF_NAME = "DEF_UPDATE_ITERATIONS";
  static constexpr i16 kVersion = 4;

  explicit NUVPCUpdateIterationContainer(NUVPCIDataRepository& repository, i16 version = kVersion);

  i16 GetVersion() const { return version_; }
  std::vector<NUVPCUpdateIteration>& Iterations() { return iterations_; }

  std::vector<char> SaveToChunk() const override;
  Result LoadFromChunk(std::span<const char> chunk) override;

 private:
  i16 version_;
  std::vector<NUVPCUpdateIteration> iterations_;
};

/// The committed iterations and at most one started one, whose index is their count. Nothing here
/// touches the disk: a change lasts once the cloud has saved its header.
class NUVPC_BASE_API NUVPCUpdateIterationCache {
 public:
  /// The container is borrowed until it is detached.
  void AttachContainer(NUVPCUpdateIterationContainer& container) { container_ = &container; }
  void DetachContainer();
  bool HasContainer() const { return container_ != nullptr; }

  u64 GetUpdateIterationCount() const;
  /// A committed or the started iteration; null for any other index. Valid until the next change.
  const NUVPCUpdateIteration* GetUpdateIteration(u64 index) const;
  /// `kInvalidArgument` where `GetUpdateIteration` gives null.
  Result GetUpdItrAcceleratorPayload(u64 index, NUVPCUpdItrAcceleratorPayload& payload) const;
  Result GetUpdItrLODPayload(u64 index, NUVPCUpdItrLODPayload& payload) const;
  Result SetUpdItrLODPayload(u64 index, const NUVPCUpdItrLODPayload& payload);
  Result SetUpdItrTimePoint(u64 index, u64 time_point);

  /// The record to fill. Null without a container, or while another iteration is started.
  NUVPCUpdateIteration* StartNewIteration();
  Result CommitNewIteration();
  void DiscardNewIteration() { started_.reset(); }
  /// Takes the last committed iteration out.
  Result PopLastUpdateIteration(NUVPCUpdateIteration& popped);

 private:
  NUVPCUpdateIteration* Find(u64 index);

  NUVPCUpdateIterationContainer* container_ = nullptr;
  std::optional<NUVPCUpdateIteration> started_;
};

}  // namespace nuvpc

using nuvpc::NUVPCUpdateIteration;
using nuvpc::NUVPCUpdateIterationCache;
