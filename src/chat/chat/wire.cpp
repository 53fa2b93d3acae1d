/*
 * Turns packets into length-prefixed JSON frames on a byte stream and back. Sending encodes a
 * packet, checks its size and writes length and body under one lock; reading takes the length,
 * then the body, and decodes it strictly. A separate bounded queue holds replies: queueing only
 * stores a packet, and whoever takes it out has to send it.
 */
#include "chat/chat/wire.h"

#include <array>

#include "chat/chat/errors.h"
#include "core/bytes.h"

namespace cadrem::chat {

namespace {

constexpr std::array<std::string_view, 10> kKinds = {"ping",    "want",    "offer",   "ready",
                                                     "hello",   "leave",   "message", "profile",
                                                     "receipt", "manifest"};

// JSON null counts as absent. The value is read into a local first, so a failed read leaves `out`
// as it was.
template <typename T>
Status read_optional(json::Reader& r, std::optional<T>& out) {
  if (r.try_null()) {
    out.reset();
    return {};
  }
  T v;
  CADREM_TRY(read_json(r, v));
  out = std::move(v);
  return {};
}

}  // namespace

// One read may return fewer bytes than asked, so it repeats on the part still unfilled. After an
// error midway the caller does not learn how many bytes were taken.
Status read_full(ByteStream& s, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    CADREM_ASSIGN(size_t n, s.read(out.subspan(got)));
    got += n;
  }
  return {};
}

Bytes encode_packet(const Packet& p) {
  json::Writer w;
  w.begin_object();
  if (p.profile) {
    w.key("profile");
    write_json(w, *p.profile);
  }
  if (!p.ids.empty()) {
    w.key("ids").begin_array();
    for (const std::string& id : p.ids) w.string(id);
    w.end_array();
  }
  w.member("type", p.type);
  if (p.member) {
    w.key("member");
    write_json(w, *p.member);
  }
  if (p.manifest) {
    w.key("manifest");
    write_json(w, *p.manifest);
  }
  if (p.message) {
    w.key("message");
    write_json(w, *p.message);
  }
  if (p.receipt) {
    w.key("receipt");
    write_json(w, *p.receipt);
  }
  if (!p.conversation.empty()) w.member("conversation", p.conversation);
  w.end_object();
  return w.bytes();
}

Result<Packet> decode_packet(ByteView json) {
  Packet p;
  auto r = json::decode_strict(json, [&](json::Reader& r) {
    return json::read_object(
        r,
        {
            {"profile", [&](json::Reader& r) { return read_optional(r, p.profile); }},
            {"ids", [&](json::Reader& r) { return read_json(r, p.ids); }},
            {"type", [&](json::Reader& r) { return json::read(r, p.type); }},
            {"member", [&](json::Reader& r) { return read_optional(r, p.member); }},
            {"manifest", [&](json::Reader& r) { return read_optional(r, p.manifest); }},
            {"message", [&](json::Reader& r) { return read_optional(r, p.message); }},
            {"receipt", [&](json::Reader& r) { return read_optional(r, p.receipt); }},
            {"conversation", [&](json::Reader& r) { return json::read(r, p.conversation); }},
        },
        true);
  });
  if (!r) return std::unexpected(Error::wrap(kErrInvalid, r.error()));
  // A missing `type` leaves the string empty, which matches no kind, so `{}` gets the version
  // error rather than the invalid-data one.
  for (std::string_view k : kKinds) {
    if (p.type == k) return p;
  }
  return fail(kErrProtocolVersion);
}

Wire::Wire(Stream conn, size_t queue_capacity) : conn_(std::move(conn)) {
  if (queue_capacity > 0) out_ = std::make_unique<Queue<Packet>>(queue_capacity);
}

Status Wire::send(const Packet& p) {
  const Bytes body = encode_packet(p);
  if (body.empty() || body.size() > kMaxPacket) return fail(kErrInvalid, "packet too large");
  uint8_t len[4] = {static_cast<uint8_t>(body.size() >> 24),
                    static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
                    static_cast<uint8_t>(body.size())};
  // Held over both writes so frames from two threads cannot mix, and over the deadline so one
  // sender does not clear another's.
  std::lock_guard lock(mu_);
  conn_->set_deadline(conn_->clock().now() + kPacketWriteTimeout);
  Status r = conn_->write(ByteView(len, 4));
  if (r) r = conn_->write(body);
  // Cleared after a failed write too, so the send deadline does not carry over to later reads.
  conn_->set_deadline(std::nullopt);
  return r;
}

Result<Packet> Wire::read() {
  uint8_t len[4];
  CADREM_TRY(read_full(*conn_, len));
  const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) |
                     uint32_t{len[3]};
  // Checked before the buffer is allocated, so a peer cannot make it larger than 16,384 bytes: 00
  // 00 40 00 is the largest length that passes.
  if (n < 1 || n > kMaxPacket) return fail(kErrInvalid, "frame length");
  Bytes body(n);
  CADREM_TRY(read_full(*conn_, body));
  return decode_packet(body);
}

Status Wire::queue(Packet p) {
  // Without a queue this fails just like a full one.
  if (!out_ || !out_->try_push(std::move(p))) return fail(kErrQueueLimit);
  return {};
}

std::optional<Packet> Wire::next_queued() {
  if (!out_) return std::nullopt;
  return out_->try_pop();
}

}  // namespace cadrem::chat
