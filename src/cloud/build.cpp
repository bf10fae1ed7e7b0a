// Taking points, and building the cloud when the last input buffer is released.
#include "base/util/guard.h"
#include "cloud/accelerator.h"

namespace nuvpc {

Result NUVPCAcceleratorImpl::InstanciateBuilder(CoordinateSystem system) {
  return StartBuilder(system, nullptr);
}

Result NUVPCAcceleratorImpl::InstanciateUpdateAuxiliaryBuilder(CoordinateSystem system) {
  return reference_cloud_ ? StartBuilder(system, reference_cloud_) : kNoReferenceCloud;
}

Result NUVPCAcceleratorImpl::StartBuilder(CoordinateSystem system,
                                          const NUVPointCloudImpl* reference) {
  if (busy_) return kBuildBusy;
  // A second build would write over the streams of the first.
  if (GetUpdateIterationCount() > 0) return kAlreadyExists;
  return Guarded([&] { return builder_.emplace().Instantiate(*this, system, reference); });
}

Result NUVPCAcceleratorImpl::Append(const NUVPCInputBuffer* buffer) {
  if (busy_) return kBuildBusy;
  if (!builder_) return kNoBuilder;
  NUVPCInputBuffer* own = FindInputBuffer(buffer);
  if (!own) return kUnknownBuffer;
  NUVPC_TRY(Guarded([&] { return builder_->Append(own->Bytes(), false); }));
  own->Clear();
  append_pending_ = true;
  return kOk;
}

Result NUVPCAcceleratorImpl::ReleaseInputBuffer(NUVPCInputBuffer*& buffer,
                                                NUVPCBuilderObserver* observer) {
  if (busy_ || !builder_) {
    ReleaseInputBufferImpl(buffer);
    return busy_ ? kBuildBusy : kNoBuilder;
  }
  if (!FindInputBuffer(buffer)) return kUnknownBuffer;
  return Guarded([&] {
    // A failed write keeps the buffer with the host, who may try again: of what earlier calls
    // appended, or of the buffer's own records, which then wait with the builder and leave the
    // buffer empty. Refused records stay in the buffer.
    NUVPC_TRY(builder_->FinishAppends());
    const Result appended = builder_->Append(buffer->Bytes(), true);
    if (appended == kInvalidArgument) return kInvalidArgument;
    if (Failed(appended)) {
      buffer->Clear();
      append_pending_ = true;
      return appended;
    }
    ReleaseInputBufferImpl(buffer);
    append_pending_ = true;
    return HasInputBuffers() ? kBuffersRemain : RunBuild(observer);
  });
}

Result NUVPCAcceleratorImpl::RunBuild(NUVPCBuilderObserver* observer) {
  busy_ = true;
  const ScopeExit finish([this] {
    builder_.reset();
    append_pending_ = false;
    busy_ = false;
  });
  if (!GetContainer(kPositionName)) return kBuildNoPositions;
  RepoScopedLockable lock(*GetDataRepository(), NUVPCIDataRepository::GLOBAL_KEYNAME, kReadWrite);
  NUVPC_TRY(lock.TryLock(true));
  NUVPC_TRY(CheckCancellation(observer));
  DumpStringRepository();

  const BuildHooks hooks{[this](auto table) { return LoadBuiltTree(std::move(table)); }};
  const Result built = Guarded([&] { return builder_->Build(hooks, observer); });
  if (Failed(built)) DiscardBuild();
  return built;
}

Result NUVPCAcceleratorImpl::LoadBuiltTree(std::unique_ptr<NUVPCAcceleratorContainer> table) {
  // The whole tree in any storage mode, since the rest of the build walks it.
  node_store_ = std::make_unique<NodeStore>(*this);
  const NUVPCAcceleratorContainer* added = table.get();
  AddContainer(std::move(table));
  NUVPC_TRY(node_store_->AttachContainer(added));
  NodeIdSet removed_nodes;
  NodeIdSet added_nodes;
  return node_store_->LoadIteration(0, GetUpdateIterationCache(), removed_nodes, added_nodes);
}

void NUVPCAcceleratorImpl::DiscardBuild() {
  BestEffort(ReleaseContainers());  // Nothing has been edited, so there is nothing to write back.
  EndContainerChange(false);
  GetUpdateIterationCache().DiscardNewIteration();
  GetUpdateIterationCache().DetachContainer();
  for (const ContainerChunkType type : {ContainerChunkType::kLod, ContainerChunkType::kNodeTable5,
                                        ContainerChunkType::kUpdateIterations}) {
    RemoveContainer(GetContainer(type));
  }
  CloudHeader empty;
  empty.coordinate_system = GetCoordinateSystem();
  Header() = empty;
  SetSeedPlacement({});
}

}  // namespace nuvpc
