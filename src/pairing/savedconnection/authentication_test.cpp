/*
 * Runs authenticate() over in-memory channel pairs and checks both its verdict and the messages it
 * sent. Some tests spoil a grant beforehand, others rewrite one message on its way with a tap, and
 * one plays the joiner by hand. A rewritten message can be signed again, so that a field check has
 * to refuse it and not the signature check. Where a run may have to wait for the peer, a context
 * with a short real-time limit usually bounds it.
 */
#include "pairing/savedconnection/authentication.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/random.h"
#include "pairing/savedconnection/errors.h"
#include "pairing/savedconnection/testing/protocol.h"

namespace cadrem::savedconnection {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// One 5-second context covers both sides. The results come back in the order of the ends, a first.
std::pair<Status, Status> authenticate_both(MemoryEnd& a, MemoryEnd& b, ByteView a_key,
                                            const Grant& a_grant, ByteView b_key,
                                            const Grant& b_grant) {
  auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
  CancelOnExit end(cancel);
  return run_both(
      a, b, [&] { return authenticate(ctx, a, a_key, a_grant, real_env()); },
      [&] { return authenticate(ctx, b, b_key, b_grant, real_env()); });
}

// The returned function holds the key by reference, so the key must outlive every tap that uses
// it.
std::function<void(AuthMessage&)> resign_auth(const SecretBytes& key) {
  return [&key](AuthMessage& m) {
    m.signature = Blob(*crypto::ed25519_sign(key, auth_sign_input(m).view()));
  };
}

TEST(Authentication, TheTwoHalvesOfAnEnrolmentProveEachOther) {
  Halves h;
  auto [p, j] = memory_pair();
  auto [pr, jr] = authenticate_both(*p, *j, h.provider_key, h.provider, h.joiner_key, h.joiner);
  EXPECT_TRUE(pr) << pr.error().text();
  EXPECT_TRUE(jr) << jr.error().text();

  // A challenge leaves the other role's nonce out entirely; a response carries both.
  const std::vector<std::string> common = {"type",         "version",           "operation",
                                           "id",           "feature",           "providerAction",
                                           "joinerAction", "providerPublicKey", "joinerPublicKey"};
  // The tail follows the common keys because the comparison covers order as well as presence.
  auto with = [&](std::vector<std::string> tail) {
    auto keys = common;
    keys.insert(keys.end(), tail.begin(), tail.end());
    return keys;
  };
  // Two messages a side: index 0 is the challenge and index 1 the response.
  ASSERT_EQ(p->sent().size(), 2u);
  EXPECT_EQ(keys_of(p->sent()[0]), with({"providerNonce", "secretDigest", "signature"}));
  EXPECT_EQ(keys_of(j->sent()[0]), with({"joinerNonce", "secretDigest", "signature"}));
  EXPECT_EQ(keys_of(p->sent()[1]),
            with({"providerNonce", "joinerNonce", "secretDigest", "signature"}));
  AuthMessage c;
  ASSERT_TRUE(decode(p->sent()[0], c));
  // What travels is the plain SHA-256 of the secret, not the secret itself.
  EXPECT_TRUE(equal_bytes(c.secret_digest, crypto::sha256(h.provider.secret)));
  EXPECT_TRUE(std::string(auth_sign_input(c).chars())
                  .starts_with("cadrem.savedconnection.v1/authenticate/{\"type\":\"challenge\""));

  // Either side may begin first.
  auto [p2, j2] = memory_pair();
  auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
  CancelOnExit end(cancel);
  // The provider starts about 50 ms late, so the joiner's challenge has to wait in the channel
  // until it is read.
  auto late = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(50ms);
    return authenticate(ctx, *p2, h.provider_key, h.provider, real_env());
  });
  EXPECT_TRUE(authenticate(ctx, *j2, h.joiner_key, h.joiner, real_env()));
  EXPECT_TRUE(late.get());
}

// Each spoiled half must be noticed from both ends. With "both provide", each side sends its nonce
// in the provider field and then finds the peer's there too, where it requires an empty one. With
// a new joiner identity, the provider sees an unknown joiner key, while the joiner sees a
// challenge naming a key that is not its own.
TEST(Authentication, MismatchedHalvesFailOnBothSides) {
  struct Case {
    const char* why;
    std::function<void(Halves&)> spoil;
  } cases[] = {
      {"both provide", [](Halves& h) { h.joiner.action = "provide"; }},
      {"secret differs by one byte", [](Halves& h) { h.joiner.secret[5] ^= 1; }},
      {"another grant id", [](Halves& h) { h.joiner.id[0] = 'f'; }},
      {"joiner holds the grant but not the identity key",
       [](Halves& h) { h.joiner_key = new_identity(); }},
  };
  for (const auto& c : cases) {
    Halves h;
    // Only one half is changed, after the pair was built to match.
    c.spoil(h);
    // Both challenges cross before either side reads, so each refuses the other's.
    auto [p, j] = memory_pair();
    auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
    CancelOnExit end(cancel);
    auto pr = std::async(std::launch::async, [&] {
      return authenticate(ctx, *p, h.provider_key, h.provider, real_env());
    });
    auto jr = authenticate(ctx, *j, h.joiner_key, h.joiner, real_env());
    EXPECT_EQ(pr.get().error().text(), kErrAuthentication) << c.why;
    EXPECT_EQ(jr.error().text(), kErrAuthentication) << c.why;
  }
}

// Every case must fail before the challenge goes out. That is also why a context without a limit
// is enough: no case gets as far as waiting for the peer.
TEST(Authentication, UnusableGrantsSendNothing) {
  Halves h;
  struct Case {
    const char* why;
    std::function<void(Grant&)> spoil;
    std::string_view code;
  } cases[] = {
      {"revoked and paused",
       [](Grant& g) {
         g.revoked = true;
         g.paused = true;
       },
       kErrRevoked},
      {"paused", [](Grant& g) { g.paused = true; }, kErrPaused},
      {"expires now", [](Grant& g) { g.expires_at = 1'700'000'100; }, kErrExpired},
      {"pending past its limit",
       [](Grant& g) {
         // Created exactly kPendingLifetime before the clock's time, so reaching the limit already
         // counts as expired.
         g.pending = true;
         g.created_at = 1'700'000'100 - kPendingLifetime;
       },
       kErrExpired},
      {"names the own key as the peer's",
       [&](Grant& g) { g.peer_public_key = SecretBytes(public_of(h.provider_key)); },
       kErrAuthentication},
      {"malformed", [](Grant& g) { g.secret.resize(16); }, kErrInvalidGrant},
  };
  // The clock stands still, which lets the cases sit on the boundary: expires_at equal to
  // 1'700'000'100 is expired, not valid for one last second.
  FakeClock clock(1'700'000'100);
  for (const auto& c : cases) {
    // Each case spoils its own clone, so no change leaks into the next.
    Grant g = h.provider.clone();
    c.spoil(g);
    auto [p, j] = memory_pair();
    auto r = authenticate(Context(), *p, h.provider_key, g, env_at(clock));
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().text(), c.code) << c.why;
    EXPECT_TRUE(p->sent().empty()) << c.why;
  }
  auto [p, j] = memory_pair();
  EXPECT_EQ(authenticate(Context(), *p, SecretBytes(32), h.provider, real_env()).error().text(),
            kErrInvalidIdentity);
}

TEST(Authentication, PeerMessagesAreChecked) {
  struct Case {
    const char* why;
    // 0 is the joiner's challenge and 1 its response.
    size_t message;  // which of the joiner's messages is rewritten
    std::function<void(AuthMessage&)> change;
    std::string_view code;
    // When true, the changed message is signed again with the joiner's key, so the signature is
    // good and the field itself must cause the refusal. The short signature has to turn this off,
    // since signing again would bring back all 64 bytes.
    bool resign = true;
  } cases[] = {
      {"response before challenge", 0, [](AuthMessage& m) { m.type = "response"; }, kErrProtocol},
      {"wrong operation", 0, [](AuthMessage& m) { m.operation = "x"; }, kErrAuthentication},
      {"provider nonce in the joiner's challenge", 0,
       [](AuthMessage& m) { m.provider_nonce = m.joiner_nonce; }, kErrAuthentication},
      {"short signature", 0,
       [](AuthMessage& m) { m.signature = Blob(m.signature.view().first(63)); }, kErrAuthentication,
       false},
      {"forged challenge", 0, [](AuthMessage& m) { m.feature = "other"; }, kErrAuthentication,
       false},
      {"response with another nonce", 1,
       [](AuthMessage& m) { m.provider_nonce = Blob(Bytes(32, 3)); }, kErrAuthentication},
      {"forged response", 1, [](AuthMessage& m) { m.joiner_action = "x"; }, kErrAuthentication,
       false},
  };
  for (const auto& c : cases) {
    Halves h;
    auto [p, j] = memory_pair();
    // The tap sits on the joiner's end, so the provider is the side that reads the changed message
    // and whose code is checked. In "forged response" the changed joiner action is not compared
    // with anything; the stale signature is what refuses it.
    j->set_tap(c.resign ? rewrite<AuthMessage>(c.message, c.change, resign_auth(h.joiner_key))
                        : rewrite<AuthMessage>(c.message, c.change));
    auto [pr, jr] = authenticate_both(*p, *j, h.provider_key, h.provider, h.joiner_key, h.joiner);
    ASSERT_FALSE(pr) << c.why;
    EXPECT_EQ(pr.error().text(), c.code) << c.why;
  }
}

// The test plays the joiner by hand.
AuthMessage joiner_challenge(const Halves& h, ByteView nonce) {
  // Builds the challenge as authenticate() does for a joiner: provider_nonce stays empty, and the
  // provider's key comes from the joiner's grant.
  AuthMessage m;
  m.type = "challenge";
  m.version = 1;
  m.operation = std::string(kAuthOperation);
  m.id = h.joiner.id;
  m.feature = h.joiner.feature;
  m.provider_action = "provide";
  m.joiner_action = "join";
  m.provider_public_key = Blob(h.joiner.peer_public_key);
  m.joiner_public_key = Blob(public_of(h.joiner_key));
  m.joiner_nonce = Blob(nonce);
  m.secret_digest = Blob(crypto::sha256(h.joiner.secret));
  // Signing comes last because the signature covers the fields set above.
  resign_auth(h.joiner_key)(m);
  return m;
}

void send(MemoryEnd& to_provider, const AuthMessage& m) {
  auto text = encode(m);
  // Puts the message straight into the provider's inbox, without using the joiner's end. A failed
  // ASSERT here leaves only this helper, not the calling test.
  ASSERT_TRUE(to_provider.inject(Bytes(text.view().begin(), text.view().end())));
}

TEST(Authentication, ReflectedNonceAndReplayedResponseAreRefused) {
  Halves h;
  auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
  CancelOnExit end(cancel);

  // A challenge that repeats the provider's own nonce.
  {
    auto [p, j] = memory_pair();
    auto run = std::async(std::launch::async, [&] {
      return authenticate(ctx, *p, h.provider_key, h.provider, real_env());
    });
    // The provider sends its challenge before it reads, so its nonce can be taken from here and
    // used in the reply.
    auto first = j->in().pop_for(5s);
    ASSERT_TRUE(first);
    AuthMessage theirs;
    ASSERT_TRUE(decode(*first, theirs));
    // Everything else in this challenge is right and the signature is good, so only the comparison
    // with the provider's own nonce can refuse it.
    send(*p, joiner_challenge(h, theirs.provider_nonce));
    EXPECT_EQ(run.get().error().text(), kErrAuthentication);
  }

  // A response recorded in one run fails in the next.
  Bytes recorded;
  {
    auto [p, j] = memory_pair();
    auto [pr, jr] = authenticate_both(*p, *j, h.provider_key, h.provider, h.joiner_key, h.joiner);
    ASSERT_TRUE(pr && jr);
    // Index 1 is the joiner's response, bound to the nonces of this finished run.
    recorded = j->sent()[1];
  }
  auto [p, j] = memory_pair();
  auto run = std::async(std::launch::async, [&] {
    return authenticate(ctx, *p, h.provider_key, h.provider, real_env());
  });
  // A valid challenge first, so that the provider gets as far as the response. The recorded one
  // then carries the provider nonce of the earlier run, which differs from the one drawn now.
  send(*p, joiner_challenge(h, random_bytes(32)));
  ASSERT_TRUE(p->inject(recorded));
  EXPECT_EQ(run.get().error().text(), kErrAuthentication);
}

TEST(Authentication, SilenceAndEndedChannels) {
  Halves h;
  auto [p, j] = memory_pair();
  auto [ctx, cancel] = Context::with_timeout(Context(), 150ms, real_steady_clock());
  CancelOnExit end(cancel);
  auto silent = authenticate(ctx, *p, h.provider_key, h.provider, real_env());
  ASSERT_FALSE(silent);
  // The error answers to both codes: the protocol's own timeout and the context's deadline behind
  // it.
  EXPECT_TRUE(silent.error().is(kErrTimeout));
  EXPECT_TRUE(silent.error().is(kContextDeadlineExceeded));
  EXPECT_EQ(p->sent().size(), 1u);  // its challenge went out before it waited

  auto [p2, j2] = memory_pair();
  // Nothing limits this run in the caller's context; the closed inbox ends it, with a code of its
  // own and not a timeout.
  p2->in().close();
  EXPECT_EQ(authenticate(Context(), *p2, h.provider_key, h.provider, real_env()).error().text(),
            kErrInvalidChannel);
}

}  // namespace
}  // namespace cadrem::savedconnection
