// MSB-first bit reader over an unescaped NAL payload, shared by the H.264 and HEVC checks.
#pragma once

#include <cstdint>

#include "core/bytes.h"

namespace cadrem::hdrvideo {

// Reading past the end sets a sticky `bad` flag; from then on every read yields 0, so a parser
// can read a whole structure and check bad() once where it matters.
class Bits {
 public:
  explicit Bits(ByteView data) : data_(data) {}

  // n bits (at most 32), MSB first.
  uint32_t read(int n);
  bool flag() { return read(1) != 0; }
  void skip(int n) {
    while (n > 0) {
      int step = n > 32 ? 32 : n;
      read(step);
      n -= step;
    }
  }
  // Unsigned Exp-Golomb; signed fields are read with it too, only their length matters.
  uint32_t ue();

  bool bad() const { return bad_; }

 private:
  ByteView data_;
  size_t pos_ = 0;  // in bits
  bool bad_ = false;
};

// Copies a NAL unit's payload after its header, dropping each emulation-prevention byte (0x03
// after two zero bytes; the zero count restarts after it).
Bytes unescape(ByteView unit, size_t header_bytes);

}  // namespace cadrem::hdrvideo
