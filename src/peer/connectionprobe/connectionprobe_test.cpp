// The connection probe over stream channels of two peers: a live loopback pair measured while
// the other end serves, refusals on both sides, and the arithmetic of the results.
#include "peer/connectionprobe/connectionprobe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "peer/webrtcpeer/testing/peer_pair.h"

namespace cadrem::connectionprobe {
namespace {

using namespace std::chrono_literals;
using webrtcpeer::testing::code;
using webrtcpeer::testing::err;
using webrtcpeer::testing::eventually;
using webrtcpeer::testing::fresh_id;
using webrtcpeer::testing::PeerPair;
using webrtcpeer::testing::PeerPairOptions;

// Bounds each wait on a real channel, so that a lost frame fails a test instead of hanging it. The
// live measurement doubles it to 30 s because four measurements share one context.
constexpr auto kWait = 15s;

const Authorize kAllow = [] { return ok(); };

// Runs serve() on a thread until stopped.
class Server {
 public:
  // Starts serving at once. The thread starts in the body, when `result_` and `ended_` already
  // exist although they are declared after `thread_`. The clock is held by address, so it must
  // outlive the server; the tests declare it first, which means it is destroyed last.
  Server(std::shared_ptr<webrtcpeer::Peer> peer, Authorize authorize, const Clock& clock) {
    auto [ctx, cancel] = Context::with_cancel(Context::background());
    cancel_ = cancel;
    // The address rather than a copy, so `serve()` sees it when the test moves its clock with
    // `advance()`.
    const Clock* c = &clock;
    thread_ = std::thread([this, ctx, peer, authorize, c] {
      result_ = serve(ctx, peer, authorize, *c, real_steady_clock());
      ended_.set();
    });
  }
  ~Server() { (void)stop(); }  // a test that cares has already stopped it and checked
  // Cancels first, since joining a thread that still serves would block. `result_` is read only
  // after the join, so the two threads never touch it at once. A second call finds nothing to join
  // and returns the same status.
  Status stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  const Event& ended() const { return ended_; }

 private:
  Canceler cancel_;
  std::thread thread_;
  Status result_;
  Event ended_;
};

// Pure arithmetic with no peers: mean and jitter of round trips, throughput, and the rounding of
// durations.
TEST(ProbeArithmetic, ResultsAreComputedAsTheWireAndPageExpect) {
  const std::vector<std::chrono::nanoseconds> rtt = {10ms, 12ms, 11ms, 11ms,
                                                     10ms, 14ms, 12ms, 10ms};
  // The samples add up to 90 ms over 8, which gives 11.25. Jitter is the mean step between
  // neighbours: 2 + 1 + 0 + 1 + 4 + 2 + 2 = 12 ms over 7 steps.
  auto l = latency_of(rtt);
  EXPECT_DOUBLE_EQ(l.rtt_ms, 11.25);
  EXPECT_DOUBLE_EQ(l.jitter_ms, 1.714285);  // 12 ms / 7 in whole nanoseconds
  // 2,097,152 bytes are 16,777,216 bits, and a megabit here is 10^6 bits. A duration of zero gives
  // 0 instead of a division by zero.
  EXPECT_DOUBLE_EQ(megabits_per_second(2'097'152, 1s), 16.777216);
  EXPECT_EQ(megabits_per_second(2'097'152, 0s), 0);

  // Durations round up to whole milliseconds, so one nanosecond past 250 ms counts as 251. A
  // negative duration is clamped to 0.
  struct {
    std::chrono::nanoseconds d;
    int64_t ms;
  } rounding[] = {{0ns, 0}, {1ns, 1}, {250ms, 250}, {250ms + 1ns, 251}, {-5ns, 0}};
  for (auto c : rounding) EXPECT_EQ(elapsed_milliseconds(c.d), c.ms) << c.d.count();
}

TEST(ProbeLive, MeasuresALivePairWhileTheOtherEndServes) {
  PeerPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.connect());
  // One clock for each side, because both keep a cooldown of their own and the test moves them
  // separately.
  FakeClock clock, serve_clock;
  Server server(pair.joiner, kAllow, serve_clock);
  Canceler cancel;
  auto ctx = webrtcpeer::testing::bounded(kWait * 2, &cancel);
  CancelOnExit end(cancel);

  // The fake clock drives the cooldown and `checked_at`. Durations come from the real steady
  // clock, which is why the round trip can be above zero while the fake clock stands still.
  Session session(clock, real_steady_clock());
  auto r = session.measure(ctx, pair.initiator, "latency", kAllow);
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->kind, "latency");
  EXPECT_EQ(r->path, "direct");
  EXPECT_EQ(r->samples, 8);
  // Eight samples of 32 bytes each. A ping frame is 34 bytes long, and its two leading bytes are
  // not counted.
  EXPECT_EQ(r->sent_bytes, 256u);
  EXPECT_EQ(r->received_bytes, 256u);
  EXPECT_GT(r->rtt_ms, 0);
  // Rounding up guarantees at least 1 ms even when the loopback pair is faster than that.
  EXPECT_GE(r->duration_ms, 1);
  EXPECT_EQ(r->checked_at, clock.now());
  const std::string json = to_json(*r);
  // `rfind` with position 0 can match only at the start, so this is a prefix test. It stops before
  // the round-trip value, which differs from run to run.
  EXPECT_EQ(json.rfind(R"({"kind":"latency","path":"direct","samples":8,"rttMs":)", 0), 0u) << json;
  EXPECT_NE(json.find(R"("sentBytes":256,"receivedBytes":256,"uploadMbps":0,"downloadMbps":0,)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("checkedAt":"2023-11-14T22:13:20Z"})"), std::string::npos) << json;
  EXPECT_FALSE(session.busy());

  // Ten seconds of rest on this session...
  EXPECT_EQ(session.cooldown_remaining(), 10s);
  // 10 s less the 3 s that passed leaves 7 s. The refused attempt does not start the rest anew, or
  // the remaining time would read 10 s again.
  clock.advance(3s);
  auto again = session.measure(ctx, pair.initiator, "latency", kAllow);
  EXPECT_EQ(err(again), "CONNECTION_PROBE_COOLDOWN: retry in 7s");
  EXPECT_EQ(session.cooldown_remaining(), 7s);

  // ...and on the answering side, which refuses a fresh session with the remaining time.
  FakeClock other_clock;
  // A new session has no cooldown of its own, so its request gets through to the server. The
  // server's clock has not moved since the first exchange, hence the full 10 s in its answer.
  Session other(other_clock, real_steady_clock());
  auto refused = other.measure(ctx, pair.initiator, "latency", kAllow);
  EXPECT_EQ(err(refused), "CONNECTION_PROBE_REJECTED: CONNECTION_PROBE_COOLDOWN: retry in 10s");
  EXPECT_EQ(other.cooldown_remaining(), 10s);  // a refusal after the start costs the rest too

  // 3 s + 7 s completes the rest on this session. The server needs its own 10 s as well, otherwise
  // it would refuse the next request.
  clock.advance(7s);
  EXPECT_EQ(session.cooldown_remaining(), 0s);
  serve_clock.advance(10s);
  auto t = session.measure(ctx, pair.initiator, "throughput", kAllow);
  ASSERT_TRUE(t) << err(t);
  EXPECT_EQ(t->kind, "throughput");
  EXPECT_EQ(t->samples, 2);
  // The same 2 MiB go each way. The round-trip time stays 0 because this kind does not measure it.
  EXPECT_EQ(t->sent_bytes, 2'097'152u);
  EXPECT_EQ(t->received_bytes, 2'097'152u);
  EXPECT_GT(t->upload_mbps, 0);
  EXPECT_GT(t->download_mbps, 0);
  EXPECT_EQ(t->rtt_ms, 0);

  // Being canceled is the normal end of `serve()`, so the status is ok.
  EXPECT_TRUE(server.stop());
}

TEST(ProbeLive, CancelEndsARunningThroughputMeasurement) {
  PeerPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.connect());
  FakeClock clock;
  Server server(pair.joiner, kAllow, clock);
  Canceler cancel;
  auto ctx = webrtcpeer::testing::bounded(kWait, &cancel);
  CancelOnExit end(cancel);

  Session session(clock, real_steady_clock());
  EXPECT_TRUE(session.cancel());  // nothing running: nothing changes
  EXPECT_EQ(session.cooldown_remaining(), 0s);
  // A failure that no measurement produces, so a runner that never stored its result cannot be
  // taken for a canceled one.
  cadrem::Result<Result> got = fail("TEST_NOT_RUN");
  // `got` belongs to this thread until the join below; the test reads it only afterwards.
  std::thread runner([&] { got = session.measure(ctx, pair.initiator, "throughput", kAllow); });
  // The next call must find the first one running. Without this wait the latency request could
  // start first and take its place.
  ASSERT_TRUE(eventually([&] { return session.busy(); }));
  // The second call is refused at once and leaves the running measurement alone.
  EXPECT_EQ(code(session.measure(ctx, pair.initiator, "latency", kAllow)), "CONNECTION_PROBE_BUSY");
  EXPECT_TRUE(session.cancel());
  runner.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kErrCanceled)) << err(got);
  EXPECT_FALSE(session.busy());
  // A canceled run costs the whole rest, just like a finished one. The clock never moved, so all
  // 10 s remain.
  EXPECT_EQ(session.cooldown_remaining(), 10s);
  EXPECT_TRUE(server.stop());
}

TEST(ProbeRefusals, BadArgumentsChangeNothing) {
  PeerPair pair;
  PeerPairOptions o;
  o.fake = true;
  o.initiator_streams = std::nullopt;  // the initiator has no stream channels
  ASSERT_NO_FATAL_FAILURE(pair.connect(o));
  FakeClock clock;
  Session session(clock, real_steady_clock());
  // Has no deadline, so the refusals below come from the checks and not from time running out.
  Context ctx;
  Authorize refuse = [] { return fail(kErrNotActive); };

  // One row for each refusal that comes before anything starts. Kinds are matched exactly, so
  // "Latency" with a capital is as invalid as an empty one. When the authorizer refuses, its own
  // error follows the code.
  struct Case {
    std::shared_ptr<webrtcpeer::Peer> peer;
    std::string kind;
    Authorize authorize;
    const char* want;
  } cases[] = {
      {nullptr, "latency", kAllow, "CONNECTION_PROBE_PEER_INVALID"},
      {pair.joiner, "Latency", kAllow, "CONNECTION_PROBE_KIND_INVALID"},
      {pair.joiner, "", kAllow, "CONNECTION_PROBE_KIND_INVALID"},
      {pair.joiner, "latency", nullptr, "CONNECTION_PROBE_AUTHORIZER_REQUIRED"},
      {pair.joiner, "latency", refuse,
       "CONNECTION_PROBE_UNAUTHORIZED: CONNECTION_PROBE_NOT_ACTIVE"},
  };
  for (const auto& c : cases) {
    auto r = session.measure(ctx, c.peer, c.kind, c.authorize);
    EXPECT_EQ(err(r), c.want) << c.kind;
    EXPECT_FALSE(session.busy());
    // No refusal here costs the cooldown. That lets all rows share one session; otherwise the
    // second row would already be told to wait.
    EXPECT_EQ(session.cooldown_remaining(), 0s);
  }
  // A context that has ended before the call is reported as canceled, and no measurement starts.
  auto [ended, stop] = Context::with_cancel(ctx);
  stop();
  auto canceled = session.measure(ended, pair.joiner, "latency", kAllow);
  EXPECT_TRUE(canceled.error().is(kErrCanceled)) << err(canceled);
  EXPECT_EQ(err(canceled), "CONNECTION_PROBE_CANCELED: context canceled");

  // The serving side checks peer, authorizer and stream support by the same codes.
  EXPECT_EQ(code(serve(ctx, nullptr, kAllow, system_clock(), real_steady_clock())),
            "CONNECTION_PROBE_PEER_INVALID");
  EXPECT_EQ(code(serve(ctx, pair.joiner, nullptr, system_clock(), real_steady_clock())),
            "CONNECTION_PROBE_AUTHORIZER_REQUIRED");
  EXPECT_EQ(code(serve(ctx, pair.initiator, kAllow, system_clock(), real_steady_clock())),
            "CONNECTION_PROBE_UNSUPPORTED");

  // A peer without stream channels cannot be measured; the attempt costs the cooldown.
  auto r = session.measure(ctx, pair.initiator, "latency", kAllow);
  EXPECT_EQ(err(r), "CONNECTION_PROBE_UNSUPPORTED: STREAM_CHANNELS_DISABLED");
  EXPECT_EQ(session.cooldown_remaining(), 10s);

  // A peer that is no longer direct is refused before anything starts.
  Session fresh(clock, real_steady_clock());
  (void)pair.joiner->close();
  EXPECT_EQ(code(fresh.measure(ctx, pair.joiner, "latency", kAllow)),
            "CONNECTION_PROBE_DIRECT_REQUIRED");
  EXPECT_EQ(fresh.cooldown_remaining(), 0s);
  // Serving a closed peer ends without error.
  EXPECT_TRUE(serve(ctx, pair.joiner, kAllow, system_clock(), real_steady_clock()));
}

// A test plays one side of the probe by hand over a raw stream channel.
class ProbeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    // Real peers: the fake engine may drop a frame that reaches a channel before its open.
    ASSERT_NO_FATAL_FAILURE(pair_.connect());
    // One deadline covers a whole test, including every exchange in it.
    auto [c, k] = Context::with_timeout(Context::background(), kWait, real_steady_clock());
    ctx_ = c;
    cancel_ = k;
  }
  void TearDown() override { cancel_(); }

  // Opens a stream to the serving joiner, sends `frames` and collects what comes back until the
  // server closes the stream.
  std::vector<Bytes> exchange(const std::vector<Bytes>& frames) {
    std::vector<Bytes> out;
    // Each exchange uses a stream and an identifier of its own, so frames of one case cannot reach
    // the next.
    auto s = pair_.initiator->open_stream_channel(ctx_, fresh_id());
    EXPECT_TRUE(s) << err(s);
    if (!s) return out;
    // A refusing server may close before every frame is out; what it answered is what counts.
    for (const auto& f : frames) (void)(*s)->send_frame(ctx_, f);
    // `pop` yields nothing once the stream is closed or the context has ended. A server that stays
    // silent therefore shows up as missing frames and not as a hang.
    for (;;) {
      auto f = (*s)->incoming_frames().pop(ctx_);
      if (!f) break;
      out.emplace_back(f->view().begin(), f->view().end());
    }
    return out;
  }
  // An error frame is the type 0x03, one length byte and the text. "CONNECTION_PROBE_PROTOCOL" has
  // 25 characters, so its frame starts 0x03 0x19. A single length byte limits the text to 255
  // bytes.
  static Bytes error_frame(std::string_view text) {
    Bytes f{0x03, static_cast<uint8_t>(text.size())};
    f.insert(f.end(), text.begin(), text.end());
    return f;
  }

  PeerPair pair_;
  Context ctx_;
  Canceler cancel_;
};

TEST_F(ProbeWire, TheAnsweringSideRefusesBadRequestsWithTheCodes) {
  FakeClock clock;
  {
    // The block ends this server before the next one starts. Two servers on the same joiner would
    // compete for the streams.
    Server refusing(
        pair_.joiner, [] { return fail(kErrNotActive); }, clock);
    // A request is the type 0x01, the version 0x01 and the kind: 0x01 for latency, 0x02 for
    // throughput.
    EXPECT_EQ(exchange({{0x01, 0x01, 0x01}}),
              std::vector<Bytes>{error_frame("CONNECTION_PROBE_UNAUTHORIZED")});
  }
  Server server(pair_.joiner, kAllow, clock);
  struct Case {
    const char* name;
    std::vector<Bytes> send;
    std::vector<Bytes> want;
  } before_any_exchange[] = {
      {"unknown kind", {{0x01, 0x01, 0x03}}, {error_frame("CONNECTION_PROBE_KIND_INVALID")}},
      {"wrong version", {{0x01, 0x02, 0x01}}, {error_frame("CONNECTION_PROBE_PROTOCOL")}},
      {"short request", {{0x01, 0x01}}, {error_frame("CONNECTION_PROBE_PROTOCOL")}},
      {"not a request", {{0x04, 0x00}}, {error_frame("CONNECTION_PROBE_PROTOCOL")}},
  };
  // The clock stands still through these cases and the latency request after them is still
  // accepted, so a request refused this early costs no cooldown.
  for (const auto& c : before_any_exchange) EXPECT_EQ(exchange(c.send), c.want) << c.name;

  // A ping out of order ends the latency exchange.
  Bytes ping(34, 0x11);
  // The ping is a type byte, a number and 32 nonce bytes. Here the very first one carries number
  // 1.
  ping[0] = 0x04;
  ping[1] = 1;
  // The request itself is good, so the ready frame 0x02 with the kind comes first and the error
  // follows it.
  EXPECT_EQ(exchange({{0x01, 0x01, 0x01}, ping}),
            (std::vector<Bytes>{{0x02, 0x01}, error_frame("CONNECTION_PROBE_PROTOCOL")}));

  // That request reached an exchange: the next one meets the cooldown.
  clock.advance(2500ms);
  EXPECT_EQ(exchange({{0x01, 0x01, 0x01}}),
            std::vector<Bytes>{error_frame("CONNECTION_PROBE_COOLDOWN: retry in 7.5s")});

  // An upload whose sequence skips a number.
  clock.advance(10s);
  // Bytes 1 to 4 hold the sequence with the highest byte first, so 0, 0, 0, 1 reads as 1.
  Bytes data(6 + 10, 0x22);
  data[0] = 0x06;
  data[1] = data[2] = data[3] = 0;
  data[4] = 1;  // sequence 1 where 0 is due
  EXPECT_EQ(exchange({{0x01, 0x01, 0x02}, data}),
            (std::vector<Bytes>{{0x02, 0x02}, error_frame("CONNECTION_PROBE_PROTOCOL")}));
  EXPECT_TRUE(server.stop());
}

TEST_F(ProbeWire, TheMeasuringSideRefusesBadAnswers) {
  FakeClock clock;
  Session session(clock, real_steady_clock());
  // The joiner answers each request by hand.
  using Answer = std::function<void(webrtcpeer::StreamChannel&)>;
  auto send = [&](webrtcpeer::StreamChannel& s, Bytes f) { EXPECT_TRUE(s.send_frame(ctx_, f)); };
  // Gives an empty frame when the stream has closed or the deadline has passed.
  auto next = [&](webrtcpeer::StreamChannel& s) {
    auto f = s.incoming_frames().pop(ctx_);
    return f ? Bytes(f->view().begin(), f->view().end()) : Bytes{};
  };
  const std::string long_text(300, 'x');
  struct Case {
    const char* name;
    Answer answer;
    const char* want;
  } cases[] = {
      {"changed nonce",
       [&](webrtcpeer::StreamChannel& s) {
         next(s);
         // Ready for latency, so that the session goes on to send its first ping.
         send(s, {0x02, 0x01});
         Bytes ping = next(s);
         // 0x05 makes the ping into its answer. Byte 20 lies inside the nonce, which fills bytes 2
         // to 33, so one flipped bit there is the only thing wrong.
         ping[0] = 0x05;
         ping[20] ^= 1;
         send(s, ping);
       },
       "CONNECTION_PROBE_PROTOCOL"},
      {"error frame of the wrong length",
       [&](webrtcpeer::StreamChannel& s) {
         next(s);
         // The length byte promises 5 characters, but only 2 follow.
         send(s, {0x03, 0x05, 'a', 'b'});
       },
       "CONNECTION_PROBE_PROTOCOL"},
      {"empty refusal",
       [&](webrtcpeer::StreamChannel& s) {
         next(s);
         // A refusal without text is well formed. It gives the bare code with no reason after it.
         send(s, {0x03, 0x00});
       },
       "CONNECTION_PROBE_REJECTED"},
      {"wrong ready",
       [&](webrtcpeer::StreamChannel& s) {
         next(s);
         // Answers a latency request with the ready frame for throughput.
         send(s, {0x02, 0x02});
       },
       "CONNECTION_PROBE_PROTOCOL"},
      {"closed",
       [&](webrtcpeer::StreamChannel& s) {
         next(s);
         (void)s.close();
       },
       "CONNECTION_PROBE_REMOTE_CLOSED"},
  };
  for (const auto& c : cases) {
    // Runs beside `measure()`, since each side waits for the other's frames. After its answer it
    // holds the channel until the measuring side is done with it. It uses `c` by reference, so it
    // is joined before the loop moves on.
    std::thread answerer([&] {
      auto s = pair_.joiner->accept_stream_channel(ctx_);
      ASSERT_TRUE(s) << err(s);
      c.answer(**s);
      (void)(*s)->done().wait_for(kWait);
    });
    auto r = session.measure(ctx_, pair_.initiator, "latency", kAllow);
    answerer.join();
    EXPECT_EQ(err(r), c.want) << c.name;
    // Each case got as far as the other peer and cost the rest. Without this step the next one
    // would only report the cooldown.
    clock.advance(10s);
  }

  // A long refusal arrives cut to 255 bytes.
  {
    std::thread answerer([&] {
      auto s = pair_.joiner->accept_stream_channel(ctx_);
      ASSERT_TRUE(s) << err(s);
      next(**s);
      // 0xff is the largest length the single byte can name, so 255 of the 300 characters are sent
      // and expected back.
      Bytes f{0x03, 0xff};
      f.insert(f.end(), long_text.begin(), long_text.begin() + 255);
      send(**s, f);
      (void)(*s)->done().wait_for(kWait);
    });
    auto r = session.measure(ctx_, pair_.initiator, "latency", kAllow);
    answerer.join();
    EXPECT_EQ(err(r), "CONNECTION_PROBE_REJECTED: " + long_text.substr(0, 255));
    clock.advance(10s);
  }

  // No answer at all: the caller's deadline ends it as a time-out.
  {
    // Derived from the fixture's context but far shorter. Nobody accepts the stream, so only these
    // 200 ms can end the call, and the error must be a time-out and not a cancellation.
    auto [short_ctx, short_cancel] = Context::with_timeout(ctx_, 200ms, real_steady_clock());
    CancelOnExit end(short_cancel);
    auto r = session.measure(short_ctx, pair_.initiator, "latency", kAllow);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kErrTimeout)) << err(r);
  }
}

}  // namespace
}  // namespace cadrem::connectionprobe
