// Two real peers on 127.0.0.1 with no ICE server: signals through the owners' callbacks, the
// direct-path rule, control frames with their limits, the second control channel, restarts and
// closing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "peer/rtc/engine.h"
#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/testing/signal_pump.h"
#include "peer/webrtcpeer/v2_control.h"

namespace cadrem::webrtcpeer {
namespace {

using namespace std::chrono_literals;
using testing::code;
using testing::err;
using testing::numbered;
using testing::pattern;
using testing::SignalPump;

constexpr auto kLoopbackWait = 15s;

struct PairOptions {
  bool trickle = true;
  std::optional<ControlChannelOptions> control;
};

class LoopbackPair : public ::testing::Test {
 protected:
  // Pumps are named after their destination: to_joiner_ gives the initiator its send function and
  // delivers to the joiner. The senders are needed to create the peers, and the peers to start the
  // pumps, which fixes the order here. The two peers share their options except for the engine. A
  // failed ASSERT returns from this method alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void make(PairOptions po = {}) {
    rtc::EngineConfig ec(real_steady_clock());
    ec.loopback_only = true;
    auto e1 = rtc::make_engine(ec);
    auto e2 = rtc::make_engine(ec);
    ASSERT_TRUE(e1 && e2);
    Options o;
    o.peer_session_v2 = true;
    o.ice_servers = std::vector<std::string>{};
    o.disable_trickle_ice = !po.trickle;
    o.control_channel = po.control;
    o.api = *e1;
    auto a = Peer::create(kRoleInitiator, to_joiner_.sender(), o, real_steady_clock());
    o.api = *e2;
    auto b = Peer::create(kRoleJoiner, to_initiator_.sender(), o, real_steady_clock());
    ASSERT_TRUE(a) << err(a);
    ASSERT_TRUE(b) << err(b);
    initiator_ = *a;
    joiner_ = *b;
    to_joiner_.start(joiner_);
    to_initiator_.start(initiator_);
  }

  // Only the initiator is started; the joiner moves when the offer reaches it through the pump.
  // One context covers the start and both waits, so kLoopbackWait bounds the whole connection and
  // not each step.
  void connect(PairOptions po = {}) {
    ASSERT_NO_FATAL_FAILURE(make(po));
    auto [ctx, cancel] =
        Context::with_timeout(Context::background(), kLoopbackWait, real_steady_clock());
    CancelOnExit end(cancel);
    ASSERT_TRUE(initiator_->start(ctx));
    for (auto* p : {&initiator_, &joiner_}) {
      auto w = (*p)->wait_direct(ctx, 0);
      ASSERT_TRUE(w.status) << (*p)->role() << ": " << err(w.status);
    }
  }

  void TearDown() override {
    // The pumps stop before the peers close, so a late signal is not delivered to a closing peer
    // and counted among the errors checked below. The peers are null when make failed early.
    to_joiner_.stop();
    to_initiator_.stop();
    if (initiator_) (void)initiator_->close();
    if (joiner_) (void)joiner_->close();
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(to_joiner_.errors().empty()) << to_joiner_.errors().front();
    EXPECT_TRUE(to_initiator_.errors().empty()) << to_initiator_.errors().front();
  }

  SignalPump to_joiner_, to_initiator_;
  std::shared_ptr<Peer> initiator_, joiner_;
};

class LoopbackModes : public LoopbackPair, public ::testing::WithParamInterface<bool> {};

TEST_P(LoopbackModes, ReachesDirectOverAHostLoopbackPair) {
  const bool trickle = GetParam();
  ASSERT_NO_FATAL_FAILURE(make({trickle, std::nullopt}));
  // The first update is queued by creation itself, before start, which is why it can be read here
  // and must still say "new".
  auto first = initiator_->state_updates().pop_for(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(to_json(*first), R"({"kind":"new","generation":0})");

  auto [ctx, cancel] =
      Context::with_timeout(Context::background(), kLoopbackWait, real_steady_clock());
  CancelOnExit end(cancel);
  ASSERT_TRUE(initiator_->start(ctx));
  for (auto* p : {&initiator_, &joiner_}) {
    auto w = (*p)->wait_direct(ctx, 0);
    ASSERT_TRUE(w.status) << err(w.status);
    // The whole JSON text is compared, so an added field, a changed order or a stray reason would
    // also fail the test.
    EXPECT_EQ(to_json(w.state), R"({"kind":"direct","generation":0,"localCandidateType":"host",)"
                                R"("remoteCandidateType":"host","connectionPath":"loopback"})");
    EXPECT_EQ(w.state, (*p)->state());
    auto pair = (*p)->selected_candidate_pair();
    ASSERT_TRUE(pair) << err(pair);
    EXPECT_EQ(pair->connection_path, "loopback");
  }
  if (trickle) {
    EXPECT_GT(to_joiner_.count("candidate"), 0u);
    EXPECT_GT(to_initiator_.count("candidate"), 0u);
  } else {
    // Every candidate rides in the descriptions.
    EXPECT_EQ(to_joiner_.count("candidate"), 0u);
    EXPECT_EQ(to_initiator_.count("candidate"), 0u);
    for (auto* pump : {&to_joiner_, &to_initiator_}) {
      auto sent = pump->sent();
      // Without trickle the entire exchange is one offer one way and one answer the other, and
      // each must already contain its candidates.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_NE(sent[0].sdp.find("a=candidate:"), std::string::npos);
    }
  }
  EXPECT_EQ(initiator_->restart_attempts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Trickle, LoopbackModes, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Trickle" : "NoTrickle"; });

// The joiner answers at once and starts its checks; its answer and candidates reach the
// initiator only after the joiner's agent has given those checks up (about 5 s on libnice) and
// said "failed". The initiator's checks then revive the joiner's agent: both sides are direct
// soon after the answer arrives, not failed.
TEST(LoopbackLateAnswer, AnAnswerLateForTheJoinersChecksStillConnects) {
  rtc::EngineConfig ec(real_steady_clock());
  ec.loopback_only = true;
  auto e1 = rtc::make_engine(ec);
  auto e2 = rtc::make_engine(ec);
  ASSERT_TRUE(e1 && e2);
  Options o;
  o.ice_servers = std::vector<std::string>{};
  SignalPump to_joiner, to_initiator;
  struct Held {
    std::mutex mu;
    bool open = false;
    std::vector<signaling::Signal> signals;
  };
  auto held = std::make_shared<Held>();
  SendSignal forward = to_initiator.sender();
  SendSignal late = [held, forward](const Context& ctx, const signaling::Signal& s) -> Status {
    // The lock is kept while forwarding, both here and in the release loop below. A signal
    // produced during the release therefore waits until the held ones have gone out, and the
    // answer still precedes the candidates that followed it.
    std::lock_guard lock(held->mu);
    if (held->open) return forward(ctx, s);
    held->signals.push_back(s);
    return ok();
  };
  o.api = *e1;
  auto a = Peer::create(kRoleInitiator, to_joiner.sender(), o, real_steady_clock());
  o.api = *e2;
  auto b = Peer::create(kRoleJoiner, late, o, real_steady_clock());
  ASSERT_TRUE(a && b);
  to_joiner.start(*b);
  to_initiator.start(*a);
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 30s, real_steady_clock());
  CancelOnExit end(cancel);
  ASSERT_TRUE((*a)->start(ctx));
  // Past the joiner's own checks: its agent has reported them failed by now.
  std::this_thread::sleep_for(6500ms);
  // Taken before the first held signal is forwarded, so the 3 s limit below covers delivery, the
  // revived checks and the validation on both sides.
  const auto released = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(held->mu);
    held->open = true;
    for (const auto& s : held->signals) ASSERT_TRUE(forward(ctx, s));
  }
  for (auto* p : {&*a, &*b}) {
    auto w = (*p)->wait_direct(ctx, 0);
    EXPECT_TRUE(w.status) << (*p)->role() << ": " << err(w.status);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - released, 3s);
  to_joiner.stop();
  to_initiator.stop();
  (void)(*a)->close();
  (void)(*b)->close();
  EXPECT_TRUE(to_joiner.errors().empty());
  EXPECT_TRUE(to_initiator.errors().empty());
}

TEST_F(LoopbackPair, ControlFramesQueueUpTo128AndThenWaitInTheStack) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto [ctx, cancel] =
      Context::with_timeout(Context::background(), kLoopbackWait, real_steady_clock());
  CancelOnExit end(cancel);

  // The joiner does not read: 128 frames queue, the 129th waits in the stack.
  for (uint32_t i = 0; i < 129; ++i) {
    auto r = initiator_->send_frame(ctx, pattern(1000 + i, i));
    ASSERT_TRUE(r) << i << ": " << err(r);
  }
  auto& in = joiner_->incoming_frames();
  // Polls for at most 2 s (200 times 10 ms) until the queue is full. The further 200 ms below then
  // show that the 129th frame does not push the size past the capacity.
  for (int i = 0; i < 200 && in.size() < kIncomingFrameCapacity; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(in.size(), kIncomingFrameCapacity);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(in.size(), kIncomingFrameCapacity);
  for (uint32_t i = 0; i < 129; ++i) {
    auto f = in.pop_for(ctx, 5s);
    ASSERT_TRUE(f) << i;
    EXPECT_TRUE(equal_bytes(*f, pattern(1000 + i, i))) << i;
  }

  // The other way, at the size limits.
  ASSERT_TRUE(joiner_->send_frame(ctx, pattern(kMaxControlFrame, 7)));
  EXPECT_EQ(code(joiner_->send_frame(ctx, pattern(kMaxControlFrame + 1, 7))), kErrFrameSizeInvalid);
  EXPECT_EQ(code(joiner_->send_frame(ctx, Bytes{})), kErrFrameSizeInvalid);
  auto f = initiator_->incoming_frames().pop_for(ctx, 5s);
  ASSERT_TRUE(f);
  EXPECT_TRUE(equal_bytes(*f, pattern(kMaxControlFrame, 7)));
}

TEST_F(LoopbackPair, SenderWaitsAboveTheHighWaterMarkAndLosesNothing) {
  // The lowest permitted high-water mark makes the sender block after few frames, and a low mark
  // of 4096 means the buffer must drain well before it resumes.
  ASSERT_NO_FATAL_FAILURE(connect({true, ControlChannelOptions{kMinControlHighWater, 4096}}));
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 60s, real_steady_clock());
  CancelOnExit end(cancel);

  // The joiner reads nothing until the sender is held back by the water mark.
  std::atomic<uint32_t> sent{0};
  std::atomic<bool> stop{false}, send_failed{false};
  std::thread sender([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      if (!initiator_->send_frame(ctx, numbered(kMaxControlFrame, i))) {
        send_failed = true;
        return;
      }
      // Counts the sends that have returned, so while the sender is blocked the value equals the
      // index of the frame it is waiting to send.
      sent = i + 1;
    }
  });
  // Whatever happens below, the sender ends before the test does.
  struct Join {
    std::function<void()> fn;
    // A std::thread destroyed while joinable terminates the process, so this also has to run when
    // an ASSERT returns early. After a failure nobody may be reading any more; closing the
    // initiator first releases a blocked send_frame. On the normal path the thread is already
    // joined and nothing happens.
    ~Join() { fn(); }
  } join{[&] {
    stop = true;
    if (sender.joinable()) {
      if (::testing::Test::HasFailure()) (void)initiator_->close();
      sender.join();
    }
  }};
  uint32_t last = 0;
  // The sender counts as held back after ten samples in a row, 100 ms apart, without progress; one
  // more frame sent resets the count.
  for (int still = 0; still < 10 && !ctx.done();) {
    std::this_thread::sleep_for(100ms);
    still = sent.load() == last ? still + 1 : 0;
    last = sent.load();
  }
  ASSERT_FALSE(send_failed.load());
  // Set while the sender is inside send_frame, so the waiting frame is its last. If last is 40,
  // frames 0 to 39 have returned and frame 40 is waiting: the loop below reads 41 frames, and sent
  // ends at 41.
  stop = true;
  // The frame that was waiting goes out once the joiner reads; nothing is lost or reordered.
  for (uint32_t i = 0; i <= last; ++i) {
    auto f = joiner_->incoming_frames().pop_for(ctx, 10s);
    ASSERT_TRUE(f) << i;
    ASSERT_TRUE(equal_bytes(*f, numbered(kMaxControlFrame, i)))
        << "frame " << i << " carries " << ByteReader(*f).u32().value_or(0);
  }
  sender.join();
  EXPECT_FALSE(send_failed.load());
  EXPECT_EQ(sent.load(), last + 1);
  EXPECT_FALSE(joiner_->incoming_frames().pop_for(ctx, 200ms));
}

TEST_F(LoopbackPair, SecondControlChannelCarriesFramesBothWays) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto [ctx, cancel] =
      Context::with_timeout(Context::background(), kLoopbackWait, real_steady_clock());
  CancelOnExit end(cancel);
  EXPECT_EQ(code(joiner_->open_v2_control(ctx)), kErrV2InitiatorRequired);
  std::shared_ptr<V2Control> theirs;
  // Both ends wait at the same time, so the joiner's wait gets its own thread. An ASSERT in the
  // lambda leaves just the lambda, hence the check of theirs after the join.
  std::thread waiter([&] {
    auto w = joiner_->wait_v2_control(ctx);
    ASSERT_TRUE(w) << err(w);
    theirs = *w;
  });
  auto mine = initiator_->open_v2_control(ctx);
  ASSERT_TRUE(mine) << err(mine);
  waiter.join();
  ASSERT_TRUE(theirs);
  EXPECT_EQ(code(initiator_->open_v2_control(ctx)), kErrV2AlreadyOwned);

  // Both ends of the size range are covered: kMaxV2Frame and one byte pass, one byte over the
  // maximum and an empty frame do not.
  ASSERT_TRUE((*mine)->send_frame(ctx, pattern(kMaxV2Frame, 1)));
  ASSERT_TRUE(theirs->send_frame(ctx, pattern(1, 2)));
  EXPECT_EQ(code((*mine)->send_frame(ctx, pattern(kMaxV2Frame + 1, 1))), kErrV2FrameInvalid);
  EXPECT_EQ(code(theirs->send_frame(ctx, Bytes{})), kErrV2FrameInvalid);
  auto got = theirs->incoming_frames().pop_for(ctx, 5s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(equal_bytes(*got, pattern(kMaxV2Frame, 1)));
  got = (*mine)->incoming_frames().pop_for(ctx, 5s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(equal_bytes(*got, pattern(1, 2)));

  // Closed by one side: the other sees it end; the peer never gets another one.
  ASSERT_TRUE((*mine)->close());
  EXPECT_TRUE(theirs->done().wait_for(5s));
  EXPECT_EQ(code(theirs->send_frame(ctx, pattern(5, 5))), kErrV2Closed);
  EXPECT_EQ(code(joiner_->wait_v2_control(ctx)), kErrV2Closed);
  EXPECT_EQ(code(initiator_->open_v2_control(ctx)), kErrV2AlreadyOwned);
  // The control channel is untouched.
  EXPECT_EQ(initiator_->state().kind, StateKind::kDirect);
  EXPECT_EQ(joiner_->state().kind, StateKind::kDirect);
}

class LoopbackClose : public LoopbackPair, public ::testing::WithParamInterface<bool> {};

TEST_P(LoopbackClose, EitherSideClosesAndBothEndClosed) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto [ctx, cancel] =
      Context::with_timeout(Context::background(), kLoopbackWait, real_steady_clock());
  CancelOnExit end(cancel);
  std::shared_ptr<V2Control> theirs;
  std::thread waiter([&] {
    if (auto w = joiner_->wait_v2_control(ctx)) theirs = *w;
  });
  auto mine = initiator_->open_v2_control(ctx);
  waiter.join();
  ASSERT_TRUE(mine && theirs);

  // These are references to the fixture's own pointers, so TearDown closes the same two peers once
  // more and relies on a repeated close being accepted.
  auto& first = GetParam() ? initiator_ : joiner_;
  auto& second = GetParam() ? joiner_ : initiator_;
  ASSERT_TRUE(first->close());
  EXPECT_TRUE(first->done().is_set());
  EXPECT_EQ(to_json(first->state()), R"({"kind":"closed","generation":0})");
  // The code must be the closed queue and not a time-out: a reader learns that no further frame
  // will come.
  EXPECT_EQ(code(first->incoming_frames().pop_for(100ms)), kQueueClosed);
  EXPECT_EQ(code(first->send_frame(ctx, pattern(3, 3))), kErrPathNotReady);

  // The other side learns it from its control channel and fails with that reason.
  ASSERT_TRUE(second->done().wait_for(10s));
  EXPECT_EQ(second->state().kind, StateKind::kFailed);
  EXPECT_EQ(second->state().reason, kReasonControlClosed);
  auto w = second->wait_direct(ctx, 0);
  EXPECT_EQ(err(w.status), std::string(kErrNotDirect) + ": " + std::string(kReasonControlClosed));
  EXPECT_TRUE(mine.value()->done().wait_for(5s));
  EXPECT_TRUE(theirs->done().wait_for(5s));

  ASSERT_TRUE(second->close());
  EXPECT_EQ(second->state().kind, StateKind::kClosed);
  EXPECT_EQ(second->state().reason, "");
  EXPECT_TRUE(first->close());  // the first result again
  // Closing a failed peer replaces its state and clears the reason, so the same call that named
  // kReasonControlClosed above now ends with nothing after the colon.
  EXPECT_EQ(err(second->wait_direct(ctx, 0).status), std::string(kErrNotDirect) + ": ");
}

INSTANTIATE_TEST_SUITE_P(Sides, LoopbackClose, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Initiator" : "Joiner"; });

TEST_F(LoopbackPair, RestartsRaiseTheGenerationWithinTheBudget) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 30s, real_steady_clock());
  CancelOnExit end(cancel);

  ASSERT_TRUE(initiator_->restart(ctx, "TEST_RESTART"));
  for (auto* p : {&initiator_, &joiner_}) {
    // The second argument is the generation to wait for. Passing 1 keeps the direct state of
    // generation 0, which may still be current on the joiner, from satisfying the wait.
    auto w = (*p)->wait_direct(ctx, 1);
    ASSERT_TRUE(w.status) << err(w.status);
    EXPECT_EQ(w.state.generation, 1u);
    EXPECT_EQ((*p)->restart_attempts(), 1u);
  }
  // The joiner asks; the initiator restarts.
  ASSERT_TRUE(joiner_->restart(ctx, "JOINER_ASKED"));
  for (auto* p : {&initiator_, &joiner_}) {
    auto w = (*p)->wait_direct(ctx, 2);
    ASSERT_TRUE(w.status) << err(w.status);
    EXPECT_EQ((*p)->restart_attempts(), 2u);
  }
  // Both sides counted both restarts, whoever asked for them, so the budget of two is spent on
  // either side and each refuses a third by itself.
  EXPECT_EQ(code(initiator_->restart(ctx, "AGAIN")), kErrRestartBudget);
  EXPECT_EQ(code(joiner_->restart(ctx, "AGAIN")), kErrRestartBudget);

  // Frames still flow on the same control channel.
  ASSERT_TRUE(initiator_->send_frame(ctx, pattern(300, 9)));
  auto f = joiner_->incoming_frames().pop_for(ctx, 5s);
  ASSERT_TRUE(f);
  EXPECT_TRUE(equal_bytes(*f, pattern(300, 9)));
}

}  // namespace
}  // namespace cadrem::webrtcpeer
