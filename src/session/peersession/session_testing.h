// The fixtures of the session tests: two sessions over two real peers on loopback, with payload
// channels that carry the session's keying; each end has its own manual clock, so deadlines run
// only when a test moves them. A scripted joiner plays the other side by hand.
#pragma once

#include <gtest/gtest.h>

#include <future>

#include "core/ignore.h"
#include "core/random.h"
#include "core/testing.h"
#include "peer/webrtcpeer/testing/peer_pair.h"
#include "records/controlcrypto/controlcrypto.h"
#include "records/featurecap/records.h"
#include "records/peerstream/peerstream.h"
#include "session/peersession/session.h"

namespace cadrem::peersession::testing {

using namespace std::chrono_literals;
using webrtcpeer::testing::err;
using webrtcpeer::testing::eventually;

class SessionPair : public ::testing::Test {
 protected:
  // Datagram channels on, the default stream options; a fixture may ask for others.
  virtual webrtcpeer::testing::PeerPairOptions pair_options() const { return {.datagrams = true}; }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(pair_.connect(pair_options()));
    auto secret = random_secret(32);
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 20s, real_steady_clock());
    CancelOnExit end(cancel);
    auto joiner = std::async(std::launch::async, [&] {
      return payload::Channel::open_peer_session_v2(ctx, pair_.joiner, secret.view(),
                                                    webrtcpeer::kRoleJoiner, system_entropy(),
                                                    real_steady_clock());
    });
    auto initiator = payload::Channel::open_peer_session_v2(ctx, pair_.initiator, secret.view(),
                                                            webrtcpeer::kRoleInitiator,
                                                            system_entropy(), real_steady_clock());
    auto j = joiner.get();
    ASSERT_TRUE(initiator) << err(initiator);
    ASSERT_TRUE(j) << err(j);
    secure_initiator_ = *initiator;
    secure_joiner_ = *j;
  }

  // Opens both ends together; the joiner may have a log to tail.
  void open_both(std::optional<logtail::Catalog> joiner_log = {}) {
    auto joiner = std::async(std::launch::async, [&] {
      return Session::open_with_options(
          Context::background(), pair_.joiner, secure_joiner_, webrtcpeer::kRoleJoiner,
          {.log_catalog = joiner_log, .clock = &joiner_clock_, .entropy = &system_entropy()});
    });
    auto i = Session::open_with_options(
        Context::background(), pair_.initiator, secure_initiator_, webrtcpeer::kRoleInitiator,
        {.log_catalog = {}, .clock = &initiator_clock_, .entropy = &system_entropy()});
    auto j = joiner.get();
    ASSERT_TRUE(i) << err(i);
    ASSERT_TRUE(j) << err(j);
    a_ = *i;
    b_ = *j;
  }

  void TearDown() override {
    if (a_) ignore_result(a_->close(), "the test has its verdicts already");
    if (b_) ignore_result(b_->close(), "the test has its verdicts already");
  }

  // `request` asks on the initiator, the joiner approves it, `open` opens the grant on the
  // initiator, and both ends list the stream.
  template <typename Request, typename Open>
  Bytes granted_stream(Request request, Open open) {
    auto id = request();
    EXPECT_TRUE(id) << err(id);
    if (!id) return {};
    EXPECT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
    auto grant = b_->approve_request(*id);
    EXPECT_TRUE(grant) << err(grant);
    if (!grant) return {};
    EXPECT_TRUE(eventually([&] { return a_->received_grants().size() == 1; }));
    grant_ = *grant;
    auto stream = open(*grant);
    EXPECT_TRUE(stream) << err(stream);
    if (!stream) return {};
    const auto listed = std::vector<std::string>{hex_encode(*stream)};
    EXPECT_TRUE(eventually([&] { return b_->authority().streams == listed; }));
    EXPECT_EQ(a_->authority().streams, listed);
    return *stream;
  }

  Bytes message_stream(uint32_t max_bytes = 16'384) {
    return granted_stream([&] { return a_->request_message(max_bytes); },
                          [&](const Bytes& g) { return a_->open_message_stream(g); });
  }

  static std::string next_text(Session& s) {
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    auto m = s.events().pop<Message>(ctx);
    return m ? m->text : "<" + err(m) + ">";
  }

  webrtcpeer::testing::PeerPair pair_;
  std::shared_ptr<payload::Channel> secure_initiator_, secure_joiner_;
  Bytes grant_;
  ManualClock initiator_clock_, joiner_clock_;
  std::shared_ptr<Session> a_, b_;  // initiator, joiner
};

// The test plays the joiner: it claims that side's keying and writes sealed control records
// itself, so it can send what a compliant session never would.
class ScriptedJoiner : public SessionPair {
 protected:
  void open_initiator() {
    ASSERT_NO_FATAL_FAILURE(open_initiator_with({.generation = 1, .features = {1}}));
  }

  // Gives the initiator's opening result; a_ is set when it opened.
  Result<std::shared_ptr<Session>> open_initiator_with(const featurecap::Advertisement& mine) {
    auto opening = std::async(std::launch::async, [&] {
      return Session::open_with_options(
          Context::background(), pair_.initiator, secure_initiator_, webrtcpeer::kRoleInitiator,
          {.log_catalog = {}, .clock = &initiator_clock_, .entropy = &system_entropy()});
    });
    auto keying = secure_joiner_->claim_peer_session_v2_keying(webrtcpeer::kRoleJoiner);
    EXPECT_TRUE(keying) << err(keying);
    if (!keying) return opening.get();
    auto sender =
        controlcrypto::new_owner(keying->root_key, keying->attempt_id, keying->generation, 2);
    auto receiver =
        controlcrypto::new_owner(keying->root_key, keying->attempt_id, keying->generation, 1);
    root_ = keying->root_key.clone();
    attempt_ = keying->attempt_id.clone();
    keying->clear();
    EXPECT_TRUE(sender && receiver);
    if (!sender || !receiver) return opening.get();
    sender_ = std::move(*sender);
    receiver_ = std::move(*receiver);
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    auto control = pair_.joiner->wait_v2_control(ctx);
    EXPECT_TRUE(control) << err(control);
    if (!control) return opening.get();
    control_ = *control;
    auto theirs = featurecap::unmarshal_advertisement(next());
    EXPECT_TRUE(theirs) << err(theirs);
    auto ad = featurecap::marshal_advertisement(mine);
    EXPECT_TRUE(ad);
    send(*ad);
    auto a = opening.get();
    if (a) a_ = *a;
    return a;
  }

  Bytes seal(ByteView plaintext) {
    auto sealed = sender_->seal(plaintext);
    EXPECT_TRUE(sealed) << err(sealed);
    return sealed ? *sealed : Bytes{};
  }
  void send_sealed(ByteView sealed) {
    ASSERT_TRUE(control_->send_frame(Context::background(), sealed));
  }
  void send(ByteView plaintext) { send_sealed(seal(plaintext)); }
  // The initiator's next control record, opened.
  Bytes next() {
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    auto frame = control_->incoming_frames().pop(ctx);
    if (!frame) return {};
    auto opened = receiver_->open(frame->view());
    return opened ? Bytes(opened->view().begin(), opened->view().end()) : Bytes{};
  }
  peerstream::Control next_stream_control() {
    auto c = peerstream::unmarshal(next());
    EXPECT_TRUE(c) << err(c);
    return c ? *c : peerstream::Control{};
  }

  // Asks the initiator for a feature (messages unless told) and has it approved; gives the
  // grant identifier.
  Bytes granted(uint32_t feature = 1, ByteView descriptor = {}, uint32_t max_bytes = 1000) {
    Bytes id = random_bytes(16);
    auto r = featurecap::marshal_request(
        {.generation = 1,
         .request_id = id,
         .feature = feature,
         .resource_descriptor = Bytes(descriptor.begin(), descriptor.end()),
         .requested_duration_ms = 60'000,
         .max_streams = 1,
         .max_bytes = max_bytes});
    EXPECT_TRUE(r);
    send(*r);
    EXPECT_TRUE(eventually([&] { return !a_->pending_requests().empty(); }));
    auto g = a_->approve_request(id);
    EXPECT_TRUE(g) << err(g);
    auto record = featurecap::unmarshal_grant(next());
    EXPECT_TRUE(record) << err(record);
    return g ? *g : Bytes{};
  }

  void send_stream_control(uint32_t kind, ByteView grant, ByteView stream, uint32_t reason = 0,
                           uint32_t feature = 1) {
    auto c = peerstream::marshal({.kind = kind,
                                  .generation = 1,
                                  .grant_id = Bytes(grant.begin(), grant.end()),
                                  .stream_id = Bytes(stream.begin(), stream.end()),
                                  .feature = kind == peerstream::kKindOpen ? feature : 0u,
                                  .reason_code = reason});
    ASSERT_TRUE(c) << err(c);
    send(*c);
  }

  // Opens a stream of `feature` under `grant` as the joiner: the open, the initiator's accept,
  // then the stream's channel; none when a step failed.
  std::shared_ptr<webrtcpeer::StreamChannel> open_stream(const Context& ctx, ByteView grant,
                                                         ByteView stream, uint32_t feature) {
    send_stream_control(peerstream::kKindOpen, grant, stream, 0, feature);
    if (HasFatalFailure()) return nullptr;
    if (next_stream_control().kind != peerstream::kKindAccept) {
      ADD_FAILURE() << "no accept for the stream";
      return nullptr;
    }
    auto channel = pair_.joiner->open_stream_channel(ctx, stream);
    EXPECT_TRUE(channel) << err(channel);
    return channel ? *channel : nullptr;
  }

  void expect_failure(std::string_view code) {
    ASSERT_TRUE(a_->done().wait_for(10s));
    ASSERT_TRUE(a_->err());
    EXPECT_TRUE(a_->err()->is(code)) << a_->err()->text();
  }

  std::unique_ptr<controlcrypto::Owner> sender_, receiver_;
  std::shared_ptr<webrtcpeer::V2Control> control_;
  // The joiner's session keying, for the feature keys the test derives itself.
  SecretBytes root_, attempt_;
};

// The initiator holds the grant and opens; the scripted joiner answers as told.
class ScriptedAcceptor : public ScriptedJoiner {
 protected:
  Bytes grant_to_initiator() {
    auto request = a_->request_message(1000);
    EXPECT_TRUE(request) << err(request);
    auto r = featurecap::unmarshal_request(next());
    EXPECT_TRUE(r) << err(r);
    const Bytes grant = random_bytes(16);
    auto g = featurecap::marshal_grant({.generation = 1,
                                        .request_id = r->request_id,
                                        .grant_id = grant,
                                        .feature = 1,
                                        .resource_descriptor = {},
                                        .valid_for_ms = r->requested_duration_ms,
                                        .max_streams = 1,
                                        .max_bytes = r->max_bytes});
    EXPECT_TRUE(g);
    send(*g);
    EXPECT_TRUE(eventually([&] { return a_->received_grants().size() == 1; }));
    return grant;
  }
};

}  // namespace cadrem::peersession::testing
