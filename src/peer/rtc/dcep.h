// The Data Channel Establishment Protocol (RFC 8832): DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK,
// carried on the channel's own stream with PPID 50.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/bytes.h"
#include "core/error.h"

namespace cadrem::rtc {

// SCTP payload protocol identifiers (RFC 8831 §8).
inline constexpr uint32_t kPpidDcep = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

// Channel types (RFC 8832 §5.1).
inline constexpr uint8_t kChannelReliable = 0x00;
inline constexpr uint8_t kChannelPartialRexmit = 0x01;
inline constexpr uint8_t kChannelPartialTimed = 0x02;
inline constexpr uint8_t kChannelUnorderedBit = 0x80;

struct DcepOpen {
  uint8_t channel_type = kChannelReliable;
  uint16_t priority = 0;
  uint32_t reliability = 0;
  std::string label;
  std::string protocol;

  bool ordered() const { return (channel_type & kChannelUnorderedBit) == 0; }
  // Retransmission limit and lifetime (clamped to 16 bits, as the channel API offers them).
  std::optional<uint16_t> max_retransmits() const;
  std::optional<uint16_t> max_packet_lifetime() const;
};

struct DcepAck {};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

// +------+------+----------+-------------+-----------+-----------+-------+----------+
// | 0x03 | type | priority | reliability | label len | proto len | label | protocol |
// |  1   |  1   |    2     |      4      |     2     |     2     |   n   |    m     |
// +------+------+----------+-------------+-----------+-----------+-------+----------+
// DATA_CHANNEL_ACK is the single byte 0x02.
Bytes encode_dcep(const DcepMessage& m);
// Refuses ("RTC_DCEP_INVALID") unknown message or channel types, lengths that do not add up
// exactly, and labels or protocols that are not UTF-8.
Result<DcepMessage> decode_dcep(ByteView data);

}  // namespace cadrem::rtc
