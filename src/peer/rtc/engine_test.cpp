// Two real engines in one process, gathering on 127.0.0.1 only, no ICE server.
#include "peer/rtc/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <usrsctp.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "core/queue.h"
#include "core/random.h"
#include "peer/rtc/sctp_glue.h"
#include "peer/rtc/sdp.h"
#include "peer/rtc/testing/test_util.h"
#include "platform/testing/netns.h"

namespace cadrem::rtc {
namespace {

using namespace std::chrono_literals;
using testing::kEventWait;
using testing::pattern;

// A channel's events, recorded for the test thread.
struct ChannelProbe : std::enable_shared_from_this<ChannelProbe> {
  std::shared_ptr<DataChannel> ch;
  Event opened, closed;
  // Wide enough for the largest burst a test leaves unread. A push into a full queue fails the
  // test in attach(), so a message is not lost silently.
  Queue<Message> messages{4096};
  Queue<Error> errors{16};
  // Counted up in the channel's callback and polled by the test thread, hence atomic.
  std::atomic<int> lows{0};

  // attach() is kept out of the constructor because shared_from_this() works only once a
  // shared_ptr owns the probe. Make probes with make_shared, then attach.
  explicit ChannelProbe(std::shared_ptr<DataChannel> c) : ch(std::move(c)) {}
  void attach() {
    // The probe owns the channel and the channel owns these callbacks, so a strong pointer here
    // would form a cycle that keeps both alive. With a weak one, events that come after the probe
    // has gone do nothing.
    std::weak_ptr<ChannelProbe> w = shared_from_this();
    // The list is positional: opened, message, error, closed, buffered amount low. Tests that
    // install their own callbacks pass nullptr in the places they do not need.
    ch->set_callbacks({
        [w] {
          if (auto p = w.lock()) p->opened.set();
        },
        [w](Message m) {
          if (auto p = w.lock()) {
            EXPECT_TRUE(p->messages.try_push(std::move(m)));
          }
        },
        [w](Error e) {
          if (auto p = w.lock()) p->errors.try_push(std::move(e));
        },
        [w] {
          if (auto p = w.lock()) p->closed.set();
        },
        [w] {
          if (auto p = w.lock()) ++p->lows;
        },
    });
  }
  // After a time-out this records a failure and returns an empty Message. That looks the same as a
  // real zero-byte message, so only the recorded failure tells the two apart.
  Message next() {
    auto m = messages.pop_for(kEventWait);
    EXPECT_TRUE(m) << "no message";
    return m ? std::move(*m) : Message{};
  }
};

// One end of a pair, with its connection's events turned into things a test can wait for. The
// callbacks capture `this` bare, so a Side has to outlive the threads that run them.
struct Side {
  std::shared_ptr<PeerConnection> pc;
  Queue<IceCandidateInit> candidates{256};
  Event gathered, connected, failed, closed;
  Queue<std::shared_ptr<ChannelProbe>> incoming{64};
  // Guards ice_states alone, which grows in a callback while a test may be reading it. The queues
  // are used from both threads without it.
  std::mutex m;
  std::vector<IceConnectionState> ice_states;
  Queue<CandidatePair> pairs{64};

  void attach() {
    // Positional too: candidate, gathering done, connection state, ICE state, incoming channel,
    // selected pair.
    pc->set_callbacks({
        [this](IceCandidateInit c) { candidates.try_push(std::move(c)); },
        [this] { gathered.set(); },
        [this](PeerConnectionState s) {
          if (s == PeerConnectionState::kConnected) connected.set();
          if (s == PeerConnectionState::kFailed) failed.set();
          if (s == PeerConnectionState::kClosed) closed.set();
        },
        [this](IceConnectionState s) {
          std::lock_guard lock(m);
          ice_states.push_back(s);
        },
        [this](std::shared_ptr<DataChannel> ch) {
          // Attached inside the event, so nothing that follows it is missed.
          auto probe = std::make_shared<ChannelProbe>(std::move(ch));
          // The probe goes into the queue only after it is attached, so accept() hands out one
          // that is already recording.
          probe->attach();
          incoming.try_push(probe);
        },
        [this](CandidatePair p) { pairs.try_push(std::move(p)); },
    });
  }
  // Returns without waiting: the channel may still be connecting, or the connection not even
  // negotiated. Callers wait for `opened` before they send.
  std::shared_ptr<ChannelProbe> open(const std::string& label, DataChannelInit init = {}) {
    auto ch = pc->create_data_channel(label, init);
    EXPECT_TRUE(ch) << ch.error().text();
    auto probe = std::make_shared<ChannelProbe>(*ch);
    probe->attach();
    return probe;
  }
  // Null after a time-out, so callers assert on the result before using it. Channels come in order
  // of arrival, whatever their label.
  std::shared_ptr<ChannelProbe> accept() {
    auto p = incoming.pop_for(kEventWait);
    EXPECT_TRUE(p) << "no incoming channel";
    return p ? *p : nullptr;
  }
};

EngineConfig loopback() {
  EngineConfig c(real_steady_clock());
  c.loopback_only = true;
  return c;
}

class RtcPair : public ::testing::Test {
 protected:
  void SetUp() override { make(loopback()); }
  // Apart from SetUp() so that a test can call TearDown() and build the pair again with other
  // time-outs. Each side gets its own engine, so the two share no EngineCore.
  void make(EngineConfig config) {
    auto e1 = make_engine(config);
    auto e2 = make_engine(config);
    ASSERT_TRUE(e1 && e2);
    ea = *e1;
    eb = *e2;
    auto p1 = ea->create_peer_connection({});
    auto p2 = eb->create_peer_connection({});
    ASSERT_TRUE(p1) << p1.error().text();
    ASSERT_TRUE(p2) << p2.error().text();
    a.pc = *p1;
    b.pc = *p2;
    // Attached before any description is set, so the first candidates and state changes are
    // recorded.
    a.attach();
    b.attach();
  }
  void TearDown() override {
    // The pointers are null when make() stopped early or the test was skipped. Closing again what
    // a test has closed is fine, since close() is idempotent.
    if (a.pc) (void)a.pc->close();
    if (b.pc) (void)b.pc->close();
    a.pc.reset();
    b.pc.reset();
    // The engines' executor threads are joined here, before the sides go.
    ea.reset();
    eb.reset();
  }

  // Offer and answer with every candidate in the descriptions (no trickle).
  void negotiate(Side& offerer, Side& answerer, OfferOptions options = {},
                 const std::function<std::string(std::string)>& edit_answer = {}) {
    // The flow is offer, wait for gathering, answer, wait for gathering. Each description is read
    // back through local_description() after the wait, because the text from create_offer() or
    // create_answer() predates the candidates that setting it gathers.
    auto offer = offerer.pc->create_offer(options);
    ASSERT_TRUE(offer) << offer.error().text();
    ASSERT_TRUE(offerer.pc->set_local_description(*offer));
    ASSERT_TRUE(offerer.gathered.wait_for(kEventWait));
    auto full_offer = offerer.pc->local_description();
    ASSERT_TRUE(full_offer);
    ASSERT_TRUE(answerer.pc->set_remote_description(*full_offer));
    auto answer = answerer.pc->create_answer();
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(answerer.pc->set_local_description(*answer));
    ASSERT_TRUE(answerer.gathered.wait_for(kEventWait));
    auto full_answer = answerer.pc->local_description();
    ASSERT_TRUE(full_answer);
    // Only the copy given to the offerer is edited. The answerer goes on with the answer it set
    // itself, so a test can make the two disagree about one line.
    if (edit_answer) full_answer->sdp = edit_answer(full_answer->sdp);
    auto st = offerer.pc->set_remote_description(*full_answer);
    ASSERT_TRUE(st) << st.error().text();
  }
  // a offers and b answers, which makes b the DTLS client. Tests that look at stream ids rely on
  // it: a's channels get odd ids and b's even ones.
  void connect() {
    negotiate(a, b);
    ASSERT_TRUE(a.connected.wait_for(kEventWait));
    ASSERT_TRUE(b.connected.wait_for(kEventWait));
  }

  // A channel that a opens and b accepts, open at both ends.
  void open_channel(const std::string& label, std::shared_ptr<ChannelProbe>& mine,
                    std::shared_ptr<ChannelProbe>& theirs) {
    // Results go out through references because gtest's ASSERT macros need a function that returns
    // void. Callers wrap the call in ASSERT_NO_FATAL_FAILURE, as a failed ASSERT leaves only this
    // helper.
    mine = a.open(label);
    ASSERT_TRUE(mine->opened.wait_for(kEventWait));
    theirs = b.accept();
    ASSERT_TRUE(theirs);
  }

  // Members are destroyed in reverse order, so left alone the sides would go before the engines
  // whose threads call into them. TearDown() therefore resets the engines itself.
  std::shared_ptr<Engine> ea, eb;
  Side a, b;
};

TEST_F(RtcPair, ConnectsOnLoopbackWithAHostPair) {
  connect();
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::kConnected);
  EXPECT_EQ(b.pc->ice_connection_state(), IceConnectionState::kConnected);
  auto pair = a.pc->selected_candidate_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "host");
  EXPECT_EQ(pair->remote.type, "host");
  EXPECT_EQ(pair->local.address, "127.0.0.1");
  EXPECT_EQ(pair->remote.address, "127.0.0.1");
  EXPECT_EQ(pair->local.protocol, "udp");
  EXPECT_EQ(pair->local.component, 1);
  EXPECT_NE(pair->local.port, 0);
  EXPECT_FALSE(pair->local.foundation.empty());
  EXPECT_GT(pair->local.priority, 0u);
  // Waited for, not just polled: connection_state() can already say connected while the pair's
  // event is still on its way to the callback.
  auto changed = a.pairs.pop_for(kEventWait);
  ASSERT_TRUE(changed) << "no selected-pair event";
  // Descriptions carry what the reader needs.
  auto local = parse_sdp(a.pc->local_description()->sdp, true);
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_TRUE(local->end_of_candidates);
  EXPECT_FALSE(local->candidates.empty());
}

// A machine whose only interface is loopback: engines of the default configuration, made in such
// a namespace (their threads stay in it), still gather 127.0.0.1 and connect over it.
class RtcPairOnlyLoopback : public RtcPair {
 protected:
  void SetUp() override {
    if (!ns_.unavailable().empty()) GTEST_SKIP() << ns_.unavailable();
    // Opened before the switch, since after setns() this path would name the new namespace and
    // there would be no way back.
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/var/run/netns/" + ns_.name()).c_str(), O_RDONLY | O_CLOEXEC);
    // setns() moves only the calling thread. Threads it starts later inherit the namespace, so
    // make() must come after this line for the engines to run inside.
    ASSERT_TRUE(home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0);
    ::close(fd);
    // Deliberately not loopback(): with loopback_only set, the test would not show that the
    // default configuration falls back to 127.0.0.1.
    make(EngineConfig(real_steady_clock()));
  }
  void TearDown() override {
    // The engines' threads end first, then this thread goes home, so the tests that follow run in
    // the usual namespace again.
    RtcPair::TearDown();
    if (home_ >= 0) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
      ::close(home_);
    }
  }
  platform::testing::Netns ns_;
  // Stays -1 when SetUp() skips before opening it, and TearDown() then has nothing to restore.
  int home_ = -1;
};

TEST_F(RtcPairOnlyLoopback, ConnectsOverLoopback) {
  connect();
  auto pair = a.pc->selected_candidate_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "host");
  EXPECT_EQ(pair->local.address, "127.0.0.1");
  EXPECT_EQ(pair->remote.address, "127.0.0.1");
}

TEST_F(RtcPair, ChannelsFromEitherSideCarryEverySize) {
  struct Case {
    bool from_a;
    DataChannelInit init;
    const char* label;
  };
  DataChannelInit unreliable;
  unreliable.ordered = false;
  // Zero retransmits means a lost packet is not sent again, so such a message may vanish. That is
  // why these channels take the one-at-a-time branch below.
  unreliable.max_retransmits = 0;
  const std::vector<Case> cases = {{true, {}, "a-reliable"},
                                   {false, {}, "b-reliable"},
                                   {true, unreliable, "a-unordered"},
                                   {false, unreliable, "b-unordered"}};
  connect();
  // From the empty message to the largest one send() accepts; RefusesMessagesAboveTheLimit covers
  // one byte more. The neighbours 1199 and 1200, and sizes far above a datagram, exercise both
  // unsplit and fragmented messages.
  const std::vector<size_t> sizes = {0, 1, 1199, 1200, 16384, 65536, 100000, kMaxMessageSize};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Side& opener = c.from_a ? a : b;
    Side& other = c.from_a ? b : a;
    auto mine = opener.open(c.label, c.init);
    ASSERT_TRUE(mine->opened.wait_for(kEventWait));
    auto theirs = other.accept();
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(theirs->opened.wait_for(kEventWait));
    // The acceptor was told none of this by the test: label, order and retransmit limit must have
    // crossed in the channel's opening message.
    EXPECT_EQ(theirs->ch->label(), c.label);
    EXPECT_EQ(theirs->ch->ordered(), c.init.ordered);
    EXPECT_EQ(theirs->ch->max_retransmits(), c.init.max_retransmits);
    EXPECT_FALSE(theirs->ch->max_packet_lifetime());
    EXPECT_EQ(theirs->ch->protocol(), "");
    EXPECT_FALSE(theirs->ch->negotiated());
    EXPECT_EQ(theirs->ch->id(), mine->ch->id());
    // The DTLS client (the answerer here) opens even stream ids.
    EXPECT_EQ(*mine->ch->id() % 2, c.from_a ? 1 : 0);
    if (c.init.ordered) {
      // A burst, delivered whole and in order.
      for (size_t n : sizes) {
        // The two directions use different seeds, 1 and 2, so a message handed back to its own
        // sender would not match, except at size zero where both patterns are empty.
        ASSERT_TRUE(mine->ch->send(pattern(n, 1))) << n;
        ASSERT_TRUE(theirs->ch->send(pattern(n, 2))) << n;
      }
      for (size_t n : sizes) EXPECT_EQ(theirs->next().data, pattern(n, 1)) << n;
      for (size_t n : sizes) EXPECT_EQ(mine->next().data, pattern(n, 2)) << n;
    } else {
      // One at a time: without retransmissions a burst may lose a packet even on loopback.
      for (size_t n : sizes) {
        ASSERT_TRUE(mine->ch->send(pattern(n, 1))) << n;
        EXPECT_EQ(theirs->next().data, pattern(n, 1)) << n;
        ASSERT_TRUE(theirs->ch->send(pattern(n, 2))) << n;
        EXPECT_EQ(mine->next().data, pattern(n, 2)) << n;
      }
    }
  }
}

TEST_F(RtcPair, RefusesMessagesAboveTheLimit) {
  // Before any negotiation a channel cannot be open yet.
  auto early = a.pc->create_data_channel("not-yet-open");
  // Creating the channel this early is allowed; only sending on it is refused. The next check
  // expects the not-open error, not a general failure.
  ASSERT_TRUE(early);
  auto r2 = (*early)->send(Bytes(1));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is(kErrChannelNotOpen));
  connect();
  auto ch = a.open("big");
  ASSERT_TRUE(ch->opened.wait_for(kEventWait));
  // One byte over the limit, on an open channel, so size is the only ground for refusal.
  auto r = ch->ch->send(Bytes(kMaxMessageSize + 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrMessageTooLarge));
}

TEST_F(RtcPair, BufferedAmountRisesAndFallsToTheLowThreshold) {
  connect();
  std::shared_ptr<ChannelProbe> mine, theirs;
  ASSERT_NO_FATAL_FAILURE(open_channel("flow", mine, theirs));
  const uint64_t threshold = 256 * 1024;
  // Set before the first send, so the fall through the threshold happens while it is in force.
  mine->ch->set_buffered_amount_low_threshold(threshold);
  EXPECT_EQ(mine->ch->buffered_amount_low_threshold(), threshold);
  const Bytes block = pattern(64 * 1024, 7);
  size_t sent = 0;
  // Far more than the transport takes at once, so some of it is buffered here.
  while (mine->ch->buffered_amount() <= threshold * 4 && sent < 2000) {
    ASSERT_TRUE(mine->ch->send(block));
    ++sent;
  }
  EXPECT_GT(mine->ch->buffered_amount(), threshold);
  for (size_t i = 0; i < sent; ++i) {
    auto m = theirs->next();
    ASSERT_EQ(m.data.size(), block.size()) << i;
  }
  // b having every message does not mean a's low event has run, as that comes on another thread.
  // It gets up to 100 x 10 ms, one second.
  for (int i = 0; i < 100 && mine->lows.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(mine->lows.load(), 1);
  EXPECT_EQ(mine->ch->buffered_amount(), 0u);
}

// A receiver that cannot keep up with a bulk transfer still runs its ICE agent's timers: were
// they held up for the length of the transfer, the agent would find its consent expired once
// the burst ends and stop sending for good, and the ping-pong after it would stall.
TEST_F(RtcPair, BulkPhasesLeaveTheAgentRunningAndAPingPongAfterThem) {
  connect();
  std::shared_ptr<ChannelProbe> mine, theirs;
  ASSERT_NO_FATAL_FAILURE(open_channel("bulk", mine, theirs));
  std::mutex m;
  std::condition_variable cv;
  uint64_t received = 0;
  bool low = false;
  // Replaces the probe's callbacks, so messages are only counted and not kept: the number sent
  // here has no bound that would fit the probe's queue.
  theirs->ch->set_callbacks({nullptr,
                             [&](Message) {
                               std::lock_guard lock(m);
                               ++received;
                               cv.notify_all();
                             },
                             nullptr, nullptr, nullptr});
  mine->ch->set_callbacks({nullptr, nullptr, nullptr, nullptr, [&] {
                             std::lock_guard lock(m);
                             low = true;
                             cv.notify_all();
                           }});
  mine->ch->set_buffered_amount_low_threshold(256 * 1024);

  // The receiver's agent thread, sampled all through the transfer.
  std::atomic<bool> sampling{true};
  // A plain variable: the sampler alone writes it, and the test reads it only after join().
  std::chrono::nanoseconds worst{0};
  std::thread sampler([&] {
    while (sampling) {
      // Measures how long a call queued on b's agent thread waits to run. If receiving the bulk
      // data kept that thread busy, this wait would grow with the transfer.
      auto d = detail::agent_thread_delay_for_testing(*b.pc);
      ASSERT_TRUE(d);
      worst = std::max(worst, *d);
      std::this_thread::sleep_for(20ms);
    }
  });
  uint64_t sent = 0;
  // Two phases of two seconds each, first with 16 KiB and then with 64 KiB messages, over the same
  // channel and without a pause between them.
  for (size_t size : {16 * 1024, 64 * 1024}) {
    const Bytes block(size, 0x5a);
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
      // Keeps the sender between two marks: above 1 MiB it waits until the low event says the
      // amount has fallen to 256 KiB.
      if (mine->ch->buffered_amount() > 1024 * 1024) {
        std::unique_lock lock(m);
        // A low event that came just before this line is wiped out here, and no second one need
        // follow. The 100 ms limit covers that case: the loop goes round and reads the buffered
        // amount afresh.
        low = false;
        cv.wait_for(lock, 100ms, [&] { return low; });
        continue;
      }
      ASSERT_TRUE(mine->ch->send(block));
      ++sent;
    }
  }
  {
    std::unique_lock lock(m);
    // The channel is reliable, so the counts must meet exactly. Only this thread changes `sent`,
    // so it needs no lock, while `received` is read under the mutex.
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return received == sent; }))
        << received << " of " << sent;
  }
  sampling = false;
  // Must come before `worst` is read, and before the locals that the thread refers to go away.
  sampler.join();
  // Held up for a phase (2 s) is the fault; a loaded machine's scheduling alone stays well below.
  EXPECT_LT(worst, 1s) << "the agent thread was held up for "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()
                       << " ms";

  // b echoes what a sends.
  theirs->ch->set_callbacks(
      {nullptr, [&](Message msg) { (void)theirs->ch->send(msg.data); }, nullptr, nullptr, nullptr});
  // Sixteen places are plenty, as each ping waits for its answer before the next one is sent.
  Queue<int> back(16);
  mine->ch->set_callbacks({nullptr, [&](Message) { back.try_push(1); }, nullptr, nullptr, nullptr});
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(mine->ch->send(Bytes(64, 1)));
    ASSERT_TRUE(back.pop_for(5s)) << "no answer to ping " << i;
  }
  for (Side* s : {&a, &b}) {
    // Pongs alone could come from a connection about to fail, so the state and the absence of a
    // failure are checked as well.
    EXPECT_EQ(s->pc->connection_state(), PeerConnectionState::kConnected);
    EXPECT_FALSE(s->pc->failure());
  }
}

// A message callback that blocks holds up its connection's later events, but not the transport
// under them: b goes on reading (and acknowledging) what a sends while its callback waits, so
// a's send queue drains, and what came meanwhile is delivered in order once the callback
// returns. 3 MiB: more than usrsctp holds unacknowledged, less than b holds undelivered.
TEST_F(RtcPair, ABlockingCallbackLeavesTheTransportRunning) {
  connect();
  std::shared_ptr<ChannelProbe> mine, theirs;
  ASSERT_NO_FATAL_FAILURE(open_channel("blocking", mine, theirs));
  // Shared with the callback, which may still be returning when the test ends.
  auto entered = std::make_shared<Event>();
  auto release = std::make_shared<Event>();
  auto got = std::make_shared<Queue<Bytes>>(4096);
  theirs->ch->set_callbacks({nullptr,
                             [entered, release, got](Message m) {
                               // Only the first message blocks. Later ones find `entered` set and
                               // go straight to the queue, so a single release lets everything
                               // through.
                               if (!entered->is_set()) {
                                 entered->set();
                                 (void)release->wait_for(30s);
                               }
                               got->try_push(std::move(m.data));
                             },
                             nullptr, nullptr, nullptr});
  // A small message to spring the trap: the bulk is sent only once the callback is known to be
  // waiting.
  ASSERT_TRUE(mine->ch->send(pattern(64, 0)));
  ASSERT_TRUE(entered->wait_for(kEventWait));
  // 192 blocks of 16 KiB make the 3 MiB. The count also fits in a uint8_t, so every block has a
  // seed of its own and a swapped pair would show.
  constexpr int kBlocks = 192;
  for (int i = 1; i <= kBlocks; ++i) ASSERT_TRUE(mine->ch->send(pattern(16 * 1024, uint8_t(i))));
  const auto until = std::chrono::steady_clock::now() + kEventWait;
  while (mine->ch->buffered_amount() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(mine->ch->buffered_amount(), 0u) << "b stopped reading while its callback blocked";
  // Even the first message is missing here, because the callback pushes it only after its wait.
  // Anything in the queue would mean a second callback ran beside the blocked one.
  EXPECT_FALSE(got->try_pop()) << "delivered beside the blocking callback";
  release->set();
  // Inclusive, so 193 messages: number 0 is the 64-byte one, and 1 to 192 are the blocks.
  for (int i = 0; i <= kBlocks; ++i) {
    auto m = got->pop_for(kEventWait);
    ASSERT_TRUE(m) << "message " << i << " missing";
    ASSERT_EQ(*m, pattern(i == 0 ? 64 : 16 * 1024, uint8_t(i))) << i;
  }
  for (Side* s : {&a, &b}) EXPECT_EQ(s->pc->connection_state(), PeerConnectionState::kConnected);
}

// While a connection's receive thread is awake, other threads' sends wait for it; they must
// leave when it goes back to sleep too, not with the next datagram that wakes it (the peer's
// keep-alive, seconds later). Pauses around the receive thread's polling time catch it at
// every step; a bulk burst checks that queued and direct sends keep their order.
TEST_F(RtcPair, SendsBesideTheReceiveThreadLeaveAtOnceAndInOrder) {
  connect();
  std::shared_ptr<ChannelProbe> mine, theirs;
  ASSERT_NO_FATAL_FAILURE(open_channel("echo", mine, theirs));
  theirs->ch->set_callbacks(
      {nullptr, [&](Message msg) { (void)theirs->ch->send(msg.data); }, nullptr, nullptr, nullptr});
  // The push result is ignored, so the queue has to hold the whole burst: 2000 echoes may be
  // waiting before the test reads the first.
  Queue<Bytes> back(4096);
  mine->ch->set_callbacks(
      {nullptr, [&](Message m) { back.try_push(std::move(m.data)); }, nullptr, nullptr, nullptr});
  // The number sits in the first four bytes and the rest is zero, so checking the order means
  // reading one integer. Both ends run in this process, so byte order does not matter.
  auto numbered = [](uint32_t i, size_t size) {
    Bytes m(size, 0);
    std::memcpy(m.data(), &i, sizeof i);
    return m;
  };
  auto number = [](const Bytes& m) {
    uint32_t i = 0;
    if (m.size() >= sizeof i) std::memcpy(&i, m.data(), sizeof i);
    return i;
  };

  const std::chrono::microseconds pauses[] = {0us, 50us, 150us, 250us, 400us, 1000us};
  for (uint32_t i = 0; i < 300; ++i) {
    // The six pauses take turns, so 300 pings try each of them 50 times, from no wait at all to
    // one millisecond.
    std::this_thread::sleep_for(pauses[i % std::size(pauses)]);
    ASSERT_TRUE(mine->ch->send(numbered(i, 64)));
    // Stuck until a keep-alive, an answer would take up to its 2 s interval.
    auto answer = back.pop_for(1500ms);
    ASSERT_TRUE(answer) << "no answer to ping " << i << " within 1.5 s";
    EXPECT_EQ(number(*answer), i);
  }

  constexpr uint32_t kBurst = 2000;
  for (uint32_t i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(mine->ch->send(numbered(i, 4096)));
    // A short break after every 64th message (i = 63, 127 and so on) makes the burst uneven, so
    // sends meet the receive thread in different states and can switch between queued and direct.
    if (i % 64 == 63) std::this_thread::sleep_for(300us);
  }
  for (uint32_t i = 0; i < kBurst; ++i) {
    auto answer = back.pop_for(kEventWait);
    ASSERT_TRUE(answer) << "echo " << i << " missing";
    // Compared strictly in sequence: one direct send that overtakes a queued one fails here, even
    // if nothing is lost.
    ASSERT_EQ(number(*answer), i);
  }
}

TEST_F(RtcPair, ClosingAChannelFromEitherSideClosesBothEnds) {
  connect();
  // Both rounds use one connection, so the second also shows that the first left no stream or
  // channel behind.
  for (bool closer_is_opener : {true, false}) {
    SCOPED_TRACE(closer_is_opener ? "opener closes" : "acceptor closes");
    auto mine = a.open("closing");
    ASSERT_TRUE(mine->opened.wait_for(kEventWait));
    auto theirs = b.accept();
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(theirs->opened.wait_for(kEventWait));
    auto sid = mine->ch->id();
    ASSERT_TRUE(mine->ch->send(pattern(10, 3)));
    (closer_is_opener ? mine : theirs)->ch->close();
    // The side that called close() gets the closed event as well, not only its peer.
    ASSERT_TRUE(mine->closed.wait_for(kEventWait));
    ASSERT_TRUE(theirs->closed.wait_for(kEventWait));
    EXPECT_EQ(mine->ch->state(), DataChannelState::kClosed);
    EXPECT_EQ(theirs->ch->state(), DataChannelState::kClosed);
    auto r = mine->ch->send(Bytes(1));
    EXPECT_FALSE(r);
    // The stream id is free again once both directions were reset.
    auto again = a.open("reopened");
    ASSERT_TRUE(again->opened.wait_for(kEventWait));
    // a gets the very id it had before. Were the stream not reset in both directions, the id would
    // still be taken and a different one would come back.
    EXPECT_EQ(again->ch->id(), sid);
    auto other = b.accept();
    ASSERT_TRUE(other);
    // Closed and waited for at both ends, which frees the id and leaves b with no stray channel
    // before the next round.
    again->ch->close();
    ASSERT_TRUE(other->closed.wait_for(kEventWait));
    ASSERT_TRUE(again->closed.wait_for(kEventWait));
  }
}

TEST_F(RtcPair, ClosingTheConnectionClosesTheOtherSidesChannels) {
  for (bool a_closes : {true, false}) {
    SCOPED_TRACE(a_closes ? "offerer closes" : "answerer closes");
    // A closed connection cannot be used again, so the second round needs a new pair of engines
    // and connections.
    if (!a_closes) {
      TearDown();
      SetUp();
    }
    connect();
    auto mine = a.open("x");
    ASSERT_TRUE(mine->opened.wait_for(kEventWait));
    auto theirs = b.accept();
    ASSERT_TRUE(theirs);
    Side& closer = a_closes ? a : b;
    // a opened the channel, so `mine` is the near end when a closes and the far end when b does.
    // Both ends must hear of it, though nobody closed the channel itself.
    auto& far = a_closes ? theirs : mine;
    auto& near = a_closes ? mine : theirs;
    ASSERT_TRUE(closer.pc->close());
    EXPECT_TRUE(closer.closed.wait_for(kEventWait));
    EXPECT_EQ(closer.pc->connection_state(), PeerConnectionState::kClosed);
    EXPECT_TRUE(near->closed.wait_for(kEventWait));
    EXPECT_TRUE(far->closed.wait_for(kEventWait));
    ASSERT_TRUE(closer.pc->close()) << "close is idempotent";
    auto r = closer.pc->create_data_channel("late");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kErrClosed));
  }
}

TEST_F(RtcPair, ElevenChannelsAtOnce) {
  connect();
  std::vector<std::shared_ptr<ChannelProbe>> mine, theirs;
  for (int i = 0; i < 11; ++i) {
    // Even numbers open from a and odd ones from b: six channels one way and five the other,
    // created without waiting for each other.
    Side& s = i % 2 ? b : a;
    DataChannelInit init;
    // Numbers 0, 3, 6 and 9 are unordered. They keep the default reliability, so their messages
    // must still arrive.
    init.ordered = i % 3 != 0;
    mine.push_back(s.open("ch-" + std::to_string(i), init));
  }
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(mine[i]->opened.wait_for(kEventWait)) << i;
  }
  // Channels opened together may be announced in any order, so the ends are matched by label and
  // not by position.
  std::map<std::string, std::shared_ptr<ChannelProbe>> by_label;
  for (int i = 0; i < 11; ++i) {
    auto p = (i % 2 ? a : b).accept();
    ASSERT_TRUE(p);
    by_label[p->ch->label()] = p;
  }
  for (int i = 0; i < 11; ++i) {
    // Length and seed both depend on i, so a message delivered on the wrong channel cannot match.
    ASSERT_TRUE(mine[i]->ch->send(pattern(1000 + i, uint8_t(i))));
  }
  for (int i = 0; i < 11; ++i) {
    // operator[] adds a null entry for a label that never arrived, and the next line catches it.
    auto p = by_label["ch-" + std::to_string(i)];
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(p->next().data, pattern(1000 + i, uint8_t(i)));
    ASSERT_TRUE(p->ch->send(pattern(5, uint8_t(i))));
    EXPECT_EQ(mine[i]->next().data, pattern(5, uint8_t(i)));
  }
}

TEST_F(RtcPair, TrickledCandidatesWithTheirUsernameFragment) {
  auto offer = a.pc->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(a.pc->set_local_description(*offer));
  // b gets the text from create_offer() at once, without a wait for gathering, so candidates have
  // to travel separately.
  ASSERT_TRUE(b.pc->set_remote_description(*offer));
  auto answer = b.pc->create_answer();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(b.pc->set_local_description(*answer));
  ASSERT_TRUE(a.pc->set_remote_description(*answer));
  // Stale candidates are dropped; an empty one ends the remote candidates.
  auto first = a.candidates.pop_for(kEventWait);
  ASSERT_TRUE(first);
  // A real candidate with only the username fragment changed, so the refusal can rest on nothing
  // but the fragment.
  IceCandidateInit stale = *first;
  stale.username_fragment = "zzzzzzzz";
  auto r = b.pc->add_remote_candidate(stale);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrStaleCandidate));
  auto bad = b.pc->add_remote_candidate({"candidate:garbage", std::string("0"), 0, std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(kErrCandidateInvalid));
  // pop_for() took this one out of the queue, so it is added by hand; pump() would not see it. The
  // same candidate with its true fragment is now accepted.
  ASSERT_TRUE(b.pc->add_remote_candidate(*first));
  auto pump = [](Side& from, Side& to) {
    while (auto c = from.candidates.try_pop()) ASSERT_TRUE(to.pc->add_remote_candidate(*c));
  };
  // pump() stops at the first empty queue, so both sides must finish gathering before it runs, or
  // late candidates would stay behind.
  ASSERT_TRUE(a.gathered.wait_for(kEventWait));
  ASSERT_TRUE(b.gathered.wait_for(kEventWait));
  pump(a, b);
  pump(b, a);
  ASSERT_TRUE(a.pc->add_remote_candidate({"", std::string("0"), 0, std::nullopt}));
  ASSERT_TRUE(a.connected.wait_for(kEventWait));
  ASSERT_TRUE(b.connected.wait_for(kEventWait));
}

TEST_F(RtcPair, RefusesACertificateThatDoesNotMatchTheFingerprint) {
  auto offer = a.pc->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(a.pc->set_local_description(*offer));
  ASSERT_TRUE(a.gathered.wait_for(kEventWait));
  auto parsed = parse_sdp(a.pc->local_description()->sdp, true);
  ASSERT_TRUE(parsed);
  // Flipping one bit keeps the fingerprint well formed: b accepts the offer and can find the
  // mismatch only when it sees a's certificate in the handshake.
  parsed->fingerprint[0] ^= 1;  // b now expects another certificate from a
  ASSERT_TRUE(b.pc->set_remote_description({SdpType::kOffer, write_sdp(*parsed)}));
  auto answer = b.pc->create_answer();
  ASSERT_TRUE(b.pc->set_local_description(*answer));
  ASSERT_TRUE(b.gathered.wait_for(kEventWait));
  // a gets b's true answer, so a's own fingerprint check has nothing to object to and the two
  // sides fail for different reasons.
  ASSERT_TRUE(a.pc->set_remote_description(*b.pc->local_description()));
  EXPECT_TRUE(b.failed.wait_for(kEventWait));
  EXPECT_FALSE(b.connected.is_set());
  auto why = b.pc->failure();
  ASSERT_TRUE(why);
  EXPECT_EQ(why->text(), "RTC_DTLS_FINGERPRINT_MISMATCH");
  // a's own check passed: it learns only that the handshake failed, by b's alert.
  EXPECT_TRUE(a.failed.wait_for(kEventWait));
  ASSERT_TRUE(a.pc->failure());
  EXPECT_EQ(a.pc->failure()->code(), "RTC_DTLS_FAILED");
  auto ch = a.pc->create_data_channel("never");
  ASSERT_TRUE(ch);
  // There is no event for "never opened", so the test allows a short while and then looks at the
  // state.
  std::this_thread::sleep_for(200ms);
  EXPECT_NE((*ch)->state(), DataChannelState::kOpen);
}

TEST_F(RtcPair, SignallingOutOfOrderIsRefused) {
  // No remote offer has been set, so there is nothing to answer.
  auto answer = a.pc->create_answer();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().is(kErrInvalidState));
  auto offer = a.pc->create_offer();
  ASSERT_TRUE(offer);
  // The text is a genuine offer from a, but labelled as an answer to a side that has made no
  // offer.
  auto r = b.pc->set_remote_description({SdpType::kAnswer, offer->sdp});
  ASSERT_FALSE(r);
  // The candidate line is well formed, so the error has to be about the missing description and
  // not about its syntax.
  auto c = b.pc->add_remote_candidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", {}, {}, {}});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(kErrNoRemoteDescription));
  // The refusals above left b able to take an offer: this one is judged by its text and gets the
  // SDP error, not a state error.
  auto garbage = b.pc->set_remote_description({SdpType::kOffer, "v=0\r\nnonsense"});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().is(kErrSdpInvalid));
}

TEST_F(RtcPair, IceRestartKeepsTrafficFlowing) {
  connect();
  std::shared_ptr<ChannelProbe> mine, theirs;
  ASSERT_NO_FATAL_FAILURE(open_channel("through-restart", mine, theirs));
  // Kept from before the restart, to compare credentials afterwards and to supply the outdated
  // fragment at the end.
  const auto old_offer = parse_sdp(a.pc->local_description()->sdp, true);
  const auto old_answer = parse_sdp(b.pc->local_description()->sdp, false);
  ASSERT_TRUE(old_offer && old_answer);

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sent{0};
  std::thread sender([&] {
    while (!stop) {
      Bytes m(512);
      uint32_t n = sent.load();
      std::memcpy(m.data(), &n, sizeof n);
      if (!mine->ch->send(m)) break;
      // Counted only after send() has accepted the message, so the numbers run from 0 to sent - 1
      // without a gap, and the reader can expect each one.
      ++sent;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::this_thread::sleep_for(100ms);
  // Set by hand so that negotiate() does not depend on the restart announcing the end of gathering
  // a second time.
  a.gathered.set();
  b.gathered.set();
  a.candidates.close();
  negotiate(a, b, OfferOptions{.ice_restart = true});
  const auto new_offer = parse_sdp(a.pc->local_description()->sdp, true);
  const auto new_answer = parse_sdp(b.pc->local_description()->sdp, false);
  ASSERT_TRUE(new_offer && new_answer);
  // A restart must renew the ICE credentials on both sides, while the same fingerprint shows that
  // the certificate is kept.
  EXPECT_NE(new_offer->ice_ufrag, old_offer->ice_ufrag);
  EXPECT_NE(new_answer->ice_ufrag, old_answer->ice_ufrag);
  EXPECT_EQ(new_offer->fingerprint, old_offer->fingerprint);
  // Messages go on for another 1.5 s, so the comparison below covers traffic after the switch as
  // well as before and during it.
  std::this_thread::sleep_for(1500ms);
  stop = true;
  sender.join();
  // A floor well below what one message every 2 ms would give, so a slow machine passes but a
  // sender that stopped early does not.
  ASSERT_GT(sent.load(), 100u);
  for (uint32_t i = 0; i < sent.load(); ++i) {
    auto m = theirs->next();
    ASSERT_EQ(m.data.size(), 512u);
    uint32_t n;
    std::memcpy(&n, m.data.data(), sizeof n);
    ASSERT_EQ(n, i) << "lost or reordered across the restart";
  }
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::kConnected);
  EXPECT_EQ(b.pc->connection_state(), PeerConnectionState::kConnected);
  // A stale candidate of the old generation is refused now.
  auto stale = b.pc->add_remote_candidate(
      {"candidate:1 1 udp 1 127.0.0.1 9 typ host", std::string("0"), 0, old_offer->ice_ufrag});
  // The candidate line is acceptable in itself; it is the old fragment that marks it as belonging
  // to the earlier generation.
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(kErrStaleCandidate));
  // New channels open after the restart.
  auto later = b.open("after-restart");
  ASSERT_TRUE(later->opened.wait_for(kEventWait));
  auto later_theirs = a.accept();
  ASSERT_TRUE(later_theirs);
  ASSERT_TRUE(later->ch->send(pattern(3000, 9)));
  EXPECT_EQ(later_theirs->next().data, pattern(3000, 9));
}

TEST_F(RtcPair, HonoursTheRemoteMaxMessageSize) {
  // The edit makes a believe that b takes 1000 bytes at most, while b itself knows nothing of it.
  negotiate(a, b, {}, [](std::string sdp) {
    const std::string ours = "a=max-message-size:" + std::to_string(kMaxMessageSize);
    auto at = sdp.find(ours);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) sdp.replace(at, ours.size(), "a=max-message-size:1000");
    return sdp;
  });
  ASSERT_TRUE(a.connected.wait_for(kEventWait));
  std::shared_ptr<ChannelProbe> mine, theirs;
  ASSERT_NO_FATAL_FAILURE(open_channel("small", mine, theirs));
  // The two sides of the boundary: 1001 bytes are refused at once by the sender, and exactly 1000
  // go through.
  auto over = mine->ch->send(Bytes(1001));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(kErrMessageTooLarge));
  ASSERT_TRUE(mine->ch->send(pattern(1000, 4)));
  EXPECT_EQ(theirs->next().data, pattern(1000, 4));
  // Our own limit holds the other way.
  ASSERT_TRUE(theirs->ch->send(pattern(kMaxMessageSize, 5)));
  EXPECT_EQ(mine->next().data, pattern(kMaxMessageSize, 5));
}

TEST_F(RtcPair, RefusesARemoteChannelOnOurOwnStreamParity) {
  connect();
  // b, the DTLS client, should open even stream ids; it opens odd ones, a's own.
  ASSERT_TRUE(detail::open_on_wrong_parity_for_testing(*b.pc));
  auto wrong = b.open("wrong-parity");
  ASSERT_TRUE(wrong->closed.wait_for(kEventWait)) << "the stream is reset";
  // A closed event alone would not be enough: the channel must not have opened in between.
  EXPECT_FALSE(wrong->opened.is_set());
  // Nothing reached a's user, and a's own channels still open on that parity.
  auto own = a.open("own");
  ASSERT_TRUE(own->opened.wait_for(kEventWait));
  EXPECT_EQ(*own->ch->id() % 2, 1);
  auto seen = b.accept();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->ch->label(), "own");
  // Looking without waiting is enough here, since the wrong stream was reset before a even opened
  // its own channel.
  EXPECT_FALSE(a.incoming.try_pop()) << "the wrong-parity channel was accepted";
}

TEST_F(RtcPair, PausedChannelHoldsItsMessagesAlone) {
  connect();
  auto held = a.open("held");
  auto free_ch = a.open("free");
  ASSERT_TRUE(held->opened.wait_for(kEventWait));
  ASSERT_TRUE(free_ch->opened.wait_for(kEventWait));
  // b pauses "held" inside its first message, as a reader with a full queue would.
  // Shared with the callbacks, which may still be returning when the test ends.
  auto got_ptr = std::make_shared<Queue<std::pair<std::string, Message>>>(64);
  auto closed_ptr = std::make_shared<Event>();
  auto& got = *got_ptr;
  auto& held_closed = *closed_ptr;
  std::map<std::string, std::shared_ptr<DataChannel>> theirs;
  for (int i = 0; i < 2; ++i) {
    auto p = b.incoming.pop_for(kEventWait);
    ASSERT_TRUE(p);
    // Only the channel is kept and the probe is let go. Its callbacks hold it weakly, and the test
    // replaces them below.
    theirs[(*p)->ch->label()] = (*p)->ch;
  }
  ASSERT_EQ(theirs.size(), 2u);
  auto th = theirs["held"];
  // The callback is owned by the channel it pauses, so it holds that channel weakly to avoid a
  // cycle.
  std::weak_ptr<DataChannel> weak_th = th;
  th->set_callbacks({nullptr,
                     [got_ptr, weak_th](Message m) {
                       // Pausing does not take back the message being delivered: it is still
                       // pushed, and the hold starts with the next one.
                       if (auto c = weak_th.lock()) c->pause_delivery();
                       got_ptr->try_push({"held", std::move(m)});
                     },
                     nullptr, [closed_ptr] { closed_ptr->set(); }, nullptr});
  theirs["free"]->set_callbacks({nullptr,
                                 [got_ptr](Message m) {
                                   got_ptr->try_push({"free", std::move(m)});
                                 },
                                 nullptr, nullptr, nullptr});
  // Message 0 gets through and triggers the pause, leaving 1 and 2 held on b's side.
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(held->ch->send(pattern(100, i)));
  auto first = got.pop_for(kEventWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "held");
  EXPECT_EQ(first->second.data, pattern(100, 0));
  // The other channel is not stalled behind it.
  ASSERT_TRUE(free_ch->ch->send(pattern(50, 9)));
  auto other = got.pop_for(kEventWait);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->first, "free");
  EXPECT_EQ(other->second.data, pattern(50, 9));
  // The sender closes while two messages are held: they still come, before the close.
  held->ch->close();
  // The sender's end closes although b's reader is paused: holding messages back does not hold up
  // the stream's reset.
  ASSERT_TRUE(held->closed.wait_for(kEventWait));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.try_pop()) << "delivered while paused";
  EXPECT_FALSE(held_closed.is_set()) << "closed before the held messages";
  // Each resume lets exactly one message out, because the callback pauses again as soon as it gets
  // it.
  for (uint8_t i = 1; i < 3; ++i) {
    th->resume_delivery();
    auto m = got.pop_for(kEventWait);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, "held");
    EXPECT_EQ(m->second.data, pattern(100, i));
  }
  // Nothing but the close is left to deliver, so this last resume brings the closed event and no
  // message.
  th->resume_delivery();
  EXPECT_TRUE(held_closed.wait_for(kEventWait));
  EXPECT_FALSE(got.try_pop());
}

TEST_F(RtcPair, SilenceTurnsDisconnectedThenFailed) {
  // The fixture's engines have the default time-outs, so they are dropped and built again with
  // short ones.
  TearDown();
  EngineConfig c = loopback();
  c.disconnected_timeout = 300ms;
  c.failed_timeout = 300ms;
  c.keep_alive_interval = 100ms;
  make(c);
  connect();
  // Idle but kept alive by the heartbeats.
  std::this_thread::sleep_for(600ms);
  {
    // The lock lasts only for this block. Held any longer, it would stop the callback that records
    // the states awaited next.
    std::lock_guard lock(a.m);
    EXPECT_EQ(
        std::count(a.ice_states.begin(), a.ice_states.end(), IceConnectionState::kDisconnected), 0);
  }
  // b goes silent for good: a times out on its own.
  const auto silent = std::chrono::steady_clock::now();
  (void)b.pc->close();
  ASSERT_TRUE(a.failed.wait_for(kEventWait));
  const auto took = std::chrono::steady_clock::now() - silent;
  // The two time-outs run one after the other, 300 ms + 300 ms, so failing must take about 600 ms;
  // the bound leaves 50 ms of slack. A single time-out would end near 300 ms and fail here.
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::kFailed);
  ASSERT_TRUE(a.pc->failure());
  EXPECT_EQ(a.pc->failure()->code(), "RTC_ICE_FAILED");
  std::lock_guard lock(a.m);
  auto disc =
      std::find(a.ice_states.begin(), a.ice_states.end(), IceConnectionState::kDisconnected);
  ASSERT_NE(disc, a.ice_states.end());
  // The search starts at the disconnected entry, so a failed state recorded only before it would
  // not count.
  EXPECT_NE(std::find(disc, a.ice_states.end(), IceConnectionState::kFailed), a.ice_states.end());
}

// Each side's last handles (connection and engine) are dropped by one of its own callbacks.
TEST(RtcEngine, LastHandlesMayGoFromInsideTheirOwnCallbacks) {
  struct Owned {
    std::mutex m;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<PeerConnection> pc;
    Queue<IceCandidateInit> candidates{64};
    Event gathered, dropped;
    // The handles are moved out under the lock and released after it, so the mutex is not held
    // while a connection and an engine shut down. A second call finds both pointers empty and
    // changes nothing, which matters because b may get more than one message.
    void drop() {
      std::shared_ptr<Engine> e;
      std::shared_ptr<PeerConnection> p;
      {
        std::lock_guard lock(m);
        e = std::move(engine);
        p = std::move(pc);
      }
      p.reset();
      e.reset();
      dropped.set();
    }
    std::shared_ptr<PeerConnection> get() {
      std::lock_guard lock(m);
      return pc;
    }
  };
  auto a = std::make_shared<Owned>(), b = std::make_shared<Owned>();
  for (auto& o : {a, b}) {
    auto e = make_engine(loopback());
    ASSERT_TRUE(e);
    auto p = (*e)->create_peer_connection({});
    ASSERT_TRUE(p);
    o->engine = *e;
    o->pc = *p;
  }
  Event opened;
  // Each callback holds its Owned, which holds the connection that holds the callback. drop()
  // breaks that ring when it gives up the connection.
  a->pc->set_callbacks({nullptr, [a] { a->gathered.set(); }, nullptr, nullptr, nullptr, nullptr});
  b->pc->set_callbacks(
      {nullptr, [b] { b->gathered.set(); }, nullptr, nullptr,
       [b](std::shared_ptr<DataChannel> ch) {
         // b goes in its first message; a when its channel closes.
         ch->set_callbacks({nullptr, [b](Message) { b->drop(); }, nullptr, nullptr, nullptr});
       },
       nullptr});
  auto ch = a->pc->create_data_channel("last");
  ASSERT_TRUE(ch);
  std::weak_ptr<DataChannel> weak = *ch;
  (*ch)->set_callbacks({[weak] {
                          // Twenty messages, though b drops its handles in the first: the rest
                          // arrive while b is being taken down inside its own callback.
                          if (auto c = weak.lock())
                            for (int i = 0; i < 20; ++i) (void)c->send(Bytes(2000));
                        },
                        nullptr, nullptr, [a] { a->drop(); }, nullptr});
  auto offer = a->pc->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(a->pc->set_local_description(*offer));
  ASSERT_TRUE(a->gathered.wait_for(kEventWait));
  ASSERT_TRUE(b->pc->set_remote_description(*a->pc->local_description()));
  ASSERT_TRUE(b->pc->set_local_description(*b->pc->create_answer()));
  ASSERT_TRUE(b->gathered.wait_for(kEventWait));
  ASSERT_TRUE(a->get()->set_remote_description(*b->pc->local_description()));
  // The test's own reference goes, so it does not keep the channel alive while the two sides let
  // go.
  ch->reset();
  EXPECT_TRUE(b->dropped.wait_for(kEventWait));
  EXPECT_TRUE(a->dropped.wait_for(kEventWait));
  // Their event threads end on their own; the process must not end before they have.
  for (int i = 0; i < 500 && detail::executor_threads_for_testing() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(detail::executor_threads_for_testing(), 0);
}

// usrsctp leaves the checksum to us; a wrong one would go unnoticed between two of our engines
// (neither checks it) and only a browser would drop the packets.
TEST(RtcEngine, SctpChecksumMatchesUsrsctps) {
  Bytes buf(1500);
  ASSERT_TRUE(random_fill(buf));
  // Includes the empty input, the lengths just around eight bytes and some that are not multiples
  // of four, so the handling of leftover bytes is compared too.
  for (size_t n : {0, 1, 7, 8, 9, 12, 63, 1199, 1200, 1500}) {
    ByteView v(buf.data(), n);
    EXPECT_EQ(detail::sctp_crc32c(v), usrsctp_crc32c(buf.data(), n)) << n;
  }
}

TEST(RtcEngine, StreamResetNotificationsAreReadWithinTheirLength) {
  constexpr size_t kHeader = sizeof(struct sctp_stream_reset_event);
  // Builds a notification whose length field is given separately from the ids that really follow,
  // so a case can make the two disagree.
  auto note = [](uint16_t flags, uint32_t length, std::vector<uint16_t> sids) {
    struct sctp_stream_reset_event ev {};
    ev.strreset_type = SCTP_STREAM_RESET_EVENT;
    ev.strreset_flags = flags;
    ev.strreset_length = length;
    Bytes out(sizeof ev + sids.size() * 2);
    std::memcpy(out.data(), &ev, sizeof ev);
    // Skipped for an empty list, whose data() may be null: memcpy must not be given a null pointer
    // even for zero bytes.
    if (!sids.empty()) std::memcpy(out.data() + sizeof ev, sids.data(), sids.size() * 2);
    return out;
  };
  const uint16_t in = SCTP_STREAM_RESET_INCOMING_SSN, out = SCTP_STREAM_RESET_OUTGOING_SSN;
  // The claimed length is an upper limit and so is the real size: kHeader + 4 gives two ids of two
  // bytes, while kHeader + 400 with one id present still gives one. A length below the header, or
  // a denied or failed reset, gives no result at all.
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::vector<uint16_t>> want;
  } cases[] = {
      {"both ways", note(in | out, kHeader + 4, {3, 7}), std::vector<uint16_t>{3, 7}},
      {"length past the note", note(in, kHeader + 400, {5}), std::vector<uint16_t>{5}},
      {"length below the header", note(in, 2, {5}), std::nullopt},
      {"no length", note(out, 0, {}), std::nullopt},
      {"denied", note(in | SCTP_STREAM_RESET_DENIED, kHeader + 2, {5}), std::nullopt},
      {"failed", note(out | SCTP_STREAM_RESET_FAILED, kHeader + 2, {5}), std::nullopt},
      {"shorter than a header", Bytes(kHeader - 1), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = detail::parse_stream_reset(c.bytes);
    // Checked first, so that `want` is known to hold a value wherever the result does.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(r->sids, *c.want) << c.name;
    }
  }
  // No ids is a valid notification and not an error: the result exists, with both directions set
  // and an empty list.
  auto both = detail::parse_stream_reset(note(in | out, kHeader, {}));
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->incoming && both->outgoing && both->sids.empty());
}

TEST(RtcEngine, WholeMessagesAreToldFromFragmentsWithinThePacket) {
  // A packet: the common header, then chunks of type, flags, length (padded to four bytes).
  auto packet = [](std::vector<std::tuple<uint8_t, uint8_t, uint16_t, size_t>> chunks) {
    Bytes out(12, 0);
    // `length` is what the chunk claims and `body` is what follows its four-byte header. Keeping
    // them apart lets a case claim zero, or more than the packet holds.
    for (auto [type, flags, length, body] : chunks) {
      // The length goes out high byte first, as SCTP has it: 1000 becomes 3 and 232.
      out.insert(out.end(), {type, flags, uint8_t(length >> 8), uint8_t(length)});
      out.resize(out.size() + body, 0);
    }
    return out;
  };
  constexpr uint8_t kData = 0, kSack = 3, kIData = 64;
  // Flag 0x02 marks a first fragment and 0x01 a last one, so 0x03 is a whole message; 0x04 only
  // adds unordered. A 31-byte payload gives length 16 + 31 = 47, and one padding byte brings the
  // chunk to 48. A chunk with length zero must end the walk, as it gives no way to the next one.
  struct Case {
    const char* name;
    Bytes bytes;
    bool whole;
  } cases[] = {
      {"a whole message", packet({{kData, 0x03, 16 + 31, 12 + 31 + 1}}), true},
      {"unordered and whole", packet({{kData, 0x07, 16 + 31, 12 + 31 + 1}}), true},
      {"after a SACK", packet({{kSack, 0, 16, 12}, {kData, 0x03, 20, 16}}), true},
      {"an I-DATA message", packet({{kIData, 0x03, 24, 20}}), true},
      {"a first fragment", packet({{kData, 0x02, 1000, 996}}), false},
      {"a last fragment", packet({{kData, 0x01, 900, 896}}), false},
      {"a SACK alone", packet({{kSack, 0, 16, 12}}), false},
      {"a zero length before it", packet({{kSack, 0, 0, 12}, {kData, 0x03, 20, 16}}), false},
      {"a length past the packet", packet({{kSack, 0, 400, 12}, {kData, 0x03, 20, 16}}), false},
      {"a cut chunk header", Bytes(12 + 3, 0), false},
      {"the common header only", Bytes(12, 0), false},
      {"shorter than the common header", Bytes(5, 0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::sctp_carries_whole_message(c.bytes), c.whole) << c.name;
  }
}

TEST(RtcEngine, RefusesBadConfiguration) {
  EngineConfig c(real_steady_clock());
  // Zero is the edge of the check, which asks for strictly positive values; the other two settings
  // keep their defaults.
  c.keep_alive_interval = 0ms;
  auto e = make_engine(c);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(kErrConfigInvalid));
  auto ok_engine = make_engine(loopback());
  ASSERT_TRUE(ok_engine);
  // In order: a foreign scheme, no host, port zero, a port above 65535, an unknown transport, a
  // transport on a stun URL, and a space in the host.
  for (const char* url :
       {"http://127.0.0.1", "stun:", "stun:127.0.0.1:0", "stun:127.0.0.1:99999",
        "turn:127.0.0.1?transport=sctp", "stun:127.0.0.1?transport=udp", "turn:bad host"}) {
    PeerConnectionConfig pc;
    // A user name and password are given each time, so a turn URL cannot be refused merely for
    // lacking them.
    pc.ice_servers.push_back({{url}, "u", "p"});
    auto r = (*ok_engine)->create_peer_connection(pc);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().is(kErrIceServerInvalid)) << url;
  }
}

}  // namespace
}  // namespace cadrem::rtc
