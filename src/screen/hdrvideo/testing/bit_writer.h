// Test helper: writes bit fields and Exp-Golomb numbers, then escapes them into a NAL unit.
#pragma once

#include <cstdint>

#include "core/bytes.h"

namespace cadrem::hdrvideo::testing {

class BitWriter {
 public:
  BitWriter& u(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    return *this;
  }
  BitWriter& flag(bool v) { return u(1, v ? 1 : 0); }
  BitWriter& ue(uint32_t v) {
    uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    return u(len + 1, x);
  }
  // Appends rbsp_trailing_bits and returns the bytes.
  Bytes finish() {
    bit(1);
    while (bits_ % 8 != 0) bit(0);
    return out_;
  }

 private:
  void bit(uint64_t b) {
    if (bits_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  Bytes out_;
  size_t bits_ = 0;
};

// Header bytes followed by the payload with emulation-prevention bytes inserted.
inline Bytes nal(ByteView header, ByteView rbsp) {
  Bytes out(header.begin(), header.end());
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Joins units with 4-byte start codes.
inline Bytes annex_b(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const Bytes& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace cadrem::hdrvideo::testing
