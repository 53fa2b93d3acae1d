// The session's core over two real peers on loopback.
#include "session/peersession/session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "session/peersession/session_testing.h"

namespace cadrem::peersession {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using testing::ScriptedAcceptor;
using testing::ScriptedJoiner;
using testing::SessionPair;
using webrtcpeer::testing::err;
using webrtcpeer::testing::eventually;

// A wrong role, a second claim and a null peer each fail with their own code, and none of them
// harms the pair: the first runs before the sessions open, the others after.
TEST_F(SessionPair, OpeningAdvertisesAndClaimsTheExportOnce) {
  // The role is checked before the keying is claimed. If this attempt spent it, open_both() below,
  // which uses the same joiner channel, would fail.
  EXPECT_EQ(code_of(Session::open_with_options(Context::background(), pair_.joiner, secure_joiner_,
                                               webrtcpeer::kRoleInitiator, {})),
            "V2_SESSION_ROLE_MISMATCH");
  ASSERT_NO_FATAL_FAILURE(open_both());
  // The direction follows the role, 1 for the initiator and 2 for the joiner. ScriptedJoiner seals
  // with 2 and opens with 1 for the same reason.
  EXPECT_EQ(a_->direction(), 1u);
  EXPECT_EQ(b_->direction(), 2u);
  const std::set<uint32_t> eleven{1, 1281, 1282, 1283, 1284, 1285, 1537, 1538, 1539, 1540, 1541};
  EXPECT_EQ(a_->remote_features(), eleven);
  EXPECT_EQ(b_->remote_features(), eleven);
  EXPECT_EQ(code_of(Session::open_with_options(Context::background(), pair_.joiner, secure_joiner_,
                                               webrtcpeer::kRoleJoiner, {})),
            "V2_SESSION_EXPORT_UNAVAILABLE");
  // The joiner's keying is already spent here, yet the answer is kErrState and not the export
  // error, so the null peer is noticed before the claim.
  EXPECT_EQ(code_of(Session::open_with_options(Context::background(), nullptr, secure_joiner_,
                                               webrtcpeer::kRoleJoiner, {})),
            kErrState);
}

// Follows one grant from request to revocation, then a second request that is denied. A change
// made by the peer arrives as a control record, so it is waited for, while a session's own change
// is checked at once.
TEST_F(SessionPair, RequestApproveAndAuthority) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  // One byte above the largest request, which the next line shows to be 16,384. It is refused
  // locally, and the session can still ask afterwards.
  EXPECT_EQ(code_of(a_->request_message(16'385)), kErrState);
  auto request = a_->request_message(16'384);
  ASSERT_TRUE(request) << err(request);
  ASSERT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
  const auto pending = b_->pending_requests()[0];
  EXPECT_EQ(pending.requested_duration_ms, 60'000u);
  EXPECT_EQ(b_->authority().pending, std::vector<std::string>{hex_encode(*request)});

  // Approving uses up the pending request, so the same identifier a second time finds nothing and
  // gives kErrState.
  auto grant = b_->approve_request(*request);
  ASSERT_TRUE(grant) << err(grant);
  EXPECT_EQ(code_of(b_->approve_request(*request)), kErrState);
  ASSERT_TRUE(eventually([&] { return a_->received_grants().size() == 1; }));
  EXPECT_EQ(a_->received_grants()[0].grant_id, *grant);
  // The whole text is compared, so the order of the keys and the empty lists are part of what must
  // not change.
  EXPECT_EQ(a_->authority().to_json(), "{\"pending\":[],\"received\":[\"" + hex_encode(*grant) +
                                           "\"],\"issued\":[],\"streams\":[]}");
  EXPECT_EQ(b_->authority().issued, std::vector<std::string>{hex_encode(*grant)});

  // A request for nothing advertised, a denial that sends nothing, a revoke.
  EXPECT_EQ(code_of(a_->request_feature(9999, {}, 100)), kErrState);
  // The first request has been answered, so the joiner's pending list is empty again and the wait
  // for size 1 can only see this one.
  auto second = a_->request_message(100);
  ASSERT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
  EXPECT_TRUE(b_->deny(*second));
  EXPECT_EQ(code_of(b_->deny(*second)), kErrState);
  // The issuer revokes, and the holder loses the grant once the record reaches it. Neither the
  // denial nor the revocation counts as a failure of the session.
  ASSERT_TRUE(b_->revoke(*grant));
  ASSERT_TRUE(eventually([&] { return a_->received_grants().empty(); }));
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

TEST_F(SessionPair, RequestLimits) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  // The joiner never answers, so each of the eight stays outstanding at the initiator.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(a_->request_message(100)) << i;
  EXPECT_EQ(code_of(a_->request_message(100)), kErrState);  // the ninth outstanding
  initiator_clock_.advance(30s);                            // the sweep drops them
  // Asked repeatedly because the sweep runs on its own after the clock has moved: an attempt made
  // before it still meets the full limit of eight.
  ASSERT_TRUE(eventually([&] { return a_->request_message(100).has_value(); }));
  EXPECT_FALSE(a_->err());
}

// The approver's user answers as the requester's 30 s run out: the grant comes late and is
// dropped, and the session goes on.
TEST_F(SessionPair, ALateGrantIsDropped) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  auto request = a_->request_message(100);
  ASSERT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
  // Only the initiator's time moves. On the joiner's clock the request is still fresh, which is
  // why the approval below succeeds.
  initiator_clock_.advance(30s);
  ASSERT_TRUE(b_->approve_request(*request));
  // Control records keep their order: once a later request is seen, the grant was handled.
  ASSERT_TRUE(b_->request_message(100));
  ASSERT_TRUE(eventually([&] { return a_->pending_requests().size() == 1; }));
  EXPECT_TRUE(a_->received_grants().empty());
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

TEST_F(SessionPair, EndsAndClosing) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  // The peer closing its end closes the control channel.
  EXPECT_FALSE(b_->close());
  // Closing twice gives the same result as closing once. TearDown relies on this, since it closes
  // both sessions again.
  EXPECT_FALSE(b_->close());
  ASSERT_TRUE(a_->done().wait_for(5s));
  ASSERT_TRUE(a_->err());
  EXPECT_TRUE(a_->err()->is(kErrControlClosed)) << a_->err()->text();
  // An ended session reports no authority at all: the snapshot equals a default one, and its JSON
  // has four empty lists.
  EXPECT_EQ(a_->authority(), AuthoritySnapshot{});
  EXPECT_EQ(a_->authority().to_json(),
            "{\"pending\":[],\"received\":[],\"issued\":[],\"streams\":[]}");
}

TEST_F(SessionPair, TheLifetimeEndsWithoutAFailure) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  // 1800 s is the full half hour of a session. Reaching it sets done() but leaves err() empty,
  // unlike the closed control channel in the test above.
  initiator_clock_.advance(1800s);
  ASSERT_TRUE(a_->done().wait_for(5s));
  EXPECT_FALSE(a_->err());
}

// The joiner's clock, which tells when the opening has set its deadline on it: the ten seconds
// count from then, so the test moves time only after that.
class DeadlineWatch final : public SteadyClock {
 public:
  // Keeps a reference, so the wrapped clock must outlive this object.
  explicit DeadlineWatch(ManualClock& inner) : inner_(inner) {}
  SteadyTime now() const override { return inner_.now(); }
  Result<size_t> wait_until(std::initializer_list<const Waitable*> items,
                            SteadyTime until) const override {
    return inner_.wait_until(items, until);
  }
  void call_at(SteadyTime when, std::function<void()> fn) const override {
    // The timer is registered before the event is set. A test woken by the event can then move the
    // clock knowing that the deadline is in place; the other way round it could advance too early.
    inner_.call_at(when, std::move(fn));
    set_.set();
  }
  const Event& deadline_set() const { return set_; }

 private:
  ManualClock& inner_;
  // Mutable because call_at() is const in the clock's interface but still has to signal.
  mutable Event set_;
};

TEST_F(SessionPair, AJoinerWithoutAControlChannelGivesUpAfterTenSeconds) {
  // Declared before `opening`: the future of std::async waits for its thread when destroyed, so
  // the clock outlives the thread that uses it even if an assertion returns early.
  DeadlineWatch clock(joiner_clock_);
  // No session is opened on the initiator, so nothing offers the control channel and this call can
  // only end by its deadline. It blocks, hence the thread of its own.
  auto opening = std::async(std::launch::async, [&] {
    return Session::open_with_options(
        Context::background(), pair_.joiner, secure_joiner_, webrtcpeer::kRoleJoiner,
        {.log_catalog = {}, .clock = &clock, .entropy = &system_entropy()});
  });
  ASSERT_TRUE(clock.deadline_set().wait_for(30s));
  // One millisecond short of the limit. The 200 ms that follow are real time, giving a deadline
  // that fires too early the chance to show.
  joiner_clock_.advance(9999ms);
  EXPECT_EQ(opening.wait_for(200ms), std::future_status::timeout);
  // 9,999 + 1 = 10,000 ms, exactly the limit, so the deadline counts as reached at equality.
  joiner_clock_.advance(1ms);
  EXPECT_EQ(code_of(opening.get()), kContextDeadlineExceeded);
}

TEST_F(SessionPair, MessagesBothWaysWithinTheirShares) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  // The default grant is 16,384 bytes, and half of it, 8,192, is the share of each direction.
  const Bytes stream = message_stream();
  ASSERT_FALSE(stream.empty());
  // Each direction may carry 8,192 sealed bytes: one 4,096-byte text seals to 4,157.
  const std::string full(4096, 'x');
  ASSERT_TRUE(a_->send_message(stream, full));
  EXPECT_EQ(next_text(*b_), full);
  // Two such texts would need 2 × 4,157 = 8,314 bytes, more than the share of 8,192. The refused
  // one is not charged: 8,192 - 4,157 = 4,035 bytes remain, enough for the short text that
  // follows.
  EXPECT_EQ(code_of(a_->send_message(stream, full)), featureledger::kErrBudget);
  ASSERT_TRUE(a_->send_message(stream, "still fits"));
  EXPECT_EQ(next_text(*b_), "still fits");
  // The joiner spends its own share, untouched by what the initiator sent. The text holds a
  // two-byte UTF-8 character, which must arrive unchanged.
  ASSERT_TRUE(b_->send_message(stream, "h\xc3\xa9llo"));
  EXPECT_EQ(next_text(*a_), "h\xc3\xa9llo");

  // One byte over the limit, an empty text, and broken UTF-8: 0xC3 starts a two-byte character,
  // but 0x28 is not a continuation byte.
  for (const std::string& bad : {std::string(4097, 'x'), std::string(), std::string("\xc3\x28")}) {
    EXPECT_EQ(code_of(a_->send_message(stream, bad)), messagerecord::kErrInvalid);
  }
  // An unknown identifier of the right length and one of the wrong length get the same answer.
  EXPECT_EQ(code_of(a_->send_message(Bytes(16), "x")), kErrState);
  EXPECT_EQ(code_of(a_->send_message(Bytes(15), "x")), kErrState);
  // One stream at a time per grant; only the holder of the grant opens.
  EXPECT_EQ(code_of(a_->open_message_stream(grant_)), featureledger::kErrAuthority);
  EXPECT_EQ(code_of(b_->open_message_stream(grant_)), kErrState);
  // All the refusals above are answers to the caller; none of them ends either session.
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

TEST_F(SessionPair, RevokeClosesTheStreamOnBothEnds) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  const Bytes stream = message_stream();
  ASSERT_FALSE(stream.empty());
  // The issuer's own end closes within the call, so its stream list is checked without waiting.
  // The holder follows when the record arrives, hence the two waits on a_.
  ASSERT_TRUE(b_->revoke(grant_));
  EXPECT_EQ(code_of(b_->revoke(grant_)), kErrState);
  EXPECT_TRUE(b_->authority().streams.empty());
  ASSERT_TRUE(eventually([&] { return a_->received_grants().empty(); }));
  ASSERT_TRUE(eventually([&] { return a_->authority().streams.empty(); }));
  // With the stream gone from the session, sending gives the state error and not the ledger's.
  EXPECT_EQ(code_of(a_->send_message(stream, "late")), kErrState);
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

// A message stream has no idle limit: it ends with its grant, 60 s after it was granted.
TEST_F(SessionPair, AStreamEndsWithItsGrant) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  const Bytes stream = message_stream();
  ASSERT_FALSE(stream.empty());
  // Each end judges the grant by its own clock, so both are moved together. At 59 of the 60
  // seconds the stream must still carry a message.
  initiator_clock_.advance(59s);
  joiner_clock_.advance(59s);
  ASSERT_TRUE(a_->send_message(stream, "before"));
  EXPECT_EQ(next_text(*b_), "before");
  initiator_clock_.advance(1s);
  joiner_clock_.advance(1s);
  // Checked with no wait: the authority snapshot already leaves out what has expired, whether or
  // not the sweep has closed the stream yet.
  EXPECT_TRUE(a_->authority().streams.empty());
  EXPECT_TRUE(b_->authority().issued.empty());
  // Refused by the ledger at once, and by the session once the sweep has closed the stream.
  ASSERT_TRUE(eventually([&] { return code_of(a_->send_message(stream, "after")) == kErrState; }));
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

// Nobody reads the joiner's events, so its queue fills and the next message cannot be handed over.
// That ends the receiving session after two seconds.
TEST_F(SessionPair, AConsumerThatDoesNotReadEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  const Bytes stream = message_stream();
  ASSERT_FALSE(stream.empty());
  // Taken before the messages are sent, so that a rise in the number of waiters can be told from
  // the timers already there.
  const int before = joiner_clock_.waiting();
  // The queue holds 16 messages and one more has to wait. Every send succeeds, because the sender
  // does not learn that the far queue is full.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(a_->send_message(stream, "m" + std::to_string(i)));
  ASSERT_TRUE(eventually([&] { return b_->events().count<Message>() == 16; }));
  // The publisher of the 17th now retries on the joiner's clock.
  ASSERT_TRUE(eventually([&] { return joiner_clock_.waiting() > before; }));
  // One millisecond before the two seconds are over. The next wait is in real time and checks that
  // the session has not ended early.
  joiner_clock_.advance(1999ms);
  EXPECT_FALSE(b_->done().wait_for(100ms));
  joiner_clock_.advance(1ms);
  ASSERT_TRUE(b_->done().wait_for(5s));
  ASSERT_TRUE(b_->err());
  EXPECT_EQ(b_->err()->code(), kErrMessageConsumerTimeout);
}

TEST_F(SessionPair, ARestartingPathEndsTheSessionAtTheNextSweep) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  // The joiner asks for a restart whose signal never leaves: its path stays restarting.
  auto [gone, cancel] = Context::with_cancel(Context::background());
  // Cancelled before use, so the restart changes the state of the path but its signal cannot be
  // sent.
  cancel();
  (void)pair_.joiner->restart(gone, "test");  // fails sending its signal, as it should
  // Confirms the starting point; without it the session could end for another reason and the test
  // would prove nothing.
  ASSERT_EQ(pair_.joiner->state().kind, webrtcpeer::StateKind::kIceRestarting);
  // Enough time for the next sweep, which finds the path restarting and ends the session.
  joiner_clock_.advance(250ms);
  ASSERT_TRUE(b_->done().wait_for(5s));
  ASSERT_TRUE(b_->err());
  EXPECT_EQ(b_->err()->code(), kErrState);
}

// The joiner measures its device; the initiator asked for it and reads the snapshots.
TEST_F(SessionPair, HealthSnapshotsFromThePeer) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  auto request = a_->request_health();
  ASSERT_TRUE(request) << err(request);
  ASSERT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
  EXPECT_EQ(b_->pending_requests()[0].requested_duration_ms, 60'000u);
  auto grant = b_->approve_request(*request);
  ASSERT_TRUE(grant) << err(grant);
  ASSERT_TRUE(eventually([&] { return a_->received_grants().size() == 1; }));
  auto stream = a_->open_health_stream(*grant);
  ASSERT_TRUE(stream) << err(stream);
  ASSERT_TRUE(
      eventually([&] { return b_->collectible_health_streams() == std::vector<Bytes>{*stream}; }));
  EXPECT_TRUE(a_->collectible_health_streams().empty());
  EXPECT_EQ(code_of(a_->collect_health(*stream)), kErrState);  // the consumer has no Sender
  // An identifier one byte short is refused like an unknown one.
  EXPECT_EQ(code_of(b_->collect_health(Bytes(15))), kErrState);

  auto next_health = [&] {
    // The limit runs on the real clock. The manual clocks stand still while the test waits, so a
    // timeout set on them would never fire.
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    return a_->events().pop<HealthEvent>(ctx);
  };
  ASSERT_TRUE(b_->collect_health(*stream));
  auto first = next_health();
  ASSERT_TRUE(first) << err(first);
  EXPECT_EQ(first->stream_id, *stream);
  EXPECT_EQ(first->state.revision, 1u);
  EXPECT_EQ(first->state.status, 1u);
  // No manual time has passed since the first snapshot, so the second is refused with the interval
  // error. The stream stays usable, as the collection after 5 s shows.
  EXPECT_EQ(code_of(b_->collect_health(*stream)), devicehealth::kErrIntervalNotElapsed);

  initiator_clock_.advance(5s);
  joiner_clock_.advance(5s);
  ASSERT_TRUE(b_->collect_health(*stream));
  // Left unread on purpose: the closing of the stream below has to remove it from the queue.
  ASSERT_TRUE(eventually([&] { return a_->events().count<HealthEvent>() == 1; }));

  // Nothing for 30 s: both ends close the stream, the unread snapshot goes with it, and the
  // session goes on.
  initiator_clock_.advance(30s);
  // That makes 5 + 30 = 35 s of a 60 s grant, so the stream closes for its idle limit and not
  // because the grant ran out.
  joiner_clock_.advance(30s);
  ASSERT_TRUE(eventually([&] { return b_->collectible_health_streams().empty(); }));
  ASSERT_TRUE(eventually([&] { return a_->authority().streams.empty(); }));
  EXPECT_EQ(a_->events().count<HealthEvent>(), 0u);
  EXPECT_EQ(code_of(b_->collect_health(*stream)), kErrState);
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

// The joiner reads its own peer connection for the initiator.
TEST_F(SessionPair, NetworkSnapshotsFromThePeer) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  auto request = a_->request_network();
  ASSERT_TRUE(request) << err(request);
  ASSERT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
  // Five minutes, where messages and health ask for one.
  EXPECT_EQ(b_->pending_requests()[0].requested_duration_ms, 300'000u);
  auto grant = b_->approve_request(*request);
  ASSERT_TRUE(grant) << err(grant);
  ASSERT_TRUE(eventually([&] { return a_->received_grants().size() == 1; }));
  EXPECT_EQ(code_of(a_->open_health_stream(*grant)), kErrState);  // another feature's opener
  auto stream = a_->open_network_stream(*grant);
  ASSERT_TRUE(stream) << err(stream);
  ASSERT_TRUE(
      eventually([&] { return b_->collectible_network_streams() == std::vector<Bytes>{*stream}; }));
  // A stream is listed only under its own feature, and collecting it as another feature's is a
  // state error that leaves it open for the right call.
  EXPECT_TRUE(b_->collectible_health_streams().empty());
  EXPECT_EQ(code_of(b_->collect_health(*stream)), kErrState);
  ASSERT_TRUE(b_->collect_network(*stream));
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
  CancelOnExit end(cancel);
  auto got = a_->events().pop<NetworkEvent>(ctx);
  ASSERT_TRUE(got) << err(got);
  EXPECT_EQ(got->stream_id, *stream);
  EXPECT_EQ(got->state.values.status, 1u);
  EXPECT_EQ(got->state.values.connection_state, 5u);  // direct
  // The clocks have not moved since the first collection, so the interval cannot have passed.
  EXPECT_EQ(code_of(b_->collect_network(*stream)), networkdiagnostics::kErrIntervalNotElapsed);
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

// The joiner reads its own service unit (unavailable, with its reason, where there is none).
TEST_F(SessionPair, ServiceSnapshotsFromThePeer) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  auto request = a_->request_service();
  ASSERT_TRUE(request) << err(request);
  ASSERT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
  // 256 KiB, the size the session asks for on its own; request_service() takes no argument.
  EXPECT_EQ(b_->pending_requests()[0].max_bytes, 262'144u);
  auto grant = b_->approve_request(*request);
  ASSERT_TRUE(grant) << err(grant);
  ASSERT_TRUE(eventually([&] { return a_->received_grants().size() == 1; }));
  auto stream = a_->open_service_stream(*grant);
  ASSERT_TRUE(stream) << err(stream);
  ASSERT_TRUE(
      eventually([&] { return b_->collectible_service_streams() == std::vector<Bytes>{*stream}; }));
  ASSERT_TRUE(b_->collect_service(*stream));
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
  CancelOnExit end(cancel);
  auto got = a_->events().pop<ServiceEvent>(ctx);
  ASSERT_TRUE(got) << err(got);
  EXPECT_EQ(got->stream_id, *stream);
  EXPECT_EQ(got->state.revision, 1u);
  // Only the consistency of the values is checked, not a particular status, so the test holds on
  // machines with and without the service unit.
  EXPECT_TRUE(servicestatus::validate_values(got->state.values));
  EXPECT_EQ(code_of(b_->collect_service(*stream)), servicestatus::kErrIntervalNotElapsed);
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

// The joiner's diagnostic log, tailed by the initiator; the tail's own record cap ends the tail
// and nothing else.
TEST_F(SessionPair, LogTailFromThePeer) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/cadrem-session-log-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/diagnostic.log";
  // The file is closed when the lambda returns, which flushes the lines before the next collection
  // reads them.
  auto append = [&](int lines) {
    std::ofstream out(path, std::ios::app);
    for (int i = 0; i < lines; ++i) {
      out << R"({"schema":"cadrem.diagnostic.safe-event/v1","severity":"WARN",)"
          << R"("component":"TRANSPORT","event":"DEGRADED"})"
          << "\n";
    }
  };
  // Writes no line but creates the file, so the log exists and is empty when the catalog and the
  // tail are set up.
  append(0);
  auto catalog = logtail::new_catalog({{1, path}});
  ASSERT_TRUE(catalog);
  ASSERT_NO_FATAL_FAILURE(open_both(*catalog));
  // The values just outside the accepted range, which runs from 1 to 65,536 bytes.
  for (uint32_t bad : {0u, 65'537u}) EXPECT_EQ(code_of(a_->request_log(bad)), kErrState);
  auto request = a_->request_log(65'536);
  ASSERT_TRUE(request) << err(request);
  ASSERT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
  auto grant = b_->approve_request(*request);
  ASSERT_TRUE(grant) << err(grant);
  ASSERT_TRUE(eventually([&] { return a_->received_grants().size() == 1; }));
  auto stream = a_->open_log_stream(*grant);
  ASSERT_TRUE(stream) << err(stream);
  ASSERT_TRUE(
      eventually([&] { return b_->collectible_log_streams() == std::vector<Bytes>{*stream}; }));
  // The result has three outcomes: an error, false when nothing was sent, and true when a record
  // went out. The loop below depends on telling them apart.
  auto polled = b_->collect_log(*stream);
  ASSERT_TRUE(polled) << err(polled);
  EXPECT_FALSE(*polled);  // nothing new
  auto next_log = [&] {
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    return a_->events().pop<LogEvent>(ctx);
  };
  append(2);
  // Two lines were added and one call sends one record, so one line is left for the first round of
  // the loop.
  ASSERT_TRUE(*b_->collect_log(*stream));
  auto first = next_log();
  ASSERT_TRUE(first) << err(first);
  EXPECT_EQ(first->stream_id, *stream);
  EXPECT_EQ(first->event.sequence, 1u);
  EXPECT_EQ(first->event.kind, logtail::kKindRecord);
  EXPECT_EQ(first->event.event_code, 6u);
  EXPECT_FALSE(*b_->collect_log(*stream));  // within the 50 ms interval: held back
  // The rest of the tail's 256 records, then one more line.
  int sent = 1;
  std::optional<Error> ended;
  // The first round sends the line left over and the nine others add 30 each: 2 + 9 × 30 = 272
  // lines in all, more than the 256 records allowed, so the cap is certain to be met.
  for (int batch = 0; batch < 10 && !ended; ++batch) {
    if (batch) append(30);
    // 32 tries for 30 lines: the spare ones find nothing new, get false and leave the inner loop.
    for (int i = 0; i < 32 && !ended; ++i) {
      // Both clocks pass the 50 ms interval before each call; otherwise the record would be held
      // back, and the false would look like an empty log.
      initiator_clock_.advance(50ms);
      joiner_clock_.advance(50ms);
      auto r = b_->collect_log(*stream);
      if (!r) {
        ended = r.error();
      } else if (*r) {
        ++sent;
        // Each record is read at once, so the initiator's queue never fills and a slow consumer
        // cannot be what ends the test.
        ASSERT_TRUE(next_log());
      } else {
        break;
      }
    }
  }
  ASSERT_TRUE(ended);
  // Either the record cap or the byte cap may be reached first. In the second case fewer than 256
  // records were sent, hence the upper bound below and not an exact count.
  EXPECT_TRUE(ended->is(logtail::kErrLimitExceeded) || ended->is(logtail::kErrByteLimit))
      << ended->text();
  EXPECT_LE(sent, 256);
  // The producer drops the ended tail from its list, while both sessions go on.
  EXPECT_TRUE(b_->collectible_log_streams().empty());
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
  std::filesystem::remove_all(dir);
}

TEST_F(SessionPair, AHealthConsumerThatDoesNotReadEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  auto request = a_->request_health();
  ASSERT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
  auto grant = b_->approve_request(*request);
  ASSERT_TRUE(eventually([&] { return a_->received_grants().size() == 1; }));
  auto stream = a_->open_health_stream(*grant);
  ASSERT_TRUE(stream) << err(stream);
  ASSERT_TRUE(eventually([&] { return !b_->collectible_health_streams().empty(); }));
  // Eight snapshots fill the queue, each seen to arrive before the next is taken. The steps add up
  // to 8 × 5 = 40 s, inside the 60 s grant, and no gap comes near the 30 s idle limit.
  for (size_t i = 1; i <= 8; ++i) {
    ASSERT_TRUE(b_->collect_health(*stream)) << i;
    ASSERT_TRUE(eventually([&] { return a_->events().count<HealthEvent>() == i; })) << i;
    initiator_clock_.advance(5s);
    joiner_clock_.advance(5s);
  }
  // Here the consumer is the initiator, so its clock is the one to watch. The count is taken
  // before the ninth snapshot, the one that finds no room.
  const int before = initiator_clock_.waiting();
  ASSERT_TRUE(b_->collect_health(*stream));
  ASSERT_TRUE(eventually([&] { return initiator_clock_.waiting() > before; }));  // retrying
  // The session's own timers wait on this clock too, so the rise may have been one of them
  // coming back after the last advance, with the hand-over not begun yet: its budget then
  // starts after the first advance.
  for (int i = 0; i < 3 && !a_->done().is_set(); ++i) {
    // Moves the whole budget at once, then allows the session a second of real time to end before
    // another advance is tried.
    initiator_clock_.advance(kPublishBudget);
    (void)a_->done().wait_for(1s);
  }
  ASSERT_TRUE(a_->done().is_set());
  ASSERT_TRUE(a_->err());
  EXPECT_EQ(a_->err()->code(), kErrHealthConsumerTimeout);
}

TEST_F(ScriptedJoiner, AnAdvertisementWithoutMessagesFailsTheOpening) {
  // The generation is right, so the missing feature 1 is the only fault. A session does not open
  // with a peer that cannot carry messages.
  EXPECT_EQ(code_of(open_initiator_with({.generation = 1, .features = {1281, 1282}})), kErrState);
}

TEST_F(ScriptedJoiner, AnAdvertisementOfAnotherGenerationFailsTheOpening) {
  // Feature 1 is present, which leaves the generation, 2 against the session's 1, as the only
  // reason to fail.
  EXPECT_EQ(code_of(open_initiator_with({.generation = 2, .features = {1}})), kErrState);
}

TEST_F(ScriptedJoiner, AReplayedControlRecordEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(open_initiator());
  EXPECT_EQ(a_->remote_features(), std::set<uint32_t>{1});
  auto r = featurecap::marshal_request({.generation = 1,
                                        .request_id = random_bytes(16),
                                        .feature = 1,
                                        .resource_descriptor = {},
                                        .requested_duration_ms = 60'000,
                                        .max_streams = 1,
                                        .max_bytes = 1000});
  ASSERT_TRUE(r);
  // Sealed once and sent twice, byte for byte. Calling send() twice would seal two separate
  // records and would not be a replay.
  const Bytes sealed = seal(*r);
  send_sealed(sealed);
  // The first copy is accepted, which proves the record itself is good; only its repetition can
  // cause the failure.
  ASSERT_TRUE(eventually([&] { return a_->pending_requests().size() == 1; }));
  send_sealed(sealed);
  // The code comes from opening the record, so the copy is stopped before its request identifier
  // is looked at.
  expect_failure(controlcrypto::kErrContext);
}

TEST_F(ScriptedJoiner, OpensBeyondTheLimitOrWithAUsedIdAreRejected) {
  ASSERT_NO_FATAL_FAILURE(open_initiator());
  std::vector<Bytes> grants, streams;
  // Eight grants with one stream each, the most the initiator accepts at a time. Each accept is
  // read before the next round, because granted() expects the grant to be the next record.
  for (int i = 0; i < 8; ++i) {
    grants.push_back(granted());
    streams.push_back(random_bytes(16));
    send_stream_control(peerstream::kKindOpen, grants.back(), streams.back());
    const auto accept = next_stream_control();
    EXPECT_EQ(accept.kind, peerstream::kKindAccept);
    EXPECT_EQ(accept.stream_id, streams.back());
    EXPECT_EQ(accept.grant_id, grants.back());
  }
  // grants[0] already has its stream, yet the answer is a refusal for the number of streams: the
  // limit is checked before the ledger, which would end the session.
  send_stream_control(peerstream::kKindOpen, grants[0], random_bytes(16));
  auto reject = next_stream_control();
  EXPECT_EQ(reject.kind, peerstream::kKindRefuse);
  EXPECT_EQ(reject.reason_code, kRejectTooManyStreams);
  // Eight streams are still open, but the reason given is the used identifier, so that check comes
  // before the limit.
  send_stream_control(peerstream::kKindOpen, grants[1], streams[0]);
  reject = next_stream_control();
  EXPECT_EQ(reject.kind, peerstream::kKindRefuse);
  EXPECT_EQ(reject.reason_code, kRejectIdUsed);

  // A close for a stream, then again for the same (ignored), then one never opened.
  send_stream_control(peerstream::kKindEnd, {}, streams[0]);
  // The stream has already ended, so this second end changes nothing, not even with a reason.
  send_stream_control(peerstream::kKindEndWithReason, {}, streams[0], 7);
  send_stream_control(peerstream::kKindOpen, grants[0], streams[0]);  // still a used id
  reject = next_stream_control();
  EXPECT_EQ(reject.reason_code, kRejectIdUsed);
  // Refused opens and a repeated end are tolerated; the end for an unknown identifier that follows
  // is not.
  EXPECT_FALSE(a_->err());
  send_stream_control(peerstream::kKindEnd, {}, random_bytes(16));
  expect_failure(kErrState);
}

TEST_F(ScriptedJoiner, ASecondOpenOnAnActiveGrantEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(open_initiator());
  const Bytes grant = granted();
  send_stream_control(peerstream::kKindOpen, grant, random_bytes(16));
  EXPECT_EQ(next_stream_control().kind, peerstream::kKindAccept);
  // A new identifier and only one stream open, so neither reason for a refusal applies. The open
  // reaches the ledger, where a second stream on the grant is an error that ends the session.
  send_stream_control(peerstream::kKindOpen, grant, random_bytes(16));
  expect_failure(featureledger::kErrAuthority);
}

TEST_F(ScriptedJoiner, AnAcceptForAStreamThePeerOpenedEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(open_initiator());
  const Bytes grant = granted();
  const Bytes stream = random_bytes(16);
  send_stream_control(peerstream::kKindOpen, grant, stream);
  EXPECT_EQ(next_stream_control().kind, peerstream::kKindAccept);
  // An accept answers one's own open. The initiator opened nothing, so even with the right grant
  // and stream this record is out of place.
  send_stream_control(peerstream::kKindAccept, grant, stream);
  expect_failure(kErrState);
}

// The scripted joiner asks the initiator for device health, opens the stream and then sends on
// it itself: a producer never accepts a frame.
TEST_F(ScriptedJoiner, AFrameToTheProducerOfAHealthStreamEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(open_initiator());
  // Direction 1 makes the initiator the producer. Twelve snapshots at 5,000 ms are 60,000 ms, the
  // duration requested below.
  auto descriptor = devicehealth::marshal_resource_descriptor({.health_id = random_bytes(16),
                                                               .health_generation = 1,
                                                               .producer_direction = 1,
                                                               .field_set = 1,
                                                               .minimum_interval_ms = 5000,
                                                               .maximum_snapshots = 12});
  ASSERT_TRUE(descriptor);
  const Bytes request_id = random_bytes(16);
  auto r = featurecap::marshal_request({.generation = 1,
                                        .request_id = request_id,
                                        .feature = 1281,
                                        .resource_descriptor = *descriptor,
                                        .requested_duration_ms = 60'000,
                                        .max_streams = 1,
                                        .max_bytes = 65'536});
  ASSERT_TRUE(r);
  send(*r);
  ASSERT_TRUE(eventually([&] { return a_->pending_requests().size() == 1; }));
  auto grant = a_->approve_request(request_id);
  ASSERT_TRUE(grant) << err(grant);
  // Takes the grant record off the control channel; otherwise open_stream() would read it where it
  // expects the accept.
  ASSERT_TRUE(featurecap::unmarshal_grant(next()));
  const Bytes stream = random_bytes(16);
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
  CancelOnExit end(cancel);
  auto channel = open_stream(ctx, *grant, stream, 1281);
  ASSERT_TRUE(channel);
  // Waits until the initiator has the stream in service, so the frame meets a running producer and
  // not one still being set up.
  ASSERT_TRUE(eventually([&] { return a_->collectible_health_streams().size() == 1; }));
  ASSERT_TRUE(channel->send_frame(ctx, Bytes(100, 1)));
  // The consumer's direction has no share of a one-way grant: the metering refuses it first.
  expect_failure(featureledger::kErrBudget);
}

// A grant within its request is kept, narrower too; a widened one, or one for a request never
// sent, ends the session.
TEST_F(ScriptedAcceptor, OnlyGrantsWithinTheirRequestAreKept) {
  ASSERT_NO_FATAL_FAILURE(open_initiator());
  // Answers a request with chosen limits, so a test can vary only these. It gives back the new
  // grant's identifier.
  auto answer = [&](ByteView request_id, uint32_t valid_for_ms, uint32_t max_bytes) {
    const Bytes grant = random_bytes(16);
    auto g = featurecap::marshal_grant({.generation = 1,
                                        .request_id = Bytes(request_id.begin(), request_id.end()),
                                        .grant_id = grant,
                                        .feature = 1,
                                        .resource_descriptor = {},
                                        .valid_for_ms = valid_for_ms,
                                        .max_streams = 1,
                                        .max_bytes = max_bytes});
    EXPECT_TRUE(g);
    send(*g);
    return grant;
  };
  // Has the initiator ask for 1,000 bytes and reads the request off the channel to learn its
  // identifier. EXPECT is used because ASSERT cannot return from a function that gives a value.
  auto asked = [&] {
    EXPECT_TRUE(a_->request_message(1000));
    auto r = featurecap::unmarshal_request(next());
    EXPECT_TRUE(r) << err(r);
    return r ? r->request_id : Bytes{};
  };
  // Half the time and half the bytes that were asked for. The grant is kept with its own limit,
  // not the request's.
  const Bytes narrower = answer(asked(), 30'000, 500);
  ASSERT_TRUE(eventually([&] { return a_->received_grants().size() == 1; }));
  EXPECT_EQ(a_->received_grants()[0].grant_id, narrower);
  EXPECT_EQ(a_->received_grants()[0].max_bytes, 500u);
  (void)answer(asked(), 60'000, 1001);
  // One byte more than the 1,000 requested, with the time unchanged, is enough to count as
  // widened.
  expect_failure(featurecap::kErrGrantWidened);
}

TEST_F(ScriptedAcceptor, AGrantForARequestNeverSentEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(open_initiator());
  // The same fields as a good grant, except that the request identifier is random, so no
  // outstanding request matches.
  auto g = featurecap::marshal_grant({.generation = 1,
                                      .request_id = random_bytes(16),
                                      .grant_id = random_bytes(16),
                                      .feature = 1,
                                      .resource_descriptor = {},
                                      .valid_for_ms = 60'000,
                                      .max_streams = 1,
                                      .max_bytes = 1000});
  ASSERT_TRUE(g);
  send(*g);
  expect_failure(kErrState);
}

TEST_F(ScriptedAcceptor, ARejectedOpenLeavesTheSessionRunning) {
  ASSERT_NO_FATAL_FAILURE(open_initiator());
  const Bytes grant = grant_to_initiator();
  // Runs on its own thread because the call waits for the peer's answer, which this test sends
  // only further down.
  auto opening = std::async(std::launch::async, [&] { return a_->open_message_stream(grant); });
  const auto open = next_stream_control();
  ASSERT_EQ(open.kind, peerstream::kKindOpen);
  EXPECT_EQ(open.grant_id, grant);
  EXPECT_EQ(open.feature, 1u);
  EXPECT_EQ(code_of(a_->request_message(10)), kErrState);  // the open holds the operation
  // The refusal names the stream and carries no grant. It fails the waiting open but is an
  // ordinary answer, so the session continues.
  send_stream_control(peerstream::kKindRefuse, {}, open.stream_id, kRejectTooManyStreams);
  EXPECT_EQ(code_of(opening.get()), kErrState);
  EXPECT_FALSE(a_->err());
  EXPECT_TRUE(a_->authority().streams.empty());
}

TEST_F(ScriptedAcceptor, APeerThatNeverAcceptsEndsTheSessionAfterTenSeconds) {
  ASSERT_NO_FATAL_FAILURE(open_initiator());
  const Bytes grant = grant_to_initiator();
  // Taken before the open starts, so that a rise shows a new wait on this clock.
  const int before = initiator_clock_.waiting();
  auto opening = std::async(std::launch::async, [&] { return a_->open_message_stream(grant); });
  ASSERT_EQ(next_stream_control().kind, peerstream::kKindOpen);
  // The open's deadline must be on the clock before time moves; if the clock moved first, the ten
  // seconds would count from the later time and not run out.
  ASSERT_TRUE(eventually([&] { return initiator_clock_.waiting() > before; }));
  initiator_clock_.advance(10s);
  EXPECT_EQ(code_of(opening.get()), kContextDeadlineExceeded);
  // The same code twice, for the caller and for the session: unlike a refusal, silence ends both
  // the open and the session.
  expect_failure(kContextDeadlineExceeded);
}

}  // namespace
}  // namespace cadrem::peersession
