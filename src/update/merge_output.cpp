/*
 * Writes merged points attribute by attribute. Runs of untouched points are copied from the input
 * streams, while interleaved leaf records are split into columns; both go through WriteValues and
 * then advance `next_point_`, the output position that all columns share. OpenAttributeStreams
 * must come first, because the other methods loop over the columns that it opens. Volatile
 * attributes are copied separately, by the old point's index that the leaf records carry.
 */
#include "update/merge_output.h"

#include <cstring>
#include <utility>

#include "base/util/guard.h"

namespace nuvpc {

MergeRecordLayout MergeRecordLayout::Of(const NUVPointCloudImpl& cloud) {
  MergeRecordLayout layout{RecordLayout::Of(cloud.GetMetaDataInfo()), std::nullopt};
  // The extra field is added only if there are values to look up by old point. A stride of 30
  // becomes 38 with the source at 30, which need not be aligned, hence the unaligned loads.
  if (!CarriedVolatileNames(cloud).empty()) {
    layout.source_offset = layout.stride;
    layout.stride += sizeof(u64);
  }
  return layout;
}

std::vector<std::string> CarriedVolatileNames(const NUVPointCloudImpl& cloud) {
  std::vector<std::string> names;
  for (const NUVPCMetaDataInfo::Attribute& attribute :
       cloud.GetRequestableMetaDataInfo().Attributes()) {
    if (cloud.GetMetaDataInfo().IsRegistered(attribute.name)) continue;
    if (attribute.name == kObsoleteName) continue;
    names.push_back(attribute.name);
  }
  return names;
}

Result MergeOutput::OpenAttributeStreams() {
  for (const NUVPCMetaDataInfo::Attribute& attribute : cloud_.GetMetaDataInfo().Attributes()) {
    const NUVPCContainer* container = cloud_.GetContainer(attribute.name);
    if (!container) return kFail;
    Column column{attribute.offset, attribute.size, container->CreateInputStream(),
                  container->CreateOutputStream()};
    if (!column.input || !column.output) return kFail;
    // Output continues behind the points already counted: at point 100, a 12-byte attribute starts
    // at byte 1,200.
    NUVPC_TRY(column.output->Seek(next_point_ * column.size));
    columns_.push_back(std::move(column));
  }
  for (const std::string& name : CarriedVolatileNames(cloud_)) {
    const NUVPCContainer* container = cloud_.GetContainer(name);
    if (!container) return kFail;
    volatile_columns_.push_back(container->Clone());
  }
  return kOk;
}

Result MergeOutput::CopyUnchangedRun(u64 first, u64 count) {
  for (const Column& column : columns_) {
    values_.resize(count * column.size);
    const u64 read = column.input->ReadAt(first * column.size, values_.data(), values_.size());
    if (read != values_.size()) return kFail;
    NUVPC_TRY(WriteValues(column));
  }
  // Needs `next_point_` as the start of this run, so the advance comes last.
  NUVPC_TRY(CopyVolatileValues(first, next_point_, count));
  next_point_ += count;
  return kOk;
}

Result MergeOutput::DeinterleaveLeaf(std::span<const char> records) {
  const u64 count = records.size() / layout_.stride;
  for (const Column& column : columns_) {
    values_.resize(count * column.size);
    for (u64 i = 0; i < count; ++i) {
      std::memcpy(&values_[i * column.size], &records[i * layout_.stride + column.offset],
                  column.size);
    }
    NUVPC_TRY(WriteValues(column));
  }
  if (layout_.source_offset) {
    // Old points come in runs from their old leaves; new points read as the defaults.
    const auto source_of = [&](u64 i) {
      return LoadUnaligned<u64>(layout_.Record(records.data(), i) + *layout_.source_offset);
    };
    for (u64 first = 0, end = 0; first < count; first = end) {
      const u64 source = source_of(first);
      // A source is the old index plus one, and 0 means a new point. Sources 5, 6, 7, 0, 9 give a
      // copy of three from index 4, one point passed over, and a copy of one from index 8.
      for (end = first + 1; end < count && source != 0 && source_of(end) == source + end - first;)
        ++end;
      if (source != 0) NUVPC_TRY(CopyVolatileValues(source - 1, next_point_ + first, end - first));
    }
  }
  next_point_ += count;
  return kOk;
}

Result MergeOutput::CopyVolatileValues(u64 from, u64 to, u64 count) {
  for (const std::unique_ptr<NUVPCContainer>& column : volatile_columns_) {
    values_.resize(count * column->GetElementSize());
    column->Seek(from);
    NUVPC_TRY(column->Read(values_.data(), count));
    column->Seek(to);
    NUVPC_TRY(column->Write(values_.data(), count));
  }
  return kOk;
}

Colour MergeOutput::TakeMeanColour() {
  if (layout_.colour_offset == NUVPCMetaDataInfo::kAbsent) return kDefaultColour;
  // Both exchanges start the next mean afresh, so call this between leaves, when the count and the
  // sums cover the same points. Four points with a sum of 1,022 give 255, as the division
  // truncates; no points give zeros.
  const u64 count = next_point_ - std::exchange(first_coloured_, next_point_);
  const std::array<u64, 4> sums = std::exchange(colour_sums_, {});
  Colour mean{};
  for (std::size_t i = 0; i < mean.size() && count != 0; ++i) {
    mean[i] = static_cast<u8>(sums[i] / count);
  }
  return mean;
}

Result MergeOutput::WriteValues(const Column& column) {
  if (column.offset == layout_.colour_offset) {
    for (std::size_t value = 0; value < values_.size(); value += column.size) {
      for (std::size_t i = 0; i < colour_sums_.size(); ++i) {
        // Plain char may be signed; without the cast a value of 200 could be added as -56.
        colour_sums_[i] += static_cast<u8>(values_[value + i]);
      }
    }
  }
  NUVPC_TRY(cloud_.GetDataRepository()->Reserve(values_.size()));
  const bool written = column.output->Write(values_.data(), values_.size()) == values_.size();
  return written ? kOk : FailAsUnlessDiskFull(column.output->WriteFailure(), kFail);
}

Result MergeOutput::Flush() {
  for (const Column& column : columns_) {
    // Write may only have buffered the bytes, so a failure can first show here.
    NUVPC_TRY(FailAsUnlessDiskFull(column.output->Flush(), kFail));
  }
  return kOk;
}

}  // namespace nuvpc
