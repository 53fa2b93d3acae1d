/*
 * Builds, checks and exchanges the messages of a screen stream. After negotiate has matched the
 * two roles, send_frame cuts each frame into pieces that repeat the frame header, and parse_chunk
 * checks one such piece on arrival. The receive functions take messages from the channel's queue
 * and turn the stop and failure messages into errors, so callers get only other messages as bytes.
 * Reports, acknowledgements and statistics are separate messages, each led by its own tag.
 */
#include "screen/screenvideo/protocol.h"

#include <algorithm>

#include "core/ignore.h"
#include "core/json.h"

namespace cadrem::screenvideo {
namespace {

constexpr auto kHelloSendLimit = std::chrono::seconds(5);
constexpr auto kApprovalLimit = std::chrono::seconds(300);
constexpr auto kControlSendLimit = std::chrono::seconds(3);

// Sixteen bytes: tag 4, sequence 4, width 2, height 2, codec 1, key flag 1 and two zero bytes that
// parse_chunk insists on. The casts keep only 16 bits, so the caller must pass a width and height
// within range.
void write_frame_header(ByteWriter& w, const Frame& f) {
  w.text(kTagFrame)
      .u32(f.sequence)
      .u16(static_cast<uint16_t>(f.width))
      .u16(static_cast<uint16_t>(f.height))
      .u8(f.codec)
      .u8(f.key ? 1 : 0)
      .u16(0);
}

// Screen messages are no key material: the stream works on plain copies.
Bytes plain(const SecretBytes& m) { return Bytes(m.view().begin(), m.view().end()); }

// A channel may or may not record why its incoming side failed. A recorded fault is more precise
// than the general closed error, so it is preferred.
Error closed_error(Channel& c) {
  if (auto* f = dynamic_cast<IncomingFaultCapability*>(&c)) {
    if (auto e = f->incoming_fault()) return *e;
  }
  return Error(kErrPeerClosed);
}

Result<Bytes> classify(Bytes m) {
  // Only a message of exactly four bytes can be a stop or failure notice; a longer one that begins
  // the same way is passed on as data.
  if (m.size() == 4) {
    std::string_view s = as_chars(m);
    if (s == kStoppedMessage) return fail(kErrStopped);
    if (s == kFailedMessage) return fail(kErrPeerFailed);
  }
  return m;
}

// A JSON object member that is skipped but must be an object (or null) when present.
Status skip_object(json::Reader& r) {
  if (r.try_null()) return ok();
  CADREM_ASSIGN(json::Type t, r.peek());
  if (t != json::Type::kObject) return fail(json::kTypeInvalid);
  return r.skip();
}

Status read_delivery(json::Reader& r, std::optional<VideoDeliveryTelemetry>& out) {
  if (r.try_null()) {
    out.reset();
    return ok();
  }
  // Filled separately and stored only after the whole object has been read, so an error leaves the
  // caller's value as it was.
  VideoDeliveryTelemetry d;
  CADREM_TRY(json::read_object(
      r,
      {{"framesSubmitted", [&](json::Reader& v) { return json::read(v, d.frames_submitted); }},
       {"framesSendCompleted",
        [&](json::Reader& v) { return json::read(v, d.frames_send_completed); }},
       {"framesSendFailed", [&](json::Reader& v) { return json::read(v, d.frames_send_failed); }},
       {"payloadBytesSendCompleted",
        [&](json::Reader& v) { return json::read(v, d.payload_bytes_send_completed); }},
       {"peerAcknowledgedSequence",
        [&](json::Reader& v) { return json::read(v, d.peer_acknowledged_sequence); }}},
      true));
  out = d;
  return ok();
}

Status read_optional_options(json::Reader& r, std::optional<Options>& out) {
  if (r.try_null()) {
    out.reset();
    return ok();
  }
  // Starts from an empty Options and not from default_options, so a member the peer left out stays
  // unset and is not mistaken for a value it sent.
  Options o;
  CADREM_TRY(read_options(r, o, true));
  out = std::move(o);
  return ok();
}

}  // namespace

// The two ends differ only in the final word, which lets negotiate compute the greeting it expects
// by flipping the provider flag.
std::string hello(bool remote, bool provider) {
  std::string out(remote ? kRemoteLabel : kScreenLabel);
  out += provider ? "provider" : "viewer";
  return out;
}

// One frame in one message. It lacks the total and offset fields that send_frame adds after the
// header, so parse_chunk cannot read it.
Bytes binary(const Frame& f) {
  Bytes out;
  out.reserve(kFrameHeaderBytes + f.data.size());
  ByteWriter w(out);
  write_frame_header(w, f);
  w.bytes(f.data);
  return out;
}

std::optional<ReceiverReport> parse_receiver_report(ByteView m) {
  if (m.size() != 12 || as_chars(m.first(4)) != kTagReport) return std::nullopt;
  ByteReader r(m.subspan(4));
  // The length check guarantees both values are present, and braces evaluate from left to right,
  // so pending is read before the delay. Values over the limits reject the report and are not
  // clamped.
  ReceiverReport out{*r.u32(), *r.u32()};
  if (out.pending > kMaxReportPending || out.delay_ms > kMaxReportDelayMS) return std::nullopt;
  return out;
}

Bytes receiver_report_message(const ReceiverReport& r) {
  ByteWriter w;
  w.text(kTagReport).u32(r.pending).u32(r.delay_ms);
  return w.take();
}

Bytes ack_message(uint32_t sequence) {
  ByteWriter w;
  w.text(kTagAck).u32(sequence);
  return w.take();
}

std::string marshal_wire_stats(const Stats& s) {
  json::Writer w;
  w.begin_object();
  if (s.idle) w.member("idle", true);
  if (s.hdr_control) w.member("hdrControl", true);
  if (s.hdr_ready) w.member("hdrReady", true);
  // Written only when known, so the reader can tell an SDR source from one whose state has not
  // been determined. The delivery and terminal values that unmarshal_stats accepts are not written
  // at all.
  if (s.source_hdr) w.member("sourceHDR", *s.source_hdr);
  if (s.requested_options) {
    w.key("requestedOptions");
    write_options(w, *s.requested_options);
  }
  w.member("receiverFeedback", s.receiver_feedback);
  w.key("pacedFPS").number_double(s.paced_fps);
  w.member("receiverPending", s.receiver_pending);
  w.member("receiverDelayMS", s.receiver_delay_ms);
  w.key("convertMS").number_double(s.convert_ms);
  w.key("driverMS").number_double(s.driver_ms);
  w.key("captureWaitMS").number_double(s.capture_wait_ms);
  w.key("encodeMS").number_double(s.encode_ms);
  w.key("sourceIntervalMS").number_double(s.source_interval_ms);
  w.key("rttMS").number_double(s.rtt_ms);
  w.key("actualFPS").number_double(s.fps);
  w.key("mbps").number_double(s.mbps);
  w.key("workMS").number_double(s.work_ms);
  w.key("scale").number_double(s.scale);
  w.key("jitterMS").number_double(s.jitter_ms);
  w.member("sampledAt", s.sampled_at);
  w.key("options");
  write_options(w, s.options);
  w.member("backend", s.backend);
  w.end_object();
  return w.str();
}

Bytes stats_message(const Stats& s) {
  ByteWriter w;
  w.text(kTagStats).text(marshal_wire_stats(s));
  return w.take();
}

// Tolerant by design of its arguments: unknown members are skipped, also inside the nested
// options, and members left out keep the defaults of Stats. A known member of the wrong type still
// fails the whole message.
Result<Stats> unmarshal_stats(ByteView data) {
  Stats s;
  // The returned reader refers to the field of s, not to the parameter, so it remains usable after
  // num has returned.
  auto num = [](double& d) { return [&d](json::Reader& v) { return json::read(v, d); }; };
  CADREM_TRY(json::decode_strict(data, [&](json::Reader& r) -> Status {
    if (r.try_null()) return ok();
    return json::read_object(
        r,
        {{"gpu", skip_object},
         {"delivery", [&](json::Reader& v) { return read_delivery(v, s.delivery); }},
         {"terminal", [&](json::Reader& v) { return json::read(v, s.terminal); }},
         {"idle", [&](json::Reader& v) { return json::read(v, s.idle); }},
         {"hdrControl", [&](json::Reader& v) { return json::read(v, s.hdr_control); }},
         {"hdrReady", [&](json::Reader& v) { return json::read(v, s.hdr_ready); }},
         {"sourceHDR", [&](json::Reader& v) { return json::read(v, s.source_hdr); }},
         {"requestedOptions",
          [&](json::Reader& v) { return read_optional_options(v, s.requested_options); }},
         {"receiverFeedback", [&](json::Reader& v) { return json::read(v, s.receiver_feedback); }},
         {"pacedFPS", num(s.paced_fps)},
         {"receiverPending", [&](json::Reader& v) { return json::read(v, s.receiver_pending); }},
         {"receiverDelayMS", [&](json::Reader& v) { return json::read(v, s.receiver_delay_ms); }},
         {"convertMS", num(s.convert_ms)},
         {"driverMS", num(s.driver_ms)},
         {"captureWaitMS", num(s.capture_wait_ms)},
         {"encodeMS", num(s.encode_ms)},
         {"sourceIntervalMS", num(s.source_interval_ms)},
         {"rttMS", num(s.rtt_ms)},
         {"actualFPS", num(s.fps)},
         {"mbps", num(s.mbps)},
         {"workMS", num(s.work_ms)},
         {"scale", num(s.scale)},
         {"jitterMS", num(s.jitter_ms)},
         {"sampledAt", [&](json::Reader& v) { return json::read(v, s.sampled_at); }},
         {"options", [&](json::Reader& v) { return read_options(v, s.options, true); }},
         {"backend", [&](json::Reader& v) { return json::read(v, s.backend); }}},
        true);
  }));
  return s;
}

Result<Chunk> parse_chunk(ByteView m) {
  // Must come first: the unchecked reads below rely on a complete header. The extra byte rules out
  // a message with no piece.
  if (m.size() < kChunkHeaderBytes + 1 || m.size() > kMaxChunkBytes) return fail(kErrProtocol);
  if (as_chars(m.first(4)) != kTagFrame) return fail(kErrProtocol);
  ByteReader r(m.subspan(4));
  Chunk c;
  c.sequence = *r.u32();
  c.width = *r.u16();
  c.height = *r.u16();
  c.codec = *r.u8();
  uint8_t key = *r.u8();
  uint16_t zero = *r.u16();
  c.total = *r.u32();
  c.offset = *r.u32();
  c.piece = r.rest();
  c.key = key == 1;
  if (c.codec > kMaxCodec || key > 1 || zero != 0) return fail(kErrProtocol);
  // The side limits alone are not enough, since 7680x7680 would be 58,982,400 pixels, far over the
  // limit of 8,294,400.
  if (c.width < 1 || c.width > kMaxSide || c.height < 1 || c.height > kMaxSide ||
      int64_t{c.width} * c.height > kMaxPixels)
    return fail(kErrProtocol);
  if (c.total < 1 || c.total > kMaxFrameBytes) return fail(kErrProtocol);
  // Added in 64 bits because a 32-bit sum could wrap: offset 4,294,967,295 plus 2 bytes would look
  // like 1. Whether pieces follow each other without gaps is left to the caller.
  if (uint64_t{c.offset} + c.piece.size() > c.total) return fail(kErrProtocol);
  return c;
}

Result<Bytes> recv(const Context& ctx, Channel& c) {
  auto m = c.incoming().pop(ctx);
  if (!m) {
    if (m.error().is(kQueueClosed)) return fail(closed_error(c));
    return fail(m.error());
  }
  return classify(plain(*m));
}

// Checks the context, then the queue, then closure and last the time, so a message already waiting
// is returned even when `until` has passed.
Result<Bytes> recv_until(const Context& ctx, Channel& c, const SteadyClock& clock,
                         SteadyTime until) {
  Queue<SecretBytes>& q = c.incoming();
  while (true) {
    if (auto e = ctx.err()) return fail(*e);
    if (auto m = q.try_pop()) return classify(plain(*m));
    // A message can arrive between the failed pop above and the close, so the queue is tried once
    // more before the closure is reported.
    if (q.closed()) {
      // Whatever was queued before the close is still delivered.
      if (auto m = q.try_pop()) return classify(plain(*m));
      return fail(closed_error(c));
    }
    if (clock.now() >= until) return fail(kContextDeadlineExceeded);
    ignore_result(clock.wait_until({&q, &ctx}, until),
                  "whichever ended the wait, what follows looks at the state again");
  }
}

// Both ends send before they listen, so neither depends on the other going first.
Status negotiate(const Context& ctx, Channel& c, bool provider, bool remote,
                 const SteadyClock& clock) {
  {
    // The inner scope ends the send limit here; the much longer wait for the answer runs on the
    // caller's context.
    auto [send_ctx, cancel] = Context::with_timeout(ctx, kHelloSendLimit, clock);
    CancelOnExit done(cancel);
    CADREM_TRY(c.send(send_ctx, as_bytes(hello(remote, provider))));
  }
  auto m = recv_until(ctx, c, clock, clock.now() + kApprovalLimit);
  if (!m) {
    // The same error code can come from the caller's own deadline. Only when ctx is still live was
    // it the approval limit that ran out.
    if (m.error().is(kContextDeadlineExceeded) && !ctx.done()) return fail(kErrApprovalTimeout);
    return fail(m.error());
  }
  if (as_chars(*m) != hello(remote, !provider))
    return fail(kErrVersionMismatch, "update both clients");
  return ok();
}

Status send_control(const Context& ctx, Channel& c, ByteView message, const SteadyClock& clock) {
  auto [send_ctx, cancel] = Context::with_timeout(ctx, kControlSendLimit, clock);
  CancelOnExit done(cancel);
  return c.send(send_ctx, message);
}

// Sets no time limit of its own, unlike send_control. A failed or cancelled send stops between
// pieces, so the peer may be left with part of a frame.
Status send_frame(const Context& ctx, Channel& c, const Frame& f) {
  if (f.data.empty() || f.data.size() > kMaxFrameBytes) return fail(kErrProtocol);
  const uint32_t total = static_cast<uint32_t>(f.data.size());
  Bytes chunk;
  chunk.reserve(kMaxChunkBytes);
  // With kMaxPieceBytes + 1 bytes, the first message carries a full piece at offset 0 and the
  // second a single byte at offset kMaxPieceBytes. Both state the same total, and the buffer is
  // reused between rounds.
  for (uint32_t offset = 0; offset < total;) {
    uint32_t n = std::min<uint32_t>(total - offset, kMaxPieceBytes);
    chunk.clear();
    ByteWriter w(chunk);
    write_frame_header(w, f);
    w.u32(total).u32(offset).bytes(ByteView(f.data).subspan(offset, n));
    CADREM_TRY(c.send(ctx, chunk));
    offset += n;
  }
  return ok();
}

}  // namespace cadrem::screenvideo
