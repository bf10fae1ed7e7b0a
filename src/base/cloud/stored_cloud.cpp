/*
 * Turns a cloud's header, layout, strings and containers into one run of bytes and back.
 * DecodeCloud() reads the parts in the order in which EncodeCloud() writes them, so the two must
 * change together: fixed fields, attribute list, strings as one sized block, then containers until
 * the bytes end. Attribute containers are not written, since the layout already lists the
 * attributes with their sizes. Decoding stops at the first part that does not fit.
 */
#include "base/cloud/stored_cloud.h"

#include "base/repository/names.h"
#include "base/util/bytes.h"

namespace nuvpc {
namespace {

Result DecodeHeader(ByteReader& reader, CloudHeader& header) {
  WYNMathBox seed_cube;
  u8 has_seed = 0;
  reader.Get(header.point_count, header.box_centre, header.box_half_extent, header.origin,
             header.coordinate_system, has_seed, seed_cube);
  // The cube's bytes are there even without a seed, so the fields before the layout have one fixed
  // form; the flag decides whether the cube counts.
  if (has_seed) header.seed_cube = seed_cube;
  return reader.Ok() ? kOk : kHeaderDamaged;
}

Result DecodeLayout(ByteReader& reader, CoordinateSystem system, NUVPCMetaDataInfo& layout) {
  for (u32 left = reader.Get<u32>(); left > 0; --left) {
    const std::string name = reader.GetText();
    const u32 size = reader.Get<u32>();
    // Comparing with kOk also turns down a name listed twice with the same size, for which
    // RegisterMetaData() gives kUnchanged.
    if (!reader.Ok() || layout.RegisterMetaData(name, size) != kOk) return kHeaderDamaged;
  }
  return Failed(CheckLayout(layout, system)) ? kHeaderDamaged : kOk;
}

Result DecodeStrings(std::span<const char> bytes, NUVPCStringRepository& strings) {
  ByteReader reader(bytes);
  // Testing the reader each time ends the loop early when a damaged count promises more names than
  // there are bytes.
  for (u64 left = reader.Get<u64>(); left > 0 && reader.Ok(); --left) {
    strings.Register(reader.GetText());
  }
  for (u32 id = 0; reader.Ok() && reader.Remaining() > 0; ++id) {
    // Ids are not stored but follow from the order, so a repeated text would leave the later ones
    // wrong: for a, b, a the third call returns 0 where 2 is due.
    if (strings.AddString(reader.GetText()) != id) return kHeaderDamaged;
  }
  return reader.Ok() ? kOk : kHeaderDamaged;
}

Result DecodeContainer(ByteReader& reader, NUVPCIDataRepository& repository, StoredCloud& cloud) {
  const auto type = reader.Get<ContainerChunkType>();
  const std::span<const char> chunk = reader.GetSized();
  if (!reader.Ok()) return kHeaderDamaged;

  if ((static_cast<u32>(type) & kNodeTableMask) != 0) {
    if (cloud.node_table) return kSeveralNodeTables;
    cloud.node_table = std::make_unique<NUVPCAcceleratorContainer>(type, repository);
    return cloud.node_table->LoadFromChunk(chunk);
  }
  if (type == ContainerChunkType::kLod) {
    if (cloud.lod) return kSeveralLodContainers;
    cloud.lod = std::make_unique<NUVPCLODContainer>(repository, "");
    return cloud.lod->LoadFromChunk(chunk);
  }
  // Both an unknown type and a second iteration table are refused here, so a container is not
  // skipped or replaced silently.
  if (type != ContainerChunkType::kUpdateIterations || cloud.iterations) return kHeaderDamaged;
  cloud.iterations = std::make_unique<NUVPCUpdateIterationContainer>(repository);
  return cloud.iterations->LoadFromChunk(chunk);
}

}  // namespace

Result CheckLayout(const NUVPCMetaDataInfo& layout, CoordinateSystem system) {
  for (const NUVPCMetaDataInfo::Attribute& attribute : layout.Attributes()) {
    const std::string& name = attribute.name;
    if (!IsAttributeName(name) || name == kObsoleteName || name == kRedundantName) return kBadName;
    if (name == kColourName && attribute.size != sizeof(Colour)) return kInvalidArgument;
    if (name == kOverlapName && attribute.size != sizeof(u8)) return kInvalidArgument;
  }
  const bool known = system == CoordinateSystem::kFloat || system == CoordinateSystem::kDouble;
  // GetMetaDataSize() gives 0 for a missing name, so a layout without positions fails here as well
  // as one whose positions have the other precision.
  return known && layout.GetMetaDataSize(kPositionName) == PositionSize(system) ? kOk
                                                                                : kInvalidArgument;
}

bool IsAttributeContainer(const NUVPCContainer& container) {
  const ContainerChunkType type = container.GetChunkType();
  return type == ContainerChunkType::kPositions || type == ContainerChunkType::kAttribute ||
         type == ContainerChunkType::kVolatileAttribute;
}

std::vector<char> EncodeStrings(const NUVPCStringRepository& strings) {
  ByteWriter writer;
  // Only the names need a count, since the texts run on to the end of the block.
  writer.Put(u64{strings.RegisteredNames().size()});
  for (const std::string& name : strings.RegisteredNames()) writer.PutSized(name);
  for (const std::string& text : strings.Texts()) writer.PutSized(text);
  return writer.Take();
}

std::vector<char> EncodeCloud(const CloudHeader& header, const NUVPCMetaDataInfo& layout,
                              std::span<const char> strings,
                              std::span<const std::unique_ptr<NUVPCContainer>> containers) {
  ByteWriter writer;
  writer.Put(header.point_count, header.box_centre, header.box_half_extent, header.origin,
             header.coordinate_system, u8{header.seed_cube.has_value()},
             header.seed_cube.value_or(WYNMathBox{}));
  writer.Put(layout.GetMetaDataCount());
  for (const NUVPCMetaDataInfo::Attribute& attribute : layout.Attributes()) {
    writer.PutSized(attribute.name).Put(attribute.size);
  }
  // These bytes come from EncodeStrings(), so the caller decides which state of the strings is
  // saved with the header.
  writer.PutSized(strings);
  for (const std::unique_ptr<NUVPCContainer>& container : containers) {
    if (IsAttributeContainer(*container)) continue;
    writer.Put(container->GetChunkType()).PutSized(container->SaveToChunk());
  }
  return writer.Take();
}

Result DecodeCloud(std::span<const char> bytes, NUVPCIDataRepository& repository,
                   StoredCloud& cloud) {
  ByteReader reader(bytes);
  NUVPC_TRY(DecodeHeader(reader, cloud.header));
  NUVPC_TRY(DecodeLayout(reader, cloud.header.coordinate_system, cloud.layout));
  NUVPC_TRY(DecodeStrings(reader.GetSized(), cloud.strings));
  while (reader.Remaining() > 0) NUVPC_TRY(DecodeContainer(reader, repository, cloud));
  return kOk;
}

}  // namespace nuvpc
