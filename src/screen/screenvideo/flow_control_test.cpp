/*
 * Checks the epoch, flow-control and automatic-quality rules with made-up times and samples, so no
 * test sleeps or opens a stream. Time is a plain SteadyTime value that each test moves forward
 * itself, which lets it land exactly on a limit or just past it. Most tests drive one object
 * through a sequence, so later expectations depend on the calls before them. The flight-limit
 * cases are independent of each other.
 */
#include "screen/screenvideo/flow_control.h"

#include <gtest/gtest.h>

#include "screen/screenvideo/auto_quality.h"
#include "screen/screenvideo/epochs.h"

namespace cadrem::screenvideo {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Options with(std::string compression, int64_t fps, int64_t max_height = 0) {
  Options o;
  o.compression = std::move(compression);
  o.fps = fps;
  o.max_height = max_height;
  return o;
}

TEST(RequestEpochs, AttemptsRequestsRetainAndComplete) {
  {
    RequestEpochState e;
    EXPECT_EQ(e.attempt(with("direct", 30), 640, 480), (std::pair<uint64_t, bool>{0, false}));
    EXPECT_EQ(e.attempt(with("direct", 30), 640, 480), (std::pair<uint64_t, bool>{0, false}));
    // The height changed from 480 to 360. Only the first observation of "direct" is exempt, so
    // this change opens epoch 1.
    EXPECT_EQ(e.attempt(with("direct", 30), 640, 360), (std::pair<uint64_t, bool>{1, true}));
  }
  RequestEpochState e;
  EXPECT_EQ(e.attempt(with("light", 30), 640, 480), (std::pair<uint64_t, bool>{1, true}));
  // The same profile again opens nothing; epoch 1 is simply still pending.
  EXPECT_EQ(e.attempt(with("light", 30), 640, 480), (std::pair<uint64_t, bool>{1, true}));
  EXPECT_EQ(e.attempt(with("light", 30), 640, 360), (std::pair<uint64_t, bool>{2, true}));
  EXPECT_FALSE(e.complete(1));  // older
  EXPECT_FALSE(e.complete(0));
  EXPECT_TRUE(e.complete(2));
  EXPECT_FALSE(e.complete(2));  // once
  // With the profile unchanged and epoch 2 completed, there is nothing to force.
  EXPECT_EQ(e.attempt(with("light", 30), 640, 360), (std::pair<uint64_t, bool>{0, false}));
  e.retain(1);  // older: nothing
  EXPECT_EQ(e.attempt(with("light", 30), 640, 360).first, 0u);
  e.retain(2);  // the newest, completed: pending again
  EXPECT_EQ(e.attempt(with("light", 30), 640, 360).first, 2u);
  EXPECT_EQ(e.request(), 3u);  // replaces the pending one
  EXPECT_EQ(e.ensure_pending(), 3u);
  EXPECT_TRUE(e.complete(3));
  EXPECT_EQ(e.ensure_pending(), 4u);
  // A pending request before the first observation is not doubled by it.
  RequestEpochState f;
  EXPECT_EQ(f.request(), 1u);
  EXPECT_EQ(f.attempt(with("light", 30), 10, 10).first, 1u);
}

// The defaults describe a viewer that keeps up: nothing pending and 10 ms of delay, both inside
// the bounds of flight_limit.
ReceiverSample fresh_report(SteadyTime now, uint32_t pending = 0, uint32_t delay = 10) {
  return ReceiverSample{ReceiverReport{pending, delay}, now};
}

TEST(FlightLimit, FromRoundTripFrameRateAndReport) {
  const SteadyTime now = SteadyTime(seconds(100));
  const ReceiverSample ok = fresh_report(now);
  // The two round trips around 16,666,666 ns lie on either side of one 60 fps interval: the exact
  // interval gives 1 + 1 = 2, and one nanosecond more rounds up to 2 + 1 = 3. The 200 ms case is
  // cut to 80 ms and so equals the case before it. At 120 fps, 80 ms makes 10 intervals and 11
  // frames, which the cap brings down to 8.
  struct Case {
    Options o;
    int64_t rtt;
    ReceiverSample s;
    uint32_t limit;
  } cases[] = {
      {with("light", 60), 20'000'000, ok, 3},
      {with("light", 60), 80'000'000, ok, 6},
      {with("light", 60), 200'000'000, ok, 6},
      {with("light", 60), 16'666'666, ok, 2},
      {with("light", 60), 16'666'667, ok, 3},
      {with("light", 120), 80'000'000, ok, 8},
      {with("light", 30), 40'000'000, ok, 3},
      {with("direct", 60), 80'000'000, ok, 2},
      {with("terminal", 60), 80'000'000, ok, 2},
      {with("light", 60), 80'000'000, fresh_report(now, 0, 25), 2},
      {with("light", 60), 80'000'000, fresh_report(now, 2, 10), 2},
      {with("light", 60), 0, ok, 2},
      {with("light", 60), 80'000'000, ReceiverSample{}, 2},
      {with("light", 60), 80'000'000, fresh_report(now - seconds(3)), 2},
      {with("light", 0), 80'000'000, ok, 2},
      {with("light", 121), 80'000'000, ok, 2},
  };
  int i = 0;
  for (const Case& c : cases) EXPECT_EQ(flight_limit(c.o, c.rtt, c.s, now), c.limit) << i++;
}

TEST(Pacer, SlowsForALaggingDecoderAndRecoversStepByStep) {
  ReceiverPacer pacer;
  SteadyTime now = SteadyTime(seconds(10));
  // No report: the target rate.
  EXPECT_EQ(pacer.period(60, ReceiverSample{}, now), nanoseconds(16'666'666));
  auto report = [&](uint32_t pending, uint32_t delay) {
    return ReceiverSample{ReceiverReport{pending, delay}, now};
  };
  (void)pacer.period(60, report(0, 60), now);
  // One lagging report takes a tenth off the target: 0.9 × 60 = 54.
  EXPECT_DOUBLE_EQ(pacer.rate(), 54);
  // Each pass carries a newer report, so each one counts. The floor is reached after ten of them,
  // and the other thirty show that the rate stays there.
  for (int i = 0; i < 40; ++i) {
    now += milliseconds(250);
    (void)pacer.period(60, report(0, 60), now);
  }
  EXPECT_DOUBLE_EQ(pacer.rate(), 20);  // never below 20
  // Recovery: one step per second, the larger of 8 % and 2 frames.
  const double steps[] = {22, 24, 26, 28.08};
  for (double want : steps) {
    now += milliseconds(500);
    (void)pacer.period(60, report(1, 10), now);  // too soon
    now += milliseconds(500);
    (void)pacer.period(60, report(1, 10), now);
    EXPECT_NEAR(pacer.rate(), want, 1e-9);
  }
  // A stale report sets the target again at once.
  const ReceiverSample stale = report(0, 60);
  // The report was stamped before this step, so it is now 4 s old, past the 3 s for which a report
  // counts.
  now += seconds(4);
  EXPECT_EQ(pacer.period(60, stale, now), nanoseconds(16'666'666));
  EXPECT_DOUBLE_EQ(pacer.rate(), 60);
}

TEST(CaptureScale, StepsDownPerTwoSecondsWhileTooSlowAndResetsOnACompressionChange) {
  SteadyTime now = SteadyTime(seconds(1));
  const Options o = with("light", 30);
  CaptureScale s(o, now);
  const int64_t slow = 3 * 33'333'333;  // three frame budgets a frame
  // The sixth step would give 0.262, so the floor of 0.3 takes over and the seventh changes
  // nothing.
  const double want[] = {0.8, 0.64, 0.512, 0.4096, 0.32768, 0.3, 0.3};
  for (double w : want) {
    // Twenty steps make exactly 2 s, which is not yet enough; the adjustment happens on the 21st,
    // and the next window starts from there.
    for (int i = 0; i < 21; ++i) {  // just over the 2 s between adjustments
      now += milliseconds(100);
      s.pass(o, now);
      s.sample(slow);
      s.adjust(o, now);
    }
    EXPECT_NEAR(s.scale(), w, 1e-9);
    EXPECT_NEAR(s.shared().load(), w, 1e-9);
  }
  // No adjust call is needed: pass itself restores the scale when the compression differs.
  s.pass(with("extreme", 30), now);
  EXPECT_EQ(s.scale(), 1.0);
  EXPECT_EQ(gpu_processing_cost(10'000'000, 4.0), 6'000'000);
  // A wait longer than the whole elapsed time gives 0, not a negative cost.
  EXPECT_EQ(gpu_processing_cost(10'000'000, 40.0), 0);
}

Stats sample(double rtt, double jitter, double work, double wait, double scale) {
  Stats s;
  s.rtt_ms = rtt;
  s.jitter_ms = jitter;
  s.work_ms = work;
  s.capture_wait_ms = wait;
  s.scale = scale;
  return s;
}

TEST(AutoQuality, ThreeBadStepDownEightGoodStepUp) {
  const Stats bad = sample(140, 0, 0, 0, 1);
  const Stats good = sample(60, 10, 20, 0, 1);
  const Stats neutral = sample(80, 0, 0, 0, 1);
  AutoQuality q;
  EXPECT_EQ(q.observe(bad).compression, "light");
  (void)q.observe(bad);
  (void)q.observe(neutral);
  (void)q.observe(bad);
  EXPECT_EQ(q.level(), 1);  // the neutral sample broke the run
  (void)q.observe(bad);
  // The third bad sample in a row since the neutral one, and the one that lowers the level.
  Options down = q.observe(bad);
  EXPECT_EQ(q.level(), 0);
  EXPECT_EQ(down, quality_preset(0));
  for (int i = 0; i < 3; ++i) (void)q.observe(sample(1000, 0, 0, 0, 1));
  EXPECT_EQ(q.level(), 0);  // not below 0
  // Work is work less the capture wait.
  AutoQuality w;
  // 60 ms of work less 45 ms of waiting leaves 15 ms, so these seven count as good and the eighth
  // raises the level.
  for (int i = 0; i < 7; ++i) (void)w.observe(sample(60, 10, 60, 45, 1));
  EXPECT_EQ(w.observe(sample(60, 10, 10, 40, 1)).fps, 60);
  EXPECT_EQ(w.level(), 2);
  for (int i = 0; i < 8; ++i) (void)w.observe(sample(20, 1, 1, 0, 1));
  EXPECT_EQ(w.level(), 2);
  EXPECT_EQ(quality_preset(0).max_height, 720);
  EXPECT_EQ(quality_preset(2).bitrate_mbps, 10);
  EXPECT_TRUE(quality_preset(1).automatic);
}

TEST(AutoQuality, EffectiveOptionsKeepTheCallersHdr) {
  Options caller = with("direct", 15);
  caller.automatic = true;
  caller.hdr = true;
  // The callback reads `caller` by reference, so switching `automatic` off further down takes
  // effect at the next call.
  EffectiveOptions eff([&] { return caller; });
  Options o = eff();
  EXPECT_EQ(o.compression, "light");
  EXPECT_TRUE(o.hdr);
  eff.set_preset(quality_preset(0));
  EXPECT_EQ(eff().compression, "extreme");
  caller.automatic = false;
  EXPECT_EQ(eff(), caller);
}

Bytes msg(std::string_view tag, std::initializer_list<uint8_t> rest) {
  Bytes b(tag.begin(), tag.end());
  b.insert(b.end(), rest);
  return b;
}

TEST(AckStep, AcceptsInOrderAndRefusesTheRest) {
  FlowState s;
  RequestEpochState epochs;
  uint32_t expected = 1;
  const SteadyTime now = SteadyTime(seconds(5));
  // Two frames count as sent, so acknowledgements 1 and 2 can be accepted, while 3 is refused
  // below although it is the expected one.
  s.sent = 2;
  s.send_times[1] = 1'000'000;
  s.send_times[2] = 2'000'000;
  ASSERT_TRUE(ack_step(s, epochs, msg("CVA2", {0, 0, 0, 1}), expected, now, 21'000'000));
  // Received at 21 ms and sent at 1 ms, which makes 20 ms.
  EXPECT_EQ(s.rtt.load(), 20'000'000);
  EXPECT_EQ(s.acknowledged.load(), 1u);
  ASSERT_TRUE(ack_step(s, epochs, msg("CVA2", {0, 0, 0, 2}), expected, now, 30'000'000));
  EXPECT_EQ(s.rtt.load(), 28'000'000);
  EXPECT_EQ(s.jitter.load(), 2'000'000);  // (3 × 0 + 8 ms) / 4
  ASSERT_TRUE(ack_step(s, epochs, msg("CVR4", {0, 0, 0, 3, 0, 0, 0, 40}), expected, now, 0));
  EXPECT_EQ(s.sample().report.delay_ms, 40u);
  ASSERT_TRUE(ack_step(s, epochs, msg("CVK3", {}), expected, now, 0));
  EXPECT_EQ(epochs.ensure_pending(), 1u);

  // A refusal returns before `expected` moves, so it stays 3 for the whole list and the order of
  // the entries does not matter. In the second report the delay bytes 7 and 209 make 7 × 256 + 209
  // = 2001, one above the limit.
  const Bytes refused[] = {
      msg("CVA2", {0, 0, 0, 4}),                // not the expected one
      msg("CVA2", {0, 0, 0, 3}),                // not yet sent
      msg("CVA2", {0, 0, 3}),                   // short
      msg("CVK3", {0}),                         // 5 bytes
      msg("CVR4", {0, 0, 0, 129, 0, 0, 0, 0}),  // more than 128 pending
      msg("CVR4", {0, 0, 0, 1, 0, 0, 7, 209}),  // more than 2000 ms
      msg("CVI3", {}),
      msg("CVS2", {'{', '}'}),
      msg("CVF2", {0, 0, 0, 1}),
  };
  for (const Bytes& m : refused) {
    EXPECT_EQ(ack_step(s, epochs, m, expected, now, 0).error().code(), kErrProtocol)
        << std::string(m.begin(), m.begin() + 4);
  }
}

}  // namespace
}  // namespace cadrem::screenvideo
