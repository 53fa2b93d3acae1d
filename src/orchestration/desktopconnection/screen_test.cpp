/*
 * Drives screen and remote-control connections through the manager, with two joined peers for
 * whole runs and without a peer for registration, input checks, the key-frame binding and the
 * frame store. In the peer tests each side's run_screen blocks on a thread of its own while the
 * test steers it by phase: approval must be reached before it is approved, and the active phase
 * before options or remote input can succeed. The results are read from the futures, the
 * connection's state and the end word on the other side's channel. Waits on the peers are polled
 * with a bound, so a hang shows up as a failed expectation.
 */
#include "orchestration/desktopconnection/screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/steady_clock.h"
#include "core/testing.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktopconnection/testing/scripted_console.h"
#include "orchestration/desktopconnection/video_frames.h"
#include "platform/display/testing/xvfb.h"
#include "platform/files/testing/home.h"
#include "screen/desktopdeps/capture_library.h"
#include "screen/remoteinput/testing/fake_driver.h"
#include "screen/screenvideo/gpu_reader.h"
#include "screen/screenvideo/protocol.h"
#include "screen/screenvideo/stream_end.h"
#include "screen/screenvideo/testing/capture_display.h"
#include "screen/screenvideo/testing/payload_peers.h"

namespace cadrem::desktopconnection {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using testing::CountingEntropy;

// Names no minutes, so the provider gets the default of 60 that the first test expects; the 64 by
// 64 region gives the picture size it checks.
const std::string kProvide =
    R"(screen.v2:{"source":"region:0:0:64:64","options":{"compression":"direct","fps":30}})";

// One end of a connection with a manager of its own. Two ends in one manager would collide, since
// a second start is refused while one is running.
struct ScreenSide {
  explicit ScreenSide(std::chrono::nanoseconds consent = 300s, InputDriverFactory driver = nullptr)
      : manager(Manager::new_with_custody(Context(), nullptr, env(consent, std::move(driver)))) {}
  Environment env(std::chrono::nanoseconds consent, InputDriverFactory driver) {
    Environment e{real_steady_clock(), entropy, wall, nullptr};
    e.consent_window = consent;
    e.input_driver = std::move(driver);
    return e;
  }
  // An unknown id reads as failed, so waiting for kFailed would also succeed for a record that
  // does not exist.
  Phase phase(const std::string& id) {
    auto s = manager->state(id);
    return s ? s->phase : Phase::kFailed;
  }
  // Waits (bounded) for the phase.
  bool reaches(const std::string& id, Phase p, std::chrono::nanoseconds limit = 60s) {
    // Never set, so waiting on it is a plain pause.
    Event never;
    // Counts the pauses and not the time the checks take: 60 s at 20 ms are 3000 looks, and the
    // real wait can be a little longer.
    for (auto waited = 0ns; waited < limit; waited += 20ms) {
      if (phase(id) == p) return true;
      (void)never.wait_for(20ms);
    }
    // One more look, for a phase reached during the last pause.
    return phase(id) == p;
  }
  // `entropy` and `wall` stand before `manager` because its initializer hands them over through
  // env(); members are built in this order and destroyed in reverse.
  CountingEntropy entropy;
  FakeClock wall{1'798'406'264};  // the statistics' time stamps
  std::shared_ptr<Manager> manager;
};

std::string message_text(const SecretBytes& m) {
  return std::string(reinterpret_cast<const char*>(m.data()), m.size());
}

// Reads the peer's messages until one of the two end words; "" when none comes in time.
std::string end_word(screenvideo::Channel& c, std::chrono::nanoseconds limit = 5s) {
  // One deadline covers the whole loop, so other messages on the way do not extend the wait.
  auto [ctx, cancel] = Context::with_timeout(Context(), limit, real_steady_clock());
  for (;;) {
    auto m = c.incoming().pop(ctx);
    if (!m) return "";
    const std::string s = message_text(*m);
    // Whatever else the peer sent before, such as option or video messages, is skipped.
    if (s == screenvideo::kStoppedMessage || s == screenvideo::kFailedMessage) return s;
  }
}

class ScreenConnection : public screenvideo::testing::CaptureDisplayTest {
 protected:
  // A fatal assertion only leaves the function it stands in, so each step is wrapped to stop the
  // set-up when it fails inside.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CaptureDisplayTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(peers_.connect(ctx_));
  }
  void TearDown() override {
    CaptureDisplayTest::TearDown();
    peers_.close();
  }

  // The task keeps a reference to `s`. The tests declare the sides before the futures, and a
  // future from std::async waits for its task when destroyed, so the side outlives the run.
  std::future<Status> run(ScreenSide& s, const std::string& id,
                          std::shared_ptr<screenvideo::Channel> channel) {
    return std::async(std::launch::async, [this, &s, id, channel] {
      return s.manager->run_screen(ctx_, id, channel, nullptr);
    });
  }

  screenvideo::testing::PayloadPeers peers_;
};

// Follows one connection from registration to the history left after the stop, with the provider
// stopping first.
TEST_F(ScreenConnection, BothSidesActiveThenALocalStopEndsThePeerInOrder) {
  ScreenSide provider, joiner;
  auto p = provider.manager->start("screen", "provide", kProvide);
  auto j = joiner.manager->start("screen", "join", "");
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_TRUE(j) << j.error().text();
  ASSERT_TRUE(p->screen && j->screen);
  EXPECT_EQ(p->phase, Phase::kAnswer);
  EXPECT_EQ(p->screen->minutes, 60);
  // A joiner reports -1 minutes and, once active, shows no expiry, unlike the provider.
  EXPECT_EQ(j->screen->minutes, -1);
  // Screen and remote connections share one limit: a running screen connection also blocks a
  // remote one.
  EXPECT_EQ(code_of(provider.manager->start("remote", "provide", "primary")), kErrAlreadyRunning);

  auto prun = run(provider, p->id, peers_.provider);
  auto jrun = run(joiner, j->id, peers_.viewer);
  ASSERT_TRUE(provider.reaches(p->id, Phase::kApproval));
  ASSERT_TRUE(joiner.reaches(j->id, Phase::kApproval));
  // Frames before approval and activation reach nothing.
  EXPECT_EQ(provider.manager->state(p->id)->screen->frames, 0u);
  EXPECT_TRUE(provider.manager->input(p->id, "approve", ""));
  // The approval is taken once; a repeated "approve" is a state error, while a repeated saved
  // approval further down is accepted.
  EXPECT_EQ(code_of(provider.manager->input(p->id, "approve", "")), kErrInputState);
  EXPECT_TRUE(joiner.manager->approve_saved_connection(j->id));
  ASSERT_TRUE(provider.reaches(p->id, Phase::kActive));
  ASSERT_TRUE(joiner.reaches(j->id, Phase::kActive));

  auto ps = provider.manager->state(p->id);
  EXPECT_FALSE(ps->screen->expires_at.empty());
  EXPECT_TRUE(joiner.manager->state(j->id)->screen->expires_at.empty());
  // Frames arrive on the joiner once it is active.
  Event never;
  // At most 300 pauses of 20 ms, about 6 s, for the first picture.
  for (int i = 0; i < 300 && joiner.manager->state(j->id)->screen->frames == 0; ++i)
    (void)never.wait_for(20ms);
  auto js = joiner.manager->state(j->id);
  EXPECT_GT(js->screen->frames, 0u);
  EXPECT_EQ(js->screen->width, 64);
  auto record = joiner.manager->video_frame(j->id, 0);
  ASSERT_TRUE(record && *record) << code_of(record);
  // Fatal, because the next checks read bytes 0 to 9 directly.
  ASSERT_GE((*record)->size(), 16u);
  EXPECT_EQ(std::string((*record)->begin(), (*record)->begin() + 4), "CVF2");
  // Two bytes, the high one first: 0 * 256 + 64 gives the region's 64.
  EXPECT_EQ((*record)->at(8) * 256 + (*record)->at(9), 64);
  // The provider's local option policy: a frame-rate change is taken, HDR is not ready.
  EXPECT_TRUE(
      provider.manager->input(p->id, "screen-options", R"({"compression":"direct","fps":20})"));
  // The provider's page goes straight through the policy, so the new rate is in the view when
  // input returns.
  EXPECT_EQ(provider.manager->state(p->id)->screen->options.fps, 20);
  // Refused because the two receivers have not both reported HDR as ready; the options in force
  // stay as they were.
  EXPECT_EQ(code_of(provider.manager->input(p->id, "screen-options",
                                            R"({"compression":"light","fps":20,"hdr":true})")),
            kErrHdrReceiver);
  EXPECT_EQ(code_of(joiner.manager->input(j->id, "screen-hdr-capabilities", "maybe")),
            kErrHdrCapabilities);
  // A connection without remote control has no function to send input with, even while active.
  EXPECT_EQ(code_of(joiner.manager->input(j->id, "remote-input", "{}")), kErrInputState);
  // Both sides stamp their statistics in Unix milliseconds of the wall clock they were given.
  for (ScreenSide* side : {&provider, &joiner}) {
    const std::string& id = side == &provider ? p->id : j->id;
    int64_t sampled = 0;
    for (int i = 0; i < 300 && sampled == 0; ++i) {
      auto st = side->manager->state(id);
      if (st && st->screen && st->screen->stats) sampled = st->screen->stats->sampled_at;
      if (sampled == 0) (void)never.wait_for(20ms);
    }
    // The fake clock stands at 1'798'406'264 seconds, and times 1000 that is the expected stamp.
    EXPECT_EQ(sampled, 1'798'406'264'000) << (side == &provider ? "provider" : "joiner");
  }

  // Cancels the provider's connection. Its run reports the cancellation, even if the stream
  // noticed its own close first, while the viewer's run ends on the stopped word.
  EXPECT_TRUE(provider.manager->stop(p->id));
  ASSERT_EQ(jrun.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(code_of(jrun.get()), screenvideo::kErrStopped);
  ASSERT_EQ(prun.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(code_of(prun.get()), kContextCanceled);
  // The close drops the screen view, which is why the frame and statistics callbacks test for it
  // before writing.
  EXPECT_FALSE(provider.manager->state(p->id)->screen);
  EXPECT_EQ(provider.phase(p->id), Phase::kClosed);
  // The history's figures outlive the screen view: when each side became active and the frame
  // bytes its video moved, the viewer's no more than the provider completed.
  auto pend = provider.manager->state(p->id);
  auto jend = joiner.manager->state(j->id);
  // The wall clock is not moved during the test, so the time of activation equals its present
  // reading exactly.
  EXPECT_EQ(pend->active_since, provider.wall.now());
  EXPECT_EQ(jend->active_since, joiner.wall.now());
  ASSERT_TRUE(pend->payload_sent_bytes && jend->payload_received_bytes);
  EXPECT_GT(*jend->payload_received_bytes, 0u);
  EXPECT_LE(*jend->payload_received_bytes, *pend->payload_sent_bytes);
  // Each side fills only its own direction: the provider counts from its statistics, the viewer
  // from the frames it gets.
  EXPECT_FALSE(pend->payload_received_bytes);
  EXPECT_FALSE(jend->payload_sent_bytes);
  EXPECT_EQ(code_of(provider.manager->video_frame(p->id, 0)), kErrVideoNotActive);
  EXPECT_TRUE(joiner.manager->stop(j->id));
}

// The peer here is the bare channel end, so the test itself plays the viewer by sending the failed
// word.
TEST_F(ScreenConnection, APeerFailureIsAnsweredWithStopped) {
  ScreenSide provider;
  auto p = provider.manager->start("screen", "provide", kProvide);
  ASSERT_TRUE(p);
  auto prun = run(provider, p->id, peers_.provider);
  ASSERT_TRUE(provider.reaches(p->id, Phase::kApproval));
  EXPECT_EQ(code_of(provider.manager->run_screen(ctx_, p->id, peers_.provider, nullptr)),
            kErrScreenSessionRunning);
  EXPECT_TRUE(provider.manager->approve_saved_connection(p->id));
  // Approving again through the saved path succeeds without effect while the connection is open;
  // after the stop below it reports the closed connection.
  EXPECT_TRUE(provider.manager->approve_saved_connection(p->id));  // nothing more to do
  ASSERT_TRUE(peers_.viewer->send(ctx_, as_bytes(screenvideo::kFailedMessage)));
  ASSERT_EQ(prun.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(code_of(prun.get()), screenvideo::kErrPeerFailed);
  // The run's result is an error, yet the peer gets the stopped word and not its own failure back.
  EXPECT_EQ(end_word(*peers_.viewer), screenvideo::kStoppedMessage);
  EXPECT_TRUE(provider.manager->stop(p->id));
  EXPECT_EQ(code_of(provider.manager->approve_saved_connection(p->id)), kErrConnectionClosed);
}

// The side uses the real steady clock, so the 300 ms window really passes while nobody approves.
TEST_F(ScreenConnection, NoApprovalWithinTheConsentWindowEndsWithStopped) {
  ScreenSide joiner(300ms);
  auto j = joiner.manager->start("screen", "join", "");
  ASSERT_TRUE(j);
  auto jrun = run(joiner, j->id, peers_.viewer);
  ASSERT_EQ(jrun.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(code_of(jrun.get()), kContextCanceled);
  // Sent although the stream never started, since finish() runs whatever go() returned.
  EXPECT_EQ(end_word(*peers_.provider), screenvideo::kStoppedMessage);
  EXPECT_TRUE(joiner.reaches(j->id, Phase::kClosed));
  // A run for a connection that has ended sends nothing.
  EXPECT_EQ(code_of(joiner.manager->run_screen(ctx_, j->id, peers_.viewer, nullptr)),
            kErrScreenSessionInvalid);
  // The closed record is refused before a pass exists, so nothing reaches the end message; the
  // short limit bounds the wait for silence.
  EXPECT_EQ(end_word(*peers_.provider, 300ms), "");
}

// Checks that a failed release of input outranks an ordinary stop, in the provider's result and in
// the custody it leaves.
TEST_F(ScreenConnection, AReleaseThatFailsAtTheProviderEndsWithFailed) {
  auto driver = std::make_shared<remoteinput::testing::FakeDriver>();
  // The factory takes the place of the X11 driver, so the key lands in the fake, which can be told
  // to refuse the release.
  ScreenSide provider(300s,
                      [driver](std::string_view) -> Result<std::shared_ptr<remoteinput::Driver>> {
                        return driver;
                      });
  ScreenSide joiner;
  auto p = provider.manager->start("remote", "provide", kProvide);
  auto j = joiner.manager->start("remote", "join", "");
  ASSERT_TRUE(p && j);
  auto prun = run(provider, p->id, peers_.provider);
  auto jrun = run(joiner, j->id, peers_.viewer);
  ASSERT_TRUE(provider.reaches(p->id, Phase::kApproval));
  ASSERT_TRUE(joiner.reaches(j->id, Phase::kApproval));
  EXPECT_TRUE(provider.manager->input(p->id, "approve", ""));
  EXPECT_TRUE(joiner.manager->input(j->id, "approve", ""));
  ASSERT_TRUE(provider.reaches(p->id, Phase::kActive));
  ASSERT_TRUE(joiner.reaches(j->id, Phase::kActive));
  // The strict decoder refuses a key it does not know.
  EXPECT_FALSE(joiner.manager->input(j->id, "remote-input", R"({"type":"key","bogus":1})"));
  // Input is authorized once the provider is active too.
  Event never;
  // Starts as a failure so that the loop sends at least once.
  Status sent = fail("not yet");
  // Up to 200 tries with 50 ms between them, about 10 s, as the provider may become active after
  // the joiner.
  for (int i = 0; i < 200 && !sent; ++i) {
    sent =
        joiner.manager->input(j->id, "remote-input", R"({"type":"key","code":"KeyA","down":true})");
    if (!sent) (void)never.wait_for(50ms);
  }
  ASSERT_TRUE(sent) << sent.error().text();
  // A successful send only shows that the key left the joiner, so the driver's record is polled
  // separately.
  for (int i = 0; i < 200; ++i) {
    {
      // The driver is called from the provider's run, on another thread, so its record is read
      // under its lock.
      std::lock_guard lock(driver->mu);
      if (!driver->calls.empty()) break;
    }
    (void)never.wait_for(20ms);
  }
  {
    std::lock_guard lock(driver->mu);
    EXPECT_FALSE(driver->calls.empty());  // the joiner's key reached the provider's driver
  }
  // Switched on only after the key went down. The joiner never sends the key up, so ending the
  // session leaves a release to do, and that one is refused.
  driver->set(driver->refuse_release, true);
  EXPECT_TRUE(joiner.manager->stop(j->id));
  ASSERT_EQ(prun.wait_for(20s), std::future_status::ready);
  const Status result = prun.get();
  // finish() replaces an error by the stop's reason only when it is not this one, so it survives.
  EXPECT_TRUE(!result && result.error().is(screenvideo::kErrInputRelease)) << code_of(result);
  auto ps = provider.manager->state(p->id);
  ASSERT_TRUE(ps->input_custody);
  // The custody stays visible as unresolved after the run, since the release was not achieved.
  EXPECT_EQ(ps->input_custody->status, remoteinput::kStatusUnresolved);
  ASSERT_EQ(jrun.wait_for(10s), std::future_status::ready);
  (void)jrun.get();
  (void)provider.manager->stop(p->id);
}

// Works on the screen run directly, without a manager, because the binding needs only the record.
TEST(KeyframeBinding, ALateReleaseLeavesTheNewerBinding) {
  ManualClock clock;
  // Custody and driver factory stay empty, as no payload run is started.
  ScreenDeps deps{clock, system_clock(), 300s, nullptr, nullptr};
  Snapshot initial;
  initial.id = "x";
  initial.feature = Feature::kScreen;
  initial.screen = ScreenView{};
  auto [ctx, cancel] = Context::with_cancel(Context());
  auto c = ScreenRun::create(initial, ctx, cancel, false, deps);
  ScreenRun& screen = *c->run_as<ScreenRun>();
  int older = 0, newer = 0;
  auto release_older = screen.bind_keyframe([&] { ++older; });
  auto release_newer = screen.bind_keyframe([&] { ++newer; });
  // Released out of order, after the newer binding took its place; only a release that recognizes
  // its own binding can leave the newer one alone.
  release_older();
  EXPECT_TRUE(screen.request_keyframe());
  EXPECT_EQ(newer, 1);
  EXPECT_EQ(older, 0);
  release_newer();
  // A second call of the same release must do nothing.
  release_newer();
  EXPECT_FALSE(screen.request_keyframe());
  cancel();
  // Once the connection is cancelled a new binding is not taken, but its release must still be
  // callable.
  auto late = screen.bind_keyframe([&] { ++newer; });
  EXPECT_FALSE(screen.request_keyframe());
  late();
}

// The registration and the page's input, without a peer.
struct Offline {
  // Time stands still unless a test advances it, so no consent window runs out here.
  ManualClock clock;
  CountingEntropy entropy;
  std::shared_ptr<Manager> manager = Manager::new_with_custody(
      Context(), nullptr, Environment{clock, entropy, system_clock(), nullptr});
};

// Each refusal comes before anything is registered, so the valid start after them is not blocked.
TEST(ScreenStart, RefusalsAndTheView) {
  Offline f;
  EXPECT_EQ(code_of(f.manager->start("screen", "watch", "primary")), kErrActionInvalid);
  EXPECT_EQ(code_of(f.manager->start("screen", "provide", "nonsense")), kErrScreenSourceInvalid);
  // Seven minutes is not a duration that can be chosen, while the -1 used below is.
  EXPECT_EQ(code_of(f.manager->start("screen", "provide", R"(screen.v2:{"minutes":7})")),
            "SCREEN_DURATION_INVALID");
  auto s = f.manager->start("remote", "provide", R"(screen.v2:{"source":"primary","minutes":-1})");
  ASSERT_TRUE(s) << s.error().text();
  const std::string json = to_json(*s);
  const std::string want =
      R"({"screen":{"minutes":-1,"options":{"compression":"light","fps":30},"stats":{)"
      R"("receiverFeedback":false,"pacedFPS":0,"receiverPending":0,"receiverDelayMS":0,)"
      R"("convertMS":0,"driverMS":0,"captureWaitMS":0,"encodeMS":0,"sourceIntervalMS":0,)"
      R"("rttMS":0,"actualFPS":0,"mbps":0,"workMS":0,"scale":0,"jitterMS":0,"sampledAt":0,)"
      R"("options":{"compression":"","fps":0},"backend":""},"video":true,"image":"",)"
      R"("width":0,"height":0,"frames":0,"source":"primary"},"authority":null,"id":")";
  // Compares the exact text, so the order of the fields counts too. It stops where the id's value
  // begins, because that is made anew for each connection.
  EXPECT_EQ(json.substr(0, want.size()), want);
  EXPECT_EQ(code_of(f.manager->start("screen", "join", "")), kErrAlreadyRunning);
  // A closed one no longer counts once its task has ended.
  EXPECT_TRUE(f.manager->stop(s->id));
  EXPECT_TRUE(f.manager->start("screen", "join", ""));
}

// The cases run in turn on one connection that has no payload run. The size limit comes before the
// kind: 65,536 bytes of an unknown kind reach the state error, one byte more is invalid. A zero
// byte passes the text check, a line break does not.
TEST(ScreenInput, ChecksAndStates) {
  Offline f;
  auto s = f.manager->start("screen", "provide", "primary");
  ASSERT_TRUE(s);
  const std::string id = s->id;
  struct Case {
    std::string kind, value, want;
  } cases[] = {
      {"nonsense", std::string(65'536, 'a'), std::string(kErrInputState)},
      {"nonsense", std::string(65'537, 'a'), std::string(kErrInputInvalid)},
      {"approve", "a\rb", std::string(kErrInputInvalid)},
      {"approve", "a\nb", std::string(kErrInputInvalid)},
      {"nonsense", std::string("a\0b", 3), std::string(kErrInputState)},
      {"approve", "", std::string(kErrInputState)},  // not in "approval"
      {"deny", "", std::string(kErrInputState)},
      {"remote-input", "{}", std::string(kErrInputState)},
      {"screen-hdr-capabilities", "true", std::string(kErrInputState)},
      {"screen-options", R"({"compression":"light","fps":30,"hdr":true})",
       std::string(kErrHdrRequiresActive)},
      {"screen-options", R"({"compression":"light","fps":0})", "SCREEN_FPS_INVALID"},
      {"screen-options", R"({"compression":"light","fps":60,"other":1})", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(f.manager->input(id, c.kind, c.value)), c.want)
        << c.kind << " " << c.value.substr(0, 20);
  }
  // Left by the last case, the only one accepted; unlike HDR, a frame rate may be set before the
  // connection is active.
  EXPECT_EQ(f.manager->state(id)->screen->options.fps, 60);
  EXPECT_EQ(code_of(f.manager->input("ffff", "approve", "")), kErrUnknown);
  EXPECT_TRUE(f.manager->stop(id));
  // The same kind of options were taken before the stop, so the refusal comes from the closed
  // record.
  EXPECT_EQ(code_of(f.manager->input(id, "screen-options", R"({"compression":"light","fps":30})")),
            kErrInputState);
}

// Builds a frame with only the fields the store selects by; the content is zeros, and its size
// matters for the byte bound.
screenvideo::Frame frame(uint32_t sequence, bool key, uint8_t codec = 2, size_t bytes = 1) {
  screenvideo::Frame f;
  f.sequence = sequence;
  f.key = key;
  f.codec = codec;
  f.data.assign(bytes, 0);
  return f;
}

// A reader either continues with the direct successor or jumps to a key frame. With 7, 8 and 9
// dependent and 10 a key frame, a reader at 0 gets 10. A reader at 5 gets nothing from a dependent
// 7, because 6 is missing.
TEST(FrameStore, SelectionAndBounds) {
  struct Case {
    const char* name;
    std::vector<screenvideo::Frame> stored;
    uint32_t after;
    std::vector<uint32_t> want;  // what a reader gets in turn from `after`
  } cases[] = {
      {"skips to the key frame",
       {frame(7, false), frame(8, false), frame(9, false), frame(10, true)},
       0,
       {10}},
      {"in order", {frame(1, true), frame(2, false), frame(3, false)}, 0, {1, 2, 3}},
      {"newest picture first", {frame(1, true), frame(2, false), frame(3, true, 4)}, 0, {3}},
      {"waits for a key frame", {frame(7, false)}, 5, {}},
  };
  for (const auto& c : cases) {
    FrameStore s;
    for (const auto& f : c.stored) s.add(f);
    std::vector<uint32_t> got;
    uint32_t after = c.after;
    // Feeds each sequence back as the next `after`, as a real reader does, until nothing is due.
    while (const screenvideo::Frame* f = s.select(after)) {
      got.push_back(f->sequence);
      after = f->sequence;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  FrameStore nine;
  // Taken before the frames are added, as the signal belongs to the state at the time of asking.
  auto woken = nine.changed();
  for (uint32_t i = 1; i <= 9; ++i) nine.add(frame(i, i == 1));
  EXPECT_TRUE(woken->is_set());
  EXPECT_EQ(nine.size(), kStoredFrames);
  // Frame 2 is no key frame and still goes to a reader at 1, so it is held and follows directly.
  EXPECT_EQ(nine.select(1)->sequence, 2u);
  FrameStore big;
  // Two frames of 40,000,000 bytes exceed the byte bound together, so the older one goes, even
  // though it is the key frame.
  big.add(frame(1, true, 2, 40'000'000));
  big.add(frame(2, false, 2, 40'000'000));
  EXPECT_EQ(big.size(), 1u);
  // The newest frame stays although it is large, and a reader that already has 1 can go on with
  // it.
  EXPECT_EQ(big.select(1)->sequence, 2u);
}

}  // namespace
}  // namespace cadrem::desktopconnection
