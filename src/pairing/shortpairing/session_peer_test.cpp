// The short pairing session over the control channels of two real peers on 127.0.0.1: the whole
// words route, and four wrong codes ending both sides exhausted.
#include <gtest/gtest.h>

#include "core/random.h"
#include "core/testing.h"
#include "pairing/shortpairing/session.h"
#include "peer/webrtcpeer/testing/peer_pair.h"

namespace cadrem::shortpairing {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using webrtcpeer::testing::err;

constexpr const char* kCreatorWords = "abandon ability able";
constexpr const char* kJoinerWords = " Abandon  ABILITY able ";

struct PeerSessions {
  std::unique_ptr<Session> creator, joiner;

  void attach(const Context& ctx, webrtcpeer::testing::PeerPair& peers) {
    auto c = Session::attach(ctx, true, kCreatorWords, peers.initiator, system_clock(),
                             real_steady_clock());
    auto j = Session::attach(ctx, false, kJoinerWords, peers.joiner, system_clock(),
                             real_steady_clock());
    ASSERT_TRUE(c) << err(c);
    ASSERT_TRUE(j) << err(j);
    creator = std::move(*c);
    joiner = std::move(*j);
  }
  // The creator approves; returns the code it shows once the joiner is asked for it.
  std::string approve(ByteView secret) {
    EXPECT_TRUE(eventually([&] { return creator->state().phase == Phase::kApproval; }));
    EXPECT_TRUE(creator->approve(secret, "collaboration"));
    EXPECT_TRUE(eventually([&] { return joiner->state().phase == Phase::kVerification; }));
    return creator->state().verification_code;
  }
};

TEST(SessionOverPeers, DeliversTheSecretThroughTheCode) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 40s, real_steady_clock());
  CancelOnExit end(cancel);
  webrtcpeer::testing::PeerPair peers;  // the sessions own the peers once attached
  ASSERT_NO_FATAL_FAILURE(peers.connect());
  PeerSessions s;
  ASSERT_NO_FATAL_FAILURE(s.attach(ctx, peers));

  SecretBytes secret = random_secret(32);
  const std::string code = s.approve(secret.view());
  ASSERT_EQ(code.size(), 4u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  EXPECT_EQ(s.joiner->state().mode, "collaboration");
  EXPECT_TRUE(s.joiner->state().verification_code.empty());

  ASSERT_TRUE(s.joiner->confirm(code));
  ASSERT_TRUE(eventually([&] {
    return s.joiner->state().phase == Phase::kCompleted &&
           s.creator->state().phase == Phase::kCompleted;
  }));
  auto got = s.joiner->take_secret();
  ASSERT_TRUE(got) << err(got);
  EXPECT_EQ(got->secret.size(), 32u);
  EXPECT_TRUE(equal_bytes(got->secret, secret.view()));
  EXPECT_EQ(got->mode, "collaboration");
  EXPECT_EQ(s.creator->take_secret().error().text(), kInvitationNotReady);
  EXPECT_FALSE(s.joiner->err());
  EXPECT_FALSE(s.creator->err());

  // Each session owns its peer: closing the session closes it.
  s.joiner->close();
  s.creator->close();
  EXPECT_TRUE(s.joiner->done().wait_for(5s));
  EXPECT_TRUE(s.creator->done().wait_for(5s));
  EXPECT_TRUE(peers.joiner->done().is_set());
  EXPECT_TRUE(peers.initiator->done().is_set());
}

TEST(SessionOverPeers, FourWrongCodesExhaustBothSides) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 40s, real_steady_clock());
  CancelOnExit end(cancel);
  webrtcpeer::testing::PeerPair peers;  // the sessions own the peers once attached
  ASSERT_NO_FATAL_FAILURE(peers.connect());
  PeerSessions s;
  ASSERT_NO_FATAL_FAILURE(s.attach(ctx, peers));

  SecretBytes secret = random_secret(32);
  const std::string code = s.approve(secret.view());
  const std::string wrong = code == "0000" ? "0001" : "0000";
  for (int left = 4; left > 0; --left) {
    ASSERT_TRUE(eventually([&] {
      auto st = s.joiner->state();
      return st.phase == Phase::kVerification && st.attempts_remaining == left;
    })) << left;
    ASSERT_TRUE(s.joiner->confirm(wrong)) << left;
  }
  ASSERT_TRUE(eventually([&] {
    return s.joiner->state().phase == Phase::kExhausted &&
           s.creator->state().phase == Phase::kExhausted;
  }));
  EXPECT_EQ(s.joiner->state().attempts_remaining, 0);
  EXPECT_EQ(s.creator->state().attempts_remaining, 0);
  EXPECT_TRUE(s.creator->state().verification_code.empty());
  // Nothing usable is left, and the right code no longer helps.
  EXPECT_EQ(s.joiner->take_secret().error().text(), kInvitationNotReady);
  EXPECT_EQ(s.joiner->confirm(code).error().text(), kConfirmState);
  // A refused pairing is an outcome, not a failure of the session.
  EXPECT_FALSE(s.joiner->err());
  EXPECT_FALSE(s.creator->err());

  s.creator->close();
  s.joiner->close();
  EXPECT_TRUE(s.creator->done().wait_for(5s));
  EXPECT_TRUE(s.joiner->done().wait_for(5s));
  EXPECT_EQ(s.joiner->state().phase, Phase::kClosed);
  EXPECT_TRUE(peers.initiator->done().is_set());
  EXPECT_TRUE(peers.joiner->done().is_set());
}

}  // namespace
}  // namespace cadrem::shortpairing
