/*
 * Runs both ends of a probe over one stream channel per request. `Session::measure` admits one
 * measurement at a time, and `run` opens the stream, drives the client half of the frame exchange
 * and fills the result; `serve` accepts streams one after another and answers each with the
 * matching server half. Both halves do their frame traffic through a `Link`, which asks a `Gate`
 * for permission, bounds frame sizes and turns the peer's error frames into errors. The receiving
 * half of a bulk transfer keeps its sequence, byte total and running hash in a `Receiver`. Each
 * side keeps its own cooldown, set after an exchange ends.
 */
#include "peer/connectionprobe/connectionprobe.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "core/duration.h"
#include "core/ignore.h"
#include "core/random.h"
#include "core/rfc3339.h"
#include "core/secret_bytes.h"
#include "core/thread_annotations.h"
#include "crypto/crypto.h"
#include "peer/rtc/rtc.h"

namespace cadrem::connectionprobe {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
// Measurements time the real link; deadlines and budgets run on the injected clock.
using webrtcpeer::StreamChannel;

namespace {

// Frame types. Integers are big-endian; "count" is data frames so far, "total" payload bytes.
//   0x01 request        type, version 0x01, kind (0x01 latency, 0x02 throughput)   3
//   0x02 ready          type, kind                                                 2
//   0x03 error          type, n (0..255), n bytes of text                          2+n
//   0x04 ping           type, index (0..7), 32-byte nonce                          34
//   0x05 echo           type, index, the same nonce                                34
//   0x06 upload data    type, sequence (4), 1..16379 payload bytes                 6..16384
//   0x07 upload end     type, count (4), total (4), SHA-256 (32)                   41
//   0x08 upload ack     type, count (4), total (4)                                 9
//   0x09 download req   type                                                       1
//   0x0A download data  as 0x06                                                    6..16384
//   0x0B download end   as 0x07                                                    41
//   0x0C download ack   as 0x08                                                    9
//   0x0D upload ok      type, count, total, SHA-256 of what arrived                41
//   0x0E download ok    as 0x0D                                                    41
enum : uint8_t {
  kRequest = 0x01,
  kReady = 0x02,
  kErrorFrame = 0x03,
  kPing = 0x04,
  kEcho = 0x05,
  kUploadData = 0x06,
  kUploadEnd = 0x07,
  kUploadAck = 0x08,
  kDownloadRequest = 0x09,
  kDownloadData = 0x0A,
  kDownloadEnd = 0x0B,
  kDownloadAck = 0x0C,
  kUploadVerified = 0x0D,
  kDownloadVerified = 0x0E,
};
constexpr uint8_t kVersion = 0x01;
constexpr uint8_t kLatency = 0x01;
constexpr uint8_t kThroughput = 0x02;
constexpr size_t kPingSize = 2 + kNonceSize;
constexpr size_t kEndSize = 41;
// With the largest payload this makes 5 + 16,379 = 16,384 bytes, exactly `kMaxFrame`; raising
// either part alone makes `Link::send` reject full data frames.
constexpr size_t kDataHeader = 5;

SecretBytes frame_of(std::initializer_list<uint8_t> bytes) {
  SecretBytes f(bytes.size());
  std::copy(bytes.begin(), bytes.end(), f.data());
  return f;
}

// Most significant byte first: 0x00010203 written at 1 puts 00 01 02 03 into bytes 1 to 4. There
// is no bounds check here, so the caller sizes the frame first.
void put_u32(SecretBytes& f, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Inverse of `put_u32`. It reads four bytes without looking at the size, so callers compare
// `f.size()` before they call it.
uint32_t get_u32(const SecretBytes& f, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | f[at + i];
  return v;
}

// Both numbers are cumulative since the start of the transfer, not per window, so the sender can
// compare the whole frame with the one it expects.
SecretBytes window_ack(uint8_t type, uint32_t count, uint32_t total) {
  SecretBytes f(9);
  f[0] = type;
  put_u32(f, 1, count);
  put_u32(f, 5, total);
  return f;
}

SecretBytes end_frame(uint8_t type, uint32_t count, uint32_t total, const crypto::Digest256& d) {
  SecretBytes f(kEndSize);
  f[0] = type;
  put_u32(f, 1, count);
  put_u32(f, 5, total);
  std::memcpy(f.data() + 9, d.data(), d.size());
  return f;
}

// The size test has to stay first: it short-circuits the reads at 0, 1 and 5 and guarantees that
// exactly 32 digest bytes follow offset 9.
bool is_end_frame(const SecretBytes& f, uint8_t type, uint32_t count, uint32_t total,
                  const crypto::Digest256& d) {
  return f.size() == kEndSize && f[0] == type && get_u32(f, 1) == count && get_u32(f, 5) == total &&
         crypto::constant_time_equal(f.view().subspan(9), d);
}

// Maps the context's own errors to this module's codes and keeps the cause wrapped inside. Any
// other error passes through unchanged.
Error normalize(Error e) {
  if (e.is(kContextDeadlineExceeded)) return Error::wrap(kErrTimeout, std::move(e));
  if (e.is(kContextCanceled)) return Error::wrap(kErrCanceled, std::move(e));
  return e;
}

// Classifies a failed open or accept by searching the error's text, so a code is found even when
// it is embedded in a longer message. What matches nothing still goes through `normalize`.
Error normalize_open(Error e) {
  const std::string text = e.text();
  auto has = [&](std::string_view code) { return text.find(code) != std::string::npos; };
  if (has(webrtcpeer::kErrStreamChannelsDisabled) || has(webrtcpeer::kErrStreamClosed))
    return Error::wrap(kErrUnsupported, std::move(e));
  if (has(webrtcpeer::kErrStreamPathNotDirect) || has(webrtcpeer::kReasonStreamBeforeDirect))
    return Error(kErrDirectRequired);
  return normalize(std::move(e));
}

Error cooldown_error(nanoseconds remaining) {
  return Error(kErrCooldown, "retry in " + format_duration(round_duration(
                                               remaining, std::chrono::milliseconds(1))));
}

// Runs the caller's callback at most once per 50 ms; concurrent checks may each run it.
class Gate {
 public:
  // The callback is kept by value but the clock by reference, so the clock must outlive the gate.
  Gate(Authorize authorize, const SteadyClock& clock)
      : authorize_(std::move(authorize)), clock_(clock) {}
  Status check() {
    if (!authorize_) return fail(kErrAuthorizerRequired);
    const SteadyTime now = clock_.now();
    {
      MutexLock lock(mu_);
      // A refusal is reused just like a permission, so a change in the callback's answer can take
      // up to 50 ms to be noticed.
      if (checked_ && now - checked_at_ < kAuthorizationReuse) return answer_;
    }
    // Called without the lock, so a slow callback does not block other checks that can use the
    // stored answer.
    Status answer = authorize_();
    MutexLock lock(mu_);
    checked_ = true;
    // The age counts from before the callback ran. If the callback took 60 ms, its answer is
    // already too old for the next check, which asks again.
    checked_at_ = now;
    answer_ = answer;
    return answer;
  }

 private:
  const Authorize authorize_;
  const SteadyClock& clock_;
  Mutex mu_;
  bool checked_ GUARDED_BY(mu_) = false;
  SteadyTime checked_at_ GUARDED_BY(mu_){};
  Status answer_ GUARDED_BY(mu_);
};

// One request's stream, with the gate that every frame passes.
struct Link {
  // Holds references only; the stream, gate, context and clock belong to the caller and must
  // outlive the link.
  StreamChannel& stream;
  Gate& gate;
  const Context& ctx;
  const SteadyClock& clock;

  // Waits for the peer's next frame. A frame returned from here has between 1 and `kMaxFrame`
  // bytes and is not an error frame, which is why callers read `f[0]` without a size check.
  cadrem::Result<SecretBytes> next() {
    // Permission is checked before the wait, not after it, so a frame that arrives after a long
    // wait is still handed over; the next send or receive checks again.
    if (auto r = gate.check(); !r) return fail_wrap(kErrUnauthorized, r.error());
    auto popped = stream.incoming_frames().pop(ctx);
    if (!popped) {
      // The context is asked first so that a timeout or cancellation is not reported as the peer
      // closing the stream.
      if (auto e = ctx.err()) return std::unexpected(*e);
      return fail(kErrRemoteClosed);
    }
    SecretBytes f = std::move(*popped);
    if (f.empty()) return fail(kErrRemoteClosed);
    if (f.size() > kMaxFrame) return fail(kErrProtocol);
    if (f[0] == kErrorFrame) return std::unexpected(refusal_of(f));
    return f;
  }

  Status send(const SecretBytes& f) {
    if (f.empty() || f.size() > kMaxFrame) return fail(kErrProtocol);
    // The permission check is handed to `send_frame` as a callback instead of being run here, and
    // its refusal comes back as the send's error.
    auto sent = stream.send_frame(ctx, f,
                                  {[this]() -> Status {
                                     if (auto r = gate.check(); !r)
                                       return fail_wrap(kErrUnauthorized, r.error());
                                     return ok();
                                   },
                                   {},
                                   {}});
    if (!sent && (sent.error().is(webrtcpeer::kErrStreamClosed) ||
                  sent.error().is(webrtcpeer::kErrStreamNotOpen) ||
                  sent.error().is(rtc::kErrChannelNotOpen))) {
      // The other side may have refused and closed before this frame left: its reason comes
      // before the end of the stream's queue (the send can see the close first, also as the
      // data channel's own refusal when the close lands between the stream's check and the
      // send), and it says more than the closed stream does.
      auto [budget, end] = Context::with_timeout(ctx, kRefusalBudget, clock);
      CancelOnExit release(end);
      // Looks at one queued frame at most. If it is not an error frame it is dropped, and the
      // caller gets the original send error.
      if (auto queued = stream.incoming_frames().pop(budget);
          queued && !queued->empty() && (*queued)[0] == kErrorFrame)
        return std::unexpected(refusal_of(*queued));
    }
    return sent;
  }

  // Sent without consulting the callback: the other side learns why the request ended.
  void send_error(const std::optional<Error>& e) { send_error_on(ctx, stream, e); }

  // Static, so that `serve` can refuse a stream during the cooldown without building a gate or a
  // link. Without an error given, the text is the protocol code.
  static void send_error_on(const Context& ctx, StreamChannel& stream,
                            const std::optional<Error>& e) {
    std::string text = e ? e->text() : std::string(kErrProtocol);
    WipeOnExit wipe(text);
    // The length travels in one byte, so the text is cut at 255 bytes; a longer one would not
    // match its own length byte in `refusal_of`.
    const size_t n = std::min(text.size(), kMaxErrorMessage);
    SecretBytes f(2 + n);
    f[0] = kErrorFrame;
    f[1] = static_cast<uint8_t>(n);
    std::memcpy(f.data() + 2, text.data(), n);
    ignore_result(stream.send_frame(ctx, f),
                  "an error the peer does not get leaves it to its own time-out");
  }

  // The length byte must match the rest of the frame exactly. For example, 03 00 is a refusal
  // without a text, while 03 05 followed by two bytes is a protocol error.
  static Error refusal_of(const SecretBytes& f) {
    if (f.size() < 2 || f[1] != f.size() - 2) return Error(kErrProtocol);
    if (f[1] == 0) return Error(kErrRejected);
    return Error(kErrRejected, std::string(f.chars().substr(2)));
  }
};

// Sends a payload as data frames, waiting for a window acknowledgement after every 16th.
cadrem::Result<uint32_t> send_payload(Link& link, const SecretBytes& payload, uint8_t data_type,
                                      uint8_t ack_type) {
  // Returns the number of frames sent, which the end frame must repeat. For 2,097,152 bytes that
  // is 128 full frames (2,096,512 bytes) and a last one of 640, so 129, equal to `kMaxDataFrames`.
  uint32_t count = 0, sent = 0;
  const uint32_t size = static_cast<uint32_t>(payload.size());
  while (sent < size) {
    const uint32_t n = std::min(kPayloadPerFrame, size - sent);
    SecretBytes f(kDataHeader + n);
    f[0] = data_type;
    // Written before `count` is raised, so sequence numbers start at 0, while acknowledgements
    // carry the count after the raise.
    put_u32(f, 1, count);
    std::memcpy(f.data() + kDataHeader, payload.data() + sent, n);
    CADREM_TRY(link.send(f));
    sent += n;
    ++count;
    // After frame 16 the expected acknowledgement is count 16, total 262,064. With 129 frames
    // there are 8 such waits; the last frame gets no acknowledgement of its own and is covered by
    // the end frame. Both ends must use the same `kWindow`, or one waits for a frame the other
    // does not send.
    if (count % kWindow == 0) {
      CADREM_ASSIGN(auto ack, link.next());
      if (!(ack == window_ack(ack_type, count, sent))) return fail(kErrProtocol);
    }
  }
  return count;
}

// The receiving end of one direction: checks and hashes data frames in order.
struct Receiver {
  crypto::Sha256 hash;
  uint32_t count = 0;
  uint32_t total = 0;

  // Accepts a frame only if it is the next in sequence and fits in what remains; a rejected frame
  // leaves the state untouched. The type byte is not looked at, so the caller checks it first.
  bool take(const SecretBytes& f) {
    if (f.size() < kDataHeader + 1 || count >= kMaxDataFrames) return false;
    if (get_u32(f, 1) != count) return false;
    const uint32_t n = static_cast<uint32_t>(f.size() - kDataHeader);
    // Subtracting on this side cannot wrap, because `total` never gets past `kThroughputBytes`;
    // this same test keeps it so.
    if (n > kThroughputBytes - total) return false;
    hash.update(f.view().subspan(kDataHeader));
    ++count;
    total += n;
    return true;
  }
  // Compares everything except the digest. Callers call `hash.finish()` only after this has passed
  // and then compare the digest themselves.
  bool ends(const SecretBytes& f, uint8_t type) const {
    return f.size() == kEndSize && f[0] == type && get_u32(f, 1) == count &&
           get_u32(f, 5) == total && total == kThroughputBytes;
  }
};

cadrem::Result<SecretBytes> random_payload() {
  SecretBytes payload(kThroughputBytes);
  if (auto r = random_fill(payload.span()); !r) return std::unexpected(r.error());
  return payload;
}

// An error frame has already become a refusal in `next`, so whatever else is not the matching
// ready frame is a protocol error.
Status expect_ready(Link& link, uint8_t kind) {
  CADREM_ASSIGN(auto ready, link.next());
  if (ready.size() != 2 || ready[0] != kReady || ready[1] != kind) return fail(kErrProtocol);
  return ok();
}

Status measure_latency(Link& link, Result& out) {
  CADREM_TRY(link.send(frame_of({kRequest, kVersion, kLatency})));
  CADREM_TRY(expect_ready(link, kLatency));
  std::array<nanoseconds, kLatencySamples> rtt{};
  for (int i = 0; i < kLatencySamples; ++i) {
    SecretBytes ping(kPingSize);
    ping[0] = kPing;
    ping[1] = static_cast<uint8_t>(i);
    // The nonce is made before the clock starts, so generating it does not count towards the round
    // trip.
    CADREM_TRY(random_fill(ping.span().subspan(2)));
    const auto t0 = link.clock.now();
    CADREM_TRY(link.send(ping));
    CADREM_ASSIGN(auto echo, link.next());
    // Taken before the echo is validated, to keep the comparison out of the sample. Permission
    // checks made by `send` and `next` do fall inside it.
    rtt[i] = link.clock.now() - t0;
    if (echo.size() != kPingSize || echo[0] != kEcho || echo[1] != i ||
        !crypto::constant_time_equal(echo.view().subspan(2), ping.view().subspan(2)))
      return fail(kErrProtocol);
  }
  const Latency l = latency_of(rtt);
  out.samples = kLatencySamples;
  out.rtt_ms = l.rtt_ms;
  out.jitter_ms = l.jitter_ms;
  // Counts nonces only, without type and index bytes: 8 × 32 = 256 each way.
  out.sent_bytes = out.received_bytes = kLatencySamples * kNonceSize;
  return ok();
}

Status measure_throughput(Link& link, Result& out) {
  CADREM_TRY(link.send(frame_of({kRequest, kVersion, kThroughput})));
  CADREM_TRY(expect_ready(link, kThroughput));

  nanoseconds upload{};
  {
    CADREM_ASSIGN(auto payload, random_payload());
    // Hashed before the clock starts. The inner scope also releases the 2 MiB payload before the
    // download begins.
    const auto digest = crypto::sha256(payload);
    const auto t0 = link.clock.now();
    CADREM_ASSIGN(uint32_t count, send_payload(link, payload, kUploadData, kUploadAck));
    CADREM_TRY(link.send(end_frame(kUploadEnd, count, kThroughputBytes, digest)));
    CADREM_ASSIGN(auto verified, link.next());
    if (!is_end_frame(verified, kUploadVerified, count, kThroughputBytes, digest))
      return fail(kErrProtocol);
    // The upload ends when the peer's confirmation has arrived, so the time includes the peer's
    // check of the digest and not merely the local sends.
    upload = link.clock.now() - t0;
  }

  CADREM_TRY(link.send(frame_of({kDownloadRequest})));
  // Starts once the request has been sent; the time then runs until the end frame is verified and
  // the confirmation is sent.
  const auto t1 = link.clock.now();
  Receiver rx;
  for (;;) {
    CADREM_ASSIGN(auto f, link.next());
    if (f[0] == kDownloadData && rx.take(f)) {
      if (rx.count % kWindow == 0)
        CADREM_TRY(link.send(window_ack(kDownloadAck, rx.count, rx.total)));
      continue;
    }
    if (f[0] == kDownloadEnd && rx.ends(f, kDownloadEnd)) {
      const auto digest = rx.hash.finish();
      if (crypto::constant_time_equal(f.view().subspan(9), digest)) {
        CADREM_TRY(link.send(end_frame(kDownloadVerified, rx.count, rx.total, digest)));
        break;
      }
    }
    // Reached by an unexpected type, a frame `take` rejected, an end frame with wrong counts, or a
    // digest mismatch. The peer is told before the measurement fails.
    link.send_error(std::nullopt);
    return fail(kErrProtocol);
  }
  const nanoseconds download = link.clock.now() - t1;

  out.samples = 2;
  out.sent_bytes = out.received_bytes = kThroughputBytes;
  out.upload_mbps = megabits_per_second(kThroughputBytes, upload);
  out.download_mbps = megabits_per_second(kThroughputBytes, download);
  return ok();
}

Status serve_latency(Link& link) {
  CADREM_TRY(link.send(frame_of({kReady, kLatency})));
  for (int i = 0; i < kLatencySamples; ++i) {
    CADREM_ASSIGN(auto ping, link.next());
    if (ping.size() != kPingSize || ping[0] != kPing || ping[1] != i) {
      link.send_error(std::nullopt);
      return fail(kErrProtocol);
    }
    // Only the type byte changes, so index and nonce go back exactly as received; the measuring
    // side compares both.
    SecretBytes echo = ping.clone();
    echo[0] = kEcho;
    CADREM_TRY(link.send(echo));
  }
  return ok();
}

Status serve_throughput(Link& link) {
  CADREM_TRY(link.send(frame_of({kReady, kThroughput})));
  Receiver rx;
  // Once this is set, another data or end frame matches no branch below and is refused, so the
  // finished hash is not fed again.
  bool verified = false;
  auto refuse = [&]() -> Status {
    link.send_error(std::nullopt);
    return fail(kErrProtocol);
  };
  for (;;) {
    CADREM_ASSIGN(auto f, link.next());
    if (f[0] == kUploadData && !verified) {
      if (!rx.take(f)) return refuse();
      if (rx.count % kWindow == 0)
        CADREM_TRY(link.send(window_ack(kUploadAck, rx.count, rx.total)));
      continue;
    }
    if (f[0] == kUploadEnd && !verified && rx.ends(f, kUploadEnd)) {
      const auto digest = rx.hash.finish();
      if (!crypto::constant_time_equal(f.view().subspan(9), digest)) return refuse();
      CADREM_TRY(link.send(end_frame(kUploadVerified, rx.count, rx.total, digest)));
      verified = true;
      continue;
    }
    if (f[0] == kDownloadRequest && f.size() == 1 && rx.total == kThroughputBytes) break;
    return refuse();
  }

  CADREM_ASSIGN(auto payload, random_payload());
  const auto digest = crypto::sha256(payload);
  CADREM_ASSIGN(uint32_t count, send_payload(link, payload, kDownloadData, kDownloadAck));
  CADREM_TRY(link.send(end_frame(kDownloadEnd, count, kThroughputBytes, digest)));
  CADREM_ASSIGN(auto verified_frame, link.next());
  if (!is_end_frame(verified_frame, kDownloadVerified, count, kThroughputBytes, digest))
    return fail(kErrProtocol);
  return ok();
}

// Serves one request; true when it reached an exchange, which costs the cooldown.
bool serve_stream(const Context& ctx, StreamChannel& stream, const Authorize& authorize,
                  const SteadyClock& clock) {
  Gate gate(authorize, clock);
  Link link{stream, gate, ctx, clock};
  if (auto r = gate.check(); !r) {
    // The peer gets the bare code; the callback's own reason stays on this side.
    link.send_error(Error(kErrUnauthorized));
    return false;
  }
  auto first = link.next();
  if (!first) {
    // Only a malformed or oversized first frame is answered. A closed stream, a refused permission
    // or an expired context ends the request without a reply.
    if (first.error().is(kErrProtocol)) link.send_error(std::nullopt);
    return false;
  }
  if (first->size() != 3 || (*first)[0] != kRequest || (*first)[1] != kVersion) {
    link.send_error(std::nullopt);
    return false;
  }
  switch ((*first)[2]) {
    case kLatency:
      // Returns true even when the exchange fails halfway, so a broken attempt costs the cooldown
      // as much as a complete one.
      ignore_result(serve_latency(link),
                    "the serving side has no caller to tell; the measuring side reports");
      return true;
    case kThroughput:
      ignore_result(serve_throughput(link),
                    "the serving side has no caller to tell; the measuring side reports");
      return true;
    default:
      link.send_error(Error(kErrKindInvalid));
      return false;
  }
}

}  // namespace

// ---- results ----

Latency latency_of(std::span<const nanoseconds> round_trips) {
  // Also protects the division by the sample count below.
  if (round_trips.empty()) return {0, 0};
  nanoseconds sum{}, changes{};
  for (size_t i = 0; i < round_trips.size(); ++i) {
    sum += round_trips[i];
    if (i > 0) {
      const auto d = round_trips[i] - round_trips[i - 1];
      changes += d < nanoseconds::zero() ? -d : d;
    }
  }
  const auto n = static_cast<int64_t>(round_trips.size());
  // Round trips of 10, 14 and 12 ms give a mean of 12 and a jitter of (4 + 2) / 2 = 3. Jitter
  // divides by n - 1 because n samples have n - 1 changes, and a single sample has none. Fractions
  // of a nanosecond are cut off before the conversion to milliseconds.
  const int64_t mean = sum.count() / n;
  const int64_t jitter = n > 1 ? changes.count() / (n - 1) : 0;
  return {static_cast<double>(mean) / 1e6, static_cast<double>(jitter) / 1e6};
}

double megabits_per_second(uint64_t bytes, nanoseconds d) {
  if (d.count() <= 0) return 0;
  const double seconds = static_cast<double>(d.count()) / 1e9;
  // 2,097,152 bytes in 500 ms are 16,777,216 bits in 0.5 s, about 33.55.
  return static_cast<double>(bytes) * 8 / seconds / 1e6;
}

int64_t elapsed_milliseconds(nanoseconds d) {
  if (d.count() <= 0) return 0;
  // 1,000,000 ns gives 1 and 1,000,001 ns gives 2. Subtracting first avoids the overflow that
  // adding 999,999 to a very large duration could cause.
  return (d.count() - 1) / 1'000'000 + 1;
}

void write_json(json::Writer& w, const Result& r) {
  // The same keys are written for both kinds; figures that a kind does not measure appear as 0.
  w.begin_object();
  w.member("kind", r.kind);
  w.member("path", r.path);
  w.member("samples", static_cast<int64_t>(r.samples));
  w.key("rttMs").number_double(r.rtt_ms);
  w.key("jitterMs").number_double(r.jitter_ms);
  w.member("sentBytes", r.sent_bytes);
  w.member("receivedBytes", r.received_bytes);
  w.key("uploadMbps").number_double(r.upload_mbps);
  w.key("downloadMbps").number_double(r.download_mbps);
  w.member("durationMs", r.duration_ms);
  w.member("checkedAt", format_rfc3339(r.checked_at));
  w.end_object();
}

std::string to_json(const Result& r) {
  json::Writer w;
  write_json(w, r);
  return w.str();
}

// ---- the measuring side ----

cadrem::Result<Result> Session::measure(const Context& ctx,
                                        const std::shared_ptr<webrtcpeer::Peer>& peer,
                                        std::string_view kind, const Authorize& authorize) {
  // Everything up to the lock can fail without claiming the session or starting a cooldown.
  if (!peer) return fail(kErrPeerInvalid);
  uint8_t wire_kind;
  if (kind == kKindLatency) {
    wire_kind = kLatency;
  } else if (kind == kKindThroughput) {
    wire_kind = kThroughput;
  } else {
    return fail(kErrKindInvalid);
  }
  if (!authorize) return fail(kErrAuthorizerRequired);
  if (auto e = ctx.err()) return fail(normalize(*e));
  if (auto r = authorize(); !r) return fail_wrap(kErrUnauthorized, r.error());
  if (peer->state().kind != webrtcpeer::StateKind::kDirect) return fail(kErrDirectRequired);

  auto [mctx, mcancel] = Context::with_timeout(ctx, kMeasureDeadline, steady_);
  {
    MutexLock lock(mu_);
    // Busy and cooldown are tested and `busy_` is set under one lock, so two concurrent callers
    // cannot both get in. The early returns cancel the deadline context just created.
    if (busy_) {
      mcancel();
      return fail(kErrBusy);
    }
    const auto now = clock_.now();
    if (now < cooldown_until_) {
      mcancel();
      return fail(cooldown_error(cooldown_until_ - now));
    }
    busy_ = true;
    cancel_ = mcancel;
    stream_.reset();
  }
  // Runs without the lock, so `cancel`, `busy` and `cooldown_remaining` stay responsive during a
  // measurement.
  auto out = run(mctx, *peer, wire_kind, authorize);
  mcancel();
  std::shared_ptr<StreamChannel> stream;
  {
    MutexLock lock(mu_);
    busy_ = false;
    cancel_ = Canceler();
    stream = std::move(stream_);
    stream_.reset();
    // Set whether the run succeeded or not, and counted from its end, so a failed measurement also
    // brings the rest.
    cooldown_until_ = clock_.now() + kCooldown;
  }
  // The stream was taken out under the lock but is closed outside it. This covers the early
  // returns in `run` after the stream was stored, which do not close it themselves.
  if (stream)
    ignore_result(stream->close(), "the exchange is over; how the stream closes changes nothing");
  return out;
}

cadrem::Result<Result> Session::run(const Context& ctx, webrtcpeer::Peer& peer, uint8_t kind,
                                    const Authorize& authorize) {
  // Taken before the channel is opened, so `duration_ms` includes the set-up as well as the
  // exchange.
  const auto start = steady_.now();
  Bytes id(webrtcpeer::kStreamIdSize);
  if (auto r = random_fill(id); !r) return fail_wrap(kErrRandomId, r.error());
  Gate gate(authorize, steady_);
  auto opened = peer.open_stream_channel(ctx, id);
  if (!opened) {
    if (auto e = ctx.err()) return fail(normalize(*e));
    return fail(normalize_open(opened.error()));
  }
  std::shared_ptr<StreamChannel> stream = *opened;
  {
    MutexLock lock(mu_);
    // Lets `cancel` close the stream while the exchange waits on it, and leaves the final close to
    // `measure`.
    stream_ = stream;
  }
  // This gate is new and has no stored answer, so the callback is asked again here. Permission and
  // the direct path are both rechecked because either can change while the channel opens.
  if (auto r = gate.check(); !r) return fail_wrap(kErrUnauthorized, r.error());
  if (peer.state().kind != webrtcpeer::StateKind::kDirect) return fail(kErrDirectRequired);

  Link link{*stream, gate, ctx, steady_};
  Result out;
  Status st = kind == kLatency ? measure_latency(link, out) : measure_throughput(link, out);
  if (!st) {
    // A cancelled or expired context can surface as a closed stream or a failed send; asking the
    // context first reports the real cause.
    if (auto e = ctx.err()) return fail(normalize(*e));
    return fail(normalize(st.error()));
  }
  out.kind = kind == kLatency ? kKindLatency : kKindThroughput;
  out.path = std::string(webrtcpeer::kPathDirect);
  out.duration_ms = elapsed_milliseconds(steady_.now() - start);
  out.checked_at = clock_.now();
  return out;
}

// Does not wait for the measurement to finish: `busy_` stays true until `measure` has cleaned up.
// With nothing running it is a successful no-op.
Status Session::cancel() {
  Canceler c;
  std::shared_ptr<StreamChannel> stream;
  {
    MutexLock lock(mu_);
    if (!busy_) return ok();
    c = cancel_;
    stream = stream_;
  }
  // The context is cancelled before the stream is closed, so that `run`, woken by the close, finds
  // the context's error and reports a cancellation instead of a closed peer.
  c();
  if (stream)
    ignore_result(stream->close(), "the exchange is over; how the stream closes changes nothing");
  return ok();
}

bool Session::busy() const {
  MutexLock lock(mu_);
  return busy_;
}

nanoseconds Session::cooldown_remaining() const {
  MutexLock lock(mu_);
  const auto left = cooldown_until_ - clock_.now();
  // Never negative: an elapsed or never started cooldown gives zero.
  return left > nanoseconds::zero() ? std::chrono::duration_cast<nanoseconds>(left)
                                    : nanoseconds::zero();
}

// ---- the answering side ----

Status serve(const Context& ctx, const std::shared_ptr<webrtcpeer::Peer>& peer,
             const Authorize& authorize, const Clock& clock, const SteadyClock& steady) {
  if (!peer) return fail(kErrPeerInvalid);
  if (!authorize) return fail(kErrAuthorizerRequired);
  if (!peer->incoming_stream_channels()) return fail(kErrUnsupported);
  // Local to this call and initially in the past, so the first request is served at once. One loop
  // handles the streams in turn, so no lock is needed.
  WallTime cooldown_until{};
  for (;;) {
    auto accepted = peer->accept_stream_channel(ctx);
    if (!accepted) {
      // A context that has ended or a peer that has closed is the normal way out and not an error;
      // the closed peer is recognised by the code in the error's text.
      if (ctx.done() || accepted.error().text().find(webrtcpeer::kErrClosed) != std::string::npos)
        return ok();
      return fail(normalize_open(accepted.error()));
    }
    std::shared_ptr<StreamChannel> stream = std::move(*accepted);
    const auto now = clock.now();
    if (now < cooldown_until) {
      auto [rctx, rcancel] = Context::with_timeout(ctx, kRefusalBudget, steady);
      CancelOnExit end(rcancel);
      // The request is not read. The measuring side sees this as `kErrRejected` with the waiting
      // time in its text. A refusal does not extend the cooldown, and its budget of 1 s limits how
      // long the send may hold up the loop.
      Link::send_error_on(rctx, *stream, cooldown_error(cooldown_until - now));
      ignore_result(stream->close(),
                    "the exchange is refused; how the stream closes changes nothing");
    } else {
      // Each request gets its own deadline, so a silent peer cannot occupy the loop for good.
      auto [rctx, rcancel] = Context::with_timeout(ctx, kRequestDeadline, steady);
      const bool reached = serve_stream(rctx, *stream, authorize, steady);
      rcancel();
      // Before the close: a peer that saw the stream end must meet the cooldown.
      if (reached) cooldown_until = clock.now() + kCooldown;
      ignore_result(stream->close(), "the exchange is over; how the stream closes changes nothing");
    }
    if (ctx.done()) return ok();
  }
}

}  // namespace cadrem::connectionprobe
