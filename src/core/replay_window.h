// Anti-replay for numbered records: each sequence number is taken once, and those `Bits` or more
// below the highest taken are refused as too old. A sliding bitmap, so a record in order costs a
// shift, never a scan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace cadrem {

template <size_t Bits>
class ReplayWindow {
  static_assert(Bits > 0 && Bits % 64 == 0);
  static constexpr size_t kWords = Bits / 64;

 public:
  bool fresh(uint64_t sequence) const {
    if (sequence > top_) return true;
    const uint64_t age = top_ - sequence;
    return age < Bits && (bits_[age / 64] & bit(age)) == 0;
  }
  // After the record authenticated; one too old changes nothing.
  void take(uint64_t sequence) {
    if (sequence > top_) {
      shift(sequence - top_);
      top_ = sequence;
      bits_[0] |= 1;
      return;
    }
    const uint64_t age = top_ - sequence;
    if (age < Bits) bits_[age / 64] |= bit(age);
  }
  // Every sequence number up to `sequence` counts as taken.
  void taken_up_to(uint64_t sequence) {
    top_ = sequence;
    bits_.fill(~uint64_t{0});
  }
  // fresh, then take.
  bool accept(uint64_t sequence) {
    if (!fresh(sequence)) return false;
    take(sequence);
    return true;
  }

 private:
  static uint64_t bit(uint64_t age) { return uint64_t{1} << (age % 64); }
  // Bit i moves to bit i + n.
  void shift(uint64_t n) {
    if (n >= Bits) {
      bits_.fill(0);
      return;
    }
    const size_t words = n / 64, bits = n % 64;
    for (size_t i = kWords; i-- > 0;) {
      uint64_t v = i >= words ? bits_[i - words] << bits : 0;
      if (bits != 0 && i >= words + 1) v |= bits_[i - words - 1] >> (64 - bits);
      bits_[i] = v;
    }
  }

  uint64_t top_ = 0;
  std::array<uint64_t, kWords> bits_{};  // bit i of the whole: top_ - i was taken
};

}  // namespace cadrem
