// Creating, opening, committing and closing a cloud.
#include <algorithm>
#include <optional>
#include <span>

#include "base/cloud/stored_cloud.h"
#include "base/repository/names.h"
#include "base/util/guard.h"

namespace nuvpc {
namespace {

constexpr u64 kLastIteration = ~u64{0};
/// The first version of the level of detail whose sets keep their points in streams of their own.
constexpr i16 kLodWithCompanions = 4;

/// Whether the files of a split stream hold, in order, the numbers of values that the build put in
/// each. Updates append to the last, which may have grown since.
bool PartsFollowTable(std::span<const u64> sizes, std::span<const u64> table, u64 value_size) {
  // A build whose points fit one file may list that one or none.
  if (sizes.size() != std::max<std::size_t>(table.size(), 1)) return false;
  for (std::size_t part = 0; part < table.size(); ++part) {
    const u64 values = sizes[part] / value_size;
    if (part + 1 == sizes.size() ? values < table[part]
                                 : values != table[part] || sizes[part] % value_size != 0) {
      return false;
    }
  }
  return true;
}

/// `parts`, the number of files of a split stream, is the length that the table must have, which
/// bounds the read.
Result ReadSplitTable(NUVPCIDataRepository& repository, std::size_t parts,
                      std::vector<u64>& table) {
  const std::unique_ptr<NUVPCInputStream> stream = repository.OpenStream(kSplitTableName);
  if (!stream) return kStreamDamaged;
  const u64 bytes = stream->GetSize();
  if (bytes != parts * sizeof(u64) && !(parts == 1 && bytes == 0)) return kStreamDamaged;
  table.resize(parts == 1 && bytes == 0 ? 0 : parts);
  return stream->ReadAt(0, table.data(), bytes) == bytes ? kOk : kReadFault;
}

/// With this, the header's point count bounds every allocation by what the disk really holds, and
/// an update never appends behind a gap. A split stream's files must also be those that the build
/// made: one that grew or that swapped places with another would shift every point after it.
Result CheckStreamLengths(NUVPCIDataRepository& repository, const StoredCloud& cloud) {
  std::optional<std::vector<u64>> split_table;  // Read for the first split stream.
  for (const NUVPCMetaDataInfo::Attribute& attribute : cloud.layout.Attributes()) {
    if (attribute.size == 0) continue;
    const std::unique_ptr<NUVPCInputStream> stream = repository.OpenStream(attribute.name);
    if (!stream || stream->GetSize() / attribute.size < cloud.header.point_count) return kReadFault;
    std::vector<u64> sizes;
    NUVPC_TRY(FailAs(repository.GetPartSizes(attribute.name, sizes), kReadFault));
    if (sizes.empty()) continue;
    if (!split_table) NUVPC_TRY(ReadSplitTable(repository, sizes.size(), split_table.emplace()));
    if (!PartsFollowTable(sizes, *split_table, attribute.size)) return kStreamDamaged;
  }
  return kOk;
}

}  // namespace

NUVPCImporter::~NUVPCImporter() = default;
NUVPCObserver::~NUVPCObserver() = default;

NUVPointCloudImpl::NUVPointCloudImpl(Kind kind) : kind_(kind) {}

NUVPointCloudImpl::~NUVPointCloudImpl() = default;

Result NUVPointCloudImpl::Create(const std::filesystem::path& directory,
                                 const NUVPCMetaDataInfo& layout,
                                 const NUVPointCloudSettings& settings,
                                 const RepositoryOptions& options) {
  if (repository_) return kUnexpected;
  return CloseOnFailure(Guarded([&] {
    settings_ = settings;
    NUVPC_TRY(Start(directory, layout, options));
    return InstanciateBuilder(GetCoordinateSystem());
  }));
}

Result NUVPointCloudImpl::Open(const std::filesystem::path& directory,
                               const NUVPointCloudSettings& settings,
                               const RepositoryOptions& options) {
  if (repository_) return kUnexpected;
  return CloseOnFailure(Guarded([&] {
    settings_ = settings;
    NUVPC_TRY(NUVPCIDataRepository::Open(directory, options, repository_));
    std::vector<char> bytes;
    NUVPC_TRY(repository_->ReadHeader(bytes));
    const Result loaded = Load(std::move(bytes), kLastIteration);
    // A commit of another process meanwhile may have changed what was read; that is no damage.
    return Failed(loaded) && Failed(repository_->CheckCurrent()) ? kCloudChanged : loaded;
  }));
}

Result NUVPointCloudImpl::InitAsUpdateAuxiliary(const NUVPointCloudImpl& reference,
                                                NUVPCImporter& importer,
                                                std::filesystem::path& directory,
                                                NUVPCImportObserver* observer) {
  if (repository_ || !reference.repository_) return kUnexpected;
  return CloseOnFailure(Guarded([&] {
    NUVPCMetaDataInfo layout;
    NUVPC_TRY(importer.Open(layout));
    const CoordinateSystem system = reference.GetCoordinateSystem();
    const u32 position_size = layout.GetMetaDataSize(kPositionName);
    if (position_size != 0 && position_size != PositionSize(system)) return kFail;

    settings_ = reference.settings_;
    settings_.SetCoordinateSystem(system);
    // Inside the reference's directory: on its disk, and swept by its next writer after a crash.
    directory = reference.repository_->GetDirectory() /
                (std::string(kAuxiliaryPrefix) + WYNUuid().UUID_to_chaine());
    NUVPC_TRY(
        Start(directory, layout,
              {.durable = false, .file_system = reference.repository_->GetOptions().file_system}));
    reference_cloud_ = &reference;
    header_.origin = reference.GetOrigin();
    strings_ = reference.strings_;
    if (!layout.IsRegistered(kOverlapName)) {
      NUVPC_TRY(RegisterVolatileMetaData(kOverlapName, sizeof(u8), &kOverlapExclusive));
    }
    NUVPC_TRY(InstanciateUpdateAuxiliaryBuilder(system));
    return Import(importer, observer);
  }));
}

Result NUVPointCloudImpl::Import(NUVPCImporter& importer, NUVPCImportObserver* observer) {
  NUVPCInputBuffer* buffer = nullptr;
  NUVPC_TRY(CreateInputBuffer(buffer));
  for (Result more = kOk; more == kOk;) {
    more = importer.Read(*buffer, strings_);
    NUVPC_TRY(more);
    NUVPC_TRY(Append(buffer));
  }
  return ReleaseInputBuffer(buffer, observer);
}

Result NUVPointCloudImpl::Start(const std::filesystem::path& directory,
                                const NUVPCMetaDataInfo& layout, const RepositoryOptions& options) {
  NUVPC_TRY(CheckLayout(layout, settings_.GetCoordinateSystem()));
  NUVPC_TRY(NUVPCIDataRepository::Create(directory, options, repository_));
  header_.coordinate_system = settings_.GetCoordinateSystem();
  SetLayout(layout);
  DumpStringRepository();
  return InstanciateCache();
}

struct NUVPointCloudImpl::Standing {
  CloudHeader header;
  std::vector<char> saved_header;
  NUVPCStringRepository strings;
  std::vector<char> dumped_strings;
  /// The containers that the header names.
  std::vector<std::unique_ptr<NUVPCContainer>> structure;
  u64 iteration = 0;
  SeedPlacement seed;
};

Result NUVPointCloudImpl::Load(std::vector<char> header_bytes, u64 iteration) {
  StoredCloud stored;
  NUVPC_TRY(DecodeCloud(header_bytes, *repository_, stored));
  // Damage to the level of detail is found where that is read, and leaves the cloud usable.
  NUVPC_TRY(FailAs(repository_->CheckStream(stored.node_table->GetName()), kStreamDamaged));
  NUVPC_TRY(CheckStreamLengths(*repository_, stored));
  ChunkSelection selection{
      &stored.header, stored.node_table.get(), stored.iterations.get(), stored.lod.get(), {}};
  bool upgraded = false;
  NUVPC_TRY(TryUpgradeChunkSelection(selection, upgraded));
  if (!stored.iterations || stored.iterations->Iterations().empty()) return kNoIterationData;
  if (layout_.GetMetaDataCount() > 0 && layout_ != stored.layout) return kHeaderStale;

  // Until the new header has been loaded whole, the cloud can go back to the one that it stood on
  // without reading, since the disk may be what failed: the engine keeps the tree meanwhile.
  Standing previous;
  Leave(previous);
  const Result taken = Guarded([&] {
    NUVPC_TRY(ReleaseContainers());
    NUVPC_TRY(Adopt(stored));
    return UnsafeSetUpdateIteration(std::min(iteration, GetUpdateIterationCount() - 1));
  });
  if (Failed(taken)) {
    Return(previous);
    return taken;
  }
  EndContainerChange(false);
  saved_header_ = std::move(header_bytes);
  // The old table is still there, so if this fails the next opening upgrades it again.
  if (upgraded) BestEffort(SaveHeader());
  return kOk;
}

void NUVPointCloudImpl::Leave(Standing& standing) {
  standing.structure.reserve(containers_.size());  // Before anything moves.
  standing.header = header_;
  standing.saved_header = std::move(saved_header_);
  standing.strings = std::move(strings_);
  standing.dumped_strings = std::move(dumped_strings_);
  standing.iteration = current_iteration_;
  standing.seed = seed_placement_;
  iterations_.DetachContainer();
  for (std::unique_ptr<NUVPCContainer>& container : containers_) {
    if (!IsAttributeContainer(*container)) standing.structure.push_back(std::move(container));
  }
  std::erase(containers_, nullptr);
}

void NUVPointCloudImpl::Return(Standing& standing) {
  // The engine stops reading the new containers before they go; the first release's tree stays.
  BestEffort(Guarded([this] { return ReleaseContainers(); }));
  iterations_.DetachContainer();
  std::erase_if(containers_, [](const auto& added) { return !IsAttributeContainer(*added); });
  // There was room for these before.
  for (std::unique_ptr<NUVPCContainer>& container : standing.structure) {
    if (container->GetChunkType() == ContainerChunkType::kUpdateIterations) {
      iterations_.AttachContainer(static_cast<NUVPCUpdateIterationContainer&>(*container));
    }
    containers_.push_back(std::move(container));
  }
  header_ = standing.header;
  settings_.SetCoordinateSystem(header_.coordinate_system);
  saved_header_ = std::move(standing.saved_header);
  strings_ = std::move(standing.strings);
  dumped_strings_ = std::move(standing.dumped_strings);
  current_iteration_ = standing.iteration;
  seed_placement_ = standing.seed;
  EndContainerChange(true);
}

Result NUVPointCloudImpl::Adopt(StoredCloud& stored) {
  header_ = stored.header;
  settings_.SetCoordinateSystem(header_.coordinate_system);
  if (layout_.GetMetaDataCount() == 0) SetLayout(stored.layout);
  TruncateVolatileMetaData();
  CommitStringRepository(std::move(stored.strings));

  NUVPCUpdateIterationContainer& iterations = *stored.iterations;
  AddContainer(std::move(stored.iterations));
  iterations_.AttachContainer(iterations);
  current_iteration_ = std::min(current_iteration_, GetUpdateIterationCount() - 1);
  const ContainerChunkType type = stored.node_table->GetChunkType();
  NUVPC_TRY(InstanciateNodeCache(std::move(stored.node_table), type, true));
  NUVPC_TRY(InstanciateCache());
  return stored.lod ? InstantiateLODNodeCache(std::move(stored.lod)) : kOk;
}

std::vector<NamedStream> NUVPointCloudImpl::ListNamedStreams() const {
  std::vector<NamedStream> streams;
  for (const NUVPCMetaDataInfo::Attribute& attribute : layout_.Attributes()) {
    if (attribute.size > 0) streams.push_back({attribute.name});
  }
  for (const auto& container : containers_) {
    const ContainerChunkType type = container->GetChunkType();
    if (IsAttributeContainer(*container) || type == ContainerChunkType::kUpdateIterations) continue;
    NamedStream& stream = streams.emplace_back(NamedStream{container->GetName()});
    if ((static_cast<u32>(type) & kNodeTableMask) != 0) {
      const auto& table = static_cast<const NUVPCAcceleratorContainer&>(*container);
      stream = {stream.name, true, table.GetRecordCount() * table.GetHeader().record_size};
    } else if (type == ContainerChunkType::kLod &&
               static_cast<const NUVPCLODContainer&>(*container).GetVersion() >=
                   kLodWithCompanions) {
      // Older sets hold point records, which edits rewrite in place.
      u64 end = 0;
      for (u64 i = 0; i < GetUpdateIterationCount(); ++i) {
        end = std::max(end, iterations_.GetUpdateIteration(i)->lod.end);
      }
      stream = {stream.name, true, end};
    }
  }
  return streams;
}

Result NUVPointCloudImpl::SyncHeader() {
  if (!repository_) return kNoRepository;
  return Guarded([&] {
    std::vector<char> bytes;
    NUVPC_TRY(repository_->ReadHeader(bytes));
    if (bytes == saved_header_) return kUnchanged;
    const Result loaded = Guarded([&] { return Load(std::move(bytes), current_iteration_); });
    // The repository has read a header that the cloud does not stand on.
    if (Failed(loaded)) repository_->DeclineHeader();
    return loaded;
  });
}

Result NUVPointCloudImpl::UnsafeResetICPointCloudInfo() {
  UpdateTimeStampDirtyPC();
  if (saved_header_.empty()) return kOk;
  return Guarded([&] { return Load(saved_header_, current_iteration_); });
}

Result NUVPointCloudImpl::SaveHeader() {
  if (!repository_) return kNoRepository;
  // Such a header would not open again, and it might replace one that does.
  if (GetContainerCountByMask(kNodeTableMask) == 0) return kNoNodeTable;
  if (GetUpdateIterationCount() == 0) return kNoIterationData;
  return Guarded([&] {
    std::vector<char> bytes = EncodeCloud(header_, layout_, dumped_strings_, containers_);
    NUVPC_TRY(repository_->CommitHeader(bytes, ListNamedStreams()));
    saved_header_ = std::move(bytes);
    return kOk;
  });
}

Result NUVPointCloudImpl::SaveHeaderWith(NUVPCStringRepository strings) {
  return Guarded([&] {
    std::vector<char> dumped = EncodeStrings(strings);
    dumped.swap(dumped_strings_);
    if (const Result saved = SaveHeader(); Failed(saved)) {
      dumped.swap(dumped_strings_);
      return saved;
    }
    strings_ = std::move(strings);
    return kOk;
  });
}

Result NUVPointCloudImpl::Commit() {
  if (!repository_) return kNoRepository;
  if (append_pending_) return kPending;
  return Guarded([&] {
    std::vector<char> strings = EncodeStrings(strings_);
    if (saved_header_.empty() || strings == dumped_strings_) return repository_->SyncStreams();
    strings.swap(dumped_strings_);
    const Result saved = SaveHeader();
    if (Failed(saved)) strings.swap(dumped_strings_);
    return saved;
  });
}

void NUVPointCloudImpl::DumpStringRepository() { dumped_strings_ = EncodeStrings(strings_); }

void NUVPointCloudImpl::CommitStringRepository(NUVPCStringRepository strings) {
  strings_ = std::move(strings);
  DumpStringRepository();
}

Result NUVPointCloudImpl::DestroyDataRepository() {
  input_buffers_.clear();
  iterations_.DetachContainer();
  containers_.clear();
  repository_.reset();
  header_ = {};
  saved_header_.clear();
  layout_.Clear();
  requestable_.Clear();
  strings_ = {};
  seed_placement_ = {};
  current_iteration_ = 0;
  reference_cloud_ = nullptr;
  append_pending_ = false;
  return kOk;
}

Result NUVPointCloudImpl::CloseOnFailure(Result result) {
  if (Succeeded(result)) return result;
  BestEffort(DestroyDataRepository());  // The first failure is the one to report.
  return result;
}

}  // namespace nuvpc
