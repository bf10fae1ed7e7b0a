/*
 * Keeps a list of update iterations, stores it in a chunk and edits it through a cache. The cache
 * holds at most one started iteration outside the container, at the index just past the committed
 * ones. SaveToChunk writes only the container's list, so a started iteration is not saved until
 * CommitNewIteration has moved it there.
 */
#include "nuvpc/iterations.h"

#include "base/util/bytes.h"

namespace nuvpc {
namespace {

/// Lists the fixed fields once, for both directions.
template <class Iteration, class Visit>
void VisitFields(Iteration& iteration, Visit visit) {
  // The order here is the order in the chunk, so moving a field makes existing chunks unreadable.
  // Saving passes a const iteration, loading a mutable one.
  auto& nodes = iteration.accelerator;
  visit(iteration.kind, nodes.seed.level, nodes.seed.code, iteration.id, nodes.first_node_byte,
        nodes.end_node_byte, nodes.tree_node_count, nodes.node_count, nodes.point_count,
        iteration.lod.begin, iteration.lod.end, iteration.time_point, iteration.config);
}

}  // namespace

NUVPCUpdateIterationContainer::NUVPCUpdateIterationContainer(NUVPCIDataRepository& repository,
                                                             i16 version)
    : NUVPCContainer(repository, ContainerChunkType::kUpdateIterations, DEF_NAME, 0),
      version_(version) {}

std::vector<char> NUVPCUpdateIterationContainer::SaveToChunk() const {
  ByteWriter writer;
  writer.Put(version_);
  for (const NUVPCUpdateIteration& iteration : iterations_) {
    VisitFields(iteration, [&](const auto&... fields) { writer.Put(fields...); });
    // The count tells the loader where the viewpoints end and the next iteration begins; u64 fixes
    // its width on every platform.
    writer.Put(u64{iteration.input.GetViewpointCount()});
    for (std::size_t i = 0; i < iteration.input.GetViewpointCount(); ++i) {
      writer.Put(iteration.input.GetViewpoint(i));
    }
  }
  return writer.Take();
}

Result NUVPCUpdateIterationContainer::LoadFromChunk(std::span<const char> chunk) {
  ByteReader reader(chunk);
  reader.Get(version_);
  // Comes before the version check, so a chunk of a newer version leaves an empty list, not the
  // previous one.
  iterations_.clear();
  if (version_ > kVersion) return kOk;  // The engine refuses it by its version.

  // No number of iterations is stored: they follow one another until the chunk is used up.
  while (reader.Ok() && reader.Remaining() > 0) {
    NUVPCUpdateIteration& iteration = iterations_.emplace_back();
    VisitFields(iteration, [&](auto&... fields) { reader.Get(fields...); });
    // The count comes from the chunk, so the loop also stops at the first failed read; a huge
    // count cannot keep it running past the data.
    for (u64 left = reader.Get<u64>(); left > 0 && reader.Ok(); --left) {
      iteration.input.AddViewpoint(reader.Get<UpdateInput::Viewpoint>());
    }
  }
  return reader.Ok() ? kOk : kHeaderDamaged;
}

void NUVPCUpdateIterationCache::DetachContainer() {
  container_ = nullptr;
  // An iteration may be started only while a container is attached; CommitNewIteration relies on
  // this and does not check container_.
  started_.reset();
}

u64 NUVPCUpdateIterationCache::GetUpdateIterationCount() const {
  return container_ ? container_->Iterations().size() : 0;
}

const NUVPCUpdateIteration* NUVPCUpdateIterationCache::GetUpdateIteration(u64 index) const {
  // With three committed iterations, 0 to 2 are found in the container, 3 is the started one if
  // there is one, and 4 gives null.
  if (index < GetUpdateIterationCount()) return &container_->Iterations()[index];
  return index == GetUpdateIterationCount() && started_ ? &*started_ : nullptr;
}

NUVPCUpdateIteration* NUVPCUpdateIterationCache::Find(u64 index) {
  return const_cast<NUVPCUpdateIteration*>(GetUpdateIteration(index));
}

Result NUVPCUpdateIterationCache::GetUpdItrAcceleratorPayload(
    u64 index, NUVPCUpdItrAcceleratorPayload& payload) const {
  const NUVPCUpdateIteration* iteration = GetUpdateIteration(index);
  // An invalid index leaves the caller's payload as it was.
  if (iteration) payload = iteration->accelerator;
  return iteration ? kOk : kInvalidArgument;
}

Result NUVPCUpdateIterationCache::GetUpdItrLODPayload(u64 index,
                                                      NUVPCUpdItrLODPayload& payload) const {
  const NUVPCUpdateIteration* iteration = GetUpdateIteration(index);
  if (iteration) payload = iteration->lod;
  return iteration ? kOk : kInvalidArgument;
}

Result NUVPCUpdateIterationCache::SetUpdItrLODPayload(u64 index,
                                                      const NUVPCUpdItrLODPayload& payload) {
  NUVPCUpdateIteration* iteration = Find(index);
  if (iteration) iteration->lod = payload;
  return iteration ? kOk : kInvalidArgument;
}

Result NUVPCUpdateIterationCache::SetUpdItrTimePoint(u64 index, u64 time_point) {
  NUVPCUpdateIteration* iteration = Find(index);
  if (iteration) iteration->time_point = time_point;
  return iteration ? kOk : kInvalidArgument;
}

NUVPCUpdateIteration* NUVPCUpdateIterationCache::StartNewIteration() {
  // Only one iteration can be under way, since only one index past the committed ones is served.
  if (!container_ || started_) return nullptr;
  return &started_.emplace();
}

Result NUVPCUpdateIterationCache::CommitNewIteration() {
  if (!started_) return kUnexpected;
  container_->Iterations().push_back(std::move(*started_));
  // The pointer that StartNewIteration returned ends here; the iteration keeps its index but now
  // lives in the container.
  started_.reset();
  return kOk;
}

Result NUVPCUpdateIterationCache::PopLastUpdateIteration(NUVPCUpdateIteration& popped) {
  // Refused while an iteration is started, because removing a committed one would shift its index.
  if (started_ || GetUpdateIterationCount() == 0) return kUnexpected;
  popped = std::move(container_->Iterations().back());
  container_->Iterations().pop_back();
  return kOk;
}

}  // namespace nuvpc
