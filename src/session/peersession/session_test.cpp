// Two sessions over two real peers on loopback, with payload channels that carry the session's
// keying; each end has its own manual clock, so deadlines run only when a test moves them.
#include "session/peersession/session.h"

#include <gtest/gtest.h>

#include <future>

#include "core/random.h"
#include "core/testing.h"
#include "peer/webrtcpeer/channel_test_util.h"

namespace cadrem::peersession {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using webrtcpeer::testing::err;
using webrtcpeer::testing::eventually;

class SessionPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(pair_.connect({.datagrams = true}));
    auto secret = random_secret(32);
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 20s);
    CancelOnExit end(cancel);
    auto joiner = std::async(std::launch::async, [&] {
      return payload::Channel::open_peer_session_v2(ctx, pair_.joiner, secret.view(),
                                                    webrtcpeer::kRoleJoiner);
    });
    auto initiator = payload::Channel::open_peer_session_v2(ctx, pair_.initiator, secret.view(),
                                                            webrtcpeer::kRoleInitiator);
    auto j = joiner.get();
    ASSERT_TRUE(initiator) << err(initiator);
    ASSERT_TRUE(j) << err(j);
    secure_initiator_ = *initiator;
    secure_joiner_ = *j;
  }

  // Opens both ends together.
  void open_both() {
    auto joiner = std::async(std::launch::async, [&] {
      return Session::open_with_options(Context::background(), pair_.joiner, secure_joiner_,
                                        webrtcpeer::kRoleJoiner,
                                        {.log_catalog = {}, .clock = &joiner_clock_});
    });
    auto i = Session::open_with_options(Context::background(), pair_.initiator, secure_initiator_,
                                        webrtcpeer::kRoleInitiator,
                                        {.log_catalog = {}, .clock = &initiator_clock_});
    auto j = joiner.get();
    ASSERT_TRUE(i) << err(i);
    ASSERT_TRUE(j) << err(j);
    a_ = *i;
    b_ = *j;
  }

  void TearDown() override {
    if (a_) (void)a_->close();
    if (b_) (void)b_->close();
  }

  webrtcpeer::testing::PeerPair pair_;
  std::shared_ptr<payload::Channel> secure_initiator_, secure_joiner_;
  ManualClock initiator_clock_, joiner_clock_;
  std::shared_ptr<Session> a_, b_;  // initiator, joiner
};

TEST_F(SessionPair, OpeningAdvertisesAndClaimsTheExportOnce) {
  EXPECT_EQ(code_of(Session::open_with_options(Context::background(), pair_.joiner, secure_joiner_,
                                               webrtcpeer::kRoleInitiator, {})),
            "V2_SESSION_ROLE_MISMATCH");
  ASSERT_NO_FATAL_FAILURE(open_both());
  EXPECT_EQ(a_->direction(), 1u);
  EXPECT_EQ(b_->direction(), 2u);
  const std::set<uint32_t> eleven{1, 1281, 1282, 1283, 1284, 1285, 1537, 1538, 1539, 1540, 1541};
  EXPECT_EQ(a_->remote_features(), eleven);
  EXPECT_EQ(b_->remote_features(), eleven);
  EXPECT_EQ(code_of(Session::open_with_options(Context::background(), pair_.joiner, secure_joiner_,
                                               webrtcpeer::kRoleJoiner, {})),
            "V2_SESSION_EXPORT_UNAVAILABLE");
  EXPECT_EQ(code_of(Session::open_with_options(Context::background(), nullptr, secure_joiner_,
                                               webrtcpeer::kRoleJoiner, {})),
            kErrState);
}

TEST_F(SessionPair, RequestApproveAndAuthority) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  EXPECT_EQ(code_of(a_->request_message(16'385)), kErrState);
  auto request = a_->request_message(16'384);
  ASSERT_TRUE(request) << err(request);
  ASSERT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
  const auto pending = b_->pending_requests()[0];
  EXPECT_EQ(pending.requested_duration_ms, 60'000u);
  EXPECT_EQ(b_->authority().pending, std::vector<std::string>{hex_encode(*request)});

  auto grant = b_->approve_request(*request);
  ASSERT_TRUE(grant) << err(grant);
  EXPECT_EQ(code_of(b_->approve_request(*request)), kErrState);
  ASSERT_TRUE(eventually([&] { return a_->received_grants().size() == 1; }));
  EXPECT_EQ(a_->received_grants()[0].grant_id, *grant);
  EXPECT_EQ(a_->authority().to_json(), "{\"pending\":[],\"received\":[\"" + hex_encode(*grant) +
                                           "\"],\"issued\":[],\"streams\":[]}");
  EXPECT_EQ(b_->authority().issued, std::vector<std::string>{hex_encode(*grant)});

  // A request for nothing advertised, a denial that sends nothing, a revoke.
  EXPECT_EQ(code_of(a_->request_feature(9999, {}, 100)), kErrState);
  auto second = a_->request_message(100);
  ASSERT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
  EXPECT_TRUE(b_->deny(*second));
  EXPECT_EQ(code_of(b_->deny(*second)), kErrState);
  ASSERT_TRUE(b_->revoke(*grant));
  ASSERT_TRUE(eventually([&] { return a_->received_grants().empty(); }));
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

TEST_F(SessionPair, RequestLimits) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(a_->request_message(100)) << i;
  EXPECT_EQ(code_of(a_->request_message(100)), kErrState);  // the ninth outstanding
  initiator_clock_.advance(30s);                            // the sweep drops them
  ASSERT_TRUE(eventually([&] { return a_->request_message(100).has_value(); }));
  EXPECT_FALSE(a_->err());
}

// The approver's user answers as the requester's 30 s run out: the grant comes late and is
// dropped, and the session goes on.
TEST_F(SessionPair, ALateGrantIsDropped) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  auto request = a_->request_message(100);
  ASSERT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
  initiator_clock_.advance(30s);
  std::this_thread::sleep_for(100ms);  // the sweep drops the request
  ASSERT_TRUE(b_->approve_request(*request));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(a_->received_grants().empty());
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

TEST_F(SessionPair, EndsAndClosing) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  // The peer closing its end closes the control channel.
  EXPECT_FALSE(b_->close());
  EXPECT_FALSE(b_->close());
  ASSERT_TRUE(a_->done().wait_for(5s));
  ASSERT_TRUE(a_->err());
  EXPECT_TRUE(a_->err()->is(kErrControlClosed)) << a_->err()->text();
  EXPECT_EQ(a_->authority(), AuthoritySnapshot{});
  EXPECT_EQ(a_->authority().to_json(),
            "{\"pending\":[],\"received\":[],\"issued\":[],\"streams\":[]}");
}

TEST_F(SessionPair, TheLifetimeEndsWithoutAFailure) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  initiator_clock_.advance(1800s);
  ASSERT_TRUE(a_->done().wait_for(5s));
  EXPECT_FALSE(a_->err());
}

TEST_F(SessionPair, AJoinerWithoutAControlChannelGivesUpAfterTenSeconds) {
  auto opening = std::async(std::launch::async, [&] {
    return Session::open_with_options(Context::background(), pair_.joiner, secure_joiner_,
                                      webrtcpeer::kRoleJoiner,
                                      {.log_catalog = {}, .clock = &joiner_clock_});
  });
  std::this_thread::sleep_for(100ms);
  joiner_clock_.advance(9999ms);
  EXPECT_EQ(opening.wait_for(200ms), std::future_status::timeout);
  joiner_clock_.advance(1ms);
  EXPECT_EQ(code_of(opening.get()), kContextDeadlineExceeded);
}

}  // namespace
}  // namespace cadrem::peersession
