// The typed parts of a cloud. The header lists them, each with a small chunk of description; their
// bulk lies in the repository's streams. A container belongs to one thread at a time, so a reader
// works on its own `Clone` and leaves the cloud's containers alone.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nuvpc/meta_data.h"
#include "nuvpc/repository.h"

namespace nuvpc {

enum class ContainerChunkType : u32 {
  kPositions = 2,
  kAttribute = 0x100,
  kVolatileAttribute = 0x200,  ///< Computes the values that nobody has written.
  kNodeTable1 = 0x10000,
  kNodeTable2 = 0x20000,
  kNodeTable3 = 0x30000,
  kNodeTable4 = 0x40000,
  kNodeTable5 = 0x50000,  ///< The only layout that is written.
  kUpdateIterations = 0x30000000,
  kLod = 0x50000000,
};

/// Selects the node tables of every layout.
inline constexpr u32 kNodeTableMask = 0xFF0000;

/// A stream of fixed-size elements; by itself, the values of one attribute in point order.
class NUVPC_BASE_API NUVPCContainer {
 public:
  /// The size to which `Read` can widen smaller values.
  static constexpr u32 kWidenedSize = 4;

  NUVPCContainer(NUVPCIDataRepository& repository, ContainerChunkType type, std::string_view name,
                 u32 element_size);
  NUVPCContainer& operator=(const NUVPCContainer&) = delete;
  virtual ~NUVPCContainer();

  /// A copy with a cursor and streams of its own. It must not outlive the repository.
  virtual std::unique_ptr<NUVPCContainer> Clone() const;

  const std::string& GetName() const { return name_; }
  ContainerChunkType GetChunkType() const { return type_; }
  u32 GetElementSize() const { return element_size_; }

  void Seek(u64 element) { cursor_ = element; }
  /// Reads at the cursor and advances it. With `widen`, a value of 1 to 3 bytes is extended with
  /// zeros to `kWidenedSize`.
  virtual Result Read(void* values, u64 count, bool widen = false);
  /// Writes at the cursor, unbuffered, and advances it. With `widened`, `values` are as a widening
  /// `Read` gives them.
  virtual Result Write(const void* values, u64 count, bool widened = false);

  /// Streams over the stored bytes, for bulk work. Null on failure.
  std::unique_ptr<NUVPCInputStream> CreateInputStream() const;
  std::unique_ptr<NUVPCOutputStream> CreateOutputStream() const;

  /// The container's description in the header.
  virtual std::vector<char> SaveToChunk() const;
  /// `kHeaderDamaged` for bytes that `SaveToChunk` cannot have made.
  virtual Result LoadFromChunk(std::span<const char> chunk);

 protected:
  NUVPCContainer(const NUVPCContainer& other);

  /// Points the container at another stream.
  void Describe(ContainerChunkType type, std::string_view name, u32 element_size);
  virtual Result ReadBytes(u64 position, void* buffer, u64 bytes);
  virtual Result WriteBytes(u64 position, const void* data, u64 bytes);

  NUVPCIDataRepository& repository_;

 private:
  ContainerChunkType type_;
  std::string name_;
  u32 element_size_;
  u64 cursor_ = 0;
  std::unique_ptr<NUVPCInputStream> input_;    // Opened by the first read.
  std::unique_ptr<NUVPCOutputStream> output_;  // Opened by the first write.
};

/// The positions, which only a build or an update writes.
class NUVPC_BASE_API NUVPCStaticPositionsContainer final : public NUVPCContainer {
 public:
  NUVPCStaticPositionsContainer(NUVPCIDataRepository& repository, CoordinateSystem system);

  std::unique_ptr<NUVPCContainer> Clone() const override;
  CoordinateSystem GetCoordinateSystem() const { return system_; }

  /// Has `Read` deliver three floats whatever is stored.
  void SetNarrowing(bool narrow) { narrow_ = narrow; }
  /// Has `Read` subtract the origin, in double and before it narrows.
  void SetRelative(bool relative) { relative_ = relative; }
  void SetOrigin(const WYNMathPoint& origin) { origin_ = origin; }

  Result Read(void* values, u64 count, bool widen = false) override;
  /// Always `kReadOnly`.
  Result Write(const void* values, u64 count, bool widened = false) override;

 private:
  CoordinateSystem system_;
  bool narrow_ = false;
  bool relative_ = false;
  WYNMathPoint origin_;
};

struct NUVPCAcceleratorContainerUniversalHeader {
  u8 format = 3;
  u8 unused = 0;
  u16 grid_bits = 20;
  u16 record_size = 0;
  u16 flags = 0;
  u32 index_entry_count = 0;  ///< Only the layouts of kinds 2 and 4 have an index table.
  u32 reserved[5] = {};
  u64 record_count = 0;  ///< Of all iterations.
  u32 record_kind = 0;
  u32 padding = 0;
};
static_assert(offsetof(NUVPCAcceleratorContainerUniversalHeader, record_size) == 4 &&
              offsetof(NUVPCAcceleratorContainerUniversalHeader, record_count) == 32 &&
              offsetof(NUVPCAcceleratorContainerUniversalHeader, record_kind) == 40);

/// The node table: the node records of all iterations, in the order in which they were appended.
class NUVPC_BASE_API NUVPCAcceleratorContainer final : public NUVPCContainer {
 public:
  using Header = NUVPCAcceleratorContainerUniversalHeader;

  NUVPCAcceleratorContainer(ContainerChunkType type, NUVPCIDataRepository& repository);

  /// Describes the records that the stream `name` holds already.
  Result SetHeader(const Header& header, std::string_view name);
  void SetChunkType(ContainerChunkType type);
  const Header& GetHeader() const { return header_; }
  u64 GetRecordCount() const { return header_.record_count; }

  /// Replaces `records` with the records [first, end). Allocates only what the stream holds.
  Result Read(std::vector<char>& records, u64 first, u64 end) const;
  Result ReadNode(u64 index, void* record) const;
  /// Writes records after the last counted one. A failure leaves the count as it was.
  Result Append(const void* records, u64 count);
  /// Forgets the records from `count` on; the next append overwrites them.
  void Truncate(u64 count);

  std::vector<char> SaveToChunk() const override;
  Result LoadFromChunk(std::span<const char> chunk) override;

 private:
  using NUVPCContainer::Read;

  Header header_;
};

/// The level of detail: a stream with one serialised set per iteration.
class NUVPC_BASE_API NUVPCLODContainer final : public NUVPCContainer {
 public:
  struct Header {
    u16 format = 1;
    i16 version = 0;
    u64 index_entry_count = 0;  ///< 0: the iterations say where their sets lie.
  };

  NUVPCLODContainer(NUVPCIDataRepository& repository, std::string_view name);

  void SetHeader(const Header& header) { header_ = header; }
  i16 GetVersion() const { return header_.version; }

  std::unique_ptr<NUVPCInputStream> CreateLODInputStream() const { return CreateInputStream(); }
  /// Writes into the stored sets, or with `afresh` stages a stream that the next commit puts in
  /// their place.
  std::unique_ptr<NUVPCOutputStream> CreateLODOutputStream(bool afresh) const;

  std::vector<char> SaveToChunk() const override;
  Result LoadFromChunk(std::span<const char> chunk) override;

 private:
  Header header_;
};

}  // namespace nuvpc

using nuvpc::NUVPCContainer;
