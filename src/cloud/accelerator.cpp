#include "cloud/accelerator.h"

#include <new>

#include "base/util/guard.h"
#include "core/table_upgrade.h"
#include "nuvpc/octree.h"

NUVPointCloudImpl* CreateAcceleratorImpl() {
  try {
    return new nuvpc::NUVPCAcceleratorImpl();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

nuvpc::i32 IsNUVPCAcceleratorLibrary() { return 1; }

namespace nuvpc {
namespace {

bool IsNodeTableType(ContainerChunkType type) {
  constexpr u32 kStep = static_cast<u32>(ContainerChunkType::kNodeTable1);
  return type >= ContainerChunkType::kNodeTable1 && type <= ContainerChunkType::kNodeTable5 &&
         static_cast<u32>(type) % kStep == 0;
}

}  // namespace

NUVPCAcceleratorImpl::NUVPCAcceleratorImpl() : NUVPointCloudImpl(Kind::kOctree) {}

NUVPCAcceleratorImpl::~NUVPCAcceleratorImpl() {
  BestEffort(DestroyDataRepository());  // A host that wants to know closes the cloud itself.
}

Result NUVPCAcceleratorImpl::DestroyDataRepository() {
  if (busy_) return kBuildBusy;  // An observer is calling from inside the build.
  // Only a commit that has failed leaves edits behind. This is their last chance.
  const bool unsaved = page_cache_ && page_cache_->HasDirtyPages();
  const Result saved = unsaved || !stale_lod_attributes_.empty() ? Commit() : kOk;
  page_cache_.reset();
  traverse_state_ = {};
  traverse_pending_ = false;
  lod_cache_.Reset();
  lod_whole_ = false;
  lod_node_cache_.reset();
  stale_lod_attributes_.clear();
  builder_.reset();
  released_store_.reset();
  node_store_.reset();
  dirty_nodes_.clear();
  NUVPC_TRY(NUVPointCloudImpl::DestroyDataRepository());
  return saved;
}

Result NUVPCAcceleratorImpl::ReleaseContainers() {
  if (page_cache_) NUVPC_TRY(page_cache_->Release());
  ReleaseLODContainer();
  if (!released_store_) released_store_.emplace(std::move(node_store_));
  node_store_.reset();
  return kOk;
}

void NUVPCAcceleratorImpl::EndContainerChange(bool restored) {
  if (restored && released_store_) {
    // As a switch that fails does, the tree comes back from memory. The set is read again, and if
    // it cannot be, its next request tries again and says why.
    node_store_ = std::move(*released_store_);
    if (lod_node_cache_) {
      SetLODContainer(
          static_cast<const NUVPCLODContainer*>(GetContainer(ContainerChunkType::kLod)));
    }
    BestEffort(LoadLOD(current_iteration_, true));
  }
  released_store_.reset();
}

Result NUVPCAcceleratorImpl::TryUpgradeChunkSelection(ChunkSelection& selection, bool& upgraded) {
  upgraded = false;
  if (!selection.node_table) return kNoNodeTable;
  if (!selection.header) return kNoHeader;
  NUVPCAcceleratorContainer& table = *selection.node_table;
  if (GetDataRepository() && NeedsUpgrade(table)) {
    ChunkSelection::SavedChunk old_chunk{table.GetChunkType(), table.SaveToChunk()};
    const u32 old_record_size = table.GetHeader().record_size;
    // The old layouts load as they are, so a cloud on a read-only disk still opens.
    upgraded =
        Succeeded(UpgradeAcceleratorToDoubleBBox(*GetDataRepository(), table, *selection.header));
    if (upgraded && selection.iterations) {
      RescaleNodeRanges(*selection.iterations, old_record_size, table.GetHeader().record_size);
    }
    if (upgraded) selection.saved_chunks.push_back(std::move(old_chunk));
  }
  if (selection.iterations &&
      selection.iterations->GetVersion() > NUVPCUpdateIterationContainer::kVersion) {
    return kIterationsAbandoned;
  }
  if (selection.lod && selection.lod->GetVersion() > NUVPCLODNodeCache::kVersion)
    return kLodAbandoned;
  return kRemark;
}

Result NUVPCAcceleratorImpl::InstanciateNodeCache(
    std::unique_ptr<NUVPCAcceleratorContainer> container, ContainerChunkType type, bool replace) {
  if (!GetDataRepository()) return kNoRepository;
  if (!container) return kNoNodeTable;
  if (node_store_ && !replace) return kNodeStoreExists;
  if (!IsNodeTableType(type)) return kBadChunkType;

  // Whatever is refused, the cloud keeps the store that it has.
  std::unique_ptr<NodeStore> store;
  switch (GetDataRepository()->GetStorageMode()) {
    case StorageMode::kInMemory:
      store = std::make_unique<NodeStore>(*this);
      break;
    case StorageMode::kStreamed:
      store = std::make_unique<RootOnlyNodeStore>(*this);
      break;
    default:
      return kUnknownStorageMode;
  }
  NUVPC_TRY(store->AttachContainer(container.get()));
  // A header names one node table: the replaced one goes, and lives until its store has gone.
  std::vector<std::unique_ptr<NUVPCContainer>> replaced;
  while (const NUVPCContainer* old = GetContainerByMask(kNodeTableMask)) {
    replaced.push_back(RemoveContainer(old));
  }
  AddContainer(std::move(container));
  node_store_ = std::move(store);
  return kOk;
}

void NUVPCAcceleratorImpl::UpdateTimeStampDirtyPC() {
  if (node_store_) node_store_->ResetSlices();
  NUVPointCloudImpl::UpdateTimeStampDirtyPC();
}

}  // namespace nuvpc
