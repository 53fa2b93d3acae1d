/*
 * Fixes the key table and the event JSON, then runs real owners, none of them bound to a custody
 * slot, against a fake driver that records its calls. The fixture gives each test a manual clock
 * and a session it can cancel. The owner's worker is a real thread, so tests that depend on it
 * wait for a notice or for the clock to be entered. take() empties the record, so each comparison
 * covers only the calls since the one before.
 */
#include "screen/remoteinput/owner.h"

#include <gtest/gtest.h>

#include <set>

#include "core/testing.h"
#include "screen/remoteinput/errors.h"
#include "screen/remoteinput/testing/events.h"
#include "screen/remoteinput/testing/fake_driver.h"

namespace cadrem::remoteinput {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using testing::button;
using testing::FakeDriver;
using testing::FakeWheelDriver;
using testing::key;
using testing::move;
using testing::typed;
using testing::wheel;

TEST(KeyCode, NamesAndCodes) {
  const std::pair<const char*, int> known[] = {
      {"F10", 0x79},  {"F1", 0x70},          {"F12", 0x7B},   {"KeyA", 0x41},
      {"KeyZ", 0x5A}, {"Digit0", 0x30},      {"Quote", 0xDE}, {"MetaLeft", 0x5B},
      {"End", 0x23},  {"ControlRight", 0xA3}};
  for (auto [name, code] : known) EXPECT_EQ(key_code(name), code) << name;
  // Names match exactly: numbers outside F1 to F12, a leading zero, another case or a surplus
  // letter are all refused.
  for (const char* name : {"F13", "F0", "F01", "Key1", "keya", "KeyAA", "", "Digit"}) {
    EXPECT_FALSE(key_code(name)) << name;
  }
  auto names = key_code_names();
  EXPECT_EQ(names.size(), 84u);
  // The set drops duplicates, so an equal size shows that the 84 names are distinct.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 84u);
  for (const auto& n : names) EXPECT_TRUE(key_code(n)) << n;
}

TEST(EventJson, LeavesOutEmptyFieldsInTheFixedOrder) {
  // Button 0 is left out like any zero field, so the text for button 0 does not name a button at
  // all.
  EXPECT_EQ(marshal_event(button(0, true, 100, 200)),
            R"({"type":"button","x":100,"y":200,"down":true})");
  // Every field is set, which shows the whole order: type, x, y, button, code, delta, down.
  Event all{"key", 1, 2, 2, "KeyA", -5, true};
  EXPECT_EQ(marshal_event(all),
            R"({"type":"key","x":1,"y":2,"button":2,"code":"KeyA","delta":-5,"down":true})");
  // The type is written even when it is empty.
  EXPECT_EQ(marshal_event(Event{}), R"({"type":""})");
}

class OwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bare Context cannot end and an owner would refuse it, so the session is a cancellable
    // child.
    auto [c, cancel] = Context::with_cancel(Context());
    ctx_ = c;
    cancel_ = cancel;
  }
  void TearDown() override { cancel_(); }
  std::shared_ptr<Owner> make(std::shared_ptr<FakeDriver> d) {
    auto o = Owner::new_for_session(ctx_, d, clock_);
    EXPECT_TRUE(o) << o.error().text();
    return o ? *o : nullptr;
  }
  // Waits (in real time) for the owner's task to report a close.
  std::optional<CloseNotice> notice(Owner& o) {
    auto n = o.close_notices().pop_for(10s);
    if (!n) return std::nullopt;
    return *n;
  }

  // Owners keep a reference to this clock. As locals of a test body they are gone before the
  // fixture is.
  ManualClock clock_;
  Context ctx_;
  Canceler cancel_;
};

TEST_F(OwnerTest, SetUpRefusals) {
  auto d = std::make_shared<FakeDriver>();
  EXPECT_EQ(code_of(Owner::new_for_session(Context(), d, real_steady_clock())), kErrLeaseInvalid);
  EXPECT_EQ(code_of(Owner::new_for_session(ctx_, nullptr, real_steady_clock())), kErrLeaseInvalid);
  d->refuse_check = true;
  EXPECT_EQ(code_of(Owner::new_for_session(ctx_, d, real_steady_clock())), testing::kErrFake);
  // The driver still refuses its check here, so getting the cancel error shows that the session is
  // looked at first.
  cancel_();
  EXPECT_EQ(code_of(Owner::new_for_session(ctx_, d, real_steady_clock())), kContextCanceled);
}

TEST_F(OwnerTest, RefusedEventsCloseWithoutANoticeAndReleaseWhatIsHeld) {
  struct Case {
    Event e;
    bool wheel_driver;
    std::string_view code;
  };
  const Case cases[] = {
      {wheel(0), true, kErrWheelInvalid},          {wheel(1201), true, kErrWheelInvalid},
      {wheel(-1201), true, kErrWheelInvalid},      {wheel(120), false, kErrWheelInvalid},
      {button(3, true), false, kErrButtonInvalid}, {key("keya", true), false, kErrKeyInvalid},
      {typed("tap"), false, kErrEventInvalid},     {Event{}, false, kErrEventInvalid},
  };
  for (const Case& c : cases) {
    std::shared_ptr<FakeDriver> d =
        c.wheel_driver ? std::make_shared<FakeWheelDriver>() : std::make_shared<FakeDriver>();
    auto o = make(d);
    // A held key gives the close something to release.
    ASSERT_TRUE(o->apply(key("ShiftLeft", true)));
    auto r = o->apply(c.e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << c.e.type << " " << c.e.delta;
    // The refused event leaves no trace of its own: the record holds only the key going down and
    // the release by the close.
    EXPECT_EQ(d->take(), (std::vector<std::string>{"key ShiftLeft down", "key ShiftLeft up"}));
    // A refused event closes with the explicit reason, which leaves no notice.
    EXPECT_FALSE(o->latest_close_notice());
    EXPECT_TRUE(o->apply(move(1, 1)).error().is(kErrLeaseEnded));
    EXPECT_TRUE(o->finalize());
  }
  // Both limits are themselves allowed; the cases above refuse 1201 and -1201.
  for (int32_t delta : {1200, -1200}) {
    auto d = std::make_shared<FakeWheelDriver>();
    auto o = make(d);
    EXPECT_TRUE(o->apply(wheel(delta)));
    EXPECT_EQ(d->take(), std::vector<std::string>{"wheel " + std::to_string(delta)});
    EXPECT_TRUE(o->finalize());
  }
}

TEST_F(OwnerTest, HeldStateDecidesTheDriverCalls) {
  auto d = std::make_shared<FakeDriver>();
  auto o = make(d);
  EXPECT_TRUE(o->apply(key("KeyA", false)));  // not held: nothing
  EXPECT_TRUE(o->apply(button(0, false)));    // already up: nothing, not even a move
  EXPECT_TRUE(d->take().empty());
  EXPECT_TRUE(o->apply(key("KeyA", true)));
  EXPECT_TRUE(o->apply(key("KeyA", true)));      // auto-repeat
  EXPECT_TRUE(o->apply(button(2, true, 5, 6)));  // moves first
  // The second button-down is dropped, while the second key-down above reaches the driver.
  EXPECT_TRUE(o->apply(button(2, true, 5, 6)));
  EXPECT_EQ(d->take(), (std::vector<std::string>{"key KeyA down", "key KeyA down", "move 5 6",
                                                 "button 2 down"}));
  Event release = typed("release");
  EXPECT_TRUE(o->apply(release));
  auto up = d->take();
  // Compared as sets, so the test does not depend on the order of the releases.
  EXPECT_EQ(std::set<std::string>(up.begin(), up.end()),
            (std::set<std::string>{"key KeyA up", "button 2 up"}));  // one entry each
  // Accepted because a release that succeeds leaves the owner open.
  EXPECT_TRUE(o->apply(key("KeyB", true)));
  // A button whose move fails is not sent; the owner closes and lets the key go.
  d->set(d->refuse_move, true);
  EXPECT_EQ(code_of(o->apply(button(0, true))), testing::kErrFake);
  // The 10 and 20 are the default position of button(). There is no button entry, since the failed
  // move ends the event before the button call.
  EXPECT_EQ(d->take(), (std::vector<std::string>{"key KeyB down", "move 10 20", "key KeyB up"}));
  EXPECT_TRUE(o->finalize());
}

TEST_F(OwnerTest, RateWindowOf480Events) {
  auto d = std::make_shared<FakeDriver>();
  auto o = make(d);
  ASSERT_TRUE(o->apply(key("KeyA", true)));
  // KeyA was event 1, so these moves are events 2 to 480 and fill the window.
  for (int i = 2; i <= 480; ++i) ASSERT_TRUE(o->apply(move(1, 2))) << i;
  // One millisecond short of a new window, so the next event is number 481 of the old one. Guard
  // checks set off by the advance are not in the record, as the fake only counts them.
  clock_.advance(999ms);
  (void)d->take();
  EXPECT_EQ(code_of(o->apply(move(1, 2))), kErrRateLimit);
  EXPECT_EQ(d->take(), std::vector<std::string>{"key KeyA up"});

  // A second owner has a window of its own, which starts with its first event.
  auto o2 = make(d);
  for (int i = 1; i <= 480; ++i) ASSERT_TRUE(o2->apply(move(1, 2)));
  // Exactly one second is enough, because the window ends at its full length and not after it.
  clock_.advance(1s);  // a new window
  EXPECT_TRUE(o2->apply(move(1, 2)));
  EXPECT_TRUE(o2->finalize());
  EXPECT_TRUE(o->finalize());
}

TEST_F(OwnerTest, GuardClosesOnAFailingCheckAfterOneInterval) {
  auto d = std::make_shared<FakeDriver>();
  auto o = make(d);
  // Taken before the key goes down, so that the wait it causes shows up as a further entry.
  const uint64_t before = clock_.entries();
  ASSERT_TRUE(o->apply(key("KeyA", true)));
  ASSERT_TRUE(clock_.wait_for_entries(before + 1));  // the guard waits for its time
  // Refused only from here on, because apply runs the same check and the key-down had to pass it.
  d->set(d->refuse_check, true);
  clock_.advance(99ms);
  // At 99 ms the guard is not due; the 50 ms are real time in which a notice sent too early would
  // show up.
  EXPECT_FALSE(o->close_notices().pop_for(50ms));
  clock_.advance(1ms);
  auto n = notice(*o);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->reason, kCloseGuardFailure);
  EXPECT_TRUE(n->cause && n->cause->is(testing::kErrFake));
  // The driver refuses its check but still takes the key-up, so the release itself succeeds.
  EXPECT_FALSE(n->release_error);
  EXPECT_EQ(d->take(), (std::vector<std::string>{"key KeyA down", "key KeyA up"}));
  EXPECT_TRUE(o->finalize());
}

TEST_F(OwnerTest, SessionEndClosesWithOneNoticeAndTheKeyGoesUp) {
  auto d = std::make_shared<FakeDriver>();
  auto o = make(d);
  ASSERT_TRUE(o->apply(key("KeyA", true)));
  // No event follows the cancel, so it is the worker that closes the owner.
  cancel_();
  auto n = notice(*o);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->reason, kCloseLeaseEnded);
  // The cause joins both errors, so it matches either code.
  EXPECT_TRUE(n->cause->is(kErrLeaseEnded) && n->cause->is(kContextCanceled));
  EXPECT_FALSE(n->release_error);
  EXPECT_EQ(d->take(), (std::vector<std::string>{"key KeyA down", "key KeyA up"}));
  auto r = o->apply(move(1, 1));
  EXPECT_TRUE(r.error().is(kErrLeaseEnded));
  EXPECT_TRUE(o->finalize());
  // The later apply and finalize find the owner closed and add no second notice.
  EXPECT_FALSE(o->close_notices().try_pop());
}

TEST_F(OwnerTest, AfterFinalizeNothingReachesTheDriver) {
  auto d = std::make_shared<FakeDriver>();
  auto o = make(d);
  ASSERT_TRUE(o->apply(key("KeyA", true)));
  d->set(d->refuse_release, true);
  // The owner is still open, so finalize closes it; the refused key-up leaves KeyA held and its
  // error becomes the final result.
  auto f = o->finalize();
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(testing::kErrFake));
  (void)d->take();
  // Once sealed, close gives the kept error back instead of trying the key again.
  EXPECT_EQ(o->close().error(), f.error());
  auto r = o->apply(key("KeyB", true));
  // A late event reports the ended lease and the failed release together.
  EXPECT_TRUE(r.error().is(kErrLeaseEnded) && r.error().is(testing::kErrFake));
  EXPECT_EQ(o->finalize().error(), f.error());
  EXPECT_TRUE(d->take().empty());
}

TEST_F(OwnerTest, AnUnboundOwnerRetriesItsReleaseAtEachClose) {
  auto d = std::make_shared<FakeDriver>();
  auto o = make(d);
  ASSERT_TRUE(o->apply(key("KeyA", true)));
  d->set(d->refuse_release, true);
  Event release = typed("release");
  auto r = o->apply(release);  // fails, closes and tries once more
  EXPECT_EQ(code_of(r), testing::kErrFake);
  // The first key-up comes from the release event, the second from the close that follows its
  // failure.
  EXPECT_EQ(d->take(), (std::vector<std::string>{"key KeyA down", "key KeyA up", "key KeyA up"}));
  d->set(d->refuse_release, false);
  // KeyA is still held, so this close tries a third time; its success clears the kept error and
  // finalize succeeds too.
  EXPECT_TRUE(o->close());
  EXPECT_EQ(d->take(), std::vector<std::string>{"key KeyA up"});
  EXPECT_TRUE(o->finalize());
}

}  // namespace
}  // namespace cadrem::remoteinput
