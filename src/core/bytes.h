// Byte buffers and the bounded big-endian reader and writer every binary codec uses.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cadrem {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view as_chars(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_string(ByteView b) { return std::string(as_chars(b)); }
inline bool equal_bytes(ByteView a, ByteView b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Reads from a fixed span; every read is checked against what remains and fails (nullopt / false)
// without moving when the span is too short.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  size_t remaining() const { return data_.size() - offset_; }
  size_t offset() const { return offset_; }
  bool empty() const { return remaining() == 0; }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return data_[offset_++];
  }
  std::optional<uint16_t> u16() { return uint_be<uint16_t>(); }
  std::optional<uint32_t> u32() { return uint_be<uint32_t>(); }
  std::optional<uint64_t> u64() { return uint_be<uint64_t>(); }
  std::optional<ByteView> take(size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteView out = data_.subspan(offset_, n);
    offset_ += n;
    return out;
  }
  ByteView rest() {
    ByteView out = data_.subspan(offset_);
    offset_ = data_.size();
    return out;
  }
  std::optional<uint8_t> peek() const {
    if (remaining() < 1) return std::nullopt;
    return data_[offset_];
  }

 private:
  template <typename T>
  std::optional<T> uint_be() {
    if (remaining() < sizeof(T)) return std::nullopt;
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | data_[offset_ + i]);
    offset_ += sizeof(T);
    return v;
  }

  ByteView data_;
  size_t offset_ = 0;
};

// `v`'s low `n` bytes, most significant first, at `at` (fixed-layout headers written in place).
inline void store_be(uint8_t* at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) at[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// Appends big-endian integers and bytes to a buffer it owns (or to the caller's). A copy would
// keep writing into the original's buffer, so there is none; a move takes the buffer along.
class ByteWriter {
 public:
  ByteWriter() : out_(&own_) {}
  explicit ByteWriter(Bytes& target) : out_(&target) {}
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;
  ByteWriter(ByteWriter&& other) noexcept
      : own_(std::move(other.own_)), out_(other.out_ == &other.own_ ? &own_ : other.out_) {}
  ByteWriter& operator=(ByteWriter&& other) noexcept {
    if (this != &other) {
      own_ = std::move(other.own_);
      out_ = other.out_ == &other.own_ ? &own_ : other.out_;
    }
    return *this;
  }

  ByteWriter& u8(uint8_t v) {
    out_->push_back(v);
    return *this;
  }
  ByteWriter& u16(uint16_t v) { return uint_be(v); }
  ByteWriter& u32(uint32_t v) { return uint_be(v); }
  ByteWriter& u64(uint64_t v) { return uint_be(v); }
  ByteWriter& bytes(ByteView b) {
    out_->insert(out_->end(), b.begin(), b.end());
    return *this;
  }
  ByteWriter& text(std::string_view s) { return bytes(as_bytes(s)); }
  size_t size() const { return out_->size(); }
  Bytes take() { return std::move(*out_); }
  const Bytes& data() const { return *out_; }

 private:
  template <typename T>
  ByteWriter& uint_be(T v) {
    for (size_t i = sizeof(T); i-- > 0;) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }

  Bytes own_;
  Bytes* out_;
};

}  // namespace cadrem
