// Links between two real peers on 127.0.0.1 through a real cadrem-service: the set-up, the
// payload channel over the link's peer, the life of a link and the set-up's failures.
#include "peer/nativepairing/link.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/encoding.h"
#include "core/random.h"
#include "crypto/crypto.h"
#include "peer/nativeadmission/nativeadmission.h"
#include "peer/nativepairing/testing/link.h"
#include "peer/signaling/signaling.h"

namespace cadrem::nativepairing {
namespace {

using namespace std::chrono_literals;
using testing::ConnectFn;
using testing::text_of;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return out;
}

// How the service names a room in its log.
std::string logged_room(ByteView secret) {
  auto room = signaling::derive_room_id(secret);
  if (!room) return "?";
  auto d = crypto::sha256(as_bytes(*room));
  return "room " + hex_encode(ByteView(d.data(), 6));
}

// The peer's control channel with a tap on what it sends and a way to slip frames in front of
// the payload channel, as a stranger on the wire could.
class TappedTransport final : public FrameTransport {
 public:
  explicit TappedTransport(std::shared_ptr<webrtcpeer::Peer> peer) : peer_(std::move(peer)) {
    relay_ = std::thread([this] {
      for (;;) {
        auto f = peer_->incoming_frames().pop(Context());
        if (!f) break;
        if (!frames_.try_push(std::move(*f))) break;
      }
      frames_.close();
    });
  }
  ~TappedTransport() override {
    (void)peer_->close();
    relay_.join();
  }

  Status send_frame(const Context& ctx, ByteView frame) override {
    {
      std::lock_guard lock(mu_);
      sent_.emplace_back(frame.begin(), frame.end());
    }
    return peer_->send_frame(ctx, frame);
  }
  Queue<SecretBytes>& incoming_frames() override { return frames_; }
  Status close() override { return peer_->close(); }
  const Waitable* done_signal() const override { return peer_->done_signal(); }

  bool inject(ByteView frame) { return frames_.try_push(SecretBytes(frame)); }
  Bytes last_sent() {
    std::lock_guard lock(mu_);
    return sent_.back();
  }

 private:
  std::shared_ptr<webrtcpeer::Peer> peer_;
  Queue<SecretBytes> frames_{webrtcpeer::kIncomingFrameCapacity};
  std::mutex mu_;
  std::vector<Bytes> sent_;
  std::thread relay_;
};

class LinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new service::testing::ServiceChild(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(service_->running());
    auto keys = load_keys(Context(), service_->origin());
    ASSERT_TRUE(keys) << keys.error().text();
    keys_ = *keys;
  }

  Config config() { return testing::loopback_config(*service_, keys_); }

  std::pair<testing::LinkResult, testing::LinkResult> connect_both(ConnectFn fn,
                                                                   const Config& creator_config,
                                                                   const Config& joiner_config,
                                                                   ByteView secret) {
    return testing::connect_both(ctx_, fn, creator_config, joiner_config, secret);
  }
  auto open_payload(payload::Channel::Transport creator, payload::Channel::Transport joiner,
                    ByteView secret) {
    return testing::open_payload(ctx_, std::move(creator), std::move(joiner), secret);
  }

  static service::testing::ServiceChild* service_;
  rendezvous::IssuerKeys keys_;
  Context ctx_ = Context::with_timeout(Context::background(), 60s, real_steady_clock()).first;
};

service::testing::ServiceChild* LinkTest::service_ = nullptr;

TEST_F(LinkTest, TwoLinksCarryThePayloadChannelBothWays) {
  auto secret = random_secret(32);
  auto [creator, joiner] = connect_both(&connect_persistent, config(), config(), secret.view());
  ASSERT_TRUE(creator) << text_of(creator);
  ASSERT_TRUE(joiner) << text_of(joiner);
  auto& a = *creator;
  auto& b = *joiner;
  EXPECT_EQ(a->peer()->state().kind, webrtcpeer::StateKind::kDirect);
  EXPECT_EQ(b->peer()->state().kind, webrtcpeer::StateKind::kDirect);
  EXPECT_EQ(a->peer()->role(), webrtcpeer::kRoleInitiator);
  EXPECT_EQ(b->peer()->role(), webrtcpeer::kRoleJoiner);
  // Both left the room once direct; the link lives on without it.
  EXPECT_TRUE(service_->wait_for_log(logged_room(secret.view()) + ": closed"));

  auto [ca, cb] = open_payload(a->peer(), b->peer(), secret.view());
  ASSERT_TRUE(ca && cb);
  for (size_t size : {size_t{1}, size_t{700}, payload::kMaxPlaintext}) {
    ASSERT_TRUE(ca->send(ctx_, pattern(size, 1))) << size;
    ASSERT_TRUE(cb->send(ctx_, pattern(size, 2))) << size;
    auto at_b = cb->incoming().pop_for(ctx_, 10s);
    auto at_a = ca->incoming().pop_for(ctx_, 10s);
    ASSERT_TRUE(at_b && at_a) << size;
    EXPECT_TRUE(equal_bytes(at_b->view(), pattern(size, 1))) << size;
    EXPECT_TRUE(equal_bytes(at_a->view(), pattern(size, 2))) << size;
  }
  for (size_t size : {size_t{0}, payload::kMaxPlaintext + 1}) {
    auto st = ca->send(ctx_, Bytes(size, 7));
    ASSERT_FALSE(st) << size;
    EXPECT_EQ(st.error().code(), payload::kErrPlaintextSize) << size;
  }

  // The rendezvous is gone: a new offer cannot be signalled, candidates are dropped quietly.
  auto restart = a->peer()->restart(ctx_, "test");
  ASSERT_FALSE(restart);
  EXPECT_TRUE(restart.error().is(kRendezvousDetached)) << restart.error().text();

  // Closing the payload channel closes the link's peer; the other side's channel ends with it.
  ASSERT_TRUE(ca->close());
  EXPECT_TRUE(a->peer()->done().is_set());
  auto end = cb->incoming().pop_for(ctx_, 20s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code(), kQueueClosed);
  EXPECT_TRUE(a->close());
  EXPECT_TRUE(a->close());
  EXPECT_TRUE(b->close());
}

TEST_F(LinkTest, PayloadChannelDropsReplayedReflectedAndOversizedFrames) {
  auto secret = random_secret(32);
  // File transfer's link: a session with wider control-channel water marks.
  ConnectFn with_marks = [](const Context& c, const Config& cfg, ByteView s, bool creator) {
    return connect_session_with_options(c, cfg, s, creator, {{{524288, 65536}}});
  };
  auto [creator, joiner] = connect_both(with_marks, config(), config(), secret.view());
  ASSERT_TRUE(creator && joiner) << text_of(creator) << " / " << text_of(joiner);
  auto ta = std::make_shared<TappedTransport>((*creator)->peer());
  auto tb = std::make_shared<TappedTransport>((*joiner)->peer());
  auto [ca, cb] = open_payload(ta, tb, secret.view());
  ASSERT_TRUE(ca && cb);

  ASSERT_TRUE(ca->send(ctx_, pattern(100, 1)));
  auto first = cb->incoming().pop_for(ctx_, 10s);
  ASSERT_TRUE(first);
  const Bytes from_a = ta->last_sent();
  ASSERT_TRUE(cb->send(ctx_, pattern(100, 2)));
  ASSERT_TRUE(ca->incoming().pop_for(ctx_, 10s));
  const Bytes from_b = tb->last_sent();

  Bytes oversized = from_a;
  oversized.resize(payload::kMaxFrame + 1, 0);
  Bytes truncated(from_a.begin(), from_a.begin() + payload::kMinFrame - 1);
  Bytes wrong_version = from_a;
  wrong_version[0] = 1;
  Bytes forged = from_a;
  forged.back() ^= 1;
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"replayed", from_a},     {"reflected", from_b},        {"oversized", oversized},
      {"truncated", truncated}, {"version 1", wrong_version}, {"forged tag", forged},
  };
  for (const auto& [name, frame] : cases) ASSERT_TRUE(tb->inject(frame)) << name;
  // None of them reaches the reader: the next message is the next one the other side sent.
  ASSERT_TRUE(ca->send(ctx_, pattern(200, 3)));
  auto next = cb->incoming().pop_for(ctx_, 10s);
  ASSERT_TRUE(next) << text_of(next);
  EXPECT_TRUE(equal_bytes(next->view(), pattern(200, 3)));
  EXPECT_EQ(cb->incoming().size(), 0u);

  // The channel stays usable both ways after the refusals.
  ASSERT_TRUE(cb->send(ctx_, pattern(payload::kMaxPlaintext, 4)));
  auto back = ca->incoming().pop_for(ctx_, 10s);
  ASSERT_TRUE(back);
  EXPECT_TRUE(equal_bytes(back->view(), pattern(payload::kMaxPlaintext, 4)));
}

TEST_F(LinkTest, PayloadChannelWithTheSameRoleOnBothSidesNeverOpens) {
  auto secret = random_secret(32);
  auto [creator, joiner] = connect_both(&connect_persistent, config(), config(), secret.view());
  ASSERT_TRUE(creator && joiner) << text_of(creator) << " / " << text_of(joiner);
  // Each side's hellos say "initiator" where the other expects "joiner": all are ignored, and
  // the handshake ends with the caller's context (its own 30-s bound is too long for a test).
  auto short_ctx = Context::with_timeout(ctx_, 1500ms, real_steady_clock()).first;
  auto other = std::async(std::launch::async, [&] {
    return payload::Channel::open(short_ctx, (*joiner)->peer(), secret.view(),
                                  payload::kRoleInitiator, system_entropy(), real_steady_clock());
  });
  auto mine =
      payload::Channel::open(short_ctx, (*creator)->peer(), secret.view(), payload::kRoleInitiator,
                             system_entropy(), real_steady_clock());
  auto theirs = other.get();
  ASSERT_FALSE(mine);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(mine.error().code(), payload::kErrHandshakeAborted);
  EXPECT_EQ(theirs.error().code(), payload::kErrHandshakeAborted);
}

TEST_F(LinkTest, ConnectLinkEndsAtItsBound) {
  auto secret = random_secret(32);
  ManualClock clock;
  Config ca = config(), cb = config();
  ca.connect_lifetime = cb.connect_lifetime = 5s;
  ca.clock = cb.clock = &clock;
  auto [creator, joiner] = connect_both(&connect, ca, cb, secret.view());
  ASSERT_TRUE(creator && joiner) << text_of(creator) << " / " << text_of(joiner);
  auto [pa, pb] = open_payload((*creator)->peer(), (*joiner)->peer(), secret.view());
  ASSERT_TRUE(pa && pb);

  // Kept busy, and still ended by the bound that started with the call.
  const Event& done = (*creator)->peer()->done();
  clock.advance(5s - 1ms);
  ASSERT_TRUE(pa->send(ctx_, pattern(50, 1)));
  ASSERT_TRUE(pb->incoming().pop_for(ctx_, 5s));
  EXPECT_FALSE(done.is_set());
  clock.advance(1ms);
  ASSERT_TRUE(done.wait_for(5s));
  (void)(*creator)->peer()->close();  // waits for the closing under way
  EXPECT_EQ((*creator)->peer()->state().kind, webrtcpeer::StateKind::kClosed);
  EXPECT_TRUE((*joiner)->peer()->done().wait_for(3s));
  auto gone = pa->send(ctx_, pattern(50, 2));
  EXPECT_FALSE(gone);
}

TEST_F(LinkTest, CallerContextEndsTheLink) {
  auto secret = random_secret(32);
  auto [caller, cancel] = Context::with_cancel(ctx_);
  Config ca = config(), cb = config();
  auto other = std::async(std::launch::async,
                          [&] { return connect_session(caller, cb, secret.view(), false); });
  auto mine = connect_session(caller, ca, secret.view(), true);
  auto theirs = other.get();
  ASSERT_TRUE(mine && theirs) << text_of(mine) << " / " << text_of(theirs);
  cancel();
  EXPECT_TRUE((*mine)->peer()->done().wait_for(5s));
  EXPECT_TRUE((*theirs)->peer()->done().wait_for(5s));
  EXPECT_TRUE((*mine)->close());
}

TEST_F(LinkTest, SetUpFailures) {
  auto secret = random_secret(32);
  // Nothing is dialled for a bad secret.
  Config unreachable = config();
  const uint16_t nobody = rendezvous::testing::closed_port();
  unreachable.origin = unreachable.issuer = "http://127.0.0.1:" + std::to_string(nobody);
  auto short_secret = connect(ctx_, config(), Bytes(31, 1), true);
  ASSERT_FALSE(short_secret);
  EXPECT_EQ(short_secret.error().code(), kConfigurationInvalid);

  auto no_service = connect_persistent(ctx_, unreachable, secret.view(), true);
  ASSERT_FALSE(no_service);
  EXPECT_EQ(no_service.error().code(), rendezvous::kHttpRequestFailed) << no_service.error().text();

  // The peer's own refusal comes back unchanged.
  auto bad_marks =
      connect_session_with_options(ctx_, config(), secret.view(), true, {{{1000, 500}}});
  ASSERT_FALSE(bad_marks);
  EXPECT_EQ(bad_marks.error().code(), webrtcpeer::kErrHighWaterInvalid);

  // An issuer this device does not trust.
  Config untrusting = config();
  untrusting.issuers = {{7, Bytes(32, 9)}};
  auto untrusted = connect_persistent(ctx_, untrusting, secret.view(), true);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().is(rendezvous::kAdmissionIssuerUnknown))
      << untrusted.error().text();
}

TEST_F(LinkTest, SetUpEndsAtItsBoundAndLeavesNothingOpen) {
  // Different secrets meet in different rooms: both wait alone until their bound.
  Config ca = config(), cb = config();
  ca.persistent_setup_bound = cb.persistent_setup_bound = 1500ms;
  auto s1 = random_secret(32), s2 = random_secret(32);
  const auto started = std::chrono::steady_clock::now();
  auto other = std::async(std::launch::async,
                          [&] { return connect_persistent(ctx_, cb, s2.view(), false); });
  auto mine = connect_persistent(ctx_, ca, s1.view(), true);
  auto theirs = other.get();
  const auto took = std::chrono::steady_clock::now() - started;
  for (const auto* r : {&mine, &theirs}) {
    ASSERT_FALSE(*r);
    const Error& e = r->error();
    // Whichever noticed first: the pump, the wait's context, or the wait seeing the peer closed.
    EXPECT_TRUE(e.code() == kRendezvousClosed || e.code() == kContextCanceled ||
                e.code() == webrtcpeer::kErrClosed || e.code() == webrtcpeer::kErrNotDirect)
        << e.text();
  }
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5s);
  for (const auto* s : {&s1, &s2})
    EXPECT_TRUE(service_->wait_for_log(logged_room(s->view()) + ": closed"));

  // A second creator for a room that has one is refused by the service while the first waits;
  // the first then reaches its bound too.
  auto s3 = random_secret(32);
  auto first =
      std::async(std::launch::async, [&] { return connect_persistent(ctx_, ca, s3.view(), true); });
  ASSERT_TRUE(service_->wait_for_log(logged_room(s3.view()) + ": creator joined"));
  auto second = connect_persistent(ctx_, cb, s3.view(), true);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), rendezvous::kConnectFailed) << second.error().text();
  EXPECT_FALSE(first.get());
  EXPECT_TRUE(service_->wait_for_log(logged_room(s3.view()) + ": closed"));
}

TEST_F(LinkTest, SignalThatFailsToOpenEndsTheSetUp) {
  // A joiner in the right room whose envelopes are sealed with another secret.
  auto secret = random_secret(32), wrong = random_secret(32);
  auto room = signaling::derive_room_id(secret.view());
  ASSERT_TRUE(room);
  auto creator = std::async(
      std::launch::async, [&] { return connect_persistent(ctx_, config(), secret.view(), true); });
  auto headers =
      rendezvous::acquire_admission(ctx_, service_->origin(), *room, nativeadmission::kRoleJoiner,
                                    keys_, system_clock(), system_entropy());
  ASSERT_TRUE(headers) << headers.error().text();
  auto codec = signaling::new_codec(wrong.view(), webrtcpeer::kRoleJoiner);
  ASSERT_TRUE(codec);
  auto client = rendezvous::new_client(service_->origin(), *room, std::move(*codec), *headers);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->connect(ctx_));
  for (;;) {
    auto state = (*client)->states().pop_for(ctx_, 10s);
    ASSERT_TRUE(state) << text_of(state);
    if (*state == rendezvous::kStateReady) break;
  }
  signaling::Signal restart{std::string(signaling::kSignalRestart), {}, {}};
  ASSERT_TRUE((*client)->send_signal(ctx_, restart));
  auto result = creator.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().code().starts_with("SIGNAL_")) << result.error().text();
  (void)(*client)->close();
}

}  // namespace
}  // namespace cadrem::nativepairing
