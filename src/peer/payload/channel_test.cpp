// The payload channel over an in-memory transport pair with the control channel's limits:
// handshake, message bounds, replay window, forged frames, back-pressure, close and the
// peer-session-v2 export.
#include "peer/payload/channel.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/encoding.h"
#include "peer/payload/mem_transport.h"

namespace cadrem::payload {
namespace {

using namespace std::chrono_literals;
using testing::MemTransport;

template <typename R>
std::string code(const R& r) {
  return r ? std::string("<no error>") : r.error().code();
}

Bytes numbered(size_t n, uint32_t index) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(index * 31 + i * 7);
  for (size_t i = 0; i < 4 && i < n; ++i) out[i] = static_cast<uint8_t>(index >> (24 - 8 * i));
  return out;
}
uint32_t index_of(const SecretBytes& m) {
  return (uint32_t{m[0]} << 24) | (uint32_t{m[1]} << 16) | (uint32_t{m[2]} << 8) | m[3];
}

Context timeout_ctx(std::chrono::nanoseconds d, std::vector<Canceler>& keep) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), d, real_steady_clock());
  keep.push_back(cancel);
  return ctx;
}

struct Opened {
  Result<std::shared_ptr<Channel>> a = fail("UNSET");
  Result<std::shared_ptr<Channel>> b = fail("UNSET");
};

// Opens both sides at once on their own threads.
Opened open_pair(const Context& ctx, std::shared_ptr<MemTransport> ta,
                 std::shared_ptr<MemTransport> tb, ByteView secret_a, ByteView secret_b,
                 std::string_view role_a = kRoleInitiator, std::string_view role_b = kRoleJoiner,
                 bool v2 = false, std::chrono::milliseconds b_delay = 0ms,
                 const SteadyClock* clock = nullptr) {
  auto opener = [&](std::shared_ptr<MemTransport> t, ByteView s, std::string_view role,
                    std::chrono::milliseconds delay) {
    return std::async(std::launch::async, [&ctx, t, s, role, v2, delay, clock] {
      std::this_thread::sleep_for(delay);
      const SteadyClock& c = clock ? *clock : real_steady_clock();
      return v2 ? Channel::open_peer_session_v2(ctx, t, s, role, system_entropy(), c)
                : Channel::open(ctx, t, s, role, system_entropy(), c);
    });
  };
  auto fa = opener(ta, secret_a, role_a, 0ms);
  auto fb = opener(tb, secret_b, role_b, b_delay);
  Opened o;
  o.a = fa.get();
  o.b = fb.get();
  return o;
}

class PayloadPair : public ::testing::Test {
 protected:
  // Both sides run on `clock` when one is given.
  void open(bool v2 = false, const SteadyClock* clock = nullptr) {
    auto [a, b] = testing::mem_transport_pair();
    ta_ = a;
    tb_ = b;
    auto o = open_pair(Context(), ta_, tb_, secret_.view(), secret_.view(), kRoleInitiator,
                       kRoleJoiner, v2, 0ms, clock);
    ASSERT_TRUE(o.a) << o.a.error().text();
    ASSERT_TRUE(o.b) << o.b.error().text();
    a_ = *o.a;
    b_ = *o.b;
  }
  SecretBytes recv(Channel& c, std::chrono::milliseconds wait = 5s) {
    auto m = c.incoming().pop_for(wait);
    if (!m) return SecretBytes();
    return std::move(*m);
  }

  // A's first `n` 4-byte messages, held back from B as their frames, to be replayed into it.
  std::vector<Bytes> held_small_messages(uint32_t n) {
    std::mutex mu;
    std::vector<Bytes> held;
    ta_->set_tap([&](Bytes f) -> std::optional<Bytes> {
      if (f.size() != 4 + 30) return f;
      std::lock_guard lock(mu);
      held.push_back(std::move(f));
      return std::nullopt;
    });
    for (uint32_t i = 0; i < n; ++i) EXPECT_TRUE(a_->send(Context(), numbered(4, i)));
    ta_->set_tap(nullptr);
    return held;
  }

  SecretBytes secret_ = random_secret(32);
  // For the channels that a test opens on it; it outlives them.
  ManualClock manual_clock_;
  std::shared_ptr<MemTransport> ta_, tb_;
  std::shared_ptr<Channel> a_, b_;
};

TEST_F(PayloadPair, CarriesMessagesBothWaysWithinTheSizeBounds) {
  ASSERT_NO_FATAL_FAILURE(open());
  for (size_t n : {size_t{1}, size_t{4}, kMaxPlaintext}) {
    Bytes m = numbered(n, static_cast<uint32_t>(n));
    ASSERT_TRUE(a_->send(Context(), m));
    EXPECT_EQ(ta_->sent().back().size(), n + 30);
    EXPECT_TRUE(equal_bytes(recv(*b_).view(), m)) << n;
    ASSERT_TRUE(b_->send(Context(), m));
    EXPECT_TRUE(equal_bytes(recv(*a_).view(), m)) << n;
  }
  EXPECT_EQ(ta_->sent().back().size(), 12318u);
  for (size_t n : {size_t{0}, kMaxPlaintext + 1}) {
    EXPECT_EQ(code(a_->send(Context(), Bytes(n, 7))), kErrPlaintextSize) << n;
  }
  // Order is the transport's, across more messages than the queue holds.
  std::thread sender([&] {
    for (uint32_t i = 0; i < 600; ++i) ASSERT_TRUE(a_->send(Context(), numbered(64, i)));
  });
  for (uint32_t i = 0; i < 600; ++i) ASSERT_EQ(index_of(recv(*b_)), i);
  sender.join();
}

TEST(PayloadOpen, RefusesBadArguments) {
  auto [ta, tb] = testing::mem_transport_pair();
  auto s = random_secret(32);
  EXPECT_EQ(code(Channel::open(Context(), nullptr, s.view(), kRoleInitiator, system_entropy(),
                               real_steady_clock())),
            kErrTransportInvalid);
  for (size_t n : {0, 31, 33}) {
    EXPECT_EQ(code(Channel::open(Context(), ta, Bytes(n, 1), kRoleInitiator, system_entropy(),
                                 real_steady_clock())),
              kErrSecretLength);
  }
  for (std::string_view role : {"", "Initiator", "responder"}) {
    EXPECT_EQ(
        code(Channel::open(Context(), ta, s.view(), role, system_entropy(), real_steady_clock())),
        kErrRoleInvalid)
        << role;
  }
  struct Broken : EntropySource {
    Status read(std::span<uint8_t>) override { return fail("TEST_ENTROPY_DOWN"); }
  } broken;
  auto r = Channel::open(Context(), ta, s.view(), kRoleJoiner, broken, real_steady_clock());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "PAYLOAD_ENTROPY_FAILED: TEST_ENTROPY_DOWN");
  // Nothing was sent and a failed open leaves the transport alone.
  EXPECT_TRUE(ta->sent().empty());
  EXPECT_EQ(ta->closes(), 0);
}

TEST(PayloadOpen, MismatchedSidesNeverFinish) {
  struct Case {
    const char* name;
    bool same_secret;
    std::string_view role_b;
  };
  for (const Case& c : {Case{"different secrets", false, kRoleJoiner},
                        Case{"both initiators", true, kRoleInitiator}}) {
    auto [ta, tb] = testing::mem_transport_pair();
    auto s1 = random_secret(32);
    auto s2 = c.same_secret ? s1.clone() : random_secret(32);
    std::vector<Canceler> keep;
    // Two seconds hold ten hellos; four still arrive when a loaded machine runs the ticks late.
    auto ctx = timeout_ctx(2s, keep);
    auto o = open_pair(ctx, ta, tb, s1.view(), s2.view(), kRoleInitiator, c.role_b);
    EXPECT_EQ(code(o.a), kErrHandshakeAborted) << c.name;
    EXPECT_EQ(code(o.b), kErrHandshakeAborted) << c.name;
    // Both kept repeating their hellos meanwhile.
    EXPECT_GE(ta->sent().size(), 4u) << c.name;
  }
}

TEST(PayloadOpen, RepeatsItsHelloAndGivesUpAfter30Seconds) {
  auto [ta, tb] = testing::mem_transport_pair();  // nobody answers at tb
  auto s = random_secret(32);
  ManualClock clock;
  auto f = std::async(std::launch::async, [&, ta = ta] {
    return Channel::open(Context(), ta, s.view(), kRoleInitiator, system_entropy(), clock);
  });
  uint64_t entries = 1;
  ASSERT_TRUE(clock.wait_for_entries(entries));
  for (int i = 0; i < 5; ++i) {
    clock.advance(kHelloInterval);
    ASSERT_TRUE(clock.wait_for_entries(++entries));
  }
  EXPECT_EQ(ta->sent().size(), 6u);
  clock.advance(kHandshakeTimeout - 5 * kHelloInterval - 1ns);
  ASSERT_TRUE(clock.wait_for_entries(++entries));
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  clock.advance(1ns);
  EXPECT_EQ(code(f.get()), kErrHandshakeTimeout);
}

TEST(PayloadOpen, TransportEndingDuringTheHandshake) {
  auto [ta, tb] = testing::mem_transport_pair();
  auto s = random_secret(32);
  auto f = std::async(std::launch::async, [&] {
    return Channel::open(Context(), ta, s.view(), kRoleInitiator, system_entropy(),
                         real_steady_clock());
  });
  std::this_thread::sleep_for(300ms);
  (void)tb->close();
  EXPECT_EQ(code(f.get()), kErrTransportClosed);
}

TEST(PayloadOpen, LateSideStillMeets) {
  auto [ta, tb] = testing::mem_transport_pair();
  auto s = random_secret(32);
  auto o =
      open_pair(Context(), ta, tb, s.view(), s.view(), kRoleJoiner, kRoleInitiator, false, 1500ms);
  ASSERT_TRUE(o.a) << o.a.error().text();
  ASSERT_TRUE(o.b) << o.b.error().text();
  ASSERT_TRUE((*o.b)->send(Context(), numbered(10, 9)));
  auto m = (*o.a)->incoming().pop_for(5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(index_of(*m), 9u);
}

TEST(PayloadHello, ParsesStrictly) {
  const std::string n(43, 'A');
  const std::string other = std::string(42, 'B') + "A";
  auto hello = [](std::string_view body) { return "{" + std::string(body) + "}"; };
  const std::string base = R"("type":"cadrem.session-hello","role":"joiner","nonce":")" + n + "\"";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {hello(base + R"(,"acknowledge":")" + other + "\""), true},
      {hello(base + R"(,"acknowledge":null)"), true},
      {hello(base), true},  // a missing acknowledgement counts as null
      {hello(base + R"(,"acknowledge":null,"extra":1)"), false},
      {hello(base + R"(,"acknowledge":null)") + " {}", false},
      {hello(base + R"(,"acknowledge":null)") + "x", false},
      {hello(base + R"(,"nonce":")" + n + "\""), false},  // duplicate member
      {hello(R"("type":"cadrem.session-hello","role":"initiator","nonce":")" + n + "\""), false},
      {hello(R"("type":"cadrem.session-bye","role":"joiner","nonce":")" + n + "\""), false},
      {hello(R"("role":"joiner","nonce":")" + n + "\""), false},
      {hello(R"("type":"cadrem.session-hello","role":"joiner","nonce":")" + n.substr(1) + "\""),
       false},
      {hello(R"("type":"cadrem.session-hello","role":"joiner","nonce":")" + n.substr(1) + "B\""),
       false},  // unused bits set
      {hello(R"("type":"cadrem.session-hello","role":"joiner","nonce":")" + n + "=\""), false},
      {hello(base + R"(,"acknowledge":"abc")"), false},
      {hello(base + R"(,"acknowledge":5)"), false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    auto r = parse_hello(as_bytes(c.text), kRoleJoiner);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(code(r), kErrHelloInvalid) << c.text;
    }
  }
  auto r = parse_hello(as_bytes(hello(base)), kRoleJoiner);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->acknowledge.has_value());
}

// Holds back A's 4-byte session messages, then replays chosen counters into B.
TEST_F(PayloadPair, ReplayWindowOf256) {
  ASSERT_NO_FATAL_FAILURE(open());
  std::this_thread::sleep_for(300ms);  // let any late hello answers pass first
  const std::vector<Bytes> held = held_small_messages(302);
  ASSERT_EQ(held.size(), 302u);
  for (uint32_t c : {300u, 45u, 44u, 45u, 300u, 301u, 200u, 200u})
    ASSERT_TRUE(tb_->inject(held[c]));
  ASSERT_TRUE(a_->send(Context(), numbered(4, 999)));  // counter 302
  std::vector<uint32_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(index_of(recv(*b_)));
  EXPECT_EQ(got, (std::vector<uint32_t>{300, 45, 301, 200, 999}));
  EXPECT_EQ(b_->incoming().size(), 0u);
}

// Jumps of a few words and bits: what was taken before a jump is still known after it.
TEST_F(PayloadPair, ReplayWindowRemembersAcrossJumps) {
  ASSERT_NO_FATAL_FAILURE(open());
  std::this_thread::sleep_for(300ms);
  const std::vector<Bytes> held = held_small_messages(400);
  ASSERT_EQ(held.size(), 400u);
  // 100, then 30 (70 back), a jump of 70 to 170 (30 is now 140 back), a jump of 129 to 299
  // (30 is too old, 100 is 199 back), then 363 (64 on: 100 is 263 back, too old; 170 is 193)
  for (uint32_t c : {100u, 30u, 170u, 30u, 31u, 299u, 30u, 100u, 101u, 363u, 100u, 170u, 171u})
    ASSERT_TRUE(tb_->inject(held[c]));
  ASSERT_TRUE(a_->send(Context(), numbered(4, 999)));
  std::vector<uint32_t> got;
  for (int i = 0; i < 8; ++i) got.push_back(index_of(recv(*b_)));
  EXPECT_EQ(got, (std::vector<uint32_t>{100, 30, 170, 31, 299, 101, 363, 171}));
  (void)recv(*b_);  // the last send
  EXPECT_EQ(b_->incoming().size(), 0u);
}

TEST_F(PayloadPair, DropsForgedAndMisdirectedFrames) {
  ASSERT_NO_FATAL_FAILURE(open());
  std::this_thread::sleep_for(300ms);
  Bytes original;
  ta_->set_tap([&](Bytes f) -> std::optional<Bytes> {
    original = std::move(f);
    return std::nullopt;
  });
  ASSERT_TRUE(a_->send(Context(), numbered(100, 1)));
  ta_->set_tap(nullptr);
  ASSERT_EQ(original.size(), 130u);
  ASSERT_TRUE(b_->send(Context(), numbered(100, 2)));
  Bytes reflected = tb_->sent().back();
  (void)recv(*a_);

  auto mutate = [&](std::function<void(Bytes&)> fn) {
    Bytes f = original;
    fn(f);
    return f;
  };
  const std::pair<const char*, Bytes> forged[] = {
      {"30 bytes", mutate([](Bytes& f) { f.resize(30); })},
      {"16385 bytes", mutate([](Bytes& f) { f.resize(16385, 0); })},
      {"version 1", mutate([](Bytes& f) { f[0] = 1; })},
      {"own direction", mutate([](Bytes& f) { f[1] = 2; })},
      {"salt changed", mutate([](Bytes& f) { f[3] ^= 1; })},
      {"counter changed", mutate([](Bytes& f) { f[13] ^= 1; })},
      {"ciphertext changed", mutate([](Bytes& f) { f[20] ^= 0x80; })},
      {"tag changed", mutate([](Bytes& f) { f.back() ^= 1; })},
      {"truncated tag", mutate([](Bytes& f) { f.pop_back(); })},
      {"reflected", reflected},
  };
  for (const auto& [name, f] : forged) ASSERT_TRUE(tb_->inject(f)) << name;
  ASSERT_TRUE(tb_->inject(original));
  auto m = recv(*b_);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(index_of(m), 1u);
  EXPECT_EQ(b_->incoming().size(), 0u);
  EXPECT_FALSE(tb_->ended());
  ASSERT_TRUE(a_->send(Context(), numbered(8, 3)));
  EXPECT_EQ(index_of(recv(*b_)), 3u);
}

TEST_F(PayloadPair, FullQueueHoldsBackTheSenderAndLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(open());
  std::this_thread::sleep_for(300ms);
  uint32_t sent = 0;
  for (;; ++sent) {
    std::vector<Canceler> keep;
    auto r = a_->send(timeout_ctx(300ms, keep), numbered(16, sent));
    if (!r) {
      EXPECT_EQ(r.error().text(), kContextDeadlineExceeded);
      break;
    }
    ASSERT_LT(sent, 1000u);
  }
  // 128 opened messages, one in the receive task's hand, 128 frames in the transport (a stray
  // late hello may take a transport slot).
  EXPECT_GE(sent, 2 * kIncomingCapacity - 2);
  EXPECT_LE(sent, 2 * kIncomingCapacity + 2);
  EXPECT_EQ(b_->incoming().size(), kIncomingCapacity);
  for (uint32_t i = 0; i < sent; ++i) ASSERT_EQ(index_of(recv(*b_)), i);
  // The failed send used its counter; the channel goes on.
  ASSERT_TRUE(a_->send(Context(), numbered(16, 77)));
  EXPECT_EQ(index_of(recv(*b_)), 77u);
}

// A frame is opened on the thread that pushed it, so a reader waiting for it is woken by that
// thread and not by the channel's receive task: over the in-memory transport the message is
// there as soon as the send returns. Hellos go to the receive task, which answers the
// handshake's last ones first (as in the test above); on the manual clock none comes again,
// so once neither side has sent anything for a while, the receive tasks are idle.
TEST_F(PayloadPair, AFrameIsOpenedOnTheThreadThatPushedIt) {
  ASSERT_NO_FATAL_FAILURE(open(false, &manual_clock_));
  for (size_t sent = 0, quiet = 0; quiet < 10; std::this_thread::sleep_for(10ms)) {
    const size_t now = ta_->sent().size() + tb_->sent().size();
    quiet = now == sent ? quiet + 1 : 0;
    sent = now;
  }
  for (uint32_t i = 0; i < 50; ++i) {
    ASSERT_TRUE(a_->send(Context(), numbered(32, i)));
    EXPECT_EQ(b_->incoming().size(), 1u) << "message " << i << " not opened by the sender";
    ASSERT_EQ(index_of(recv(*b_)), i);
  }
}

class PayloadClose : public PayloadPair, public ::testing::WithParamInterface<bool> {};

TEST_P(PayloadClose, ClosingEitherSideEndsBoth) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  auto& closer = GetParam() ? a_ : b_;
  auto& other = GetParam() ? b_ : a_;
  auto& closer_t = GetParam() ? ta_ : tb_;
  ASSERT_TRUE(closer->close());
  EXPECT_TRUE(closer->close());
  EXPECT_EQ(closer_t->closes(), 1);
  EXPECT_EQ(code(closer->send(Context(), Bytes(5, 1))), kErrChannelClosed);
  EXPECT_EQ(code(closer->incoming().pop_for(2s)), kQueueClosed);
  EXPECT_EQ(code(closer->claim_peer_session_v2_keying(closer->role())), kErrV2Closed);
  // The other side ends with its transport, without a call from its owner.
  EXPECT_EQ(code(other->incoming().pop_for(2s)), kQueueClosed);
  EXPECT_EQ(code(other->send(Context(), Bytes(5, 1))), kErrChannelClosed);
  EXPECT_EQ(code(other->claim_peer_session_v2_keying(other->role())), kErrV2Closed);
}
INSTANTIATE_TEST_SUITE_P(Sides, PayloadClose, ::testing::Bool());

// The in-memory pair that stands in for a payload channel in other packages' tests answers as
// the real channel does.
TEST_F(PayloadPair, MemoryChannelPairAnswersAsTheChannelDoes) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto [x, y] = testing::mem_channel_pair();
  for (size_t n : {size_t{0}, size_t{1}, kMaxPlaintext, kMaxPlaintext + 1}) {
    EXPECT_EQ(code(x->send(Context(), Bytes(n, 7))), code(a_->send(Context(), Bytes(n, 7)))) << n;
  }
  EXPECT_EQ(y->incoming().size(), 2u);
  EXPECT_EQ(y->incoming().capacity(), b_->incoming().capacity());
  ASSERT_TRUE(x->close());
  ASSERT_TRUE(a_->close());
  EXPECT_EQ(code(y->send(Context(), Bytes(5, 1))), kErrChannelClosed);
  EXPECT_EQ(code(x->send(Context(), Bytes(5, 1))), code(a_->send(Context(), Bytes(5, 1))));
}

TEST_F(PayloadPair, SendWaitingForTheLockEndsWhenTheChannelCloses) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Fill B until A's sends block on the transport.
  for (uint32_t i = 0;; ++i) {
    std::vector<Canceler> keep;
    if (!a_->send(timeout_ctx(200ms, keep), numbered(8, i))) break;
    ASSERT_LT(i, 1000u);
  }
  auto blocked = std::async(std::launch::async, [&] {
    Status last;
    for (int i = 0; i < 3 && last; ++i) last = a_->send(Context(), numbered(8, 500));
    return last;
  });
  auto queued = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(200ms);
    return a_->send(Context(), numbered(8, 501));
  });
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(a_->close());
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(code(queued.get()), kErrChannelClosed);
}

TEST_F(PayloadPair, PeerSessionKeyingIsClaimedOnce) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  EXPECT_EQ(code(a_->claim_peer_session_v2_keying(kRoleJoiner)), kErrV2RoleMismatch);
  auto ka = a_->claim_peer_session_v2_keying(kRoleInitiator);
  auto kb = b_->claim_peer_session_v2_keying(kRoleJoiner);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(ka->root_key.size(), 32u);
  EXPECT_EQ(ka->attempt_id.size(), 16u);
  EXPECT_EQ(ka->generation, 1u);
  EXPECT_TRUE(ka->root_key == kb->root_key);
  EXPECT_TRUE(ka->attempt_id == kb->attempt_id);
  EXPECT_FALSE(equal_bytes(ka->root_key.view(), secret_.view()));
  EXPECT_EQ(code(a_->claim_peer_session_v2_keying(kRoleInitiator)), kErrV2Unavailable);
  ka->clear();
  EXPECT_TRUE(ka->root_key.empty());
  EXPECT_TRUE(ka->attempt_id.empty());
  EXPECT_EQ(ka->generation, 1u);
}

TEST_F(PayloadPair, PlainOpenHasNoPeerSessionKeying) {
  ASSERT_NO_FATAL_FAILURE(open(false));
  EXPECT_EQ(code(a_->claim_peer_session_v2_keying(kRoleInitiator)), kErrV2Unavailable);
}

// The interval is measured on the channels' clock: on the real one, a loaded machine that runs
// the receive task late makes 250 ms between two injections shorter than 200 ms between the
// answers, and a sleep of 100 ms may not be enough for the answer to be sent at all.
TEST_F(PayloadPair, LateHelloIsAnsweredAtMostEvery200ms) {
  ManualClock& clock = manual_clock_;
  ASSERT_NO_FATAL_FAILURE(open(false, &clock));
  // B's last hello acknowledged A's nonce; A answers it again while lingering.
  Bytes last_hello = tb_->sent().back();
  ASSERT_GT(last_hello.size(), 100u);
  uint32_t index = 0;
  // Each side's receive task handles frames in order: once a message sent after them is
  // received, the frames before it have been handled.
  auto settle_at_a = [&] {
    ASSERT_TRUE(b_->send(Context(), numbered(8, index)));
    ASSERT_EQ(index_of(recv(*a_)), index++);
  };
  auto settle_at_b = [&] {
    ASSERT_TRUE(a_->send(Context(), numbered(8, index)));
    ASSERT_EQ(index_of(recv(*b_)), index++);
  };
  // The handshake's last hellos may still be answered, each side at most once while the clock
  // stands: after two rounds none is left.
  for (int round = 0; round < 2; ++round) {
    ASSERT_NO_FATAL_FAILURE(settle_at_a());
    ASSERT_NO_FATAL_FAILURE(settle_at_b());
  }
  clock.advance(kHelloInterval);
  // From here on A sends nothing but its answers.
  auto answers = [&] { return ta_->sent().size(); };
  const size_t before = answers();
  ASSERT_TRUE(ta_->inject(last_hello));
  ASSERT_TRUE(ta_->inject(last_hello));
  ASSERT_NO_FATAL_FAILURE(settle_at_a());
  EXPECT_EQ(answers(), before + 1);
  clock.advance(kHelloInterval - 1ns);
  ASSERT_TRUE(ta_->inject(last_hello));
  ASSERT_NO_FATAL_FAILURE(settle_at_a());
  EXPECT_EQ(answers(), before + 1);
  clock.advance(1ns);
  ASSERT_TRUE(ta_->inject(last_hello));
  ASSERT_NO_FATAL_FAILURE(settle_at_a());
  EXPECT_EQ(answers(), before + 2);
  // The answers are hellos B drops; the session carries on.
  ASSERT_TRUE(a_->send(Context(), numbered(8, 4)));
  EXPECT_EQ(index_of(recv(*b_)), 4u);
  EXPECT_EQ(b_->incoming().size(), 0u);
}

}  // namespace
}  // namespace cadrem::payload
