/*
 * Moves the records of a page between the cloud's containers and a buffer, in a layout that `Open`
 * fixes. `Open` clones one model container per attribute, and `ReadPage` and `WritePage` share
 * `Transfer`, which borrows a channel of clones so that several threads can work at once. The idle
 * channels are guarded by `mutex_`, but `Open`, `Close` and `SetEditable` change the layout
 * without it, so they must not overlap a transfer.
 */
#include "access/cache/page_streams.h"

#include <algorithm>
#include <cstring>

#include "base/util/guard.h"

namespace nuvpc {
namespace {

/// Records are put together in pieces that stay in a core's cache from one attribute to the next.
constexpr u64 kPieceBytes = 256 * kKiB;

template <u32 kSize>
void CopyFixed(Column from, Column to, u64 count) {
  for (u64 i = 0; i < count; ++i) {
    std::memcpy(to.data + i * to.stride, from.data + i * from.stride, kSize);
  }
}

/// False unless `size` is one of `kSizes`, for which a copy is a move or two instead of a call.
template <u32... kSizes>
bool CopyCommonSize(Column from, Column to, u32 size, u64 count) {
  // The fold stops at the first size that matches, as the comma expression turns the copy into
  // true.
  return ((size == kSizes && (CopyFixed<kSizes>(from, to, count), true)) || ...);
}

std::unique_ptr<NUVPCContainer> CloneContainer(const NUVPointCloudImpl& cloud,
                                               const std::string& name,
                                               const RecordFormat& format) {
  // Positions take their own path because the narrowing is set on the clone. A null result makes
  // `Open` fail.
  if (name != kPositionName) {
    const NUVPCContainer* container = cloud.GetContainer(name);
    return container ? container->Clone() : nullptr;
  }
  std::unique_ptr<NUVPCStaticPositionsContainer> positions = cloud.ClonePositions();
  // Stored positions are the appended ones less the cloud's origin already, which is what a
  // relative delivery promises; subtracting the origin again would move them by it twice.
  if (positions) positions->SetNarrowing(format.narrow_positions);
  return positions;
}

CachedAttribute DescribeAttribute(const std::string& name, u32 offset, u32 stored_size,
                                  const RecordFormat& format) {
  CachedAttribute attribute{name, offset, stored_size, stored_size};
  if (name == kPositionName) {
    if (format.narrow_positions) attribute.size = PositionSize(CoordinateSystem::kFloat);
    // Where positions are stored at the float size already, narrowing changes nothing and they
    // still count as stored.
    attribute.as_stored = attribute.size == stored_size;
  } else if (format.widen_attributes) {
    // Only ever enlarges: an attribute that is stored wider than `kWidenedSize` keeps its size.
    attribute.size = std::max(stored_size, NUVPCContainer::kWidenedSize);
  }
  return attribute;
}

bool IsWidened(const CachedAttribute& attribute) { return attribute.size > attribute.stored_size; }

}  // namespace

bool AsksToWrite(const StreamRequests& streams, std::string_view name) {
  return std::any_of(streams.begin(), streams.end(), [&](const auto& stream) {
    return stream.first == name && AsksToWrite(stream.second);
  });
}

void CopyValues(Column from, Column to, u32 size, u64 count) {
  // Without gaps on either side, the whole column is one block.
  if (from.stride == size && to.stride == size) {
    std::memcpy(to.data, from.data, size * count);
  } else if (!CopyCommonSize<1, 2, 3, 4, 8, 12, 16, 24>(from, to, size, count)) {
    for (u64 i = 0; i < count; ++i) std::memcpy(to.From(i).data, from.From(i).data, size);
  }
}

Result PageStreams::Open(const NUVPointCloudImpl& cloud, const std::vector<std::string>& names,
                         const RecordFormat& format) {
  Close();
  // Any early return below closes the streams again, so no half-built layout is left.
  ScopeExit close([this] { Close(); });
  for (const std::string& name : names) {
    std::unique_ptr<NUVPCContainer> model = CloneContainer(cloud, name, format);
    if (!model) return kCacheNoContainer;
    if (model->GetElementSize() == 0) return kEmptyAttribute;
    // The offset is the record size so far: sizes of 12, 4 and 2 give offsets 0, 12 and 16.
    const CachedAttribute& attribute = attributes_.emplace_back(
        DescribeAttribute(name, record_size_, model->GetElementSize(), format));
    // An unsigned sum that wraps comes out smaller than before.
    if (record_size_ + attribute.size < record_size_) return kInvalidArgument;
    NUVPC_TRY(layout_.RegisterMetaData(name, attribute.size));
    record_size_ += attribute.size;
    models_.push_back(std::move(model));
  }
  if (record_size_ == 0) return kEmptyLayout;
  point_major_ = format.point_major;
  {
    // Published only once every attribute is in place, so a concurrent `Names` sees either no
    // names or the full list.
    const std::lock_guard lock(names_mutex_);
    names_ = names;
  }
  close.Dismiss();
  return kOk;
}

std::vector<std::string> PageStreams::Names() const {
  const std::lock_guard lock(names_mutex_);
  return names_;
}

void PageStreams::Close() {
  {
    const std::lock_guard lock(names_mutex_);
    names_.clear();
  }
  layout_.Clear();
  attributes_.clear();
  record_size_ = 0;
  models_.clear();
  idle_channels_.clear();
}

void PageStreams::SetEditable(const StreamRequests& streams) {
  for (CachedAttribute& attribute : attributes_) {
    // Positions are never editable, whatever the streams ask for, so `WritePage` skips them.
    attribute.editable = attribute.name != kPositionName && AsksToWrite(streams, attribute.name);
  }
}

PageStreams::Channel PageStreams::TakeChannel() {
  const std::lock_guard lock(mutex_);
  Channel channel;
  // Clones are made only when no channel is idle, so their number follows the most transfers that
  // ran at once.
  if (idle_channels_.empty()) {
    for (const auto& model : models_) channel.containers.push_back(model->Clone());
  } else {
    channel = std::move(idle_channels_.back());
    idle_channels_.pop_back();
  }
  return channel;
}

// Calls `step` for each piece of each attribute. It gets the container at the piece's first point,
// the values' place in the page, and a place where they lie packed, which may be the same.
template <class Step>
Result PageStreams::Transfer(PointRun points, char* buffer, const Step& step) {
  Channel channel = TakeChannel();
  // A single attribute lies packed even in point-major order, so it needs no staging.
  const bool interleaved = point_major_ && attributes_.size() > 1;
  // Records of 32 bytes give pieces of 8192 points. The minimum of 1 keeps the loop moving when a
  // record is larger than a piece.
  const u64 piece = interleaved ? std::max<u64>(kPieceBytes / record_size_, 1) : points.count;
  if (interleaved) {
    // Room for a piece of the whole record, which is more than any one attribute needs; each
    // attribute reuses it from the start.
    const u64 bytes = std::min(piece, points.count) * record_size_;
    if (channel.staging.size() < bytes) channel.staging.resize(bytes);
  }

  for (u64 done = 0; done < points.count; done += piece) {
    for (std::size_t index = 0; index < attributes_.size(); ++index) {
      const CachedAttribute& attribute = attributes_[index];
      // Takes the point count of the whole page, not of the piece, since that is what places the
      // columns in the buffer.
      const Column in_page = ColumnOf(buffer, points.count, attribute).From(done);
      const Column packed = interleaved ? Column{channel.staging.data(), attribute.size} : in_page;
      NUVPCContainer& container = *channel.containers[index];
      // A reused container stands wherever its last transfer ended, so each piece seeks first.
      container.Seek(points.first + done);
      // The last piece is cut short: 20000 points in pieces of 8192 leave 3616.
      NUVPC_TRY(step(container, attribute, in_page, packed, std::min(piece, points.count - done)));
    }
  }
  // Reached only if every step succeeded. After a failure the channel is destroyed instead of
  // reused, and a later transfer clones another if none is idle.
  const std::lock_guard lock(mutex_);
  idle_channels_.push_back(std::move(channel));
  return kOk;
}

Result PageStreams::ReadPage(PointRun points, char* buffer) {
  const auto read = [](NUVPCContainer& container, const CachedAttribute& attribute, Column in_page,
                       Column packed, u64 count) {
    NUVPC_TRY(container.Read(packed.data, count, IsWidened(attribute)));
    // Without staging, the container has read straight into the page and nothing is left to copy.
    if (packed.data != in_page.data) CopyValues(packed, in_page, attribute.size, count);
    return kOk;
  };
  return Transfer(points, buffer, read);
}

Result PageStreams::WritePage(PointRun points, char* buffer) {
  const auto write = [](NUVPCContainer& container, const CachedAttribute& attribute, Column in_page,
                        Column packed, u64 count) {
    // Attributes that nobody asked to write are not written back, even when the page is dirty.
    if (!attribute.editable) return kOk;
    if (packed.data != in_page.data) CopyValues(in_page, packed, attribute.size, count);
    // Tells the container that the values are in their widened form, as they were when read.
    return container.Write(packed.data, count, IsWidened(attribute));
  };
  return Transfer(points, buffer, write);
}

}  // namespace nuvpc
