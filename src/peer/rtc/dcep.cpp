/*
 * Turns the data channel messages open and ack into bytes and back. An ack is a single byte; an
 * open is a 12-byte header followed by label and protocol, whose lengths the header holds.
 * Decoding is strict: a message must have exactly the length it states.
 */
#include "peer/rtc/dcep.h"

#include <algorithm>

#include "core/utf8.h"
#include "peer/rtc/rtc.h"

namespace cadrem::rtc {
namespace {

constexpr uint8_t kMsgOpen = 0x03;
constexpr uint8_t kMsgAck = 0x02;

// Saturates instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464.
uint16_t clamp16(uint32_t v) { return static_cast<uint16_t>(std::min<uint32_t>(v, 0xffff)); }

}  // namespace

std::optional<uint16_t> DcepOpen::max_retransmits() const {
  // The mask drops the top bit, which marks an unordered channel, so both variants match. The type
  // decides whether reliability is a count or a time, so at most one of the two getters has a
  // value.
  if ((channel_type & 0x7f) != kChannelPartialRexmit) return std::nullopt;
  return clamp16(reliability);
}

std::optional<uint16_t> DcepOpen::max_packet_lifetime() const {
  if ((channel_type & 0x7f) != kChannelPartialTimed) return std::nullopt;
  return clamp16(reliability);
}

Bytes encode_dcep(const DcepMessage& m) {
  ByteWriter w;
  if (std::holds_alternative<DcepAck>(m)) {
    w.u8(kMsgAck);
    return w.take();
  }
  const auto& o = std::get<DcepOpen>(m);
  w.u8(kMsgOpen).u8(o.channel_type).u16(o.priority).u32(o.reliability);
  w.u16(static_cast<uint16_t>(o.label.size())).u16(static_cast<uint16_t>(o.protocol.size()));
  w.text(o.label).text(o.protocol);
  return w.take();
}

Result<DcepMessage> decode_dcep(ByteView data) {
  ByteReader r(data);
  auto type = r.u8();
  if (!type) return fail(kErrDcepInvalid, "empty");
  if (*type == kMsgAck) {
    if (!r.empty()) return fail(kErrDcepInvalid, "trailing bytes");
    return DcepAck{};
  }
  if (*type != kMsgOpen) return fail(kErrDcepInvalid, "message type");
  DcepOpen o;
  auto ct = r.u8();
  auto prio = r.u16();
  auto rel = r.u32();
  auto llen = r.u16();
  auto plen = r.u16();
  if (!ct || !prio || !rel || !llen || !plen) return fail(kErrDcepInvalid, "truncated");
  switch (*ct & 0x7f) {
    case kChannelReliable:
    case kChannelPartialRexmit:
    case kChannelPartialTimed:
      break;
    default:
      return fail(kErrDcepInvalid, "channel type");
  }
  // Exact, so both takes below have enough bytes: lengths 3 and 2 need 5 remaining, and neither 4
  // nor 6 will do.
  if (r.remaining() != size_t{*llen} + *plen) return fail(kErrDcepInvalid, "length");
  auto label = r.take(*llen);
  auto proto = r.take(*plen);
  // Kept with its top bit, which the switch above ignored.
  o.channel_type = *ct;
  o.priority = *prio;
  // The reliability parameter means nothing for a reliable channel (RFC 8832 §5.1).
  o.reliability = (*ct & 0x7f) == kChannelReliable ? 0 : *rel;
  o.label = cadrem::to_string(*label);
  o.protocol = cadrem::to_string(*proto);
  if (!utf8_valid(o.label) || !utf8_valid(o.protocol)) return fail(kErrDcepInvalid, "not UTF-8");
  return o;
}

}  // namespace cadrem::rtc
