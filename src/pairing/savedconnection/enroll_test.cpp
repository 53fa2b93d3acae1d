/*
 * Drives enroll() and decline_enrollment() from both ends of an in-memory pair and checks the
 * grants, the error codes and the messages sent. A full exchange is an offer from the provider, an
 * accept from the joiner and an ack from the provider. Most failure tests change one of these with
 * a tap, and others misuse the roles, the arguments or the channel, or hand the joiner raw text.
 * Wall time usually comes from a fake clock that stands still, so creation and expiry times are
 * exact, while contexts on the real steady clock bound the waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/encoding.h"
#include "pairing/savedconnection/enrollment.h"
#include "pairing/savedconnection/errors.h"
#include "pairing/savedconnection/testing/protocol.h"

namespace cadrem::savedconnection {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr std::string_view kFeature = "screen";
// The quotes and braces make it visible that the endpoint comes back in the grant character for
// character.
constexpr std::string_view kProviderEndpoint = R"(screen.v2:{"minutes":30})";
constexpr std::string_view kJoinerEndpoint = "viewer";

// Refuses every read and leaves the buffer untouched, to reach the path where no random bytes can
// be had.
class FailingEntropy final : public EntropySource {
 public:
  Status read(std::span<uint8_t>) override { return fail("ENTROPY_UNAVAILABLE"); }
};

// Signs the message again after a change, so that a test reaches the check on the changed field
// and does not stop at a stale signature. The key is held by reference and must outlive the
// returned function.
std::function<void(EnrollmentMessage&)> resign_with(const SecretBytes& key) {
  return [&key](EnrollmentMessage& m) {
    m.signature = Blob(*crypto::ed25519_sign(key, enrollment_sign_input(m).view()));
  };
}

// GoogleTest builds a new fixture for each test, so identities and channel ends are never shared
// between tests. Tests that loop over cases make a new pair for each one, because sent() would
// otherwise still hold the messages of the case before.
class EnrollmentTest : public ::testing::Test {
 protected:
  EnrollmentTest() : provider_key_(new_identity()), joiner_key_(new_identity()) {
    auto [p, j] = memory_pair();
    provider_ = std::move(p);
    joiner_ = std::move(j);
  }

  // Runs a whole exchange, with the provider's result first. Only the provider is given the
  // expiry; the joiner passes 0 and learns the real value from the offer.
  std::pair<Result<Grant>, Result<Grant>> run(int64_t expires_at = 0) {
    auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
    CancelOnExit end(cancel);
    return run_both(
        *provider_, *joiner_,
        [&] {
          return enroll(ctx, *provider_, provider_key_, kFeature, "provide", kProviderEndpoint,
                        expires_at, env_at(clock_));
        },
        [&] {
          return enroll(ctx, *joiner_, joiner_key_, kFeature, "join", kJoinerEndpoint, 0,
                        env_at(clock_));
        });
  }

  // Both sides read this one clock, which is why their created_at values can be compared for
  // equality.
  FakeClock clock_{1'700'000'000};
  SecretBytes provider_key_, joiner_key_;
  std::shared_ptr<MemoryEnd> provider_, joiner_;
};

TEST_F(EnrollmentTest, BothSidesComeAwayWithMatchingGrants) {
  const int64_t expires = clock_.unix_seconds() + 3600;
  auto [p, j] = run(expires);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(p->id.size(), 32u);
  // Decoding and encoding again gives the same text only if the id was valid lower-case
  // hexadecimal to begin with.
  EXPECT_EQ(p->id, hex_encode(*hex_decode(p->id)));  // lower case
  EXPECT_EQ(p->id, j->id);
  EXPECT_EQ(p->feature, kFeature);
  EXPECT_EQ(j->feature, kFeature);
  EXPECT_EQ(p->secret.size(), 32u);
  EXPECT_EQ(p->secret, j->secret);
  EXPECT_EQ(p->created_at, clock_.unix_seconds());
  EXPECT_EQ(j->created_at, p->created_at);
  EXPECT_EQ(p->expires_at, expires);
  // The joiner was called with 0, so this value can only have come from the provider's offer.
  EXPECT_EQ(j->expires_at, expires);
  EXPECT_EQ(p->action, "provide");
  EXPECT_EQ(j->action, "join");
  EXPECT_EQ(p->endpoint, kProviderEndpoint);
  EXPECT_EQ(j->endpoint, kJoinerEndpoint);
  EXPECT_EQ(p->peer_public_key.view().size(), 32u);
  EXPECT_TRUE(equal_bytes(p->peer_public_key, public_of(joiner_key_)));
  EXPECT_TRUE(equal_bytes(j->peer_public_key, public_of(provider_key_)));
  EXPECT_TRUE(p->name.empty() && j->name.empty());
  EXPECT_FALSE(p->paused || p->revoked || j->paused || j->revoked);
  // Until it authenticates once, the provider cannot know the joiner kept its half.
  EXPECT_TRUE(p->pending);
  EXPECT_FALSE(j->pending);

  // The messages on the wire, keys in the canonical order.
  ASSERT_EQ(provider_->sent().size(), 2u);
  ASSERT_EQ(joiner_->sent().size(), 1u);
  // The offer has none of the four joiner fields: action, endpoint digest, public key and nonce.
  // The accept adds them, going from 12 keys to 16, each beside its provider counterpart and not
  // at the end.
  const std::vector<std::string> offer_keys = {"type",
                                               "version",
                                               "id",
                                               "secret",
                                               "feature",
                                               "providerAction",
                                               "providerEndpointDigest",
                                               "createdAt",
                                               "expiresAt",
                                               "providerPublicKey",
                                               "providerNonce",
                                               "signature"};
  const std::vector<std::string> accept_keys = {"type",
                                                "version",
                                                "id",
                                                "secret",
                                                "feature",
                                                "providerAction",
                                                "joinerAction",
                                                "providerEndpointDigest",
                                                "joinerEndpointDigest",
                                                "createdAt",
                                                "expiresAt",
                                                "providerPublicKey",
                                                "joinerPublicKey",
                                                "providerNonce",
                                                "joinerNonce",
                                                "signature"};
  EXPECT_EQ(keys_of(provider_->sent()[0]), offer_keys);
  EXPECT_EQ(keys_of(joiner_->sent()[0]), accept_keys);
  // The ack has the same keys as the accept, so the keys alone do not tell the two apart; the type
  // does.
  EXPECT_EQ(keys_of(provider_->sent()[1]), accept_keys);
  EnrollmentMessage offer;
  ASSERT_TRUE(decode(provider_->sent()[0], offer));
  EXPECT_TRUE(equal_bytes(offer.provider_endpoint_digest, endpoint_digest(kProviderEndpoint)));
  // Computes the digest a second time from its parts, which pins the prefix in front of the
  // endpoint. A change to that prefix inside endpoint_digest() would pass the check above but not
  // this one.
  EXPECT_TRUE(equal_bytes(offer.provider_endpoint_digest,
                          crypto::sha256(as_bytes("cadrem.savedconnection.v1/endpoint/" +
                                                  std::string(kProviderEndpoint)))));
}

TEST_F(EnrollmentTest, SignatureInputIsTheCanonicalFormWithTheSignatureNull) {
  // Runs with an expiry of 0, which is accepted although it lies before the clock's time;
  // ExpiryChecks shows that other past values are refused.
  auto [p, j] = run();
  ASSERT_TRUE(p && j);
  EnrollmentMessage offer;
  ASSERT_TRUE(decode(provider_->sent()[0], offer));
  // The received bytes re-encode to themselves: they are the canonical form.
  EXPECT_EQ(encode(offer).chars(), as_chars(provider_->sent()[0]));
  std::string input(enrollment_sign_input(offer).chars());
  // The prefix names the protocol step. Authentication signs under "/authenticate/" instead, so a
  // signature made for one step does not verify for the other.
  EXPECT_TRUE(input.starts_with("cadrem.savedconnection.v1/enroll/{\"type\":\"offer\","));
  EXPECT_TRUE(input.ends_with(",\"signature\":null}"));
  // Verifies over a copy of the input, with the public key taken from the identity and not from
  // the message, so a message that merely agrees with itself would not pass.
  EXPECT_TRUE(crypto::ed25519_verify(public_of(provider_key_), as_bytes(input), offer.signature));
}

// Declining counts as success for the joiner and as kErrDeclined for the provider.
TEST_F(EnrollmentTest, DeclineIsEchoedAndEndsTheProviderWithDeclined) {
  auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
  CancelOnExit end(cancel);
  auto [p, j] = run_both(
      *provider_, *joiner_,
      [&] {
        return enroll(ctx, *provider_, provider_key_, kFeature, "provide", kProviderEndpoint, 0,
                      env_at(clock_));
      },
      [&]() -> Status { return decline_enrollment(ctx, *joiner_, kFeature, env_at(clock_)); });
  EXPECT_TRUE(j) << j.error().text();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), kErrDeclined);

  EnrollmentMessage offer;
  ASSERT_TRUE(decode(provider_->sent()[0], offer));
  const std::string nonce = base64_encode(offer.provider_nonce);
  // The decline is compared as whole text. It repeats the offer's id and provider nonce, which tie
  // it to that offer, but leaves out the secret and has null or 0 for the digest, the times and
  // the key. decline_enrollment() is given no identity, so there is nothing to sign with and the
  // signature is null.
  EXPECT_EQ(as_chars(joiner_->sent()[0]),
            R"({"type":"decline","version":1,"id":")" + offer.id +
                R"(","feature":"screen","providerAction":"provide","joinerAction":"join",)"
                R"("providerEndpointDigest":null,"createdAt":0,"expiresAt":0,)"
                R"("providerPublicKey":null,"providerNonce":")" +
                nonce + R"(","signature":null})");
  // The provider's second message is then a decline-ack in place of the ack.
  std::string ack(as_chars(provider_->sent()[1]));
  EXPECT_TRUE(ack.starts_with(R"({"type":"decline-ack","version":1,"id":")"));
}

// The cases show which code belongs to which fault: a malformed or out-of-place field gives
// kErrProtocol, times that do not hold give kErrExpired, and a wrong feature, endpoint digest or
// signature gives kErrAuthentication.
TEST_F(EnrollmentTest, JoinerChecksTheOffer) {
  struct Case {
    const char* why;
    std::function<void(EnrollmentMessage&)> change;
    std::string_view code;
    // True for all but the last case, so the joiner sees a good signature and must refuse the
    // field itself.
    bool resign = true;
  } cases[] = {
      {"another feature", [](auto& m) { m.feature = "terminal"; }, kErrAuthentication},
      {"short endpoint digest", [](auto& m) { m.provider_endpoint_digest = Blob(Bytes(31)); },
       kErrAuthentication},
      {"version 2", [](auto& m) { m.version = 2; }, kErrProtocol},
      {"joiner action set", [](auto& m) { m.joiner_action = "join"; }, kErrProtocol},
      {"id not hexadecimal", [](auto& m) { m.id[0] = 'z'; }, kErrProtocol},
      {"secret of 31 bytes", [](auto& m) { m.secret = Blob(Bytes(31, 1)); }, kErrProtocol},
      {"expiry at creation", [](auto& m) { m.expires_at = m.created_at; }, kErrExpired},
      {"created 0", [](auto& m) { m.created_at = 0; }, kErrExpired},
      {"expiry passed",
       [](auto& m) {
         // With the clock at 1'700'000'000 this gives a creation time of 1'699'999'900 and an
         // expiry of 1'699'999'950. The two agree with each other, so only the comparison with the
         // clock can refuse them.
         m.created_at -= 100;
         m.expires_at = m.created_at + 50;
       },
       kErrExpired},
      {"forged signature", [](auto& m) { m.created_at += 1; }, kErrAuthentication, false},
  };
  for (const auto& c : cases) {
    auto [p, j] = memory_pair();
    // Message 0 from the provider's end is the offer.
    p->set_tap(c.resign ? rewrite<EnrollmentMessage>(0, c.change, resign_with(provider_key_))
                        : rewrite<EnrollmentMessage>(0, c.change));
    auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
    auto [pr, jr] = run_both(
        *p, *j,
        [&] { return enroll(ctx, *p, provider_key_, kFeature, "provide", "", 0, env_at(clock_)); },
        [&] { return enroll(ctx, *j, joiner_key_, kFeature, "join", "", 0, env_at(clock_)); });
    // Cancelled by hand before the assertions, since a failed ASSERT returns from the test at
    // once.
    cancel();
    ASSERT_FALSE(jr) << c.why;
    EXPECT_EQ(jr.error().text(), c.code) << c.why;
    // A refused offer gets no reply at all, not even a decline.
    EXPECT_TRUE(j->sent().empty()) << c.why;
  }
}

TEST_F(EnrollmentTest, OfferNamingTheJoinersOwnKeyIsRefused) {
  // The "provider" uses the joiner's identity: the offer is validly signed but names the
  // joiner's own key.
  auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
  CancelOnExit end(cancel);
  // The provider's call gets the joiner's key, so the signature fits the key named in the offer.
  // Only the joiner's result is checked, because it is the joiner that must notice its own key.
  auto [p, j] = run_both(
      *provider_, *joiner_,
      [&] {
        return enroll(ctx, *provider_, joiner_key_, kFeature, "provide", "", 0, env_at(clock_));
      },
      [&] { return enroll(ctx, *joiner_, joiner_key_, kFeature, "join", "", 0, env_at(clock_)); });
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().text(), kErrAuthentication);
}

TEST_F(EnrollmentTest, UpperCaseIdIsKeptAsItCame) {
  // A provider whose ids come in upper case: its offer and ack carry the upper-case id, while
  // its own records (here: what the accept is compared with) keep the lower-case one.
  auto upper = [](std::string id) {
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
  };
  auto lower = [](std::string id) {
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
  };
  // The id is signed, so every tap that changes its case also has to sign the message again.
  auto to_upper = [&](EnrollmentMessage& m) { m.id = upper(m.id); };
  auto offer_tap = rewrite<EnrollmentMessage>(0, to_upper, resign_with(provider_key_));
  auto ack_tap = rewrite<EnrollmentMessage>(1, to_upper, resign_with(provider_key_));
  // Each tap picks its message by position, so both have to see every message the provider sends:
  // the first changes message 0, the offer, and the second message 1, the ack.
  provider_->set_tap([=](Bytes m) { return ack_tap(*offer_tap(std::move(m))); });
  // The joiner answers with the id as it received it, in upper case. This tap puts the accept back
  // into lower case, to match what the provider compares it with.
  joiner_->set_tap(rewrite<EnrollmentMessage>(
      0, [&](EnrollmentMessage& m) { m.id = lower(m.id); }, resign_with(joiner_key_)));
  auto [p, j] = run();
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(j) << j.error().text();
  // The joiner stores the id as it stood in the offer and does not change it to lower case.
  EXPECT_EQ(j->id, upper(p->id));
  EXPECT_NE(j->id, p->id);
}

// As in the check of the offer, the code depends on the fault: a wrong type or joiner action is
// kErrProtocol, while values that differ from the offer or do not belong in an accept are
// kErrAuthentication.
TEST_F(EnrollmentTest, ProviderChecksTheAccept) {
  struct Case {
    const char* why;
    std::function<void(EnrollmentMessage&)> change;
    std::string_view code;
  } cases[] = {
      {"joinerExpiresAt set", [](auto& m) { m.joiner_expires_at = 5; }, kErrAuthentication},
      {"changed secret", [](auto& m) { m.secret = Blob(Bytes(32, 7)); }, kErrAuthentication},
      {"changed expiry", [](auto& m) { m.expires_at = 1; }, kErrAuthentication},
      {"short joiner nonce", [](auto& m) { m.joiner_nonce = Blob(Bytes(16)); }, kErrAuthentication},
      {"type ack", [](auto& m) { m.type = "ack"; }, kErrProtocol},
      {"wrong joiner action", [](auto& m) { m.joiner_action = "provide"; }, kErrProtocol},
  };
  for (const auto& c : cases) {
    auto [p, j] = memory_pair();
    // Message 0 from the joiner's end is the accept. It is signed again in every case, so a stale
    // signature is not the cause of any refusal here.
    j->set_tap(rewrite<EnrollmentMessage>(0, c.change, resign_with(joiner_key_)));
    auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
    auto [pr, jr] = run_both(
        *p, *j,
        [&] { return enroll(ctx, *p, provider_key_, kFeature, "provide", "", 0, env_at(clock_)); },
        [&] { return enroll(ctx, *j, joiner_key_, kFeature, "join", "", 0, env_at(clock_)); });
    cancel();
    ASSERT_FALSE(pr) << c.why;
    EXPECT_EQ(pr.error().text(), c.code) << c.why;
    EXPECT_EQ(p->sent().size(), 1u) << c.why;  // no ack
  }

  // An accept that names the provider's own key as the joiner's (and is signed with it).
  auto [p, j] = memory_pair();
  Bytes provider_public = public_of(provider_key_);
  // Key and signature are swapped together, so the signature fits the key the accept names. The
  // refusal therefore has to come from noticing that this is the provider's own key. The tap
  // refers to provider_public, which lives until the end of the test.
  j->set_tap(rewrite<EnrollmentMessage>(
      0, [&](EnrollmentMessage& m) { m.joiner_public_key = Blob(provider_public); },
      resign_with(provider_key_)));
  auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
  CancelOnExit end(cancel);
  auto [pr, jr] = run_both(
      *p, *j,
      [&] { return enroll(ctx, *p, provider_key_, kFeature, "provide", "", 0, env_at(clock_)); },
      [&] { return enroll(ctx, *j, joiner_key_, kFeature, "join", "", 0, env_at(clock_)); });
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().text(), kErrAuthentication);
}

TEST_F(EnrollmentTest, JoinerChecksTheAck) {
  // Message 1 from the provider's end is the ack. Its joiner nonce is replaced and the signature
  // renewed, so the joiner has to compare the nonce with the one it sent.
  provider_->set_tap(rewrite<EnrollmentMessage>(
      1, [](EnrollmentMessage& m) { m.joiner_nonce = Blob(Bytes(32, 9)); },
      resign_with(provider_key_)));
  auto [p, j] = run();
  EXPECT_TRUE(p);  // the provider cannot tell: its grant stays pending
  EXPECT_TRUE(p->pending);
  // The two sides end differently: the provider holds a grant and the joiner has none.
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().text(), kErrAuthentication);
}

TEST_F(EnrollmentTest, ExpiryChecks) {
  const int64_t now = clock_.unix_seconds();
  // An expiry equal to the current time is already too late, and -1 has no special meaning; it is
  // refused like any other past time.
  for (int64_t bad : {now, now - 1, int64_t{-1}}) {
    auto r =
        enroll(Context(), *provider_, provider_key_, kFeature, "provide", "", bad, env_at(clock_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kErrExpired);
  }
  // All three calls used the same end, so this covers each of them: the expiry is checked before
  // the offer goes out.
  EXPECT_TRUE(provider_->sent().empty());

  // Expiry reached during the exchange: the provider sees it before the ack.
  struct Ticking final : Clock {
    // Every reading moves the time on by 10 seconds: now, then now + 10, then now + 20. With an
    // expiry of now + 5, the first check passes and a later one fails, without the test having to
    // sleep.
    explicit Ticking(int64_t t) : t(t) {}
    WallTime now() const override {
      return WallTime(std::chrono::seconds(t + 10 * static_cast<int64_t>(reads++)));
    }
    int64_t t;
    // Mutable because now() is const, yet has to count its calls.
    mutable std::atomic<int> reads{0};
  } ticking(now);
  auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
  CancelOnExit end(cancel);
  // Only the provider runs on the ticking clock. The joiner's clock stays at `now`, so it still
  // finds the offer valid and answers it.
  auto [p, j] = run_both(
      *provider_, *joiner_,
      [&] {
        return enroll(ctx, *provider_, provider_key_, kFeature, "provide", "", now + 5,
                      env_at(ticking));
      },
      [&] { return enroll(ctx, *joiner_, joiner_key_, kFeature, "join", "", 0, env_at(clock_)); });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), kErrExpired);
  // The one message is the offer; an ack would have made it two.
  EXPECT_EQ(provider_->sent().size(), 1u);
}

// Two providers each send an offer and then receive one where an accept is due, so both fail on
// the type. Two joiners have nothing to read, so only a time limit can end them.
TEST_F(EnrollmentTest, TwoProvidersOrTwoJoiners) {
  auto [ctx, cancel] = Context::with_timeout(Context(), 5s, real_steady_clock());
  auto [a, b] = run_both(
      *provider_, *joiner_,
      [&] {
        return enroll(ctx, *provider_, provider_key_, kFeature, "provide", "", 0, env_at(clock_));
      },
      [&] {
        return enroll(ctx, *joiner_, joiner_key_, kFeature, "provide", "", 0, env_at(clock_));
      });
  cancel();
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().text(), kErrProtocol);
  EXPECT_EQ(b.error().text(), kErrProtocol);

  // Two joiners both wait for an offer until their callers' contexts end.
  auto [p2, j2] = memory_pair();
  // Short, because these two calls are meant to run into the limit; the 5 seconds used elsewhere
  // would be spent in full.
  auto [short_ctx, short_cancel] = Context::with_timeout(Context(), 200ms, real_steady_clock());
  CancelOnExit end(short_cancel);
  // One joiner runs on another thread so that both wait at the same time.
  auto c = std::async(std::launch::async, [&] {
    return enroll(short_ctx, *p2, provider_key_, kFeature, "join", "", 0, real_env());
  });
  auto d = enroll(short_ctx, *j2, joiner_key_, kFeature, "join", "", 0, real_env());
  for (const auto& r : {c.get(), std::move(d)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kErrTimeout)) << r.error().text();
  }
}

TEST_F(EnrollmentTest, ReceivedMessagesAreReadStrictly) {
  // Prepare a real offer, then hand the joiner variants of its bytes.
  auto offer_text = [&] {
    auto [p, j] = memory_pair();
    // Has no time limit of its own, so the cancel below is what releases the provider from its
    // wait.
    auto [ctx, cancel] = Context::with_cancel(Context());
    CancelOnExit end(cancel);
    auto provider = std::async(std::launch::async, [&] {
      return enroll(ctx, *p, provider_key_, kFeature, "provide", "", 0, env_at(clock_));
    });
    // The provider sends its offer and then waits for an answer that never comes.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Polls for at most 10 seconds, so a provider that sends nothing fails the test and does not
    // hang it.
    while (p->sent().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    cancel();
    (void)provider.get();  // cancelled while waiting for the answer
    const auto sent = p->sent();
    return sent.empty() ? std::string() : std::string(as_chars(sent[0]));
  }();
  ASSERT_FALSE(offer_text.empty()) << "the provider sent no offer";
  // Fills up with trailing spaces, which JSON allows, so only the length changes and not the
  // meaning. `total` must be no less than the length of the offer, or the subtraction wraps
  // around.
  auto padded = [&](size_t total) {
    return offer_text + std::string(total - offer_text.size(), ' ');
  };
  // The first and third cases mark the limit: exactly kMaxMessageSize bytes are accepted and one
  // more is refused. White space before the object is accepted as well, but a second object after
  // it is not. The "extra" case puts an unknown key in front of an otherwise complete offer, so
  // that key alone has to cause the refusal.
  struct Case {
    std::string text;
    std::string_view code;  // empty: the offer is taken (the joiner then waits for the ack)
  } cases[] = {
      {padded(kMaxMessageSize), {}},
      {"\n " + offer_text, {}},
      {padded(kMaxMessageSize + 1), kErrProtocol},
      {"", kErrProtocol},
      {offer_text + "{}", kErrProtocol},
      {"{\"extra\":1," + offer_text.substr(1), kErrProtocol},
      {"[]", kErrProtocol},
      {"{\"type\":\"offer\",\"version\":256}", kErrProtocol},
      {"{\"type\":\"offer\",\"secret\":\"AAAA\"}", kErrProtocol},  // base64 of 3 bytes
      {"{\"type\":\"offer\",\"secret\":\"AAA\"}", kErrProtocol},   // unpadded
  };
  for (const auto& c : cases) {
    auto [p, j] = memory_pair();
    // The text is queued before the joiner starts, so it finds the message at its first read.
    ASSERT_TRUE(j->inject(to_bytes(c.text)));
    // A refused text ends the call straight away. An accepted one leaves the joiner waiting for an
    // ack that nobody sends, so this limit is what ends those cases.
    auto [ctx, cancel] = Context::with_timeout(Context(), 100ms, real_steady_clock());
    auto r = enroll(ctx, *j, joiner_key_, kFeature, "join", "", 0, env_at(clock_));
    cancel();
    ASSERT_FALSE(r);
    if (!c.code.empty()) {
      EXPECT_EQ(r.error().text(), c.code) << c.text.substr(0, 60);
      EXPECT_TRUE(j->sent().empty());
    } else {
      // A timeout is the sign of success here. Together with the one message sent, the accept, it
      // shows that the offer was taken.
      EXPECT_TRUE(r.error().is(kErrTimeout)) << r.error().text();
      EXPECT_EQ(j->sent().size(), 1u);
    }
  }
}

TEST_F(EnrollmentTest, ArgumentAndChannelFaults) {
  SecretBytes short_key(63);
  EXPECT_EQ(enroll(Context(), *provider_, short_key, kFeature, "provide", "", 0, real_env())
                .error()
                .text(),
            kErrInvalidIdentity);
  // In turn: an empty feature, a feature with a line break, an action in the wrong case, and an
  // endpoint of 4097 characters. In each tuple the other values are acceptable, so one argument
  // alone causes the refusal.
  for (auto [feature, action, endpoint] :
       {std::tuple<std::string, std::string, std::string>{"", "provide", ""},
        {"a\nb", "join", ""},
        {"screen", "Provide", ""},
        {"screen", "join", std::string(4097, 'e')}}) {
    EXPECT_EQ(enroll(Context(), *provider_, provider_key_, feature, action, endpoint, 0, real_env())
                  .error()
                  .text(),
              kErrInvalidGrant);
  }
  // Declining checks the feature name as enrolling does, and before it waits for an offer; without
  // a time limit it would otherwise not return.
  EXPECT_EQ(decline_enrollment(Context(), *joiner_, "", real_env()).error().text(),
            kErrInvalidGrant);

  // The failure gets the protocol's own code in front and keeps its cause: is() finds either one,
  // and the text joins them with a colon.
  FailingEntropy broken;
  auto r = enroll(Context(), *provider_, provider_key_, kFeature, "provide", "", 0,
                  env_with(clock_, broken));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrProtocol));
  EXPECT_TRUE(r.error().is("ENTROPY_UNAVAILABLE"));
  EXPECT_EQ(r.error().text(), std::string(kErrProtocol) + ": ENTROPY_UNAVAILABLE");

  // Closing the inbox gives the joiner a channel that has ended, which is reported differently
  // from one that is merely silent.
  joiner_->in().close();
  EXPECT_EQ(
      enroll(Context(), *joiner_, joiner_key_, kFeature, "join", "", 0, real_env()).error().text(),
      kErrInvalidChannel);

  auto [ctx, cancel] = Context::with_timeout(Context(), 100ms, real_steady_clock());
  CancelOnExit end(cancel);
  auto [p2, j2] = memory_pair();
  // Nobody sends an offer to this end, so the decline waits until the 100 ms are over.
  auto silent = decline_enrollment(ctx, *j2, kFeature, real_env());
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is(kErrTimeout));
  EXPECT_TRUE(silent.error().is(kContextDeadlineExceeded));
  // The timeout and the context's error are joined by a line break, unlike the colon used for the
  // entropy failure above.
  EXPECT_EQ(silent.error().text(),
            std::string(kErrTimeout) + "\n" + std::string(kContextDeadlineExceeded));

  auto [cctx, ccancel] = Context::with_cancel(Context());
  // Cancelled before the call begins. Cancellation by the caller comes back as the bare context
  // code, with no protocol code added, so it can be told from a timeout.
  ccancel();
  auto cancelled = enroll(cctx, *j2, joiner_key_, kFeature, "join", "", 0, real_env());
  EXPECT_EQ(cancelled.error().text(), kContextCanceled);
}

}  // namespace
}  // namespace cadrem::savedconnection
