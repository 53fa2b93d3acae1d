/*
 * Checks the wire protocol against literal bytes and over in-memory channel pairs, where what one
 * end sends arrives in the other end's incoming queue. The layout tests compare hex text, so a
 * changed width, order or byte order of a field shows at once. Where an end would block, it runs
 * on a second thread. Deadline tests drive a ManualClock: they wait until the thread has entered
 * its wait and only then advance the time, since a limit computed after the advance would never be
 * reached. The last test covers the memory channel's own limits.
 */
#include "screen/screenvideo/protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/encoding.h"
#include "screen/screenvideo/memory_channel.h"

namespace cadrem::screenvideo {
namespace {

using std::chrono::seconds;

std::string hex(ByteView b) { return hex_encode(b); }

// Writes a chunk field by field with no checks, so a test can hold values that the parser must
// refuse. The key flag and the zero field are plain numbers for that reason, and piece is a
// length: that many 0xAB bytes follow the 24-byte header.
Bytes chunk_bytes(uint32_t seq, uint16_t w, uint16_t h, uint8_t codec, uint8_t key, uint16_t zero,
                  uint32_t total, uint32_t offset, size_t piece) {
  ByteWriter out;
  out.text("CVF2").u32(seq).u16(w).u16(h).u8(codec).u8(key).u16(zero).u32(total).u32(offset);
  out.bytes(Bytes(piece, 0xAB));
  return out.take();
}

Status push(MemoryChannel& from, std::string_view text) {
  return from.send(Context(), as_bytes(text));
}

TEST(ScreenProtocol, HelloTexts) {
  EXPECT_EQ(hello(false, true), "cadrem.desktop.screen.video.v4/provider");
  EXPECT_EQ(hello(false, false), "cadrem.desktop.screen.video.v4/viewer");
  EXPECT_EQ(hello(true, true), "cadrem.desktop.remote.video.v4/provider");
  EXPECT_EQ(hello(true, false), "cadrem.desktop.remote.video.v4/viewer");
  // The label has 31 characters; "provider" adds 8 to make 39 and "viewer" adds 6 to make 37.
  EXPECT_EQ(hello(false, true).size(), 39u);
  EXPECT_EQ(hello(true, false).size(), 37u);
}

TEST(ScreenProtocol, SmallMessageLayouts) {
  Frame f;
  f.sequence = 0x01020304;
  f.width = 1920;
  f.height = 1080;
  f.codec = kCodecH264;
  f.key = true;
  f.data = {0xDE, 0xAD};
  // In hex, 0780 is 1920 and 0438 is 1080; codec 2 and key flag 1 take one byte each, then come
  // two zero bytes and the data.
  EXPECT_EQ(hex(binary(f)),
            "43564632"
            "01020304"
            "0780"
            "0438"
            "02"
            "01"
            "0000"
            "dead");
  f.key = false;
  // Tag, sequence, width and height fill 12 bytes, or 24 hex digits, so the next 8 digits are
  // codec, key flag and the zero bytes. Only the key flag has changed, from 01 to 00.
  EXPECT_EQ(hex(binary(f)).substr(24, 8), "02000000");

  EXPECT_EQ(hex(ack_message(0xA1B2C3D4)), "43564132a1b2c3d4");
  // The expected text is split inside a number: read it as 43565234, 00000080 (128) and 000007d0
  // (2000).
  EXPECT_EQ(hex(receiver_report_message({128, 2000})),
            "435652340000008000000"
            "7d0");
}

TEST(ScreenProtocol, ReceiverReportBounds) {
  // Builds a report and parses it straight back. The refusals of 129 and 2001 below hold only as
  // long as the builder does not clamp its input to the bounds.
  auto report = [](uint32_t pending, uint32_t delay) {
    return parse_receiver_report(receiver_report_message({pending, delay}));
  };
  auto best = report(128, 2000);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->pending, 128u);
  EXPECT_EQ(best->delay_ms, 2000u);
  EXPECT_TRUE(report(0, 0));
  EXPECT_FALSE(report(129, 0));
  EXPECT_FALSE(report(0, 2001));

  // The length must be exact: 11 and 13 bytes are refused as well as a tag that differs only in
  // its last character.
  Bytes m = receiver_report_message({1, 1});
  Bytes shorter(m.begin(), m.end() - 1);
  Bytes longer = m;
  longer.push_back(0);
  Bytes wrong_tag = m;
  wrong_tag[3] = '3';
  EXPECT_FALSE(parse_receiver_report(shorter));
  EXPECT_FALSE(parse_receiver_report(longer));
  EXPECT_FALSE(parse_receiver_report(wrong_tag));
}

TEST(ScreenProtocol, StatsOnTheWire) {
  Stats s;
  s.gpu = nullptr;
  // Filled in although it is local only, as is the terminal flag, so that the exact text below
  // proves that neither reaches the wire.
  s.delivery = VideoDeliveryTelemetry{1, 2, 3, 4, 5};
  s.terminal = true;
  s.receiver_pending = 3;
  s.receiver_delay_ms = 40;
  s.paced_fps = 29.5;
  s.scale = 1;
  s.sampled_at = 1700000000123;
  s.options = default_options();
  s.backend = "GDI / RGBA";
  // False idle and HDR flags and the two unset optionals are left out, while receiverFeedback and
  // the zero measurements are written. Key order counts here, since the whole text is compared.
  EXPECT_EQ(marshal_wire_stats(s),
            R"({"receiverFeedback":false,"pacedFPS":29.5,"receiverPending":3,)"
            R"("receiverDelayMS":40,"convertMS":0,"driverMS":0,"captureWaitMS":0,"encodeMS":0,)"
            R"("sourceIntervalMS":0,"rttMS":0,"actualFPS":0,"mbps":0,"workMS":0,"scale":1,)"
            R"("jitterMS":0,"sampledAt":1700000000123,)"
            R"("options":{"compression":"light","fps":30},"backend":"GDI / RGBA"})");

  s.idle = s.hdr_control = s.hdr_ready = true;
  // An optional that holds false is still written, unlike one that is unset; a reader can tell a
  // known SDR source from an unknown one.
  s.source_hdr = false;
  // False and zero members of the options are omitted in the text, so only hdr, compression and
  // fps appear.
  s.requested_options = Options{true, false, "light", 60, 0, 0};
  std::string full = marshal_wire_stats(s);
  EXPECT_TRUE(full.starts_with(
      R"({"idle":true,"hdrControl":true,"hdrReady":true,"sourceHDR":false,)"
      R"("requestedOptions":{"hdr":true,"compression":"light","fps":60},"receiverFeedback")"))
      << full;
  for (const char* local : {"gpu", "delivery", "terminal"})
    EXPECT_EQ(full.find(std::string("\"") + local + "\""), std::string::npos) << local;

  Bytes m = stats_message(s);
  EXPECT_EQ(as_chars(ByteView(m).first(4)), "CVS2");
  // The parser takes the JSON alone, so the four tag bytes are cut off first.
  auto back = unmarshal_stats(ByteView(m).subspan(4));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->requested_options, s.requested_options);
  EXPECT_EQ(back->source_hdr, std::optional<bool>(false));
  EXPECT_EQ(back->paced_fps, 29.5);
  EXPECT_FALSE(back->delivery);
  EXPECT_FALSE(back->terminal);
}

TEST(ScreenProtocol, ChunkBounds) {
  struct Case {
    const char* name;
    Bytes m;
    bool ok;
  };
  const uint32_t max = kMaxFrameBytes;
  // Most refused rows break a single rule. 7681 x 1 has few pixels, so the side limit alone
  // refuses it; 4096 x 2025 is exactly 8,294,400 pixels and passes, while 4096 x 2160 is 8,847,360
  // and fails. For the offset 0xFFFFFFFF, adding 10 in 32 bits would wrap to 9 and seem to fit a
  // total of 20, so the check must not wrap. Raw rows pass with a total that is not width x height
  // x 4: the parser does not compare the two.
  const Case cases[] = {
      {"shortest", chunk_bytes(1, 1, 1, 0, 1, 0, 1, 0, 1), true},
      {"no piece", chunk_bytes(1, 1, 1, 0, 1, 0, 1, 0, 0), false},
      {"longest", chunk_bytes(1, 64, 32, 0, 1, 0, 8192, 0, 8192), true},
      {"one byte too long", chunk_bytes(1, 64, 32, 0, 1, 0, 8193, 0, 8193), false},
      {"codec 5", chunk_bytes(1, 4, 4, 5, 1, 0, 10, 0, 10), true},
      {"codec 6", chunk_bytes(1, 4, 4, 6, 1, 0, 10, 0, 10), false},
      {"key byte 2", chunk_bytes(1, 4, 4, 0, 2, 0, 10, 0, 10), false},
      {"zero bytes set", chunk_bytes(1, 4, 4, 0, 1, 1, 10, 0, 10), false},
      {"width 0", chunk_bytes(1, 0, 4, 0, 1, 0, 10, 0, 10), false},
      {"height 0", chunk_bytes(1, 4, 0, 0, 1, 0, 10, 0, 10), false},
      {"width 7680", chunk_bytes(1, 7680, 1080, 1, 1, 0, 10, 0, 10), true},
      {"width 7681", chunk_bytes(1, 7681, 1, 1, 1, 0, 10, 0, 10), false},
      {"height 7681", chunk_bytes(1, 1, 7681, 1, 1, 0, 10, 0, 10), false},
      {"3840 x 2160", chunk_bytes(1, 3840, 2160, 1, 1, 0, 10, 0, 10), true},
      {"4096 x 2025 (8,294,400)", chunk_bytes(1, 4096, 2025, 1, 1, 0, 10, 0, 10), true},
      {"4096 x 2160", chunk_bytes(1, 4096, 2160, 1, 1, 0, 10, 0, 10), false},
      {"3841 x 2160", chunk_bytes(1, 3841, 2160, 1, 1, 0, 10, 0, 10), false},
      {"total 0", chunk_bytes(1, 4, 4, 0, 1, 0, 0, 0, 1), false},
      {"total at the bound", chunk_bytes(1, 4, 4, 0, 1, 0, max, 0, 10), true},
      {"total one over", chunk_bytes(1, 4, 4, 0, 1, 0, max + 1, 0, 10), false},
      {"piece ends at the total", chunk_bytes(1, 4, 4, 0, 1, 0, 20, 10, 10), true},
      {"piece one past the total", chunk_bytes(1, 4, 4, 0, 1, 0, 20, 11, 10), false},
      {"offset near 2^32", chunk_bytes(1, 4, 4, 0, 1, 0, 20, 0xFFFFFFFF, 10), false},
  };
  for (const Case& c : cases) {
    auto r = parse_chunk(c.m);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().text(), kErrProtocol) << c.name;
    }
  }
  // The second and last chunk of a 9,000-byte frame: offset 8,192 plus 808 bytes ends exactly at
  // the total.
  auto r = parse_chunk(chunk_bytes(7, 1920, 1080, 2, 1, 0, 9000, 8192, 808));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sequence, 7u);
  EXPECT_EQ(r->width, 1920);
  EXPECT_EQ(r->height, 1080);
  EXPECT_EQ(r->codec, 2);
  EXPECT_TRUE(r->key);
  EXPECT_EQ(r->total, 9000u);
  EXPECT_EQ(r->offset, 8192u);
  EXPECT_EQ(r->piece.size(), 808u);
}

// Sends a frame on one end of a pair while the other end collects every chunk.
std::vector<Bytes> send_and_collect(const Frame& f, Status& result) {
  auto [a, b] = memory_channel_pair();
  std::vector<Bytes> got;
  // The reader must run beside the sender. The queue holds 128 messages, and a large frame needs
  // thousands, so sending first and reading afterwards would block for good.
  std::thread reader([&, b = b] {
    while (auto m = b->incoming().pop(Context()))
      got.emplace_back(m->view().begin(), m->view().end());
  });
  result = send_frame(Context(), *a, f);
  (void)a->close();
  // The close before this ends the reader's loop once the queued chunks are read; without it the
  // join would not return. After the join, got belongs to this thread alone.
  reader.join();
  return got;
}

TEST(ScreenProtocol, SendFrameChunking) {
  Frame f;
  f.sequence = 9;
  f.width = 64;
  f.height = 32;
  f.codec = kCodecRaw;
  f.key = true;
  // Exactly one full piece, so one chunk of 24 + 8,192 = 8,216 bytes must come out, with no empty
  // chunk after it.
  f.data.assign(8192, 0x11);
  Status st;
  auto one = send_and_collect(f, st);
  ASSERT_TRUE(st);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 8216u);
  EXPECT_EQ(hex(ByteView(one[0]).first(24)),
            "43564632"
            "00000009"
            "0040"
            "0020"
            "00"
            "01"
            "0000"
            "00002000"
            "00000000");

  // One byte more forces a second chunk of 24 + 1 = 25 bytes. Its total is 0x2001 (8,193) and its
  // offset 0x2000 (8,192).
  f.data.push_back(0x22);
  auto two = send_and_collect(f, st);
  ASSERT_TRUE(st);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 8216u);
  EXPECT_EQ(two[1].size(), 25u);
  EXPECT_EQ(hex(ByteView(two[1]).subspan(16)),
            "00002001"
            "00002000"
            "22");
}

TEST(ScreenProtocol, SendFrameLargestAndRefused) {
  Frame f;
  f.sequence = 1;
  f.width = 3840;
  f.height = 2160;
  f.codec = kCodecRaw;
  f.key = true;
  // The largest frame allowed: 33,177,600 / 8,192 gives 4,050 full pieces with no remainder.
  f.data.assign(kMaxFrameBytes, 0x7F);
  Status st;
  auto chunks = send_and_collect(f, st);
  ASSERT_TRUE(st);
  EXPECT_EQ(chunks.size(), 4050u);
  for (const Bytes& c : chunks) ASSERT_TRUE(parse_chunk(c));

  // One byte over the limit is refused before the first chunk goes out, so the peer is not left
  // with part of a frame. An empty frame below is likewise refused with nothing sent.
  f.data.push_back(0);
  chunks = send_and_collect(f, st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kErrProtocol);
  EXPECT_TRUE(chunks.empty());

  f.data.clear();
  chunks = send_and_collect(f, st);
  ASSERT_FALSE(st);
  EXPECT_TRUE(chunks.empty());
}

TEST(ScreenProtocol, EndMessagesAndClose) {
  auto [a, b] = memory_channel_pair();
  ASSERT_TRUE(push(*a, "CSE1"));
  ASSERT_TRUE(push(*a, "CSF1"));
  // End messages count only as a whole: one with a byte more or less comes through as ordinary
  // data. Reading an end message does not close the channel, so the later messages still arrive.
  ASSERT_TRUE(push(*a, "CSE1x"));
  ASSERT_TRUE(push(*a, "CSE"));
  auto r1 = recv(Context(), *b);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().text(), kErrStopped);
  auto r2 = recv(Context(), *b);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().text(), kErrPeerFailed);
  auto r3 = recv(Context(), *b);
  ASSERT_TRUE(r3);
  EXPECT_EQ(as_chars(*r3), "CSE1x");
  auto r4 = recv(Context(), *b);
  ASSERT_TRUE(r4);
  (void)a->close();
  auto r5 = recv(Context(), *b);
  ASSERT_FALSE(r5);
  EXPECT_EQ(r5.error().text(), kErrPeerClosed);

  // The context is cancelled before the call and the channel stays open, so cancellation is the
  // only thing that can end this wait.
  auto [ctx, cancel] = Context::with_cancel(Context());
  cancel();
  auto [c, d] = memory_channel_pair();
  auto r6 = recv(ctx, *d);
  ASSERT_FALSE(r6);
  EXPECT_EQ(r6.error().text(), kContextCanceled);
}

TEST(ScreenProtocol, RecvUntilLimit) {
  ManualClock clock;
  auto [a, b] = memory_channel_pair();
  Result<Bytes> got = fail("unset");
  std::thread t([&, b = b] { got = recv_until(Context(), *b, clock, clock.now() + seconds(4)); });
  // Makes sure the limit was computed from the starting time; after 3,999 ms of the 4,000 the
  // message is still in time.
  ASSERT_TRUE(clock.wait_for_entries(1));
  clock.advance(std::chrono::milliseconds(3999));
  ASSERT_TRUE(push(*a, "hello"));
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(as_chars(*got), "hello");

  std::thread t2([&, b = b] { got = recv_until(Context(), *b, clock, clock.now() + seconds(4)); });
  // The clock counts waits entered since its start, not those still open, so the second wait is
  // number 2. Advancing exactly to the limit already counts as expired.
  ASSERT_TRUE(clock.wait_for_entries(2));
  clock.advance(seconds(4));
  t2.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kContextDeadlineExceeded);
}

struct HelloCase {
  const char* name;
  bool a_provider, a_remote, b_provider, b_remote;
  const char* want;  // for both ends; "" for success
};

TEST(ScreenProtocol, Negotiate) {
  const HelloCase cases[] = {
      {"provider and viewer", true, false, false, false, ""},
      {"remote provider and viewer", true, true, false, true, ""},
      {"two providers", true, false, true, false,
       "SCREEN_VIDEO_VERSION_MISMATCH: update both clients"},
      {"two viewers", false, false, false, false,
       "SCREEN_VIDEO_VERSION_MISMATCH: update both clients"},
      {"screen against remote", true, false, false, true,
       "SCREEN_VIDEO_VERSION_MISMATCH: update both clients"},
  };
  for (const HelloCase& c : cases) {
    auto [a, b] = memory_channel_pair();
    Status ra, rb;
    std::thread t([&, a = a] {
      ra = negotiate(Context(), *a, c.a_provider, c.a_remote, real_steady_clock());
    });
    rb = negotiate(Context(), *b, c.b_provider, c.b_remote, real_steady_clock());
    t.join();
    // Both ends must come to the same result, whichever hello arrives first.
    EXPECT_EQ(ra ? "" : ra.error().text(), c.want) << c.name;
    EXPECT_EQ(rb ? "" : rb.error().text(), c.want) << c.name;
  }
}

TEST(ScreenProtocol, NegotiateEndings) {
  {
    // A peer that stops during the hello ends it as stopped, not as a mismatch.
    auto [a, b] = memory_channel_pair();
    ASSERT_TRUE(push(*a, "CSE1"));
    auto r = negotiate(Context(), *b, false, false, real_steady_clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kErrStopped);
    // The own hello went out even though the peer's end message was already queued: sending comes
    // before reading.
    EXPECT_EQ(as_chars(*a->incoming().try_pop()), hello(false, false));
  }
  {
    auto [a, b] = memory_channel_pair();
    // The trailing space makes this an ordinary message, so it is judged as a wrong hello and not
    // as a stop.
    ASSERT_TRUE(push(*a, "CSE1 "));
    auto r = negotiate(Context(), *b, false, false, real_steady_clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kErrVersionMismatch);
  }
  {
    ManualClock clock;
    auto [a, b] = memory_channel_pair();
    Status r;
    std::thread t([&, b = b] { r = negotiate(Context(), *b, true, false, clock); });
    ASSERT_TRUE(clock.wait_for_entries(1));
    clock.advance(seconds(299));
    // Still in the same single wait after 299 s; the next second reaches the 300 s limit.
    EXPECT_EQ(clock.entries(), 1u);
    clock.advance(seconds(1));
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kErrApprovalTimeout);
  }
  {
    auto [a, b] = memory_channel_pair();
    ASSERT_TRUE(a->close());
    auto r = negotiate(Context(), *b, true, false, real_steady_clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kErrChannelClosed) << "own hello cannot be sent";
  }
  {
    auto [a, b] = memory_channel_pair();
    auto [ctx, cancel] = Context::with_cancel(Context());
    Status r;
    std::thread t(
        [&, b = b, ctx = ctx] { r = negotiate(ctx, *b, true, false, real_steady_clock()); });
    // Taking the own hello out proves that the send is over, so the cancellation falls on the wait
    // for the peer's.
    ASSERT_TRUE(a->incoming().pop(Context()));
    cancel();
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kContextCanceled);
  }
}

TEST(MemoryChannelLimits, SizesAndClose) {
  auto [a, b] = memory_channel_pair();
  // A message must have 1 to 12,288 bytes; both sides of each bound are tried.
  EXPECT_EQ(a->send(Context(), Bytes{}).error().text(), kErrPlaintextSize);
  EXPECT_EQ(a->send(Context(), Bytes(12289, 1)).error().text(), kErrPlaintextSize);
  EXPECT_TRUE(a->send(Context(), Bytes(12288, 1)));
  EXPECT_EQ(b->incoming().pop(Context())->size(), 12288u);

  // The peer's queue holds 128 messages; the next send waits until its context ends.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(a->send(Context(), Bytes{1}));
  auto [ctx, cancel] =
      Context::with_timeout(Context(), std::chrono::milliseconds(50), real_steady_clock());
  EXPECT_EQ(a->send(ctx, Bytes{1}).error().text(), kContextDeadlineExceeded);

  // Closing one end fails the other's sends and closes its incoming queue, but keeps what was
  // already delivered.
  ASSERT_TRUE(b->close());
  EXPECT_EQ(a->send(Context(), Bytes{1}).error().text(), kErrChannelClosed);
  EXPECT_TRUE(a->incoming().closed());
  EXPECT_EQ(b->incoming().size(), 128u) << "what was queued is still delivered";
}

}  // namespace
}  // namespace cadrem::screenvideo
