// Packing values into bytes, and unpacking bytes that cannot be trusted.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nuvpc/meta_data.h"

namespace nuvpc {

class ByteWriter {
 public:
  template <class... T>
  ByteWriter& Put(const T&... values) {
    static_assert((std::is_trivially_copyable_v<T> && ...));
    (PutBytes({reinterpret_cast<const char*>(&values), sizeof values}), ...);
    return *this;
  }
  ByteWriter& PutBytes(std::span<const char> bytes) {
    bytes_.append(bytes.data(), bytes.size());
    return *this;
  }
  /// A u64 length, then the bytes.
  ByteWriter& PutSized(std::span<const char> bytes) {
    return Put(u64{bytes.size()}).PutBytes(bytes);
  }

  std::vector<char> Take() const { return {bytes_.begin(), bytes_.end()}; }

 private:
  std::string bytes_;
};

/// A read past the end gives zeros or nothing and spoils the reader, so one check at the end
/// serves.
class ByteReader {
 public:
  explicit ByteReader(std::span<const char> bytes) : rest_(bytes) {}

  template <class T>
  T Get() {
    const std::span<const char> bytes = GetBytes(sizeof(T));
    return bytes.empty() ? T{} : LoadUnaligned<T>(bytes.data());
  }
  template <class... T>
  void Get(T&... values) {
    ((values = Get<T>()), ...);
  }
  std::span<const char> GetBytes(u64 count) {
    if (count > rest_.size()) ok_ = false;
    if (!ok_) return {};
    const std::span<const char> bytes = rest_.first(count);
    rest_ = rest_.subspan(count);
    return bytes;
  }
  std::span<const char> GetSized() { return GetBytes(Get<u64>()); }
  std::string GetText() {
    const std::span<const char> bytes = GetSized();
    return {bytes.begin(), bytes.end()};
  }

  u64 Remaining() const { return rest_.size(); }
  bool Ok() const { return ok_; }
  /// Whether every read succeeded and nothing is left over.
  bool Finished() const { return ok_ && rest_.empty(); }

 private:
  std::span<const char> rest_;
  bool ok_ = true;
};

}  // namespace nuvpc
