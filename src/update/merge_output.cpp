#include "update/merge_output.h"

#include <cstring>

namespace nuvpc {

Result MergeOutput::OpenAttributeStreams() {
  for (const NUVPCMetaDataInfo::Attribute& attribute : cloud_.GetMetaDataInfo().Attributes()) {
    const NUVPCContainer* container = cloud_.GetContainer(attribute.name);
    if (!container) return kFail;
    Column column{attribute.offset, attribute.size, container->CreateInputStream(),
                  container->CreateOutputStream()};
    if (!column.input || !column.output) return kFail;
    NUVPC_TRY(column.output->Seek(next_point_ * column.size));
    columns_.push_back(std::move(column));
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
  next_point_ += count;
  return kOk;
}

Result MergeOutput::DeinterleaveLeaf(std::span<const char> records) {
  const u32 stride = cloud_.GetMetaDataInfo().GetTotalMetaDataSize();
  const u64 count = records.size() / stride;
  for (const Column& column : columns_) {
    values_.resize(count * column.size);
    for (u64 i = 0; i < count; ++i) {
      std::memcpy(&values_[i * column.size], &records[i * stride + column.offset], column.size);
    }
    NUVPC_TRY(WriteValues(column));
  }
  next_point_ += count;
  return kOk;
}

Result MergeOutput::WriteValues(const Column& column) {
  NUVPC_TRY(cloud_.GetDataRepository()->Reserve(values_.size()));
  return column.output->Write(values_.data(), values_.size()) == values_.size() ? kOk : kFail;
}

Result MergeOutput::Flush() {
  for (const Column& column : columns_) {
    if (Failed(column.output->Flush())) return kFail;
  }
  return kOk;
}

}  // namespace nuvpc
