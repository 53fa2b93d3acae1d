/*
 * Drives a creator and a joiner against each other in one process, passing every frame by hand and
 * moving time with a fake clock. Pair sets up both sides and offers steps that build on each
 * other: to_verification first, then attempt for each code, then finish for a delivery. The tests
 * follow the whole route with repeats, then wrong codes, persistence intents, misplaced calls,
 * forged frames, inbound limits and deadlines. Refusals are checked by error text and usually by
 * the phase left behind, since a refused frame may either change nothing or close the exchange.
 */
#include "pairing/shortpairing/exchange.h"

#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"
#include "pairing/shortpairing/testing/pairing.h"

namespace cadrem::shortpairing {
namespace {

using testing::kWords;
// Has the 32 bytes that approve insists on; a later test shows 31 being refused.
const Bytes kSecret(32, 0xc3);

// For frames known to be well formed: the parse result is used without a check.
std::string type_of(const Bytes& f) { return std::string(message_type_text(parse(f)->type)); }

// A creator and a joiner on one test clock, with the frames carried by hand.
struct Pair {
  // Declared before the exchanges because they hold a reference to it. Members are destroyed in
  // reverse order, so the clock goes last.
  FakeClock clock;
  std::unique_ptr<Exchange> c, j;

  // Giving the joiner other words yields two sides whose keys do not match.
  explicit Pair(PersistenceIntent ci = {}, PersistenceIntent ji = {},
                const char* joiner_words = kWords) {
    c = *Exchange::new_with_intent(true, kWords, ci, clock);
    j = *Exchange::new_with_intent(false, joiner_words, ji, clock);
  }

  // hello, approval and challenge: the joiner is left in "verification".
  void to_verification() {
    Bytes hello = *j->request();
    // The star unwraps the result, so this expects success with no frame to send. Elsewhere two
    // stars also unwrap the frame itself.
    ASSERT_FALSE(*c->handle(hello));
    ASSERT_EQ(c->state().phase, Phase::kApproval);
    Bytes challenge = *c->approve(kSecret, "screen");
    auto r = j->handle(challenge);
    ASSERT_TRUE(r) << r.error().text();
    // A fatal assertion leaves only this helper; the calling test carries on.
    ASSERT_EQ(j->state().phase, Phase::kVerification);
  }

  // Plays the user who reads the code from the creator's screen, as no frame carries it.
  std::string code() { return c->state().verification_code; }
  // Differs from the real code whatever was drawn: "0000" gives "0001" and anything else gives
  // "0000".
  std::string wrong_code() { return code() == "0000" ? "0001" : "0000"; }

  // One attempt up to the creator's answer ("reject" or "delivery").
  Bytes attempt(const std::string& code) {
    // Needs a joiner in verification. A reject handed back to it restores that phase, so attempts
    // can follow one another.
    Bytes init = *j->confirm(code);
    Bytes response = **c->handle(init);
    EXPECT_EQ(type_of(response), "pake-response");
    Bytes confirm = **j->handle(response);
    EXPECT_EQ(type_of(confirm), "pake-confirm");
    return **c->handle(confirm);
  }

  // Delivery, acknowledgement and its report.
  void finish(const Bytes& delivery) {
    Bytes ack = **j->handle(delivery);
    EXPECT_EQ(type_of(ack), "delivery-ack");
    EXPECT_EQ(j->state().phase, Phase::kAcknowledging);
    // The joiner completes on this report, before the creator has seen the acknowledgement; the
    // creator completes when it handles the frame.
    j->sent(ack);
    EXPECT_EQ(j->state().phase, Phase::kCompleted);
    EXPECT_FALSE(*c->handle(ack));
    EXPECT_EQ(c->state().phase, Phase::kCompleted);
  }
};

TEST(Exchange, WholeRouteWithRepeats) {
  Pair p;
  Snapshot fresh = p.c->state();
  EXPECT_EQ(fresh.phase, Phase::kIdle);
  EXPECT_EQ(fresh.attempts_remaining, 4);
  // Before approval only the whole life of 300 s applies; approval then shortens the deadline to a
  // step of 180 s.
  EXPECT_EQ(fresh.deadline, p.clock.now() + std::chrono::seconds(300));

  Bytes hello = *p.j->request();
  EXPECT_FALSE(*p.c->handle(hello));
  Bytes challenge = *p.c->approve(kSecret, "screen");
  EXPECT_EQ(p.c->state().verification_code.size(), 4u);
  // A repeated hello gets the challenge again; the joiner ignores a repeated challenge.
  EXPECT_EQ(**p.c->handle(hello), challenge);
  EXPECT_FALSE(*p.j->handle(challenge));
  EXPECT_FALSE(*p.j->handle(challenge));
  // Holds exactly because the creator cuts its deadline to the whole milliseconds that the
  // challenge announces.
  EXPECT_EQ(p.j->state().deadline, p.c->state().deadline);
  EXPECT_EQ(p.j->state().mode, "screen");
  EXPECT_TRUE(p.j->state().verification_code.empty());

  Bytes init = *p.j->confirm(p.code());
  Bytes response = **p.c->handle(init);
  // A repeat has to return the identical frame: a fresh response would carry a new public message
  // and break the attempt under way.
  EXPECT_EQ(**p.c->handle(init), response);
  Bytes confirm = **p.j->handle(response);
  EXPECT_EQ(**p.j->handle(response), confirm);
  Bytes delivery = **p.c->handle(confirm);
  EXPECT_EQ(type_of(delivery), "delivery");
  EXPECT_EQ(**p.c->handle(confirm), delivery);
  EXPECT_EQ(p.c->state().phase, Phase::kDelivering);
  EXPECT_EQ(p.c->remote_intent(), PersistenceIntent{});

  Bytes ack = **p.j->handle(delivery);
  EXPECT_EQ(**p.j->handle(delivery), ack);
  // The secret has arrived but cannot be taken until the acknowledgement is reported as sent.
  EXPECT_EQ(p.j->take_secret().error().text(), kInvitationNotReady);
  // Reporting a different frame must not complete the exchange.
  p.j->sent(hello);
  EXPECT_EQ(p.j->state().phase, Phase::kAcknowledging);
  p.j->sent(ack);
  EXPECT_EQ(p.j->state().phase, Phase::kCompleted);
  EXPECT_FALSE(*p.c->handle(ack));
  EXPECT_EQ(p.c->state().phase, Phase::kCompleted);
  EXPECT_TRUE(p.c->state().verification_code.empty());
  EXPECT_FALSE(p.c->retry());

  // Still answering a repeated delivery after completion.
  EXPECT_EQ(**p.j->handle(delivery), ack);
  auto got = p.j->take_secret_with_intent();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(equal_bytes(got->secret, kSecret));
  EXPECT_EQ(got->mode, "screen");
  // The first call moved the secret out, so the second finds none. The creator is refused because
  // of its role.
  EXPECT_EQ(p.j->take_secret_with_intent().error().text(), kInvitationNotReady);
  EXPECT_EQ(p.c->take_secret_with_intent().error().text(), kInvitationNotReady);
}

TEST(Exchange, WrongCodeThenRightCode) {
  Pair p;
  p.to_verification();
  Bytes reject = p.attempt(p.wrong_code());
  auto r = parse(reject);
  EXPECT_EQ(r->type, MessageType::kReject);
  // The creator went from 4 to 3 when it accepted the init, and the reject passes that number on.
  EXPECT_EQ(r->attempts_remaining, 3);
  EXPECT_FALSE(r->invalidated);
  EXPECT_FALSE(*p.j->handle(reject));
  EXPECT_EQ(p.j->state().phase, Phase::kVerification);
  EXPECT_EQ(p.j->state().attempts_remaining, 3);
  EXPECT_EQ(p.c->state().phase, Phase::kVerification);

  Bytes delivery = p.attempt(p.code());
  ASSERT_EQ(type_of(delivery), "delivery");
  p.finish(delivery);
  // Stays at 3 although the second init took the creator down to 2: a delivery carries no count,
  // so the joiner learns of it only through rejects.
  EXPECT_EQ(p.j->state().attempts_remaining, 3);
  EXPECT_TRUE(equal_bytes(p.j->take_secret()->secret, kSecret));
}

TEST(Exchange, FourWrongCodesExhaustBothSides) {
  Pair p;
  p.to_verification();
  const std::string wrong = p.wrong_code();
  // The rejects count 3, 2, 1, 0, and only the one with 0 is marked as invalidated. Each has to be
  // handled by the joiner before it can confirm again.
  for (int expected = 3; expected >= 0; --expected) {
    Bytes reject = p.attempt(wrong);
    auto r = parse(reject);
    ASSERT_EQ(r->type, MessageType::kReject);
    EXPECT_EQ(r->attempts_remaining, expected);
    EXPECT_EQ(r->invalidated, expected == 0);
    EXPECT_FALSE(*p.j->handle(reject));
  }
  EXPECT_EQ(p.c->state().phase, Phase::kExhausted);
  EXPECT_EQ(p.j->state().phase, Phase::kExhausted);
  EXPECT_EQ(p.j->state().attempts_remaining, 0);
  EXPECT_TRUE(p.c->state().verification_code.empty());
  EXPECT_EQ(p.j->confirm(wrong).error().text(), kConfirmState);
  EXPECT_EQ(p.j->take_secret().error().text(), kInvitationNotReady);
  // Exhaustion wipes the stored frame along with the code, so nothing is left to repeat.
  EXPECT_FALSE(p.c->retry());
}

TEST(Exchange, PersistenceIntents) {
  const PersistenceIntent none{}, ci{true, 1893456000}, ji{true, 1800000000};
  // The joiner's wish travels in its init, so the creator learns it in every case. The creator's
  // wish is sealed into the delivery only when both asked, so in the third case neither side
  // learns of any.
  struct Case {
    PersistenceIntent creator, joiner, creator_learns, joiner_learns;
  } cases[] = {
      {ci, ji, ji, ci},
      {none, ji, ji, none},
      {ci, none, none, none},
      {none, none, none, none},
  };
  for (const Case& k : cases) {
    Pair p(k.creator, k.joiner);
    p.to_verification();
    Bytes init = *p.j->confirm(p.code());
    EXPECT_EQ(parse(init)->durable, k.joiner.requested);
    Bytes confirm = **p.j->handle(**p.c->handle(init));
    Bytes delivery = **p.c->handle(confirm);
    // The creator's intent is still inside the unopened delivery at this point.
    EXPECT_EQ(p.j->remote_intent(), none);
    p.finish(delivery);
    EXPECT_EQ(p.c->remote_intent(), k.creator_learns);
    EXPECT_EQ(p.j->remote_intent(), k.joiner_learns);
    auto got = p.j->take_secret_with_intent();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->intent, k.joiner_learns);
    EXPECT_TRUE(equal_bytes(got->secret, kSecret));
  }
}

TEST(Exchange, OperationsInTheWrongState) {
  Pair p;
  EXPECT_EQ(p.c->request().error().text(), kRequestState);
  EXPECT_EQ(p.c->approve(kSecret, "screen").error().text(), kApprovalState);
  // The code is well formed, so it is the phase that refuses it.
  EXPECT_EQ(p.j->confirm("1234").error().text(), kConfirmState);
  Bytes hello = *p.j->request();
  EXPECT_EQ(p.j->request().error().text(), kRequestState);
  EXPECT_FALSE(*p.c->handle(hello));
  // The length, the mode and the role are each refused in turn, and the approval further down
  // still succeeds because none of them moved the phase.
  EXPECT_EQ(p.c->approve(Bytes(31, 1), "screen").error().text(), kApprovalState);
  EXPECT_EQ(p.c->approve(kSecret, "video").error().text(), kApprovalState);
  EXPECT_EQ(p.j->approve(kSecret, "screen").error().text(), kApprovalState);

  // Another joiner's hello is ignored once the creator left "idle".
  auto other = *Exchange::new_with_intent(false, kWords, {}, p.clock);
  EXPECT_FALSE(*p.c->handle(*other->request()));
  EXPECT_EQ(p.c->state().phase, Phase::kApproval);

  Bytes challenge = *p.c->approve(kSecret, "screen");
  EXPECT_FALSE(*other->handle(challenge));  // another request id: ignored
  EXPECT_EQ(other->state().phase, Phase::kWaiting);
  ASSERT_FALSE(*p.j->handle(challenge));
  // Too long, not all digits, too short and empty. None of these uses up a confirmation, so the
  // right code still works below.
  for (const char* bad : {"12345", "12a4", "123", ""}) {
    EXPECT_EQ(p.j->confirm(bad).error().text(), kConfirmState) << bad;
  }
  EXPECT_EQ(p.c->confirm("1234").error().text(), kConfirmState);
  EXPECT_TRUE(p.j->confirm(p.code()));
  // No second attempt while one is under way.
  EXPECT_EQ(p.j->confirm(p.code()).error().text(), kConfirmState);
}

TEST(Exchange, ForgedChallengesAndRejects) {
  {
    // The hello carries no proof, so the creator accepts it; the mismatch in the words shows only
    // when the joiner checks the challenge.
    Pair p({}, {}, "abandon ability about");
    Bytes hello = *p.j->request();
    EXPECT_FALSE(*p.c->handle(hello));
    Bytes challenge = *p.c->approve(kSecret, "screen");
    EXPECT_EQ(p.j->handle(challenge).error().text(), kChallengeInvalid);
    EXPECT_EQ(p.j->state().phase, Phase::kWaiting);
  }
  {
    Pair p;
    Bytes hello = *p.j->request();
    EXPECT_FALSE(*p.c->handle(hello));
    Bytes challenge = *p.c->approve(kSecret, "screen");
    // One second past the announced 180 s but well within the joiner's own 300 s, so the joiner is
    // still open and it is the announced deadline that fails.
    p.clock.advance(std::chrono::seconds(181));
    EXPECT_EQ(p.j->handle(challenge).error().text(), kInvitationExpired);
    EXPECT_EQ(p.j->state().phase, Phase::kWaiting);
  }
  Pair p;
  p.to_verification();
  Bytes reject = p.attempt(p.wrong_code());
  auto r = *parse(reject);
  // Keeps the real request and attempt ids, so the frame reaches the proof check and is not
  // ignored earlier.
  auto forged = [&](int64_t remaining, bool invalidated, const std::string& proof) {
    return frame(MessageType::kReject, r.request_id,
                 {{"attemptId", r.attempt_id},
                  {"attemptsRemaining", remaining},
                  {"invalidated", invalidated},
                  {"proof", proof}});
  };
  // Another key, or a changed count under the genuine proof.
  EXPECT_EQ(p.j->handle(forged(3, false, encode(Bytes(32, 1)))).error().text(), kRejectionInvalid);
  // A count of 2 is lower than the joiner's 4 and so gets as far as the proof, which was made for
  // 3 and no longer matches.
  EXPECT_EQ(p.j->handle(forged(2, false, r.proof)).error().text(), kRejectionInvalid);
  EXPECT_EQ(p.j->state().phase, Phase::kConfirming);
  EXPECT_FALSE(*p.j->handle(reject));
  EXPECT_EQ(p.j->state().attempts_remaining, 3);
  // The same count again is ignored.
  EXPECT_FALSE(*p.j->handle(reject));
  EXPECT_EQ(p.j->state().attempts_remaining, 3);
}

TEST(Exchange, TamperedDeliveriesCloseTheJoiner) {
  // Rebuilds a genuine delivery with one bit flipped, in the ciphertext for 0 and in the
  // confirmation for 1. The other fields stay valid, so each case fails at its own check.
  auto redo = [](const Bytes& delivery, int which) {
    Message m = *parse(delivery);
    Bytes ct = *decode(m.ciphertext, -1);
    Bytes conf = *decode(m.confirmation, 32);
    if (which == 0) ct[0] ^= 1;
    if (which == 1) conf[0] ^= 1;
    return frame(MessageType::kDelivery, m.request_id,
                 {{"attemptId", m.attempt_id},
                  {"confirmation", encode(conf)},
                  {"iv", m.iv},
                  {"ciphertext", encode(ct)}});
  };
  // Indexed by the same number as the change above.
  std::string_view codes[] = {kDeliveryInvalid, pairingcrypto::kConfirmationInvalid};
  for (int which : {0, 1}) {
    Pair p;
    p.to_verification();
    Bytes delivery = p.attempt(p.code());
    auto r = p.j->handle(redo(delivery, which));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), codes[which]);
    EXPECT_EQ(p.j->state().phase, Phase::kClosed);
    // The untouched delivery comes too late: the failed one closed the exchange and wiped its
    // attempt.
    EXPECT_EQ(p.j->handle(delivery).error().text(), kExchangeEnded);
    EXPECT_EQ(p.j->take_secret().error().text(), kExchangeEnded);
  }
  // A forged acknowledgement is refused and changes nothing.
  Pair p;
  p.to_verification();
  Bytes delivery = p.attempt(p.code());
  Bytes ack = **p.j->handle(delivery);
  Message a = *parse(ack);
  // Names the right attempt, so only the proof can be the reason for the refusal.
  Bytes bad = frame(MessageType::kDeliveryAck, a.request_id,
                    {{"attemptId", a.attempt_id}, {"proof", encode(Bytes(32, 0))}});
  EXPECT_EQ(p.c->handle(bad).error().text(), kAckInvalid);
  EXPECT_EQ(p.c->state().phase, Phase::kDelivering);
  EXPECT_FALSE(*p.c->handle(ack));
  EXPECT_EQ(p.c->state().phase, Phase::kCompleted);
}

TEST(Exchange, InboundLimitsAndRestarts) {
  {
    Pair p;
    Bytes hello = *p.j->request();
    // Repeats count like any other frame: 256 are accepted, the next one closes the exchange, and
    // the one after that finds it ended.
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(p.c->handle(hello)) << i;
    EXPECT_EQ(p.c->handle(hello).error().text(), kInboundLimit);
    EXPECT_EQ(p.c->state().phase, Phase::kClosed);
    EXPECT_EQ(p.c->handle(hello).error().text(), kExchangeEnded);
  }
  {
    Pair p;
    const Bytes big(16384, ' ');
    // 255 frames of 16384 bytes make 4177920. The last frame adds 16385 and reaches 4194305, one
    // byte over the limit, while the frame count of 256 is still allowed.
    for (int i = 0; i < 255; ++i) ASSERT_FALSE(p.c->handle(big));  // counted, then refused
    EXPECT_EQ(p.c->handle(Bytes(16385, ' ')).error().text(), kInboundLimit);
  }
  for (MessageType type : {MessageType::kRefresh, MessageType::kRestart}) {
    Pair p;
    p.to_verification();
    Members members;
    // The value does not matter, since handle closes on the type alone.
    if (type == MessageType::kRestart) members["proof"] = encode(Bytes(32, 0));
    // Whatever the request identifier.
    auto r = p.j->handle(frame(type, "ZZZZZZZZZZZZZZZZ", members));
    EXPECT_EQ(r.error().text(), kRefreshRequiresNewSession);
    EXPECT_EQ(p.j->state().phase, Phase::kClosed);
  }
}

TEST(Exchange, DeadlinesCloseAndWipe) {
  Pair p;
  p.to_verification();
  p.finish(p.attempt(p.code()));
  // The step deadline after approval is 180 s; a completed exchange still closes then.
  p.clock.advance(std::chrono::seconds(180));
  // Exactly 180 s is enough, because a deadline counts as passed once it is reached. Reading the
  // state is what closes the joiner here.
  Snapshot s = p.j->state();
  EXPECT_EQ(s.phase, Phase::kClosed);
  // Completion does not preserve the secret: left untaken, it is wiped at the deadline.
  EXPECT_EQ(p.j->take_secret().error().text(), kExchangeEnded);
  EXPECT_FALSE(p.j->retry());
  EXPECT_EQ(p.c->state().phase, Phase::kClosed);
  EXPECT_TRUE(p.c->state().verification_code.empty());

  // limit_deadline only brings the end forward.
  FakeClock clock;
  auto e = *Exchange::new_with_intent(true, kWords, {}, clock);
  // 600 s lies beyond the 300 s the exchange already has, so it is ignored.
  e->limit_deadline(clock.now() + std::chrono::seconds(600));
  EXPECT_EQ(e->state().deadline, clock.now() + std::chrono::seconds(300));
  e->limit_deadline(clock.now() + std::chrono::seconds(60));
  EXPECT_EQ(e->state().deadline, clock.now() + std::chrono::seconds(60));
  e->limit_deadline(std::nullopt);
  EXPECT_EQ(e->state().deadline, clock.now() + std::chrono::seconds(60));
  // Its driver expires it: the deadline while ahead, nothing once it has closed.
  const WallTime end = clock.now() + std::chrono::seconds(60);
  // One nanosecond early still returns the deadline, and reaching it closes the exchange.
  EXPECT_EQ(e->expire_due(end - std::chrono::nanoseconds(1)), end);
  EXPECT_EQ(e->expire_due(end), std::nullopt);
  EXPECT_EQ(e->state().phase, Phase::kClosed);
  EXPECT_EQ(e->expire_due(end), std::nullopt);

  EXPECT_EQ(Exchange::new_with_intent(true, "two words", {}, system_clock()).error().text(),
            kWordsInvalid);
  // An expiry without a request for persistence is refused at construction.
  EXPECT_EQ(Exchange::new_with_intent(true, kWords, {false, 7}, system_clock()).error().text(),
            kDurableInvalid);
}

}  // namespace
}  // namespace cadrem::shortpairing
