/*
 * Runs the key exchange over in-memory transport pairs and checks the keys, the error codes and
 * the frames sent. Some tests run both ends and alter one side's outgoing frame through a tap;
 * others run a lone provider and inject a prepared frame. The number of frames sent shows how far
 * a failed exchange got: none when the grant is refused at the start, two when the failure comes
 * after the confirmation.
 */
#include "pairing/savedconnection/fresh_session.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/random.h"
#include "pairing/savedconnection/errors.h"
#include "pairing/savedconnection/testing/protocol.h"

namespace cadrem::savedconnection {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The results stay separate because the spoilt exchanges are judged by the provider's side alone.
struct Keys {
  Result<SecretBytes> provider, joiner;
};

// Both sides share a five-second context, shorter than the exchange's own limit, so a side left
// waiting after the other gave up ends soon. Only the provider's clock can be replaced; the joiner
// keeps the real environment.
Keys exchange(MemoryEnd& p, MemoryEnd& j, const Halves& h,
              const Clock& provider_clock = system_clock()) {
  auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
  CancelOnExit end(cancel);
  auto [pk, jk] = run_both(
      p, j,
      [&] { return fresh_session_key(ctx, p, h.provider_key, h.provider, env_at(provider_clock)); },
      [&] { return fresh_session_key(ctx, j, h.joiner_key, h.joiner, real_env()); });
  return {std::move(pk), std::move(jk)};
}

// Signs again after a change, so that an altered hello fails on the altered field and not on its
// signature. The returned function holds a reference to the key, which must outlive it.
std::function<void(FreshHello&)> resign_hello(const SecretBytes& key) {
  return [&key](FreshHello& m) {
    m.signature = Blob(*crypto::ed25519_sign(key, hello_input(m).view()));
  };
}

TEST(FreshSessionKey, BothHalvesAgreeOnAFreshKey) {
  Halves h;
  auto [p, j] = memory_pair();
  auto keys = exchange(*p, *j, h);
  ASSERT_TRUE(keys.provider) << keys.provider.error().text();
  ASSERT_TRUE(keys.joiner) << keys.joiner.error().text();
  EXPECT_EQ(keys.provider->size(), 32u);
  EXPECT_EQ(*keys.provider, *keys.joiner);

  // The same grant halves over a new pair: only the ephemeral keys and nonces differ, and that
  // must be enough to change the key.
  auto [p2, j2] = memory_pair();
  auto again = exchange(*p2, *j2, h);
  ASSERT_TRUE(again.provider && again.joiner);
  EXPECT_NE(*again.provider, *keys.provider);

  // The wire: hello keys in order, the signature input leaving the signature out, and both
  // sides' transcript with the provider's hello first.
  FreshHello ph, jh;
  ASSERT_TRUE(decode(p->sent()[0], ph));
  ASSERT_TRUE(decode(j->sent()[0], jh));
  EXPECT_EQ(keys_of(p->sent()[0]),
            (std::vector<std::string>{"protocol", "grantId", "feature", "action", "identity",
                                      "peerIdentity", "ephemeral", "nonce", "signature"}));
  std::string input(hello_input(ph).chars());
  // The NUL is added as a single character because a C string literal converted to std::string
  // would end at it.
  EXPECT_TRUE(input.starts_with(std::string("cadrem.saved-session.v2/hello") + '\0' + "{"));
  EXPECT_EQ(input.find("signature"), std::string::npos);
  auto transcript = crypto::sha256(transcript_input(ph, jh).view());
  // Frame 0 of each side is its hello and frame 1 its confirmation; both must carry the one
  // transcript computed above.
  for (auto* end : {p.get(), j.get()}) {
    FreshConfirmation c;
    ASSERT_TRUE(decode(end->sent()[1], c));
    EXPECT_TRUE(equal_bytes(c.transcript, transcript));
  }
}

// The provider starts only once the joiner's hello is already queued, which shows that the order
// of the first hellos is free.
TEST(FreshSessionKey, JoinerSpeakingFirstChangesNothingAndLaterFramesStayQueued) {
  Halves h;
  auto [p, j] = memory_pair();
  auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
  CancelOnExit end(cancel);
  auto jk = std::async(std::launch::async, [&] {
    return fresh_session_key(ctx, *j, h.joiner_key, h.joiner, real_env());
  });
  while (p->in().size() == 0) std::this_thread::sleep_for(1ms);  // the joiner's hello is out
  // The joiner's next frame after the exchange (the payload channel's handshake, say).
  auto pk = fresh_session_key(ctx, *p, h.provider_key, h.provider, real_env());
  // Waiting for the joiner's result also makes sure its confirmation went out before "next" is
  // sent, so "next" is its third frame.
  ASSERT_TRUE(pk && jk.get());
  ASSERT_TRUE(j->send_frame(ctx, as_bytes("next")));
  auto next = p->in().pop_for(1s);
  ASSERT_TRUE(next);
  EXPECT_EQ(as_chars(*next), "next");
}

// Each case changes the joiner's first frame on its way out. Where it is signed again, the refusal
// has to come from a check other than the signature; the cases that are not signed again test the
// signature itself.
TEST(FreshSessionKey, PeerHellosAreChecked) {
  struct Case {
    const char* why;
    std::function<void(FreshHello&)> change;
    // False sends the hello with whatever signature the change left, which is how the missing,
    // shortened and mismatched signatures reach the provider.
    bool resign = true;
  } cases[] = {
      {"another grant", [](FreshHello& m) { m.grant_id[0] = 'f'; }},
      {"another feature", [](FreshHello& m) { m.feature = "terminal"; }},
      {"the same role", [](FreshHello& m) { m.action = "provide"; }},
      {"peerIdentity not ours", [](FreshHello& m) { m.peer_identity = Blob(Bytes(32, 4)); }},
      {"short ephemeral", [](FreshHello& m) { m.ephemeral = Blob(Bytes(31, 4)); }},
      {"no signature", [](FreshHello& m) { m.signature = Blob(); }, false},
      {"63-byte signature", [](FreshHello& m) { m.signature = Blob(m.signature.view().first(63)); },
       false},
      {"forged", [](FreshHello& m) { m.nonce = Blob(Bytes(32, 1)); }, false},
      {"all-zero ephemeral", [](FreshHello& m) { m.ephemeral = Blob(Bytes(32, 0)); }},
  };
  for (const auto& c : cases) {
    Halves h;
    auto [p, j] = memory_pair();
    j->set_tap(c.resign ? rewrite<FreshHello>(0, c.change, resign_hello(h.joiner_key))
                        : rewrite<FreshHello>(0, c.change));
    auto keys = exchange(*p, *j, h);
    ASSERT_FALSE(keys.provider) << c.why;
    EXPECT_EQ(keys.provider.error().text(), kErrAuthentication) << c.why;
  }
}

// Each run reuses exactly one value of the provider's hello: first the nonce with a new ephemeral,
// then the ephemeral with a new nonce. Everything else is valid and signed by the joiner's key, so
// only the matching inequality check can refuse it.
TEST(FreshSessionKey, ReflectedHelloIsRefused) {
  for (bool same_nonce : {true, false}) {
    Halves h;
    auto [p, j] = memory_pair();
    auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
    CancelOnExit end(cancel);
    // The provider runs on its own thread because it blocks waiting for a hello that can only be
    // built from the one it has just sent.
    auto pk = std::async(std::launch::async, [&] {
      return fresh_session_key(ctx, *p, h.provider_key, h.provider, real_env());
    });
    auto first = j->in().pop_for(5s);
    ASSERT_TRUE(first);
    FreshHello mine, reflected;
    ASSERT_TRUE(decode(*first, mine));
    // A joiner hello, correctly signed, that reuses the provider's nonce or ephemeral.
    reflected.protocol = mine.protocol;
    reflected.grant_id = mine.grant_id;
    reflected.feature = mine.feature;
    reflected.action = "join";
    reflected.identity = Blob(public_of(h.joiner_key));
    reflected.peer_identity = Blob(public_of(h.provider_key));
    reflected.ephemeral = same_nonce ? Blob(crypto::x25519_generate().public_key) : mine.ephemeral;
    reflected.nonce = same_nonce ? mine.nonce : Blob(random_bytes(32));
    resign_hello(h.joiner_key)(reflected);
    auto text = encode(reflected);
    ASSERT_TRUE(p->inject(Bytes(text.view().begin(), text.view().end())));
    EXPECT_EQ(pk.get().error().text(), kErrAuthentication) << same_nonce;
  }
}

TEST(FreshSessionKey, ConfirmationWithAGoodSignatureButABadProof) {
  Halves h;
  auto [p, j] = memory_pair();
  // The signature covers the role and transcript but not the proof, so flipping one bit of the
  // proof leaves the signature valid and only the proof comparison can fail.
  j->set_tap(rewrite<FreshConfirmation>(1, [](FreshConfirmation& m) {
    Bytes proof(m.proof.view().begin(), m.proof.view().end());
    proof[0] ^= 1;
    m.proof = Blob(proof);
  }));
  auto keys = exchange(*p, *j, h);
  ASSERT_FALSE(keys.provider);
  EXPECT_EQ(keys.provider.error().text(), kErrAuthentication);
}

TEST(FreshSessionKey, FramesThatAreNotThisExchange) {
  Halves h;
  auto [p, j] = memory_pair();
  // A real hello from the joiner, to vary.
  {
    // No provider answers, so this call runs into its 200 ms limit and its result is ignored. The
    // hello is sent before the wait, which leaves a genuine one in the sent frames.
    auto [ctx, cancel] = Context::with_timeout(Context(), 200ms, real_steady_clock());
    CancelOnExit end(cancel);
    (void)fresh_session_key(ctx, *j, h.joiner_key, h.joiner, real_env());
  }
  const std::string hello(as_chars(j->sent()[0]));
  // The first case pads the hello to one byte over the limit. The third drops the opening brace
  // and puts an unknown field in front, giving well-formed JSON of the wrong shape. The last is a
  // whole hello with a second object behind it, the one case that counts as a protocol error.
  struct Case {
    std::string frame;
    std::string_view code;
  } cases[] = {
      {hello + std::string(kMaxFreshMessageSize + 1 - hello.size(), ' '), kVersionRequired},
      {"", kVersionRequired},
      {"{\"extra\":1," + hello.substr(1), kVersionRequired},
      {"{\"protocol\":2}", kVersionRequired},
      {"not json", kVersionRequired},
      {hello + "{}", kErrProtocol},
  };
  for (const auto& c : cases) {
    auto [p2, j2] = memory_pair();
    ASSERT_TRUE(p2->inject(to_bytes(c.frame)));
    // No deadline is needed here: the frame is already queued and is refused as soon as it is
    // read.
    auto r = fresh_session_key(Context(), *p2, h.provider_key, h.provider, real_env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.code) << c.frame.substr(0, 40);
  }
  // White space up to the limit is still a hello (here the provider then waits for more).
  auto [p3, j3] = memory_pair();
  ASSERT_TRUE(p3->inject(to_bytes(hello + std::string(kMaxFreshMessageSize - hello.size(), ' '))));
  auto [ctx, cancel] = Context::with_timeout(Context(), 200ms, real_steady_clock());
  CancelOnExit end(cancel);
  auto waited = fresh_session_key(ctx, *p3, h.provider_key, h.provider, real_env());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), kContextDeadlineExceeded);  // not turned into a time-out code
  // Two frames mean the provider accepted the padded hello and went on to send its confirmation
  // before waiting.
  EXPECT_EQ(p3->sent().size(), 2u);
}

TEST(FreshSessionKey, GrantStateBeforeAndAfter) {
  Halves h;
  // Equal to the expiry of the "expired" case, so the grant is refused at the very second it
  // expires, not one later.
  FakeClock clock(1'700'000'100);
  // The revoked case is paused as well, which fixes the order of the checks: revoked is reported
  // before paused.
  struct Case {
    const char* why;
    std::function<void(Grant&)> spoil;
    std::string_view code;
  } cases[] = {
      {"revoked", [](Grant& g) { g.revoked = g.paused = true; }, kErrRevoked},
      {"paused", [](Grant& g) { g.paused = true; }, kErrPaused},
      {"expired", [](Grant& g) { g.expires_at = 1'700'000'100; }, kErrExpired},
      {"own key as the peer's",
       [&](Grant& g) { g.peer_public_key = SecretBytes(public_of(h.provider_key)); },
       kErrAuthentication},
      {"malformed", [](Grant& g) { g.action = "viewer"; }, kErrInvalidGrant},
  };
  for (const auto& c : cases) {
    Grant g = h.provider.clone();
    c.spoil(g);
    auto [p, j] = memory_pair();
    auto r = fresh_session_key(Context(), *p, h.provider_key, g, env_at(clock));
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().text(), c.code) << c.why;
    // Nothing was sent, so the refusal came before the hello.
    EXPECT_TRUE(p->sent().empty()) << c.why;
  }
  auto [p, j] = memory_pair();
  EXPECT_EQ(
      fresh_session_key(Context(), *p, SecretBytes(65), h.provider, real_env()).error().text(),
      kErrInvalidIdentity);

  // An expiry that falls during the exchange yields no key.
  struct Ticking final : Clock {
    // Every reading is ten seconds after the last: 1'700'000'000, then 1'700'000'010. The expiry
    // at 1'700'000'005 lies between them, so the check at the start passes and the one at the end
    // fails.
    WallTime now() const override {
      return WallTime(std::chrono::seconds(1'700'000'000 + 10 * static_cast<int64_t>(reads++)));
    }
    mutable std::atomic<int> reads{0};
  } ticking;
  h.provider.expires_at = 1'700'000'005;
  auto [p2, j2] = memory_pair();
  auto keys = exchange(*p2, *j2, h, ticking);
  ASSERT_FALSE(keys.provider);
  EXPECT_EQ(keys.provider.error().text(), kErrExpired);
  // Both frames had gone out, so it was the closing check that withheld the key.
  EXPECT_EQ(p2->sent().size(), 2u);
}

TEST(FreshSessionKey, SilenceAndEndedTransport) {
  Halves h;
  auto [p, j] = memory_pair();
  auto [ctx, cancel] = Context::with_timeout(Context(), 150ms, real_steady_clock());
  CancelOnExit end(cancel);
  EXPECT_EQ(fresh_session_key(ctx, *p, h.provider_key, h.provider, real_env()).error().text(),
            kContextDeadlineExceeded);

  auto [p2, j2] = memory_pair();
  // With no deadline from the caller, the closed queue is what ends the wait, and its error comes
  // through unchanged.
  p2->in().close();
  EXPECT_EQ(
      fresh_session_key(Context(), *p2, h.provider_key, h.provider, real_env()).error().text(),
      kQueueClosed);
}

}  // namespace
}  // namespace cadrem::savedconnection
