/*
 * Turns frame headers into their 12 wire bytes and back, refusing what no valid header can hold.
 */
#include "terminal/yamux/frame.h"

#include <string>

#include "terminal/yamux/errors.h"

namespace cadrem::yamux {

std::array<uint8_t, kHeaderSize> encode_header(const Header& h) {
  std::array<uint8_t, kHeaderSize> out{};
  out[0] = kVersion;
  out[1] = static_cast<uint8_t>(h.type);
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(h.stream_id >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
  }
  return out;
}

Result<Header> decode_header(ByteView in) {
  ByteReader r(in);
  auto version = r.u8();
  auto type = r.u8();
  auto flags = r.u16();
  auto id = r.u32();
  auto length = r.u32();
  // A field that ran short leaves fewer than four bytes for the length, so this one test covers
  // the reads before it.
  if (!length) return fail(kProtocolError, "short header");
  if (*version != kVersion) return fail(kProtocolError, "version " + std::to_string(*version));
  // Keeps 4 to 255 out of the enum, for which the reader's switch has no case.
  if (*type > static_cast<uint8_t>(Type::kGoAway)) {
    return fail(kProtocolError, "type " + std::to_string(*type));
  }
  return Header{static_cast<Type>(*type), *flags, *id, *length};
}

}  // namespace cadrem::yamux
