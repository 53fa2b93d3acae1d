// The multiplexer's frame header. Every frame starts with these 12 bytes, big-endian:
//
//   0        1        2                 4                                 8                  12
//   +--------+--------+-----------------+---------------------------------+------------------+
//   |version |  type  |      flags      |            stream id            |      length      |
//   +--------+--------+-----------------+---------------------------------+------------------+
//
// version is 0. Data carries `length` payload bytes; Window Update adds `length` to the stream's
// send window; Ping carries an opaque value in `length` (SYN asks, ACK answers); Go Away carries
// its code in `length` on stream 0. SYN opens a stream, ACK acknowledges it, FIN half-closes it
// and RST resets it. The client uses odd stream ids, the server even ones.
#pragma once

#include <array>
#include <cstdint>

#include "core/bytes.h"
#include "core/error.h"

namespace cadrem::yamux {

inline constexpr uint8_t kVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// Every stream starts with this receive window in both directions.
inline constexpr uint32_t kInitialWindow = 262'144;

enum class Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr uint16_t kFlagSyn = 0x1;
inline constexpr uint16_t kFlagAck = 0x2;
inline constexpr uint16_t kFlagFin = 0x4;
inline constexpr uint16_t kFlagRst = 0x8;

enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  Type type = Type::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

std::array<uint8_t, kHeaderSize> encode_header(const Header& h);
// Refuses a short input, another version and an unknown type with "YAMUX_PROTOCOL_ERROR".
Result<Header> decode_header(ByteView in);

}  // namespace cadrem::yamux
