// Datagram channels: two real loopback peers for opening, accepting and carrying them, the fake
// engine for the newest-wins slot, back-pressure, limits, bad traffic and a direct peer that
// re-checks a new selected pair, and a channel that never opens.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/testing/peer_pair.h"

namespace cadrem::webrtcpeer {
namespace {

using namespace std::chrono_literals;
using testing::code;
using testing::err;
using testing::eventually;
using testing::fresh_id;
using testing::kChannelWait;
using testing::kRun;
using testing::pattern;
using testing::PeerPair;
using testing::PeerPairOptions;

TEST(DatagramLabel, OnlyTheCanonicalFormIsADatagramLabel) {
  const Bytes id = fresh_id();
  const std::string label = datagram_label(id);
  ASSERT_EQ(label.size(), 41u);
  auto back = parse_datagram_label(label);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  std::string trailing = label;
  // The last character carries 2 bits of the identifier and 4 spare bits that must be zero, so a
  // canonical label ends in A, Q, g or w. The next character (B, R, h or x) changes spare bits
  // only: a lenient decoder would return the same identifier for a second label.
  trailing.back() = trailing.back() == 'A' ? 'B' : static_cast<char>(trailing.back() + 1);
  // One extra "A" leaves 23 characters, which decode to 17 bytes, so that label falls to the size
  // check. Cut to 40 characters, the label leaves 21, a length no base64 text has.
  for (const std::string& bad : {label + "==", label + "A", label.substr(0, 40), trailing,
                                 std::string("cadrem-datagram-v1/"), label + "\n"})
    EXPECT_FALSE(parse_datagram_label(bad)) << bad;
}

TEST(DatagramPeer, OptInAndDisabledPeers) {
  rtc::testing::FakeEngine engine;
  Options o;
  // The engine lives on the stack, so the shared pointer gets a deleter that does nothing.
  // Declared first, the engine outlives the peer made from it.
  o.api = std::shared_ptr<rtc::Engine>(&engine, [](rtc::Engine*) {});
  auto send = [](const Context&, const signaling::Signal&) { return ok(); };
  o.datagram_channels = true;
  // peer_session_v2 is not set here, and the code expected is the one about options, not one about
  // the role "nobody".
  EXPECT_EQ(code(Peer::create("nobody", send, o, real_steady_clock())),
            "DATAGRAM_V2_OPT_IN_REQUIRED");
  o.datagram_channels = false;
  auto p = Peer::create(kRoleInitiator, send, o, real_steady_clock());
  ASSERT_TRUE(p) << err(p);
  Context ctx;
  EXPECT_FALSE((*p)->datagram_channels_enabled());
  EXPECT_EQ((*p)->incoming_datagram_channels(), nullptr);
  // With the feature off, accepting names the reason, while opening gives the same general refusal
  // as a spent identifier or a full table.
  EXPECT_EQ(code((*p)->accept_datagram_channel(ctx)), "DATAGRAM_DISABLED");
  EXPECT_EQ(code((*p)->open_datagram_channel(ctx, fresh_id())), "DATAGRAM_OPEN_REJECTED");
  (void)(*p)->close();
}

TEST(DatagramLoopback, OpenAcceptAndCarryBothWays) {
  PeerPair pair;
  PeerPairOptions o;
  o.datagrams = true;
  ASSERT_NO_FATAL_FAILURE(pair.connect(o));
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  // Each side opens once, so nothing may depend on which peer is the initiator. Both passes share
  // the peers and the deadline, and each uses its own identifier.
  for (auto* opener : {&pair.initiator, &pair.joiner}) {
    auto& acceptor = opener == &pair.initiator ? pair.joiner : pair.initiator;
    SCOPED_TRACE((*opener)->role());
    const Bytes id = fresh_id();
    EXPECT_EQ(code((*opener)->open_datagram_channel(ctx, Bytes(8))), "DATAGRAM_ID_INVALID");
    auto a = (*opener)->open_datagram_channel(ctx, id);
    ASSERT_TRUE(a) << err(a);
    auto b = acceptor->accept_datagram_channel(ctx);
    ASSERT_TRUE(b) << err(b);
    EXPECT_EQ((*b)->id(), id);

    const Bytes full = pattern(256, 1);
    // All three bad sends (257 bytes, none, no guard) are refused before anything is handed over,
    // so the good one that follows is still frame 1 with 256 bytes on the other side.
    EXPECT_EQ(code((*a)->send_guarded(ctx, pattern(257, 1), kRun)), "DATAGRAM_SEND_INVALID");
    EXPECT_EQ(code((*a)->send_guarded(ctx, Bytes{}, kRun)), "DATAGRAM_SEND_INVALID");
    EXPECT_EQ(code((*a)->send_guarded(ctx, full, nullptr)), "DATAGRAM_SEND_INVALID");
    ASSERT_TRUE((*a)->send_guarded(ctx, full, kRun));
    auto f = (*b)->incoming_frames().pop_for(kChannelWait);
    ASSERT_TRUE(f) << err(f);
    EXPECT_TRUE(equal_bytes(f->bytes, full));
    EXPECT_EQ(f->received_frames, 1u);
    EXPECT_EQ(f->received_bytes, 256u);
    // The accepting end sends back over the same channel; its frames are counted by the opener's
    // end, apart from those above.
    ASSERT_TRUE((*b)->send_guarded_admitted(ctx, pattern(3, 2), kRun, [] { return ok(); }));
    auto g = (*a)->incoming_frames().pop_for(kChannelWait);
    ASSERT_TRUE(g) << err(g);
    EXPECT_EQ(g->bytes.size(), 3u);

    // Either side's close reaches the other; an identifier is never used twice on a peer.
    EXPECT_TRUE((*a)->close());
    // A repeated close returns the stored result of the first.
    EXPECT_TRUE((*a)->close());
    // The other end learns of the close from the network, so it is waited for; the closer's own
    // end refuses sends at once.
    EXPECT_TRUE((*b)->done().wait_for(kChannelWait));
    EXPECT_EQ(code((*a)->send_guarded(ctx, full, kRun)), "DATAGRAM_CLOSED");
    EXPECT_EQ(code((*opener)->open_datagram_channel(ctx, id)), "DATAGRAM_OPEN_REJECTED");
  }
}

// Two peers joined through the fake engine, which lets a test inject messages at one end and set
// how much a channel has buffered.
class FakeDatagrams : public ::testing::Test {
 protected:
  void SetUp() override {
    PeerPairOptions o;
    o.fake = true;
    o.datagrams = true;
    o.script.hold_sends = true;  // buffered amounts are the test's to set
    ASSERT_NO_FATAL_FAILURE(pair_.connect(o));
    auto [c, k] = Context::with_timeout(Context::background(), kChannelWait, real_steady_clock());
    ctx_ = c;
    cancel_ = k;
  }
  void TearDown() override { cancel_(); }

  // A ready channel opened by the initiator and its joiner end, with the joiner's fake channel.
  struct Open {
    std::shared_ptr<DatagramChannel> mine, theirs;
    std::shared_ptr<rtc::testing::FakeDataChannel> theirs_raw, mine_raw;
  };
  // Opens from the initiator and accepts at the joiner. A gtest ASSERT cannot be used in a
  // function that returns a value, so a failure returns an empty Open, and each test asserts on
  // the member it needs.
  Open open() {
    Open out;
    // A channel opens only on a direct path, and on a loaded machine the pair seen direct by
    // connect() was once found back in a check of its path when the first channel opened.
    EXPECT_TRUE(eventually([&] {
      return pair_.initiator->state().kind == StateKind::kDirect &&
             pair_.joiner->state().kind == StateKind::kDirect;
    }));
    auto a = pair_.initiator->open_datagram_channel(ctx_, fresh_id());
    auto b = pair_.joiner->accept_datagram_channel(ctx_);
    EXPECT_TRUE(a && b) << err(a) << " " << err(b);
    if (!a || !b) return out;
    out.mine = *a;
    out.theirs = *b;
    // The flag picks the side: true is the initiator's fake channel, false the joiner's.
    out.mine_raw = pair_.fake_channel(true, out.mine->label());
    out.theirs_raw = pair_.fake_channel(false, out.theirs->label());
    return out;
  }

  PeerPair pair_;
  Context ctx_;
  Canceler cancel_;
};

TEST_F(FakeDatagrams, TheReaderSeesOnlyTheNewestWithRunningCounters) {
  auto c = open();
  ASSERT_TRUE(c.theirs_raw);
  c.theirs_raw->inject_message({pattern(10, 1), false});
  c.theirs_raw->inject_message({pattern(20, 2), false});
  // Both messages must be delivered before the read, or the pop could take the first one.
  pair_.fake_pc(false)->flush();
  auto f = c.theirs->incoming_frames().pop_for(kChannelWait);
  ASSERT_TRUE(f) << err(f);
  EXPECT_TRUE(equal_bytes(f->bytes, pattern(20, 2)));
  // One frame is read but both are counted: 10 + 20 = 30 bytes, the replaced one included.
  EXPECT_EQ(f->received_frames, 2u);
  EXPECT_EQ(f->received_bytes, 30u);
  EXPECT_EQ(c.theirs->incoming_frames().size(), 0u);

  // Closing ends the queue and drops an unread frame.
  c.theirs_raw->inject_message({pattern(5, 3), false});
  pair_.fake_pc(false)->flush();
  EXPECT_TRUE(c.theirs->close());
  EXPECT_TRUE(c.theirs->done().is_set());
  // The frame of 5 bytes was waiting, yet the reader gets the end of the queue: closing empties
  // the slot first.
  EXPECT_EQ(err(c.theirs->incoming_frames().pop_for(kChannelWait)), "QUEUE_CLOSED");
}

TEST_F(FakeDatagrams, ASendThatWouldBufferMoreThan4096BytesIsRefused) {
  auto c = open();
  ASSERT_TRUE(c.mine_raw);
  int guards = 0, admits = 0;
  DatagramChannel::Guard guard = [&](const DatagramChannel::SendAction& act) {
    ++guards;
    return act();
  };
  DatagramChannel::Admit admit = [&] {
    ++admits;
    return ok();
  };
  // 4000 + 96 is exactly the limit of 4096 and passes; 97 would make 4097.
  c.mine_raw->set_buffered_amount(4000);
  ASSERT_TRUE(c.mine->send_guarded_admitted(ctx_, pattern(96, 1), guard, admit));
  EXPECT_EQ(admits, 1);
  // Set again so that the second send starts from 4000, whatever the first did to the amount.
  c.mine_raw->set_buffered_amount(4000);
  auto r = c.mine->send_guarded_admitted(ctx_, pattern(97, 1), guard, admit);
  EXPECT_EQ(code(r), "DATAGRAM_BACKPRESSURE");
  // The guard ran for both sends but the admission only for the first: the buffer is checked
  // inside the guarded action, before the admission is asked.
  EXPECT_EQ(guards, 2);
  EXPECT_EQ(admits, 1);
  EXPECT_EQ(c.mine_raw->sent().size(), 1u);
  EXPECT_FALSE(c.mine->done().is_set());  // a refused send never closes the channel

  // A refusing admission sends nothing either.
  c.mine_raw->set_buffered_amount(0);
  // The admission's own error reaches the caller unchanged.
  EXPECT_EQ(code(c.mine->send_guarded_admitted(ctx_, pattern(1, 1), kRun,
                                               [] { return fail("TEST_BUDGET"); })),
            "TEST_BUDGET");
  EXPECT_EQ(c.mine_raw->sent().size(), 1u);
}

TEST_F(FakeDatagrams, OneSendAtATime) {
  auto c = open();
  ASSERT_TRUE(c.mine);
  Event entered, release;
  // This guard blocks inside the first send, which keeps the channel's send lock held for as long
  // as the test wants.
  DatagramChannel::Guard slow = [&](const DatagramChannel::SendAction& act) {
    entered.set();
    release.wait();
    return act();
  };
  std::thread first([&] { EXPECT_TRUE(c.mine->send_guarded(ctx_, pattern(4, 1), slow)); });
  // Only once the guard has been entered is the lock surely held; a second send before that could
  // win it.
  ASSERT_TRUE(entered.wait_for(kChannelWait));
  EXPECT_EQ(code(c.mine->send_guarded(ctx_, pattern(4, 2), kRun)), "DATAGRAM_SEND_BUSY");
  // Must come before the join, since the first send cannot end without it.
  release.set();
  first.join();
}

TEST_F(FakeDatagrams, EightAtOnceAndEachIdentifierOnce) {
  std::vector<Open> open_now;
  for (int i = 0; i < 8; ++i) {
    if (i % 2 == 0) {
      open_now.push_back(open());
      ASSERT_TRUE(open_now.back().mine);
    } else {
      // The joiner opens some too: both directions count.
      auto a = pair_.joiner->open_datagram_channel(ctx_, fresh_id());
      ASSERT_TRUE(a) << err(a);
      auto b = pair_.initiator->accept_datagram_channel(ctx_);
      ASSERT_TRUE(b) << err(b);
      // `mine` is the opener's end here too, so for odd rounds it belongs to the joiner and
      // `theirs` to the initiator.
      open_now.push_back(Open{*a, *b, nullptr, nullptr});
    }
  }
  // Each peer counts the channels it opened and those it accepted, 4 + 4, so both are full.
  EXPECT_EQ(code(pair_.initiator->open_datagram_channel(ctx_, fresh_id())),
            "DATAGRAM_OPEN_REJECTED");
  EXPECT_EQ(code(pair_.joiner->open_datagram_channel(ctx_, fresh_id())), "DATAGRAM_OPEN_REJECTED");
  // A ninth from the other side is closed on arrival.
  rtc::DataChannelInit init;
  // The channel is otherwise acceptable (unordered, no retransmission, a fresh identifier), which
  // leaves the count as the only reason to close it.
  init.ordered = false;
  init.max_retransmits = 0;
  auto ninth = pair_.fake_pc(false)->inject_data_channel(datagram_label(fresh_id()), init);
  pair_.fake_pc(false)->flush();
  EXPECT_EQ(ninth->state(), rtc::DataChannelState::kClosed);

  const Bytes reused = open_now.front().mine->id();
  for (auto& c : open_now) (void)c.mine->close();
  // The initiator's ends of the joiner's four channels are among `theirs` and close later than
  // `mine`. With places free again, the refusal below can only come from the spent identifier.
  ASSERT_TRUE(eventually([&] {
    for (auto& c : open_now)
      if (!c.theirs->done().is_set()) return false;
    return true;
  }));
  EXPECT_EQ(code(pair_.initiator->open_datagram_channel(ctx_, reused)), "DATAGRAM_OPEN_REJECTED");
}

TEST_F(FakeDatagrams, AStackThatRefusesTheChannelSpendsTheIdentifierOnly) {
  std::vector<Open> open_now;
  // Seven held channels leave one place, so a reservation lost by the failed open would show as a
  // full table at the end.
  for (int i = 0; i < 7; ++i) {
    open_now.push_back(open());
    ASSERT_TRUE(open_now.back().mine);
  }
  auto pc = pair_.fake_pc(true);
  auto script = pc->script();
  script.failures.emplace(rtc::testing::FakeStep::kCreateDataChannel, Error(rtc::kErrInjected));
  pc->set_script(script);
  const Bytes id = fresh_id();
  // The stack's error is passed on as it is, not turned into the general refusal.
  EXPECT_EQ(err(pair_.initiator->open_datagram_channel(ctx_, id)), "RTC_INJECTED_FAILURE");
  // The stack works again from here, so the next refusal comes from the peer: the identifier was
  // spent although no channel was made.
  script.failures.clear();
  pc->set_script(script);
  EXPECT_EQ(code(pair_.initiator->open_datagram_channel(ctx_, id)), "DATAGRAM_OPEN_REJECTED");
  // The eighth place is still there.
  open_now.push_back(open());
  EXPECT_TRUE(open_now.back().mine);
}

TEST_F(FakeDatagrams, TwoHundredFiftySixLabelsPerPeerAtMost) {
  // Each open spends one label on both peers, closed or not.
  for (int i = 0; i < 256; ++i) {
    // Both ends are closed each round, so the limit of eight is never what stops an open, only the
    // count of labels.
    auto c = open();
    ASSERT_TRUE(c.mine) << i;
    (void)c.mine->close();
    (void)c.theirs->close();
  }
  // No channel is left open, but the 256 labels remain remembered and a fresh one would be the
  // 257th.
  EXPECT_EQ(code(pair_.initiator->open_datagram_channel(ctx_, fresh_id())),
            "DATAGRAM_OPEN_REJECTED");
}

TEST_F(FakeDatagrams, TrafficBreakingTheRulesClosesTheChannel) {
  const rtc::Message bad[] = {
      {Bytes{'h', 'i'}, true},
      {Bytes{}, false},
      {Bytes(257, 1), false},
  };
  // A message that breaks a rule ends its channel, so each case needs a new one. The cases are
  // text, an empty frame and one byte over the limit.
  for (const auto& m : bad) {
    auto c = open();
    ASSERT_TRUE(c.theirs_raw);
    c.theirs_raw->inject_message(m);
    EXPECT_TRUE(c.theirs->done().wait_for(kChannelWait));
  }
  // Remote channels that are ordered, retransmit or have a lifetime are closed by the receiver.
  auto pc = pair_.fake_pc(false);
  // `ordered` and `retransmits` each differ from an acceptable channel in one setting. `lifetime`
  // sets no retransmission count, because WebRTC does not allow both limits on one channel.
  rtc::DataChannelInit ordered;
  ordered.max_retransmits = 0;
  rtc::DataChannelInit retransmits;
  retransmits.ordered = false;
  retransmits.max_retransmits = 1;
  rtc::DataChannelInit lifetime;
  lifetime.ordered = false;
  lifetime.max_packet_lifetime = 50;
  std::vector<std::shared_ptr<rtc::testing::FakeDataChannel>> injected;
  for (const auto& init : {ordered, retransmits, lifetime})
    injected.push_back(pc->inject_data_channel(datagram_label(fresh_id()), init));
  pc->flush();
  for (auto& ch : injected) EXPECT_EQ(ch->state(), rtc::DataChannelState::kClosed);
}

TEST_F(FakeDatagrams, ARecheckOfADirectPeerKeepsTheChannel) {
  auto c = open();
  ASSERT_TRUE(c.theirs_raw);
  auto pc = pair_.fake_pc(false);
  // A new (still unusable) selected pair: the joiner re-validates a path that was direct.
  pc->set_selected_pair(rtc::CandidatePair{});
  // The message below must arrive while the joiner is validating; sent earlier, it could be
  // accepted on the path that was still direct.
  ASSERT_TRUE(eventually([&] { return pair_.joiner->state().kind == StateKind::kValidating; }));

  c.theirs_raw->inject_message({pattern(8, 1), false});
  // Without the flush, the checks that nothing was closed or queued could pass merely because the
  // message had not arrived yet.
  pc->flush();
  EXPECT_FALSE(c.theirs->done().is_set());
  EXPECT_EQ(c.theirs->incoming_frames().size(), 0u);  // held off the unverified path
  // Sending is refused for the path alone, and the refusal leaves the channel open as well.
  EXPECT_EQ(code(c.theirs->send_guarded(ctx_, pattern(4, 1), kRun)), "DATAGRAM_PATH_UNAVAILABLE");
  EXPECT_FALSE(c.theirs->done().is_set());

  pc->set_selected_pair(rtc::testing::FakeScript::host_pair());
  // Waits with 0 as before the recheck; only a restart moves this on, as the wait with 1 in the
  // next test shows.
  auto w = pair_.joiner->wait_direct(ctx_, 0);
  ASSERT_TRUE(w.status) << err(w.status);
  // The same channel object carries frames again both ways, with no new open.
  c.theirs_raw->inject_message({pattern(9, 2), false});
  auto f = c.theirs->incoming_frames().pop_for(kChannelWait);
  ASSERT_TRUE(f) << err(f);
  EXPECT_TRUE(equal_bytes(f->bytes, pattern(9, 2)));
  EXPECT_TRUE(c.theirs->send_guarded(ctx_, pattern(4, 1), kRun));
}

TEST_F(FakeDatagrams, RestartAndCloseEndEveryChannel) {
  auto c = open();
  ASSERT_TRUE(c.mine);
  const Bytes id = c.mine->id();
  ASSERT_TRUE(pair_.initiator->restart(ctx_, "TEST_RESTART"));
  // The restarting side's end is already closed when restart() returns; the other end follows
  // later and is waited for.
  EXPECT_TRUE(c.mine->done().is_set());
  EXPECT_TRUE(c.theirs->done().wait_for(kChannelWait));
  // Both peers must be direct again first, or the refusal below could be due to the path and not
  // to the identifier, which stays spent across a restart.
  for (auto* p : {&pair_.initiator, &pair_.joiner}) {
    auto w = (*p)->wait_direct(ctx_, 1);
    ASSERT_TRUE(w.status) << err(w.status);
  }
  EXPECT_EQ(code(pair_.initiator->open_datagram_channel(ctx_, id)), "DATAGRAM_OPEN_REJECTED");

  auto d = open();
  ASSERT_TRUE(d.mine);
  std::string accept_err;
  // The initiator opened `d` itself, so there is nothing for it to accept. Whether the call starts
  // before or after the close, it ends with the same error, so the test needs no further timing.
  // The string is read only after the join.
  std::thread acceptor([&] { accept_err = err(pair_.initiator->accept_datagram_channel(ctx_)); });
  ASSERT_TRUE(pair_.initiator->close());
  acceptor.join();
  EXPECT_EQ(accept_err, "WEBRTC_CLOSED");
  EXPECT_TRUE(d.mine->done().is_set());
  EXPECT_TRUE(pair_.initiator->incoming_datagram_channels()->closed());
}

// ---- one peer on the fake engine, the test playing the other side ----

// With no fake peer behind the connection, a data channel opens only when the test opens it.
class LoneDatagrams : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.peer_session_v2 = true;
    o.datagram_channels = true;
    ASSERT_NO_FATAL_FAILURE(lone_.connect(o));
    peer_ = lone_.peer;
    auto [c, k] = Context::with_timeout(Context::background(), kChannelWait, real_steady_clock());
    ctx_ = c;
    cancel_ = k;
  }
  // Runs even if connect() failed in SetUp, where peer_ is still null.
  void TearDown() override {
    if (peer_) (void)peer_->close();
    cancel_();
  }

  std::vector<std::shared_ptr<rtc::testing::FakeDataChannel>> made(const std::string& label) {
    return lone_.made(label);
  }

  testing::LonePeer lone_;  // declared first: outlives the peer
  std::shared_ptr<Peer> peer_;
  Context ctx_;
  Canceler cancel_;
};

TEST_F(LoneDatagrams, AChannelThatDoesNotOpenInTwoSecondsIsClosed) {
  // The caller allows 10 seconds; the open itself gives up after 2.
  const Bytes id = fresh_id();
  const auto start = std::chrono::steady_clock::now();
  auto r = peer_->open_datagram_channel(ctx_, id);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The open's own limit ends as a deadline error, the same kind the caller's context would give,
  // so only the time taken tells them apart.
  EXPECT_EQ(err(r), "context deadline exceeded");
  EXPECT_TRUE(r.error().is(kContextDeadlineExceeded));
  // The lower bound leaves a little slack under 2 seconds; the upper one stays well below the
  // caller's 10.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
  auto chans = made(datagram_label(id));
  // The data channel was made before the wait, so giving up has to close it.
  ASSERT_EQ(chans.size(), 1u);
  EXPECT_EQ(chans.front()->state(), rtc::DataChannelState::kClosed);

  // The identifier is spent, but the place among the eight is free again.
  EXPECT_EQ(code(peer_->open_datagram_channel(ctx_, id)), "DATAGRAM_OPEN_REJECTED");
  // Holds the channels so that all eight are open together; a place kept by the failed open would
  // make the last one fail.
  std::vector<std::shared_ptr<DatagramChannel>> keep;
  for (int i = 0; i < 8; ++i) {
    const Bytes next = fresh_id();
    Result<std::shared_ptr<DatagramChannel>> d = fail("TEST_NOT_RUN");
    // Opening blocks until the channel opens, and here only this test can open it, so the call
    // runs on its own thread.
    std::thread opener([&] { d = peer_->open_datagram_channel(ctx_, next); });
    // An `if` and not an ASSERT, which would return with the thread still joinable and end the
    // program. If the channel never appears, the open ends by its own limit and the check after
    // the join reports it.
    if (eventually([&] { return made(datagram_label(next)).size() == 1; }))
      made(datagram_label(next)).front()->inject_open();
    opener.join();
    ASSERT_TRUE(d) << i << ": " << err(d);
    keep.push_back(*d);
  }
}

}  // namespace
}  // namespace cadrem::webrtcpeer
