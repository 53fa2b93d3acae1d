// Buffers for key material, nonces, secrets and plaintexts: wiped when they die.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace cadrem {

// Overwrites memory in a way the optimiser may not drop.
void secure_wipe(void* p, size_t n);
inline void secure_wipe(std::span<uint8_t> b) { secure_wipe(b.data(), b.size()); }
inline void secure_wipe(Bytes& b) { secure_wipe(b.data(), b.size()); }
inline void secure_wipe(std::string& s) { secure_wipe(s.data(), s.size()); }

// An allocator that wipes every block before it is freed, so a growing container leaves no
// unwiped copy behind when it reallocates.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

// A move-only byte buffer that is wiped on destruction and on every reallocation. Copies are
// explicit (clone), so a secret never spreads by accident.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : data_(n) {}
  explicit SecretBytes(ByteView b) : data_(b.begin(), b.end()) {}
  static SecretBytes from_string(std::string_view s) { return SecretBytes(as_bytes(s)); }

  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) { o.data_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      data_ = std::move(o.data_);
      o.data_.clear();
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const { return SecretBytes(view()); }

  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  ByteView view() const { return ByteView(data_.data(), data_.size()); }
  std::span<uint8_t> span() { return std::span<uint8_t>(data_.data(), data_.size()); }
  operator ByteView() const { return view(); }
  std::string_view chars() const { return as_chars(view()); }

  void append(ByteView b) { data_.insert(data_.end(), b.begin(), b.end()); }
  void push_back(uint8_t v) { data_.push_back(v); }
  void reserve(size_t n) { data_.reserve(n); }
  // Zeroes the contents and empties the buffer.
  void clear() {
    wipe();
    data_.clear();
  }
  // Changes the length; a shrink wipes the bytes it drops.
  void resize(size_t n) {
    if (n < data_.size()) secure_wipe(data_.data() + n, data_.size() - n);
    data_.resize(n);
  }
  void wipe() { secure_wipe(data_.data(), data_.size()); }

  // In constant time over the contents (the lengths are not secret).
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  std::vector<uint8_t, WipingAllocator<uint8_t>> data_;
};

// Wipes a plain buffer when the scope ends, also on error paths.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::span<uint8_t> b) : b_(b) {}
  explicit WipeOnExit(Bytes& b) : owner_(&b) {}
  explicit WipeOnExit(std::string& s) : str_(&s) {}
  ~WipeOnExit() {
    if (owner_)
      secure_wipe(*owner_);
    else if (str_)
      secure_wipe(*str_);
    else
      secure_wipe(b_);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::span<uint8_t> b_;
  Bytes* owner_ = nullptr;
  std::string* str_ = nullptr;
};

}  // namespace cadrem
