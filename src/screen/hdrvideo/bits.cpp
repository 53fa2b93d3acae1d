/*
 * Reads bit fields and Exp-Golomb codes from a byte view and strips emulation-prevention bytes
 * from NAL payloads. Run unescape() first, since Bits counts a leftover 0x03 as data.
 */
#include "screen/hdrvideo/bits.h"

namespace cadrem::hdrvideo {

uint32_t Bits::read(int n) {
  if (bad_ || n <= 0) return 0;
  // A read that does not fit consumes nothing: pos_ stays put.
  if (pos_ + static_cast<size_t>(n) > data_.size() * 8) {
    bad_ = true;
    return 0;
  }
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    uint8_t byte = data_[pos_ >> 3];
    v = (v << 1) | ((byte >> (7 - (pos_ & 7))) & 1u);
    ++pos_;
  }
  return v;
}

uint32_t Bits::ue() {
  int zeros = 0;
  while (true) {
    uint32_t b = read(1);
    if (bad_) return 0;
    if (b) break;
    if (++zeros >= 31) {
      bad_ = true;
      return 0;
    }
  }
  // Bits 00101 give zeros = 2, then 01, so 3 + 1 = 4.
  uint32_t v = read(zeros);
  if (bad_) return 0;
  return ((uint32_t{1} << zeros) - 1) + v;
}

Bytes unescape(ByteView unit, size_t header_bytes) {
  Bytes out;
  if (unit.size() <= header_bytes) return out;
  out.reserve(unit.size() - header_bytes);
  int zeros = 0;
  for (size_t i = header_bytes; i < unit.size(); ++i) {
    uint8_t b = unit[i];
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace cadrem::hdrvideo
