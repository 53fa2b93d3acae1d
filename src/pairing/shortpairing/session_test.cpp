/*
 * Exercises Session over in-memory carriers, from refused attaches through the full pairing route
 * to bad frames, lost carriers and stuck sends. Sessions joins a creator and a joiner through one
 * carrier pair, while other cases attach a single side and play the far end by hand. The drivers
 * run on their own tasks, so the tests poll with eventually or wait on done before they check
 * results. A fake wall clock moves the exchange deadline and resend window; a manual steady clock
 * moves the send bound.
 */
#include "pairing/shortpairing/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/testing.h"
#include "core/testing_carriers.h"
#include "pairing/shortpairing/testing/pairing.h"

namespace cadrem::shortpairing {
namespace {

using namespace std::chrono_literals;

const Bytes kApprovedSecret(32, 0x3c);

using cadrem::testing::MemoryCarrier;
using test_support::eventually;
using testing::kWords;
using MemoryTransport = MemoryCarrier;

// Closing one end closes its own queue only: the other side sees its carrier fail, while its
// queue stays open.
MemoryCarrier::Pair transport_pair() {
  cadrem::testing::MemoryCarrierOptions o;
  o.wait_when_full = false;
  o.close_ends_both = false;
  return MemoryCarrier::pair(std::move(o));
}

// Frames that do not parse are skipped, not counted as failures.
int count_type(const std::vector<Bytes>& frames, std::string_view type) {
  int n = 0;
  for (const Bytes& f : frames) {
    if (auto m = parse(f); m && message_type_text(m->type) == type) ++n;
  }
  return n;
}

// Both sides share one carrier pair, and the fixture keeps its own references so that tests can
// read sent frames and inject new ones while the sessions run.
struct Sessions {
  std::shared_ptr<MemoryTransport> ct, jt;
  std::unique_ptr<Session> c, j;
  Sessions(const Context& ctx = Context::background()) {
    std::tie(ct, jt) = transport_pair();
    c = std::move(*Session::attach(ctx, true, kWords, ct, system_clock(), real_steady_clock()));
    // Capitals and extra blanks differ from kWords on purpose; the pairing works only if both
    // spellings count as the same words.
    j = std::move(*Session::attach(ctx, false, "  Abandon ABILITY able", jt, system_clock(),
                                   real_steady_clock()));
  }
  // The first wait is needed because the creator reaches approval through its driver, and the
  // second because the code can be confirmed only once the joiner asks for it. It returns void
  // because the ASSERT macros leave the function with a bare return.
  void approve() {
    ASSERT_TRUE(eventually([&] { return c->state().phase == Phase::kApproval; }));
    ASSERT_TRUE(c->approve(kApprovedSecret, "collaboration"));
    ASSERT_TRUE(eventually([&] { return j->state().phase == Phase::kVerification; }));
  }
  std::string code() { return c->state().verification_code; }
};

TEST(Session, AttachRefusals) {
  auto [a, b] = transport_pair();
  EXPECT_EQ(Session::attach(Context::background(), true, kWords, nullptr, system_clock(),
                            real_steady_clock())
                .error()
                .text(),
            kTransportInvalid);
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  cancel();
  EXPECT_EQ(
      Session::attach(ctx, true, kWords, a, system_clock(), real_steady_clock()).error().text(),
      kContextCanceled);
  EXPECT_EQ(Session::attach(Context::background(), true, "two words", a, system_clock(),
                            real_steady_clock())
                .error()
                .text(),
            kWordsInvalid);
  // Nothing was started: the transport was neither used nor closed.
  EXPECT_EQ(a->closes(), 0);
  EXPECT_TRUE(a->sent().empty());

  auto [limited, stop] = Context::with_timeout(Context::background(), 60s, real_steady_clock());
  auto s = Session::attach(limited, true, kWords, a, system_clock(), real_steady_clock());
  ASSERT_TRUE(s);
  // The caller's 60 s cap the exchange's deadline. The lower bound leaves one second for the time
  // that passes between making the context and reading the state.
  auto left = (*s)->state().deadline - system_clock().now();
  EXPECT_LE(left, 60s);
  EXPECT_GT(left, 59s);
  stop();
}

TEST(Session, WholeRouteOverMemoryTransports) {
  Sessions s;
  s.approve();
  EXPECT_EQ(s.j->state().mode, "collaboration");
  ASSERT_TRUE(s.j->confirm(s.code()));
  ASSERT_TRUE(eventually([&] {
    return s.j->state().phase == Phase::kCompleted && s.c->state().phase == Phase::kCompleted;
  }));
  // The exchange stays readable after the driver ended on completion... and keeps answering.
  Bytes delivery;
  for (const Bytes& f : s.ct->sent()) {
    if (parse(f)->type == MessageType::kDelivery) delivery = f;
  }
  ASSERT_FALSE(delivery.empty());
  // Counted before the injection, so the wait below needs at least one ack beyond those already
  // sent. The joiner can still answer because completion alone does not end the driver's loop.
  const int acks = count_type(s.jt->sent(), "delivery-ack");
  ASSERT_TRUE(s.jt->inject(delivery));
  // The creator's own repeats may bring more acks, and other frames may come between them.
  ASSERT_TRUE(eventually([&] { return count_type(s.jt->sent(), "delivery-ack") > acks; }));
  std::vector<Bytes> sent_acks;
  for (const Bytes& f : s.jt->sent()) {
    if (auto m = parse(f); m && m->type == MessageType::kDeliveryAck) sent_acks.push_back(f);
  }
  ASSERT_GE(sent_acks.size(), 2u);
  // Equal bytes show that a repeated delivery gets the same ack again, not a newly made one.
  EXPECT_EQ(sent_acks.back(), sent_acks[sent_acks.size() - 2]);

  auto got = s.j->take_secret_with_intent();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(equal_bytes(got->secret, kApprovedSecret));
  EXPECT_EQ(got->mode, "collaboration");
  // The secret is handed out once; a second take is refused although the session is still open.
  EXPECT_EQ(s.j->take_secret_with_intent().error().text(), kInvitationNotReady);
  EXPECT_FALSE(s.j->err());
  EXPECT_FALSE(s.c->err());

  // Close twice, from two tasks at once.
  std::thread t([&] { s.j->close(); });
  s.j->close();
  t.join();
  s.c->close();
  // Completion left both loops running, so done is set here as a result of close.
  EXPECT_TRUE(s.j->done().wait_for(5s));
  EXPECT_TRUE(s.c->done().wait_for(5s));
  EXPECT_EQ(s.j->state().phase, Phase::kClosed);
}

TEST(Session, WrongCodeThenRight) {
  Sessions s;
  s.approve();
  // Picks a code that is certain to differ: 0000, or 0001 when the real code is 0000.
  std::string wrong = s.code() == "0000" ? "0001" : "0000";
  ASSERT_TRUE(s.j->confirm(wrong));
  // Waiting for the count to reach 3 keeps the second confirm from overtaking the first one's
  // result.
  ASSERT_TRUE(eventually([&] { return s.j->state().attempts_remaining == 3; }));
  EXPECT_EQ(s.j->state().phase, Phase::kVerification);
  ASSERT_TRUE(s.j->confirm(s.code()));
  ASSERT_TRUE(eventually([&] { return s.j->state().phase == Phase::kCompleted; }));
  EXPECT_TRUE(equal_bytes(s.j->take_secret()->secret, kApprovedSecret));
}

TEST(Session, CloseRightAfterCompletionWipesTheSecret) {
  Sessions s;
  s.approve();
  ASSERT_TRUE(s.j->confirm(s.code()));
  ASSERT_TRUE(eventually([&] { return s.j->state().phase == Phase::kCompleted; }));
  s.j->close();
  // No wait is needed, since close ends the exchange before it returns. The error differs from the
  // one for a secret already taken.
  EXPECT_EQ(s.j->take_secret_with_intent().error().text(), kExchangeEnded);
}

TEST(Session, JoinerRepeatsHelloWithinItsWindow) {
  FakeClock clock(1'700'000'000);
  // Two separate pairs: the joiner's hello goes to far, which no session reads, so it stays
  // unanswered and the creator has nothing to reply to.
  auto [jt, far] = transport_pair();
  auto [ct, far2] = transport_pair();
  auto j = *Session::attach(Context::background(), false, kWords, jt, clock, real_steady_clock());
  auto c = *Session::attach(Context::background(), true, kWords, ct, clock, real_steady_clock());
  // One hello goes out at the start and one at each 500 ms tick, so three take about a second.
  ASSERT_TRUE(eventually([&] { return jt->sent().size() >= 3; }, 5s));
  EXPECT_EQ(count_type(jt->sent(), "hello"), static_cast<int>(jt->sent().size()));
  EXPECT_TRUE(ct->sent().empty());
  // Past the 15-second window the joiner stays silent.
  clock.advance(16s);
  // Longer than one tick, so a repeat that had passed the window check before the jump can go out
  // before the count is taken. The 1100 ms sleep then spans two ticks.
  std::this_thread::sleep_for(600ms);
  size_t n = jt->sent().size();
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(jt->sent().size(), n);
  // Retry opens a new window.
  ASSERT_TRUE(j->retry());
  // Retry itself accounts for one frame; the second must come from a tick inside the reopened
  // window.
  EXPECT_TRUE(eventually([&] { return jt->sent().size() >= n + 2; }, 5s));
}

TEST(Session, EndsOnBadFramesAndLostTransports) {
  {
    auto [jt, ct] = transport_pair();
    auto j = *Session::attach(Context::background(), false, kWords, jt, system_clock(),
                              real_steady_clock());
    ASSERT_TRUE(ct->in().pop_for(5s));  // the hello
    ASSERT_TRUE(jt->inject(to_bytes("not json")));
    ASSERT_TRUE(j->done().wait_for(5s));
    ASSERT_TRUE(j->err());
    EXPECT_EQ(j->err()->text(), kFrameInvalid);
    // The driver closes the transport before it sets done, so this holds as soon as the wait
    // returns.
    EXPECT_TRUE(jt->ended());
    EXPECT_EQ(j->state().phase, Phase::kClosed);
  }
  {
    // The carrier failed while its queue stays open.
    FakeClock clock;
    auto [jt, ct] = transport_pair();
    auto j = *Session::attach(Context::background(), false, kWords, jt, clock, real_steady_clock());
    // Ending the carrier before the hello is out could make the first send fail and record another
    // error.
    ASSERT_TRUE(ct->in().pop_for(5s));  // the hello
    jt->end();
    ASSERT_TRUE(j->done().wait_for(5s));
    // The fake clock has not moved, so the deadline is still ahead and the loss counts as a closed
    // transport.
    EXPECT_EQ(j->err()->text(), kTransportClosed);
  }
  {
    FakeClock clock;
    auto [jt, ct] = transport_pair();
    auto j = *Session::attach(Context::background(), false, kWords, jt, clock, real_steady_clock());
    ASSERT_TRUE(ct->in().pop_for(5s));
    // With the deadline passed, the driver may wake for it or for the carrier's end; both paths
    // compare the clock with the deadline and record expiry.
    clock.advance(301s);
    jt->end();
    ASSERT_TRUE(j->done().wait_for(5s));
    EXPECT_EQ(j->err()->text(), kInvitationExpired);
  }
  {
    // No more frames will arrive: a quiet end.
    auto [jt, ct] = transport_pair();
    auto j = *Session::attach(Context::background(), false, kWords, jt, system_clock(),
                              real_steady_clock());
    // A closed, empty queue breaks the loop without recording a failure.
    jt->in().close();
    ASSERT_TRUE(j->done().wait_for(5s));
    EXPECT_FALSE(j->err());
    EXPECT_EQ(j->state().phase, Phase::kClosed);
  }
  {
    // The caller's deadline passes.
    auto [jt, ct] = transport_pair();
    // The same 300 ms limit the session's context and the exchange's deadline; whichever the
    // driver meets first, the error is expiry.
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 300ms, real_steady_clock());
    auto j = *Session::attach(ctx, false, kWords, jt, system_clock(), real_steady_clock());
    ASSERT_TRUE(j->done().wait_for(5s));
    EXPECT_EQ(j->err()->text(), kInvitationExpired);
  }
}

TEST(Session, ASendThatNeverReturnsIsAbandoned) {
  auto [jt, ct] = transport_pair();
  jt->block_sends();
  ManualClock steady;
  const SteadyTime start = steady.now();
  auto j = *Session::attach(Context::background(), false, kWords, jt, system_clock(), steady);
  // The hello's send bound is set when the send begins, which this thread cannot see: move the
  // clock a second at a time until the session gives up.
  for (int i = 0; i < 60 && !j->done().wait_for(20ms); ++i) steady.advance(1s);
  ASSERT_TRUE(j->done().is_set());
  EXPECT_GE(steady.now() - start, kSendBound);
  ASSERT_TRUE(j->err());
  // The send's own error is recorded unchanged; only the end of the session's context is turned
  // into expiry.
  EXPECT_EQ(j->err()->text(), kContextDeadlineExceeded);
}

}  // namespace
}  // namespace cadrem::shortpairing
