/*
 * Exercises the option protocol from both sides: message layout and decoding, the decisions on a
 * request, HDR readiness, time limits and faults. Some tests join two real option channels; others
 * put one against a raw memory channel end and play the peer by hand, which allows malformed, late
 * or repeated messages. The channels run their own tasks, so the tests line up with them by
 * waiting for messages, polling flags, blocking the apply callback or moving a manual clock.
 */
#include "screen/screenvideo/option_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "screen/screenvideo/memory_channel.h"
#include "screen/screenvideo/protocol.h"
#include "screen/screenvideo/run.h"

namespace cadrem::screenvideo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Success becomes an empty string, so one comparison checks both the outcome and the exact error
// text.
std::string text(const Status& s) { return s ? "" : s.error().text(); }

Options opts(std::string_view compression, int fps, bool hdr = false) {
  Options o;
  o.compression = std::string(compression);
  o.fps = fps;
  o.hdr = hdr;
  return o;
}

Bytes raw_message(std::string_view s) { return to_bytes(s); }

// The applying side's state as the connection manager would keep it.
struct Provider {
  // Guards the fields below against the channel's tasks, which run the callbacks while the test
  // reads or changes the state.
  std::mutex m;
  Options current = default_options();
  bool enabled = true;
  std::vector<Options> applied;
  std::string apply_error;
  std::function<void()> on_apply;

  OptionChannel::ApplyFunction apply() {
    return [this](const Options& o) -> Status {
      // The hook runs before the lock is taken, so a test can block in it while current and
      // enabled stay readable.
      if (on_apply) on_apply();
      std::lock_guard lock(m);
      // The attempt is recorded before a configured refusal, so applied counts calls and not
      // successes.
      applied.push_back(o);
      if (!apply_error.empty()) return fail(apply_error);
      current = o;
      return ok();
    };
  }
  std::function<Options()> get() {
    return [this] {
      std::lock_guard lock(m);
      return current;
    };
  }
  std::function<bool()> on() {
    return [this] {
      std::lock_guard lock(m);
      return enabled;
    };
  }
  // The function runs with the mutex held, so it must touch the fields directly. Calling
  // applied_count() or a callback from get() or on() would lock the same mutex twice.
  void set(const std::function<void(Provider&)>& fn) {
    std::lock_guard lock(m);
    fn(*this);
  }
  size_t applied_count() {
    std::lock_guard lock(m);
    return applied.size();
  }
};

// Two option channels over a pair: the provider applies, the viewer requests.
struct Pair {
  Pair() {
    auto [a, b] = memory_channel_pair();
    provider_end = a;
    viewer_end = b;
    // Only this end gets an apply function, and that alone makes it the applying side; the
    // viewer's is null.
    provider = new_option_channel(Context(), *provider_end, state.apply(), state.get(), state.on(),
                                  real_steady_clock());
    viewer = new_option_channel(
        Context(), *viewer_end, nullptr, state.get(), [this] { return viewer_enabled.load(); },
        real_steady_clock());
  }
  ~Pair() {
    // Teardown: the tests check the closes they care about.
    (void)viewer->close();
    (void)provider->close();
  }
  // Declared before the channels and so destroyed after them, because their callbacks point into
  // it.
  Provider state;
  std::atomic<bool> viewer_enabled{true};
  std::shared_ptr<MemoryChannel> provider_end, viewer_end;
  std::unique_ptr<OptionChannel> provider, viewer;
};

// One option channel whose peer the test plays by hand on the raw other end.
struct Lone {
  explicit Lone(bool applying, const SteadyClock& clock = real_steady_clock()) {
    auto [a, b] = memory_channel_pair();
    peer = a;
    mine = b;
    // The clock is a parameter so that the limit tests can move time by hand.
    oc = new_option_channel(Context(), *mine, applying ? state.apply() : nullptr, state.get(),
                            state.on(), clock);
  }
  ~Lone() { (void)oc->close(); }  // teardown: the tests check the closes they care about
  // Returns the next message the channel under test sent. The five seconds turn a missing message
  // into a failed expectation instead of a hang.
  Bytes next_sent() {
    auto m = peer->incoming().pop_for(seconds(5));
    EXPECT_TRUE(m);
    return m ? Bytes(m->view().begin(), m->view().end()) : Bytes{};
  }
  void deliver(ByteView m) { ASSERT_TRUE(peer->send(Context(), m)); }
  void deliver(std::string_view m) { deliver(as_bytes(m)); }
  // The stream's view of the option channel after it stopped.
  std::string stream_end() {
    // Whatever ended the channel comes back as text. A message that still gets through gives
    // "message", which matches no expected error.
    auto r = recv(Context(), *oc);
    return r ? "message" : r.error().text();
  }
  Provider state;
  std::shared_ptr<MemoryChannel> peer, mine;
  std::unique_ptr<OptionChannel> oc;
};

// Checks the reply tag and decodes what follows it. If decoding fails, the result is a default
// message with id 0, which no valid reply carries.
OptionMessage reply_of(const Bytes& m) {
  EXPECT_EQ(as_chars(ByteView(m).first(4)), "CVD5");
  auto r = decode_option(ByteView(m).subspan(4));
  EXPECT_TRUE(r);
  return r ? *r : OptionMessage{};
}

// These compare whole messages, so member order counts: hdr comes first and appears only when
// true, and error is left out when empty.
TEST(OptionMessages, Layouts) {
  EXPECT_EQ(as_chars(option_message("CVC5", {7, opts("direct", 60), ""})),
            R"(CVC5{"id":7,"options":{"compression":"direct","fps":60}})");
  EXPECT_EQ(as_chars(option_message("CVD5", {7, opts("light", 30, true), "SCREEN_FPS_INVALID"})),
            R"(CVD5{"id":7,"options":{"hdr":true,"compression":"light","fps":30},)"
            R"("error":"SCREEN_FPS_INVALID"})");
  EXPECT_EQ(hdr_readiness_message(true), (Bytes{'C', 'V', 'E', '5', 1}));
  EXPECT_EQ(hdr_readiness_message(false), (Bytes{'C', 'V', 'E', '5', 0}));
}

TEST(OptionMessages, Decoding) {
  struct Case {
    std::string json;
    bool ok;
  };
  // The options may be missing, but a usable id may not. White space after the value is accepted
  // and a second value is not. The largest 64-bit id passes, while a negative, fractional or
  // repeated one is refused.
  const Case cases[] = {
      {R"({"id":1,"options":{"compression":"direct","fps":60}})", true},
      {R"({"id":1,"options":{"compression":"direct","fps":60}} )", true},
      {R"({"id":18446744073709551615})", true},
      {R"({"id":0,"options":{"compression":"direct","fps":60}})", false},
      {R"({"options":{"compression":"direct","fps":60}})", false},
      {R"({"id":1,"extra":true})", false},
      {R"({"id":1,"options":{"compression":"direct","quality":1}})", false},
      {R"({"id":1}{"id":2})", false},
      {R"({"id":-1})", false},
      {R"({"id":1.5})", false},
      {R"({"id":1,"id":2})", false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decode_option(as_bytes(c.json)).has_value(), c.ok) << c.json;

  std::string pad = R"({"id":1,"error":")";
  // The pad is 17 bytes and the closing quote and brace are 2, so 1,005 letters fill the message
  // to exactly 1,024.
  std::string at_limit = pad + std::string(1024 - pad.size() - 2, 'e') + "\"}";
  ASSERT_EQ(at_limit.size(), 1024u);
  EXPECT_TRUE(decode_option(as_bytes(at_limit)));
  // The extra space would be harmless JSON, so only the size of 1,025 bytes can cause this
  // refusal.
  EXPECT_FALSE(decode_option(as_bytes(at_limit + " ")));
}

TEST(OptionChannel, RequestIsAppliedAndOtherMessagesPass) {
  Pair p;
  // This goes out on the raw end, past the provider's option channel, while the next one goes
  // through the viewer's. Together they show that untagged traffic passes in both directions.
  ASSERT_TRUE(p.provider_end->send(Context(), as_bytes("CVI3")));
  ASSERT_TRUE(p.viewer->send(Context(), as_bytes("CVK3")));
  EXPECT_EQ(as_chars(*p.viewer->incoming().pop_for(seconds(5))), "CVI3");
  EXPECT_EQ(p.provider->incoming().pop_for(seconds(5))->size(), 4u);

  EXPECT_EQ(text(p.viewer->request(opts("extreme", 60))), "");
  ASSERT_EQ(p.state.applied_count(), 1u);
  EXPECT_EQ(p.state.applied[0], opts("extreme", 60));
  EXPECT_EQ(p.provider->video_configuration(), opts("extreme", 60));
  // A side without an apply function reports no configuration, even though its callback could
  // supply one.
  EXPECT_FALSE(p.viewer->video_configuration());
  EXPECT_EQ(text(p.viewer->request(opts("direct", 20))), "") << "ids keep rising";
  EXPECT_EQ(p.state.applied_count(), 2u);
}

TEST(OptionChannel, ApplyingSideDecisions) {
  struct Case {
    const char* name;
    Options o;
    std::function<void(Provider&)> setup;
    std::string_view want;
  };
  const Case cases[] = {
      {"applied", opts("light", 60), [](Provider&) {}, ""},
      {"not active", opts("light", 30), [](Provider& p) { p.enabled = false; },
       kErrOptionsNotActive},
      {"invalid options", opts("light", 31), [](Provider&) {}, "SCREEN_FPS_INVALID"},
      {"HDR with a raw mode", opts("direct", 30, true), [](Provider&) {}, "HDR_DIRECT_UNSUPPORTED"},
      {"HDR while neither side is ready", opts("light", 30, true), [](Provider&) {},
       kErrHdrReceiverUnsupported},
      {"apply refuses", opts("light", 60),
       [](Provider& p) { p.apply_error = "HDR_CAPTURE_UNSUPPORTED: probe"; },
       "HDR_CAPTURE_UNSUPPORTED: probe"},
  };
  // Each case gets a fresh channel, so id 1 is new every time and no setting leaks into the next
  // case.
  for (const Case& c : cases) {
    Lone l(true);
    l.state.set(c.setup);
    l.deliver(option_message("CVC5", {1, c.o, ""}));
    OptionMessage reply = reply_of(l.next_sent());
    EXPECT_EQ(reply.error, c.want) << c.name;
    EXPECT_EQ(reply.id, 1u) << c.name;
    // The options come back unchanged even when the request is refused.
    EXPECT_EQ(reply.options, c.o) << c.name;
  }
  // The provider ready but not the viewer.
  Lone l(true);
  // Readiness on the applying side sends no message, so the next message seen by the peer is the
  // reply below.
  ASSERT_TRUE(l.oc->set_local_hdr(true));
  l.deliver(option_message("CVC5", {1, opts("light", 30, true), ""}));
  EXPECT_EQ(reply_of(l.next_sent()).error, kErrHdrReceiverUnsupported);
  // No wait is needed between these two deliveries: one task reads them in order and stores the
  // readiness before it queues the request.
  l.deliver(Bytes{'C', 'V', 'E', '5', 1});
  l.deliver(option_message("CVC5", {2, opts("light", 30, true), ""}));
  EXPECT_EQ(reply_of(l.next_sent()).error, "");
  EXPECT_TRUE(l.oc->hdr_ready());
}

TEST(OptionChannel, HdrAgreement) {
  Pair p;
  EXPECT_EQ(text(p.viewer->request(opts("light", 30, true))), kErrHdrReceiverUnsupported)
      << "the viewer has not declared itself ready";
  // The viewer checks its own readiness first, so the refusal costs no message and uses up no id.
  EXPECT_EQ(p.provider_end->incoming().size(), 0u) << "nothing was sent";

  ASSERT_TRUE(p.viewer->set_local_hdr(true));
  EXPECT_TRUE(p.viewer->hdr_receive_ready());
  ASSERT_TRUE(p.provider->set_local_hdr(true));
  // Readiness crosses on another task, so the test polls up to 500 times, 2 ms apart, or for about
  // a second.
  for (int i = 0; i < 500 && !p.provider->peer_hdr(); ++i)
    std::this_thread::sleep_for(milliseconds(2));
  EXPECT_TRUE(p.provider->hdr_ready());
  EXPECT_FALSE(p.viewer->hdr_ready()) << "the viewer never learns the provider's readiness";
  EXPECT_EQ(text(p.viewer->request(opts("light", 60, true))), "");
  EXPECT_TRUE(p.state.get()().hdr);

  // Withdrawing the viewer's readiness makes the provider apply the same options without HDR.
  ASSERT_TRUE(p.viewer->set_local_hdr(false));
  // Here the read task of the provider does the applying, so the change has to be polled for.
  for (int i = 0; i < 500 && p.state.get()().hdr; ++i) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(p.state.get()(), opts("light", 60));
  EXPECT_FALSE(p.provider->hdr_ready());
  EXPECT_TRUE(p.viewer->hdr_receive_ready()) << "once ready, HDR frames stay accepted";

  // The provider withdrawing its own readiness switches HDR off too.
  ASSERT_TRUE(p.viewer->set_local_hdr(true));
  for (int i = 0; i < 500 && !p.provider->peer_hdr(); ++i)
    std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(text(p.viewer->request(opts("light", 60, true))), "");
  // The provider applies the fallback within this call, so the result can be checked at once
  // without polling.
  EXPECT_EQ(text(p.provider->set_local_hdr(false)), "");
  EXPECT_EQ(p.state.get()(), opts("light", 60));
}

TEST(OptionChannel, OneRequestAtATime) {
  Pair p;
  std::mutex m;
  std::condition_variable cv;
  bool release = false, entered = false;
  // Blocking the apply callback keeps the first request unanswered, and so in progress, for as
  // long as the test needs.
  p.state.on_apply = [&] {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Status first;
  std::thread t([&] { first = p.viewer->request(opts("direct", 60)); });
  {
    std::unique_lock lock(m);
    // Once the callback has been entered, the first request has surely taken its lock, so the
    // second one must find it busy.
    ASSERT_TRUE(cv.wait_for(lock, seconds(5), [&] { return entered; }));
  }
  EXPECT_EQ(text(p.viewer->request(opts("direct", 30))), kErrOptionsBusy);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_EQ(text(first), "");
}

TEST(OptionChannel, RequestRefusals) {
  {
    Pair p;
    // The provider has an apply function, and a side that applies cannot make requests.
    EXPECT_EQ(text(p.provider->request(opts("direct", 60))), kErrOptionsUnsupported);
    p.viewer_enabled = false;
    EXPECT_EQ(text(p.viewer->request(opts("direct", 60))), kErrOptionsUnsupported);
    // Option values are checked before the enabled state, so 61 fps is reported as invalid even
    // while changes are off.
    EXPECT_EQ(text(p.viewer->request(opts("direct", 61))), "SCREEN_FPS_INVALID");
    EXPECT_EQ(text(p.viewer->set_local_hdr(true)), kErrOptionsNotActive);
    EXPECT_TRUE(p.viewer->close());
    // Changes are allowed again so that the request gets past that check and meets the cancelled
    // context.
    p.viewer_enabled = true;
    EXPECT_EQ(text(p.viewer->request(opts("direct", 60))), kContextCanceled);
  }
  {
    // A reply that carries an error returns exactly its text; one whose options differ is a fault.
    Lone l(false);
    Status r;
    std::thread t([&] { r = l.oc->request(opts("direct", 60)); });
    // Seeing the request on the wire proves that its reply queue is registered, so the reply
    // delivered next cannot be dropped.
    Bytes sent = l.next_sent();
    ASSERT_EQ(as_chars(sent), R"(CVC5{"id":1,"options":{"compression":"direct","fps":60}})");
    l.deliver(option_message("CVD5", {1, opts("direct", 60), "SOMETHING ELSE: detail"}));
    t.join();
    EXPECT_EQ(text(r), "SOMETHING ELSE: detail");

    std::thread t2([&] { r = l.oc->request(opts("direct", 60)); });
    (void)l.next_sent();
    // This is the channel's second request, hence id 2. The reply has no error but says 50 fps
    // where 60 was asked for, which makes it a protocol error.
    l.deliver(option_message("CVD5", {2, opts("direct", 50), ""}));
    t2.join();
    EXPECT_EQ(text(r), kErrProtocol);
  }
}

TEST(OptionChannel, RequestLimits) {
  for (bool hdr : {false, true}) {
    SCOPED_TRACE(hdr ? "HDR" : "plain");
    // With a manual clock the limits of 3 and 8 seconds are tested to the millisecond without
    // waiting that long.
    ManualClock clock;
    Lone l(false, clock);
    if (hdr) {
      // An HDR request is refused locally until this side is ready. The readiness message has to
      // be taken off the peer's queue before the request can be read there.
      ASSERT_TRUE(l.oc->set_local_hdr(true));
      EXPECT_EQ(as_chars(l.next_sent()), "CVE5\x01");
    }
    Status r;
    std::atomic<bool> done{false};
    // Read before the thread starts, so that what the request adds is counted from a known point.
    uint64_t entries = clock.entries();
    std::thread t([&] {
      r = l.oc->request(opts("light", 30, hdr));
      done = true;
    });
    (void)l.next_sent();
    ASSERT_TRUE(clock.wait_for_entries(entries + 1));
    // Moves to 2,999 ms, or 7,999 ms for HDR, one step short of the limit.
    clock.advance((hdr ? seconds(8) : seconds(3)) - milliseconds(1));
    // Real time for the thread to finish wrongly; the manual clock stands still meanwhile.
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE(done) << "still waiting just before the limit";
    // The limit counts as reached when the clock equals the deadline, so this last millisecond is
    // enough.
    clock.advance(milliseconds(1));
    t.join();
    EXPECT_EQ(text(r), kContextDeadlineExceeded);

    // The late reply is dropped; the channel keeps working.
    l.deliver(option_message("CVD5", {1, opts("light", 30, hdr), ""}));
    std::thread t2([&] { r = l.oc->request(opts("direct", 30)); });
    Bytes sent = l.next_sent();
    auto request = decode_option(ByteView(sent).subspan(4));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id, 2u);
    // Sending the decoded request back under the reply tag is a valid success: same id, same
    // options and no error.
    l.deliver(option_message("CVD5", *request));
    t2.join();
    EXPECT_EQ(text(r), "");
  }
}

// An id must be higher than all those answered before. After 5 is applied, a second 5 and a 4 are
// refused.
TEST(OptionChannel, RepeatedIdIsRefusedAndNotApplied) {
  Lone l(true);
  l.deliver(option_message("CVC5", {5, opts("direct", 60), ""}));
  EXPECT_EQ(reply_of(l.next_sent()).error, "");
  l.deliver(option_message("CVC5", {5, opts("direct", 30), ""}));
  OptionMessage second = reply_of(l.next_sent());
  EXPECT_EQ(second.error, kErrOptionsRequestInvalid);
  EXPECT_EQ(second.options, opts("direct", 30)) << "the reply echoes the request";
  l.deliver(option_message("CVC5", {4, opts("direct", 30), ""}));
  EXPECT_EQ(reply_of(l.next_sent()).error, kErrOptionsRequestInvalid);
  // The id 6 is new, but a request must not carry an error text, so it is refused as well.
  l.deliver(option_message("CVC5", {6, opts("direct", 30), "PEER TEXT"}));
  EXPECT_EQ(reply_of(l.next_sent()).error, kErrOptionsRequestInvalid);
  EXPECT_EQ(l.state.applied_count(), 1u);
  // The refused 6 has used up that id, so 7 is the next that can pass, and the apply count rises
  // from 1 to 2.
  l.deliver(option_message("CVC5", {7, opts("direct", 20), ""}));
  EXPECT_EQ(reply_of(l.next_sent()).error, "");
  EXPECT_EQ(l.state.applied_count(), 2u);
}

// A malformed or misplaced option message stops the option channel; the stream then ends with a
// protocol error rather than as if the peer had closed.
TEST(OptionChannel, FaultsStopTheChannel) {
  struct Case {
    const char* name;
    bool applying;
    Bytes message;
  };
  // Three kinds of fault: a readiness message of the wrong length or value, a valid message sent
  // to the side that does not take it, and JSON that does not decode. The applying flag picks the
  // side under test.
  const Case cases[] = {
      {"CVE5 with byte 2", true, Bytes{'C', 'V', 'E', '5', 2}},
      {"CVE5 of 6 bytes", true, Bytes{'C', 'V', 'E', '5', 1, 0}},
      {"CVE5 of 4 bytes", true, Bytes{'C', 'V', 'E', '5'}},
      {"CVE5 on the requesting side", false, Bytes{'C', 'V', 'E', '5', 1}},
      {"CVC5 on the requesting side", false, option_message("CVC5", {1, opts("direct", 60), ""})},
      {"CVD5 on the applying side", true, option_message("CVD5", {1, opts("direct", 60), ""})},
      {"CVC5 with id 0", true, raw_message(R"(CVC5{"id":0})")},
      {"CVC5 with an unknown member", true, raw_message(R"(CVC5{"id":1,"x":1})")},
      {"CVC5 that is not JSON", true, raw_message("CVC5 hello")},
      {"CVD5 with trailing bytes", false, raw_message(R"(CVD5{"id":1} 1)")},
  };
  for (const Case& c : cases) {
    // A fault ends the channel for good, so each case needs its own.
    Lone l(c.applying);
    l.deliver(c.message);
    // Waiting for the end of the stream comes first: the fault is stored before the queue closes,
    // so it can be read right after this.
    EXPECT_EQ(l.stream_end(), kErrProtocol) << c.name;
    auto fault = l.oc->incoming_fault();
    ASSERT_TRUE(fault) << c.name;
    EXPECT_EQ(fault->text(), kErrProtocol) << c.name;
  }

  // A second request while one waits in the apply queue is a fault too.
  Lone busy(true);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  busy.state.on_apply = [&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  };
  // One request can be in the blocked callback and one in the queue, so the third has no place. If
  // the apply task is slow to take the first, the second already overflows, with the same result.
  for (uint64_t id = 1; id <= 3; ++id)
    busy.deliver(option_message("CVC5", {id, opts("direct", 60), ""}));
  EXPECT_EQ(busy.stream_end(), kErrProtocol);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
}

TEST(OptionChannel, ReadinessWhileChangesAreNotEnabled) {
  Lone l(true);
  // HDR is in force while changes are off, so a fallback on withdrawn readiness would show up in
  // the apply count.
  l.state.set([](Provider& p) {
    p.enabled = false;
    p.current = opts("light", 60, true);
  });
  l.deliver(Bytes{'C', 'V', 'E', '5', 1});
  // An ordinary message serves as a marker. It is read after the readiness byte by the same task,
  // so its arrival proves the byte has been handled.
  l.deliver("CVI3");
  auto next = recv(Context(), *l.oc);
  ASSERT_TRUE(next) << "the option channel keeps running";
  EXPECT_EQ(as_chars(*next), "CVI3");
  EXPECT_TRUE(l.oc->peer_hdr()) << "the readiness is remembered";

  l.deliver(Bytes{'C', 'V', 'E', '5', 0});
  l.deliver("CVI3");
  // The same marker makes the check that nothing was applied meaningful, since the withdrawal has
  // been processed by now.
  ASSERT_TRUE(recv(Context(), *l.oc));
  EXPECT_FALSE(l.oc->peer_hdr());
  EXPECT_EQ(l.state.applied_count(), 0u) << "nothing is applied while changes are not enabled";
}

TEST(OptionChannel, ClosingEndsTheStreamAsAPeerClose) {
  Lone l(true);
  EXPECT_TRUE(l.peer->close());
  // With no fault stored, the end of the queue reads as the peer closing, unlike the cases above.
  EXPECT_EQ(l.stream_end(), kErrPeerClosed);
  EXPECT_FALSE(l.oc->incoming_fault());
  EXPECT_TRUE(l.oc->close());
  // A repeated close does nothing and still reports success.
  EXPECT_TRUE(l.oc->close());
}

TEST(OptionChannel, ViewerStreamOverTheOptionChannel) {
  Lone l(false);
  ASSERT_TRUE(l.oc->set_local_hdr(true));
  // This message has to be taken first, or it would be read in place of the hello that the stream
  // sends.
  EXPECT_EQ(as_chars(l.next_sent()), "CVE5\x01");
  std::optional<Error> result;
  std::vector<Frame> frames;
  // The stream runs on its own thread, because the test has to play the peer's half of the
  // exchange meanwhile.
  std::thread viewer([&] {
    RunParams rp(real_steady_clock(), system_clock());
    rp.frame = [&](const Frame& f) { frames.push_back(f); };
    result = run(Context(), *l.oc, rp);
  });
  // The hello arrives on the raw end, so the stream's sends pass through the option channel
  // unchanged.
  EXPECT_EQ(as_chars(l.next_sent()), hello(false, false));
  l.deliver(hello(false, true));
  Frame f;
  f.sequence = 1;
  f.width = 2;
  f.height = 2;
  f.key = true;
  f.data.assign(16, 1);
  ASSERT_TRUE(send_frame(Context(), *l.peer, f));
  // Waiting for the acknowledgement shows that frame 1 was taken before the fault is sent.
  EXPECT_EQ(l.next_sent(), ack_message(1));
  l.deliver(Bytes{'C', 'V', 'E', '5', 7});  // misplaced on the viewer's side
  // The viewer thread writes result and frames without a lock, so they are read only after the
  // join.
  viewer.join();
  EXPECT_EQ(result->text(), kErrProtocol);
  EXPECT_EQ(frames.size(), 1u);
}

}  // namespace
}  // namespace cadrem::screenvideo
