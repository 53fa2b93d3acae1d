/*
 * Exercises the registry and its slots together with real owners over fake drivers, each test on
 * its own registry so that nothing carries over through process_custody(). Sessions are
 * cancellable contexts whose end raises the barrier; the tests then check which calls are refused,
 * what the views show and when slots leave the list.
 */
#include "screen/remoteinput/custody.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "screen/remoteinput/errors.h"
#include "screen/remoteinput/owner.h"
#include "screen/remoteinput/testing/events.h"
#include "screen/remoteinput/testing/fake_driver.h"

namespace cadrem::remoteinput {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using testing::FakeDriver;
using testing::key;

// Cancels on leaving scope; tests also cancel earlier, so the canceler may run twice.
struct Session {
  Context ctx;
  Canceler cancel;
  Session() { std::tie(ctx, cancel) = Context::with_cancel(Context()); }
  ~Session() { cancel(); }
};

TEST(Custody, EpochsLimitAndCancel) {
  auto c = Custody::create();
  EXPECT_EQ(marshal_custody_snapshots(c->snapshots()), "[]");
  Session s;
  std::vector<std::shared_ptr<CustodySlot>> slots;
  // Sixteen is kMaxSlots, and epochs run from 1 because the counter is raised before use.
  for (int i = 0; i < 16; ++i) {
    auto slot = c->reserve(s.ctx);
    ASSERT_TRUE(slot) << i;
    EXPECT_EQ((*slot)->epoch(), uint64_t(i + 1));
    slots.push_back(*slot);
  }
  // The refusal comes before the counter moves, so it uses up no epoch and the next success gets
  // 17.
  EXPECT_EQ(code_of(c->reserve(s.ctx)), kErrCustodyLimit);
  EXPECT_EQ(marshal_custody_snapshot(c->snapshots()[0]),
            R"({"epoch":1,"status":"reserved","heldKeys":0,"heldButtons":0,"attempts":0,)"
            R"("operationPending":false})");
  slots[3]->cancel();
  EXPECT_EQ(slots[3]->snapshot().status, kStatusCancelled);
  auto next = c->reserve(s.ctx);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->epoch(), 17u);  // never reused
  auto list = c->snapshots();
  ASSERT_EQ(list.size(), 16u);
  // With epoch 4 gone the list runs 1, 2, 3, 5, so index 3 now holds epoch 5.
  EXPECT_EQ(list[2].epoch, 3u);
  EXPECT_EQ(list[3].epoch, 5u);
  EXPECT_EQ(list.back().epoch, 17u);
  // This cancels slots[3] a second time, which must do nothing.
  for (auto& slot : slots) slot->cancel();
  (*next)->cancel();
  EXPECT_TRUE(c->snapshots().empty());
}

TEST(Custody, ReservationRefusals) {
  auto c = Custody::create();
  EXPECT_EQ(code_of(c->reserve(Context())), kErrCustodyState);  // can never end
  Session ended;
  ended.cancel();
  // The context's own error comes back, not a custody code.
  EXPECT_EQ(code_of(c->reserve(ended.ctx)), kContextCanceled);
  EXPECT_TRUE(c->snapshots().empty());
}

TEST(Custody, AnEndedReservationIsPendingAndHoldsTheBarrierUntilCancelled) {
  auto c = Custody::create();
  Session a, b;
  auto slot = c->reserve(a.ctx);
  ASSERT_TRUE(slot);
  a.cancel();
  // Taking the snapshot is what turns the reserved view into a pending one.
  auto view = (*slot)->snapshot();
  EXPECT_EQ(view.status, kStatusPending);
  EXPECT_EQ(view.error, kErrCustodyPending);
  EXPECT_EQ(code_of(c->reserve(b.ctx)), kErrCustodyPending);
  // Session b is live, but the slot was reserved under a, which has ended. The refusal also
  // removes the slot, and that lifts the barrier for the next reservation.
  EXPECT_EQ(
      code_of((*slot)->new_for_session(b.ctx, std::make_shared<FakeDriver>(), real_steady_clock())),
      kErrCustodyPending);
  EXPECT_EQ((*slot)->snapshot().status, kStatusCancelled);
  auto again = c->reserve(b.ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->epoch(), 2u);
  (*again)->cancel();
}

TEST(Custody, OwnerBindingAndARelease) {
  auto c = Custody::create();
  Session s;
  auto slot = c->reserve(s.ctx);
  ASSERT_TRUE(slot);
  auto d = std::make_shared<FakeDriver>();
  auto o = (*slot)->new_for_session(s.ctx, d, real_steady_clock());
  ASSERT_TRUE(o) << o.error().text();
  // This refusal must leave the first binding intact, which the apply below depends on.
  EXPECT_EQ(code_of((*slot)->new_for_session(s.ctx, d, real_steady_clock())),
            kErrCustodyState);  // already bound
  ASSERT_TRUE((*o)->apply(key("KeyA", true)));
  auto view = (*slot)->snapshot();
  EXPECT_EQ(view.status, kStatusActive);
  EXPECT_EQ(view.held_keys, 1);
  // begin_input raises this flag, so it must be down again once the event is done.
  EXPECT_FALSE(view.operation_pending);
  // A second session injects beside the first.
  Session s2;
  auto slot2 = c->reserve(s2.ctx);
  ASSERT_TRUE(slot2);
  auto o2 = (*slot2)->new_for_session(s2.ctx, d, real_steady_clock());
  ASSERT_TRUE(o2);
  EXPECT_TRUE((*o2)->apply(key("KeyB", true)));
  EXPECT_TRUE((*o)->finalize());
  view = (*slot)->snapshot();
  EXPECT_EQ(view.status, kStatusReleased);
  // One release pass found KeyA held.
  EXPECT_EQ(view.attempts, 1u);
  (*slot)->cancel();  // nothing: it is gone
  EXPECT_EQ(c->snapshots().size(), 1u);
  EXPECT_TRUE((*o2)->finalize());
  EXPECT_TRUE(c->snapshots().empty());
}

TEST(Custody, AFailedReleaseStaysUnresolvedAndBlocksEveryoneElse) {
  auto c = Custody::create();
  Session s, other;
  auto d = std::make_shared<FakeDriver>();
  auto d2 = std::make_shared<FakeDriver>();
  // The second session is set up first, because nothing can be reserved once the other slot is
  // unresolved.
  auto slot2 = c->reserve(other.ctx);
  ASSERT_TRUE(slot2);
  auto o2 = (*slot2)->new_for_session(other.ctx, d2, real_steady_clock());
  ASSERT_TRUE(o2);
  auto slot = c->reserve(s.ctx);
  ASSERT_TRUE(slot);
  auto o = (*slot)->new_for_session(s.ctx, d, real_steady_clock());
  ASSERT_TRUE(o);
  ASSERT_TRUE((*o)->apply(key("KeyA", true)));
  // With the release refused, KeyA is still held when the owner closes, which is the case publish
  // marks unresolved.
  d->set(d->refuse_release, true);
  auto f = (*o)->finalize();
  ASSERT_FALSE(f);
  auto view = (*slot)->snapshot();
  EXPECT_EQ(view.status, kStatusUnresolved);
  EXPECT_EQ(view.error, kErrReleaseFailed);
  EXPECT_EQ(view.held_keys, 1);
  (*slot)->cancel();  // an owner is bound: nothing
  EXPECT_EQ((*slot)->snapshot().status, kStatusUnresolved);
  Session later;
  EXPECT_EQ(code_of(c->reserve(later.ctx)), kErrCustodyPending);
  // The session already active closes at its next event, releasing what it holds.
  auto r = (*o2)->apply(key("KeyB", true));
  EXPECT_EQ(code_of(r), kErrCustodyPending);
  auto n = (*o2)->latest_close_notice();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->reason, kCloseGuardFailure);
  // KeyB was refused before it reached the driver.
  EXPECT_TRUE(d2->take().empty());
  EXPECT_TRUE((*o2)->finalize());
  EXPECT_EQ(c->snapshots().size(), 1u);  // the unresolved one, for good
  // Empties the record, so the last check sees only what the repeated finalize does.
  d->take();
  EXPECT_FALSE((*o)->finalize());
  EXPECT_TRUE(d->take().empty());
}

// No event follows KeyA, so the close has to come from the owner's own guard, which runs on the
// manual clock; the 10s is only a bound on the wait.
TEST(Custody, GuardOfAHeldKeyClosesWhenAnotherSlotEnds) {
  ManualClock clock;
  auto c = Custody::create();
  Session s, other;
  auto held = c->reserve(s.ctx);
  ASSERT_TRUE(held);
  auto d = std::make_shared<FakeDriver>();
  auto o = (*held)->new_for_session(s.ctx, d, clock);
  ASSERT_TRUE(o);
  ASSERT_TRUE((*o)->apply(key("KeyA", true)));
  auto ending = c->reserve(other.ctx);
  ASSERT_TRUE(ending);
  other.cancel();  // its slot is now ending: the barrier is up
  clock.advance(100ms);
  auto n = (*o)->close_notices().pop_for(10s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->reason, kCloseGuardFailure);
  EXPECT_TRUE(n->cause->is(kErrCustodyPending));
  // Closing also lets go of the held key.
  EXPECT_EQ(d->take(), (std::vector<std::string>{"key KeyA down", "key KeyA up"}));
  EXPECT_TRUE((*o)->finalize());
  (*ending)->cancel();
}

TEST(Custody, Redaction) {
  // The error matches none of the expected codes, so a copy that let it through would fail;
  // attempts of 3 must survive unchanged.
  CustodySnapshot base{7, "active", 2, 1, 3, true, "SOMETHING"};
  struct Case {
    std::string status;
    int64_t keys, buttons;
    uint64_t epoch;
    std::optional<std::string> error;  // none: refused
  };
  // The last three rows sit on the limits: 87 keys with 3 buttons pass, while 88 keys or 4 buttons
  // are refused.
  const Case cases[] = {
      {"active", 2, 1, 7, ""},
      {"released", 0, 0, 7, ""},
      {"reserved", 0, 0, 7, ""},
      {"cancelled", 0, 0, 7, ""},
      {"pending", 2, 1, 7, std::string(kErrCustodyPending)},
      {"unresolved", 2, 1, 7, std::string(kErrReleaseFailed)},
      {"gone", 0, 0, 7, std::nullopt},
      {"active", 0, 0, 0, std::nullopt},
      {"active", 87, 3, 7, ""},
      {"active", 88, 0, 7, std::nullopt},
      {"active", 0, 4, 7, std::nullopt},
  };
  for (const Case& c : cases) {
    CustodySnapshot s = base;
    s.status = c.status;
    s.held_keys = c.keys;
    s.held_buttons = c.buttons;
    s.epoch = c.epoch;
    auto r = redact_custody_snapshot(s);
    ASSERT_EQ(r.has_value(), c.error.has_value()) << c.status << " " << c.keys;
    if (!r) continue;
    EXPECT_EQ(r->error, *c.error) << c.status;
    EXPECT_EQ(r->attempts, 3u);
  }
  EXPECT_FALSE(redact_custody_snapshot(std::nullopt));
}

}  // namespace
}  // namespace cadrem::remoteinput
