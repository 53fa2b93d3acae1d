// Terminal sessions end to end: over a real payload channel between two peers on loopback, and
// over an in-memory channel where the test plays one side to inject records, with manual clocks
// for the protocol's timers.
#include "terminal/terminalsession/session.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/encoding.h"
#include "core/random.h"
#include "core/testing.h"
#include "core/testing_carriers.h"
#include "peer/payload/channel.h"
#include "peer/webrtcpeer/testing/peer_pair.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/sshterminal/keys.h"
#include "terminal/sshterminal/testing/fake_backend.h"
#include "terminal/sshterminal/testing/streams.h"
#include "terminal/sshterminal/testing/test_user.h"
#include "terminal/terminalsession/errors.h"

namespace cadrem::terminalsession {
namespace {

using namespace std::chrono_literals;
using cadrem::testing::MemoryCarrier;
using sshterminal::testing::FakeBackend;
using sshterminal::testing::Recording;
using test_support::code_of;

using sshterminal::testing::Keys;
using sshterminal::testing::StringWriter;

Status approve_at_once(const Context&, const Consent&) { return ok(); }

// A viewer or provider side with what the tests watch.
struct Side {
  Config config;
  Keys keys;
  StringWriter out;
  Event ready;
  std::mutex m;
  std::vector<Consent> consents;

  explicit Side(bool provider) {
    config.provider = provider;
    config.timings.clock = &real_steady_clock();
    config.timings.wall = &system_clock();
    config.approve = approve_at_once;
    config.ready = [this] { ready.set(); };
    config.updated = [this](const Consent& c) {
      // The session calls this on its own thread while the test may be reading, hence the lock
      // here and in last_consent.
      std::lock_guard lock(m);
      consents.push_back(c);
    };
    if (!provider) {
      config.input = &keys;
      config.output = &out;
    }
  }
  Consent last_consent() {
    std::lock_guard lock(m);
    return consents.empty() ? Consent{} : consents.back();
  }
};

// Two peers joined directly on loopback with a payload channel over their control channels.
struct PayloadPeers {
  // Declared before the channels and therefore destroyed after them, since they run over this
  // pair.
  webrtcpeer::testing::PeerPair pair;
  std::shared_ptr<payload::Channel> provider, viewer;
  // A failed ASSERT returns only from this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void connect(const Context& ctx) {
    ASSERT_NO_FATAL_FAILURE(pair.connect());
    SecretBytes secret = random_secret(32);
    // The joiner opens on another thread while the initiator opens here, so neither has to finish
    // before the other starts. Both results are in before the first check can return.
    auto joined = std::async(std::launch::async, [&] {
      return payload::Channel::open(ctx, pair.joiner, secret.view(), payload::kRoleJoiner,
                                    system_entropy(), real_steady_clock());
    });
    auto opened =
        payload::Channel::open(ctx, pair.initiator, secret.view(), payload::kRoleInitiator,
                               system_entropy(), real_steady_clock());
    auto other = joined.get();
    ASSERT_TRUE(opened && other);
    provider = *opened;
    viewer = *other;
  }
  ~PayloadPeers() {
    if (provider) (void)provider->close();
    if (viewer) (void)viewer->close();
  }
};

// The test's side of an in-memory channel.
struct Script {
  std::shared_ptr<MemoryCarrier> mine;
  // A failure comes back as its code in angle brackets, so a time-out shows up in a comparison as
  // readable text. Neither the JSON messages nor the relay records used here start with that
  // bracket, which lets a test use it as an end mark.
  std::string next(std::chrono::milliseconds limit = 20s) {
    auto m = mine->incoming().pop_for(limit);
    return m ? std::string(m->chars()) : "<" + m.error().code() + ">";
  }
  void send(std::string_view text) { ASSERT_TRUE(mine->send(Context(), as_bytes(text))); }
  void send(std::initializer_list<uint8_t> bytes) {
    Bytes b(bytes);
    ASSERT_TRUE(mine->send(Context(), b));
  }
  // Skips relayed stream data until a message that is not a 0x01 record.
  std::string next_control(std::chrono::milliseconds limit = 20s) {
    // The limit applies to each message, not to the whole search. A time-out also ends the loop,
    // because its text does not start with 0x01.
    for (;;) {
      std::string m = next(limit);
      if (m.empty() || m[0] != 0x01) return m;
    }
  }
};

// The role is the one the test plays, so the opposite of the side under test. The key is random
// bytes with no private half at hand, which is enough to reach the relay but not to log in over
// SSH.
std::string hello_from_test(bool provider, int64_t minutes = 60) {
  Hello h;
  h.provider = provider;
  h.key = sshterminal::ed25519_public_key(random_bytes(32)).blob;
  h.minutes = minutes;
  h.shell = provider ? "bash" : "";
  return encode_hello(h);
}

TEST(SessionOverPeers, ShellExitAndConsents) {
  CADREM_AS_ORDINARY_USER();
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 60s, real_steady_clock());
  CancelOnExit end(cancel);
  PayloadPeers peers;
  ASSERT_NO_FATAL_FAILURE(peers.connect(ctx));
  auto backend = sshterminal::new_backend_at("bash", "/tmp");
  ASSERT_TRUE(backend);
  // Only the provider's context and callbacks know about the shell; what the viewer shows later
  // has to have come through the hello and the lease.
  Side provider(true), viewer(false);
  provider.config.backend = *backend;
  provider.config.note = "for <you>";
  auto p =
      std::async(std::launch::async, [&] { return run(ctx, *peers.provider, provider.config); });
  auto v = std::async(std::launch::async, [&] { return run(ctx, *peers.viewer, viewer.config); });
  ASSERT_TRUE(viewer.ready.wait_for(30s));
  // The terminal echoes the command as typed, with 6*7 in it, so finding 42 shows that the shell
  // evaluated it and that its output came back.
  ASSERT_TRUE(viewer.keys.feed->write(as_bytes("echo $((6*7)); exit 3\n")));
  auto vr = v.get();
  ASSERT_FALSE(vr);
  // The shell's exit status of 3 travels through SSH and ends up in the text of the viewer's
  // error.
  EXPECT_EQ(vr.error().text(), "TERMINAL_REMOTE_EXIT_3");
  EXPECT_NE(viewer.out.text.find("42"), std::string::npos) << viewer.out.text;
  auto pr = p.get();
  ASSERT_FALSE(pr);
  EXPECT_TRUE(pr.error().is(sshterminal::kErrEndOfInput)) << pr.error().text();

  // Read after both runs have returned, so these are the final consents. The provider's is the
  // second one it was given, which carries the server's address.
  Consent pc = provider.last_consent(), vc = viewer.last_consent();
  EXPECT_TRUE(pc.provider);
  EXPECT_EQ(pc.shell, "bash");
  EXPECT_EQ(pc.directory, "/tmp");
  EXPECT_EQ(pc.local_address.rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(pc.description.find("Linux user: "), std::string::npos);
  EXPECT_FALSE(vc.provider);
  EXPECT_EQ(vc.shell, "bash");
  EXPECT_EQ(vc.note, "for <you>");
  EXPECT_EQ(vc.minutes, 60);
  // The hello has no field for the account, so the viewer's consent leaves it empty.
  EXPECT_TRUE(vc.account.empty());
  // 60 minutes asked for, but the caller's context has a minute left: the lease takes that.
  EXPECT_GT(vc.remaining_seconds, 0);
  EXPECT_LE(vc.remaining_seconds, 60);
  EXPECT_TRUE(vc.expires_at.has_value());
  // Each side shows the fingerprint of the other's key.
  EXPECT_NE(pc.fingerprint, vc.fingerprint);
  EXPECT_EQ(pc.fingerprint.rfind("SHA256:", 0), 0u);
}

// The provider stops while the shell runs: it closes the relay in order before its SSH server
// goes, so the viewer, which reads no exit status, ends with the end of input as the provider does
// when the viewer stops; a shell that exits still gives its status (above).
TEST(SessionOverPeers, TheProvidersStopEndsTheViewerInOrder) {
  CADREM_AS_ORDINARY_USER();
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 60s, real_steady_clock());
  CancelOnExit end(cancel);
  PayloadPeers peers;
  ASSERT_NO_FATAL_FAILURE(peers.connect(ctx));
  auto backend = sshterminal::new_backend_at("bash", "/tmp");
  ASSERT_TRUE(backend);
  Side provider(true), viewer(false);
  provider.config.backend = *backend;
  // Only the provider runs under this context. The viewer's own stays alive after the stop, so
  // what ends the viewer has to reach it over the channel.
  auto [pctx, stop] = Context::with_cancel(ctx);
  auto p =
      std::async(std::launch::async, [&] { return run(pctx, *peers.provider, provider.config); });
  auto v = std::async(std::launch::async, [&] { return run(ctx, *peers.viewer, viewer.config); });
  ASSERT_TRUE(viewer.ready.wait_for(30s));
  ASSERT_TRUE(viewer.keys.feed->write(as_bytes("echo $((6*7))\n")));
  // The session is still writing to this text, so it is read under the writer's lock.
  auto shown = [&] {
    std::lock_guard lock(viewer.out.m);
    return viewer.out.text.find("42") != std::string::npos;
  };
  // Up to 400 waits of 25 ms, 10 s in all, before the check below gives up.
  for (int i = 0; i < 400 && !shown(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(shown());
  stop();
  auto vr = v.get();
  ASSERT_FALSE(vr);
  EXPECT_TRUE(vr.error().is(sshterminal::kErrEndOfInput)) << vr.error().text();
  (void)p.get();
}

// Collects what it is given, stopping now and then as a terminal busy elsewhere does: for each
// (after so many bytes, for so long), once.
struct PausingWriter final : sshterminal::Writer {
  std::vector<std::pair<size_t, std::chrono::milliseconds>> pauses;
  std::mutex m;
  std::string text;
  // The size that triggers a pause is the total collected so far. The pause is removed from the
  // list under the lock but slept through outside it, so the text stays readable meanwhile and no
  // pause is used twice.
  Result<size_t> write(ByteView data) override {
    std::chrono::milliseconds pause{0};
    {
      std::lock_guard lock(m);
      text.append(as_chars(data));
      if (!pauses.empty() && text.size() >= pauses.front().first) {
        pause = pauses.front().second;
        pauses.erase(pauses.begin());
      }
    }
    std::this_thread::sleep_for(pause);
    return data.size();
  }
};

TEST(SessionOverPeers, OutputToAViewerThatPausesArrivesWhole) {
  CADREM_AS_ORDINARY_USER();
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 90s, real_steady_clock());
  CancelOnExit end(cancel);
  PayloadPeers peers;
  ASSERT_NO_FATAL_FAILURE(peers.connect(ctx));
  auto backend = sshterminal::new_backend_at("bash", "/tmp");
  ASSERT_TRUE(backend);
  Side provider(true), viewer(false);
  provider.config.backend = *backend;
  PausingWriter out;
  // The thresholds of 1, 4 and 7 MiB all lie below the output's total of about 10.2 million bytes,
  // so each pause is reached. The longest, 5 s, stays under the relay's default silence limit of
  // 15 s.
  out.pauses = {{1 << 20, 300ms}, {4 << 20, 1500ms}, {7 << 20, 5000ms}};
  viewer.config.output = &out;
  auto p =
      std::async(std::launch::async, [&] { return run(ctx, *peers.provider, provider.config); });
  auto v = std::async(std::launch::async, [&] { return run(ctx, *peers.viewer, viewer.config); });
  ASSERT_TRUE(viewer.ready.wait_for(30s));
  // 100000 lines of 100 letters, about 10 MB through the terminal.
  ASSERT_TRUE(
      viewer.keys.feed->write(as_bytes("head -c 7500000 /dev/zero | base64 -w 100; exit 0\n")));
  auto vr = v.get();
  EXPECT_TRUE(vr) << vr.error().text();
  (void)p.get();  // the provider ends with the end of input after the close
  std::lock_guard lock(out.m);
  // An empty list shows that the writer really paused three times, without which the test would
  // prove little.
  EXPECT_TRUE(out.pauses.empty());
  // Zero bytes encode to the letter A, and 7500000 bytes become 10000000 letters, or 100000 lines
  // of 100. The terminal turns each newline into a carriage return and newline, so a line takes
  // 102 bytes.
  const std::string line = std::string(100, 'A') + "\r\n";
  size_t lines = 0;
  for (size_t at = out.text.find(line); at != std::string::npos; at = out.text.find(line, at + 1))
    ++lines;
  EXPECT_EQ(lines, 100000u);
}

TEST(SessionOverPeers, RefusalReachesThePeer) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 60s, real_steady_clock());
  CancelOnExit end(cancel);
  PayloadPeers peers;
  ASSERT_NO_FATAL_FAILURE(peers.connect(ctx));
  Side provider(true), viewer(false);
  provider.config.backend = std::make_shared<FakeBackend>(std::make_shared<Recording>());
  Event withdrawn;
  // This prompt never answers by itself, so the run can only end if the viewer's refusal withdraws
  // it.
  provider.config.approve = [&](const Context& c, const Consent&) -> Status {
    c.wait();  // the prompt stays until it is withdrawn
    withdrawn.set();
    return fail(*c.err());
  };
  viewer.config.approve = [](const Context&, const Consent&) -> Status {
    return fail(sshterminal::kErrConsent);
  };
  auto p =
      std::async(std::launch::async, [&] { return run(ctx, *peers.provider, provider.config); });
  EXPECT_EQ(code_of(run(ctx, *peers.viewer, viewer.config)), sshterminal::kErrConsent);
  // The prompt above failed with its context's error, yet the provider reports the refusal,
  // because the peer's verdict was what ended the exchange.
  EXPECT_EQ(code_of(p.get()), sshterminal::kErrConsent);
  EXPECT_TRUE(withdrawn.is_set());
}

TEST(SessionScripted, HelloBytesAndRefusedHellos) {
  Side provider(true);
  provider.config.backend = std::make_shared<FakeBackend>(std::make_shared<Recording>());
  auto [mine, theirs] = MemoryCarrier::pair();
  Script s{mine};
  auto p = std::async(std::launch::async, [&] { return run(Context(), *theirs, provider.config); });
  // The provider sends its hello before it reads one, so the test can look at it first.
  std::string hello = s.next();
  auto parsed = parse_hello(as_bytes(hello), /*own_provider=*/false);
  ASSERT_TRUE(parsed) << hello;
  // The whole text is compared, since the reader refuses a hello that is not in the writer's exact
  // form. The fake back-end names no shell here.
  EXPECT_EQ(hello, "{\"version\":2,\"provider\":true,\"key\":\"" + base64_encode(parsed->key) +
                       "\",\"minutes\":60,\"shell\":\"\",\"note\":\"\"}");
  std::string spaced = hello_from_test(false);
  // A space after the first comma leaves the JSON valid but no longer canonical, which is enough
  // to have it refused.
  spaced.insert(spaced.find(',') + 1, " ");
  s.send(spaced);
  EXPECT_EQ(code_of(p.get()), kErrProtocol);

  // Two providers facing each other.
  auto [a, b] = MemoryCarrier::pair();
  auto one =
      std::async(std::launch::async, [&, a = a] { return run(Context(), *a, provider.config); });
  EXPECT_EQ(code_of(run(Context(), *b, provider.config)), kErrProtocol);
  EXPECT_EQ(code_of(one.get()), kErrProtocol);

  // These configurations fail before the run sends or reads anything, so the used carrier can
  // serve again and no time limit is needed.
  Config bad = provider.config;
  bad.minutes = 10;
  EXPECT_EQ(code_of(run(Context(), *theirs, bad)), kErrProtocol);
  bad = provider.config;
  bad.approve = nullptr;
  EXPECT_EQ(code_of(run(Context(), *theirs, bad)), kErrProtocol);
  Side viewer(false);
  viewer.config.output = nullptr;
  EXPECT_EQ(code_of(run(Context(), *theirs, viewer.config)), kErrProtocol);
}

TEST(SessionScripted, ViewerRefusesALongLease) {
  Side viewer(false);
  auto [mine, theirs] = MemoryCarrier::pair();
  Script s{mine};
  auto v = std::async(std::launch::async, [&] { return run(Context(), *theirs, viewer.config); });
  // The test plays the provider, so it reads the viewer's hello in the provider's role.
  EXPECT_TRUE(parse_hello(as_bytes(s.next()), true));
  s.send(hello_from_test(true, 60));
  EXPECT_EQ(s.next(), kApproved);
  s.send(kApproved);
  // The hello promised 60 minutes, which is 3600 seconds, so this lease is one second too long.
  s.send(R"({"version":2,"seconds":3601,"expires":1})");
  EXPECT_EQ(code_of(v.get()), kErrProtocol);
  // The viewer checks the lease before it acknowledges, so nothing follows its approval.
  EXPECT_EQ(mine->incoming().size(), 0u);  // no acknowledgement
}

TEST(SessionScripted, NoLeaseLongerThan72Hours) {
  Side provider(true);
  provider.config.backend = std::make_shared<FakeBackend>(std::make_shared<Recording>());
  provider.config.minutes = -1;
  // 80 hours are 288000 seconds, more than the longest lease of 259200, so the cap and not the
  // context has to decide. The test cancels the run and does not wait for any of this.
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 80h, real_steady_clock());
  CancelOnExit end(cancel);
  auto [mine, theirs] = MemoryCarrier::pair();
  Script s{mine};
  auto p = std::async(std::launch::async, [&] { return run(ctx, *theirs, provider.config); });
  auto hello = parse_hello(as_bytes(s.next()), false);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->minutes, -1);
  s.send(hello_from_test(false));
  EXPECT_EQ(s.next(), kApproved);
  s.send(kApproved);
  std::string lease = s.next();
  // Read by the viewer's rules for an endless offer, which shows that the capped lease is one a
  // viewer would take.
  auto accepted = parse_lease(as_bytes(lease), -1);
  ASSERT_TRUE(accepted) << lease;
  EXPECT_EQ(accepted->seconds, kMaxLeaseSeconds);
  s.send(kLeaseAck);
  // The provider's server takes the lease's deadline.
  EXPECT_TRUE(provider.ready.wait_for(20s));
  // The minute of slack covers the time spent since the lease was made and the rounding down to
  // whole seconds.
  EXPECT_GT(provider.last_consent().remaining_seconds, kMaxLeaseSeconds - 60);
  cancel();
  EXPECT_FALSE(p.get());
}

// Plays the viewer up to the relay; the provider then runs its relay on `clock`.
struct ScriptedProvider {
  ManualClock clock;
  Side provider{true};
  std::pair<std::shared_ptr<MemoryCarrier>, std::shared_ptr<MemoryCarrier>> carriers =
      MemoryCarrier::pair();
  Script s{carriers.first};
  // Declared last and so destroyed first: the destructor of a future from std::async waits for its
  // task, which keeps the clock, the configuration and the carriers alive until the run has ended.
  std::future<Status> result;

  // Follows the order in which run works: hello, approval, lease, acknowledgement. It returns
  // while the run is still going, which is why the task captures ctx by value.
  void start(const Context& ctx) {
    provider.config.backend = std::make_shared<FakeBackend>(std::make_shared<Recording>());
    // Only the steady clock is manual, so keep-alives and deadlines move when the test says so,
    // while the closing answers still wait in real time.
    provider.config.timings.clock = &clock;
    result = std::async(std::launch::async,
                        [&, ctx] { return run(ctx, *carriers.second, provider.config); });
    ASSERT_TRUE(parse_hello(as_bytes(s.next()), false));
    s.send(hello_from_test(false));
    ASSERT_EQ(s.next(), kApproved);
    s.send(kApproved);
    ASSERT_TRUE(parse_lease(as_bytes(s.next()), 60));
    s.send(kLeaseAck);
    ASSERT_TRUE(provider.ready.wait_for(20s));
  }
};

TEST(SessionScripted, SilentPeerTimesOut) {
  ScriptedProvider sp;
  ASSERT_NO_FATAL_FAILURE(sp.start(Context()));
  // One keep-alive beat at a time, each once the keep-alive waits again, so none is skipped.
  auto ended = [&] { return sp.result.wait_for(0s) == std::future_status::ready; };
  // Gives up after 2000 waits of 5 ms, or at once when the run has ended, so a missed beat fails
  // the test instead of hanging it.
  auto until = [&](auto done) {
    for (int t = 0; t < 2000 && !done() && !ended(); ++t) std::this_thread::sleep_for(5ms);
  };
  // The test sends nothing, so the silence grows by 5 s with each beat: 5, 10 and 15 s are allowed
  // and 20 s is over the limit. Ten rounds leave room to spare.
  for (int i = 0; i < 10 && !ended(); ++i) {
    until([&] { return sp.clock.waiting() > 0; });
    // Read before the clock moves. Read afterwards, it could already include the next sleep, and
    // the wait below would then look for one that does not come.
    const uint64_t entered = sp.clock.entries();
    sp.clock.advance(5s);
    until([&] { return sp.clock.entries() > entered; });
  }
  EXPECT_EQ(code_of(sp.result.get()), kErrPeerTimeout);
  // Data from the SSH server may come first, so this skips to the first control record, which is a
  // ping.
  EXPECT_EQ(sp.s.next_control(), std::string(1, kRelayKeepAlive));
  std::string last;
  // The run has returned, so what it sent is already queued. This drains it until a read times out
  // and keeps the last message, which has to be the close that follows the pings.
  for (std::string m = sp.s.next(1s); m[0] != '<'; m = sp.s.next(1s)) last = m;
  EXPECT_EQ(last, std::string(1, kRelayClose));
}

TEST(SessionScripted, LoneDataByteIsRefused) {
  ScriptedProvider sp;
  ASSERT_NO_FATAL_FAILURE(sp.start(Context()));
  sp.s.send({kRelayData});
  EXPECT_EQ(code_of(sp.result.get()), kErrProtocol);
  // The relay was ended by an error and not by its lease, so it still closes, with the plain close
  // and not the expired one.
  EXPECT_EQ(sp.s.next_control(), std::string(1, kRelayClose));
}

TEST(SessionScripted, ApprovalRunsOutOfTime) {
  ManualClock clock;
  Side provider(true);
  provider.config.backend = std::make_shared<FakeBackend>(std::make_shared<Recording>());
  provider.config.timings.clock = &clock;
  Event asked;
  provider.config.approve = [&asked](const Context& c, const Consent&) -> Status {
    // Signals that the prompt is open, so that the clock is moved during the approval and not
    // before it.
    asked.set();
    c.wait();
    return fail(*c.err());
  };
  auto [mine, theirs] = MemoryCarrier::pair();
  Script s{mine};
  auto p = std::async(std::launch::async, [&] { return run(Context(), *theirs, provider.config); });
  ASSERT_TRUE(parse_hello(as_bytes(s.next()), false));
  s.send(hello_from_test(false));
  // The peer has approved already, so the local answer is the only thing missing when the time
  // runs out.
  s.send(kApproved);
  ASSERT_TRUE(asked.wait_for(20s));
  // One second past the default approach limit of 120 s.
  clock.advance(121s);
  EXPECT_EQ(s.next(), kTimeout);
  // Ends the provider's wait for an answer, which would otherwise last up to a second of real
  // time.
  s.send(kDeniedAck);
  EXPECT_EQ(code_of(p.get()), kErrApprovalTimeout);
}

TEST(SessionScripted, LeaseEndsBothSides) {
  // The viewer's clock is never moved, so the viewer cannot notice the end of the lease by itself
  // and has to learn of it from the provider's record.
  ManualClock provider_clock, viewer_clock;
  Side provider(true), viewer(false);
  auto rec = std::make_shared<Recording>();
  provider.config.backend = std::make_shared<FakeBackend>(rec);
  provider.config.timings.clock = &provider_clock;
  viewer.config.timings.clock = &viewer_clock;
  // The provider offers 60 minutes, but its context has 4 s left on its manual clock, so the lease
  // is cut to exactly 4 s.
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 4s, provider_clock);
  CancelOnExit end(cancel);
  auto [pc, vc] = MemoryCarrier::pair();
  auto p = std::async(std::launch::async, [&, pc = pc] { return run(ctx, *pc, provider.config); });
  auto v =
      std::async(std::launch::async, [&, vc = vc] { return run(Context(), *vc, viewer.config); });
  ASSERT_TRUE(provider.ready.wait_for(20s));
  // The viewer's shell is up once the provider's back-end has started it.
  ASSERT_TRUE(rec->wait_for([](Recording& r) { return !r.sizes.empty(); }));
  EXPECT_EQ(viewer.last_consent().remaining_seconds, 4);
  // Past the 4 s lease but well within the silence limit of 15 s, so it is the lease that ends the
  // run.
  provider_clock.advance(5s);
  EXPECT_EQ(code_of(p.get()), kErrExpired);
  EXPECT_EQ(code_of(v.get()), kErrExpired);
  auto last = [](const std::vector<Bytes>& sent) { return sent.empty() ? Bytes{} : sent.back(); };
  // The closing handshake seen from both ends: the provider's last message says that the lease
  // expired, and the viewer's last one acknowledges it with no close of its own.
  EXPECT_EQ(last(pc->sent()), (Bytes{kRelayExpired}));
  EXPECT_EQ(last(vc->sent()), (Bytes{kRelayCloseAck}));
}

}  // namespace
}  // namespace cadrem::terminalsession
