// The routes between two devices (two pairing managers, each with its own connection manager
// and WebRTC engine) through a real cadrem-service on 127.0.0.1: the link route and the words
// route into a tunnel run through the invitation courier, and the words exchange's exits.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/queue.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "core/testing.h"
#include "crypto/crypto.h"
#include "orchestration/desktopconnection/consoles.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktoppairing/link.h"
#include "orchestration/desktoppairing/manager.h"
#include "orchestration/desktoppairing/testing/pairing_test_util.h"
#include "pairing/savedconnection/enrollment.h"
#include "pairing/savedconnection/errors.h"
#include "peer/nativepairing/keys.h"
#include "peer/nativepairing/origins.h"
#include "peer/nativepairing/testing/link.h"
#include "peer/payload/channel.h"
#include "screen/screenvideo/testing/capture_display.h"
#include "terminal/tunnel/options.h"
#include "terminal/tunnel/socket.h"
#include "terminal/tunnel/testing/tunnel_pair.h"

namespace cadrem::desktoppairing {
namespace {

using namespace std::chrono_literals;
using desktopconnection::Phase;
using test_support::code_of;
using testing::kScreenSource;
using testing::until;

// One device: a pairing manager over its own connection manager, whose consoles build their
// peers from the same loopback-only base as the links.
struct RouteDevice {
  RouteDevice(const service::testing::ServiceChild& service, const rendezvous::IssuerKeys& keys,
              std::chrono::nanoseconds lifetime)
      : config(nativepairing::testing::loopback_config(service, keys)) {
    // The invitations must carry the same web origin that the remember-link test parses for its
    // hand-made link, while the rendezvous itself still goes to the service child given to
    // loopback_config.
    config.invitation_origin = std::string(nativepairing::kWebOrigin);
    config.diagnostics = true;  // stream channels for the connection probe
    // Built before the pairing manager, because Manager::create takes it; both managers read the
    // real steady and system clocks, so lifetimes and waits in these tests pass in real time.
    connections = desktopconnection::Manager::new_with_custody(
        Context(), nullptr,
        desktopconnection::Environment{
            real_steady_clock(), system_entropy(), system_clock(),
            desktopconnection::make_console_runner(
                {config.peer_base, "", real_steady_clock(), system_clock(), system_entropy()})});
    Environment env{real_steady_clock(), system_clock(), system_entropy(), {}};
    // The one setting the tests vary: 15 s where the expiry itself is under test, 300 s elsewhere
    // so that no invitation runs out during a slow set-up.
    env.invitation_lifetime = lifetime;
    pairing = Manager::create(Context(), connections, config, env);
  }
  // The pairing manager goes first, while the connection manager it was created over is still held
  // here; its run_established and probe authorization both call into that manager.
  ~RouteDevice() {
    pairing.reset();
    connections.reset();
  }

  // A failed lookup records a test failure but does not stop the test, and the default Snapshot
  // lets a polling condition go on reading fields. A condition that polls an unknown id therefore
  // adds a failure on each round.
  Snapshot state(const std::string& id) {
    auto s = pairing->state(id);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : Snapshot{};
  }
  std::string phase(const std::string& id) { return phase_text(state(id).pairing.phase); }
  // Answers the connection's approval as the page would.
  void approve_if_asked(const std::string& id) {
    // Input is sent only while the connection is asking, so this can be called over and over as
    // the step of a wait. A phase that moves on between the two calls makes the input fail, which
    // is ignored; the wait's condition decides.
    auto s = connections->state(id);
    if (s && s->phase == Phase::kApproval) (void)connections->input(id, "approve", "");
  }

  nativepairing::Config config;
  std::shared_ptr<desktopconnection::Manager> connections;
  std::shared_ptr<Manager> pairing;
};

// Sends bytes through the joiner's listener and reads them back from the echo behind the
// provider.
bool echoes(uint32_t port, std::string_view text) {
  auto [ctx, cancel] = Context::with_timeout(Context(), 20s, real_steady_clock());
  auto c = tunnel::dial_tcp(ctx, tunnel::Descriptor{4, {127, 0, 0, 1}, port});
  if (!c) return false;
  if (!(*c)->write(as_bytes(text))) return false;
  std::string got;
  std::vector<uint8_t> buf(4096);
  // TCP keeps no message boundaries, so the echo may come back in pieces: 5 bytes sent may return
  // as 2 and then 3, which takes two reads. A read error or an end of stream before the full
  // length counts as no echo.
  while (got.size() < text.size()) {
    auto n = (*c)->read(buf);
    if (!n || *n == 0) return false;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // The loop stops at the length or beyond it, so the comparison also rejects surplus bytes as
  // well as altered ones.
  return got == text;
}

// One service child serves the whole suite, while the issuer keys are loaded again for each test
// and each test builds its own devices. Tests therefore share the service's state but no pairing
// or connection.
class Routes : public ::testing::Test {
 protected:
  // The suite owns the child through a raw static pointer: it must outlive each fixture object,
  // and TearDownTestSuite deletes it after the last test.
  static void SetUpTestSuite() { service_ = new service::testing::ServiceChild(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the bodies can use the service
    // and the keys without checking them again.
    ASSERT_TRUE(service_->running());
    auto keys = nativepairing::load_keys(Context(), service_->origin());
    ASSERT_TRUE(keys) << keys.error().text();
    keys_ = *keys;
  }
  std::unique_ptr<RouteDevice> device(std::chrono::nanoseconds lifetime = 300s) {
    return std::make_unique<RouteDevice>(*service_, keys_, lifetime);
  }

  static service::testing::ServiceChild* service_;
  rendezvous::IssuerKeys keys_;
};

service::testing::ServiceChild* Routes::service_ = nullptr;

std::string listen_endpoint(uint32_t port) { return "127.0.0.1:" + std::to_string(port); }

// Checks that the invitation's lifetime bounds only the time until the feature is ready: a tunnel
// set up in time must keep its connected state and carry bytes after the expiry.
TEST_F(Routes, TunnelByLinkThroughTheCourierOutlivesTheInvitation) {
  tunnel::testing::EchoServer echo;
  ASSERT_TRUE(echo.listening());
  // Short enough to pass during the test, long enough for the set-up on loopback.
  constexpr auto kLifetime = 15s;
  auto provider = device(kLifetime);
  auto joiner = device(kLifetime);
  // Read before the provider creates its invitation, so the later wait can be counted from here.
  // If set-up and checks took 4 s, it waits 15 - 4 + 1 = 12 s and ends 16 s after this point; the
  // extra second covers the gap between this reading and the invitation's creation.
  const auto started = real_steady_clock().now();
  auto p = provider->pairing->start("tunnel", "provide", echo.endpoint(), "");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(phase_text(p->pairing.phase), "waiting");
  const uint32_t port = tunnel::testing::free_port();
  // The fourth argument picks the way in: the provider leaves it empty and gets an invitation, the
  // joiner passes what it received. The link leads to the link route here, the three words to the
  // words route in TunnelByWords.
  auto j = joiner->pairing->start("tunnel", "join", listen_endpoint(port), p->pairing.link);
  ASSERT_TRUE(j) << j.error().text();
  const std::string pid = p->connection.id, jid = j->connection.id;

  // This looks at the connection's phase only. The pairing's phase is kept apart from it and may
  // follow a little later, which is why the loop below waits for "connected" separately.
  auto both_active = [&] {
    return provider->state(pid).connection.phase == Phase::kActive &&
           joiner->state(jid).connection.phase == Phase::kActive;
  };
  auto approve = [&] {
    provider->approve_if_asked(pid);
    joiner->approve_if_asked(jid);
  };
  ASSERT_TRUE(until(both_active, approve))
      << provider->state(pid).connection.error << " / " << joiner->state(jid).connection.error;
  for (auto* d : {provider.get(), joiner.get()}) {
    const std::string& id = d == provider.get() ? pid : jid;
    ASSERT_TRUE(until([&] { return d->phase(id) == "connected"; })) << d->phase(id);
    auto s = d->state(id);
    // Once the feature is ready, everything that could admit another peer must be gone from what
    // the page sees: link, words, QR image and code.
    EXPECT_EQ(s.pairing.link, "");
    EXPECT_EQ(s.pairing.words, "");
    EXPECT_TRUE(s.pairing.qr.empty());
    EXPECT_EQ(s.pairing.code, "");
    EXPECT_EQ(s.pairing.error, "");
  }
  EXPECT_TRUE(echoes(port, "through the tunnel"));

  // Past the invitation's expiry the pairing still reads connected, and bytes still flow.
  Event never;
  (void)never.wait_for(kLifetime - (real_steady_clock().now() - started) + 1s);
  // Both snapshots are read again after the wait, so an expiry that struck late would show as an
  // error or a changed phase on either side.
  for (auto* d : {provider.get(), joiner.get()}) {
    auto s = d->state(d == provider.get() ? pid : jid);
    EXPECT_EQ(s.pairing.error, "");
    EXPECT_EQ(phase_text(s.pairing.phase), "connected");
    EXPECT_EQ(s.connection.phase, Phase::kActive);
  }
  EXPECT_TRUE(echoes(port, "after the expiry"));
  EXPECT_TRUE(provider->pairing->stop(pid));
  EXPECT_TRUE(joiner->pairing->stop(jid));
}

// The words route needs a person on each side: the provider approves first, then a code appears
// there, and the joiner types that code. Only after that does the connection ask for its own
// approval, as on the link route.
TEST_F(Routes, TunnelByWords) {
  tunnel::testing::EchoServer echo;
  auto provider = device();
  auto joiner = device();
  auto p = provider->pairing->start("tunnel", "provide", echo.endpoint(), "");
  ASSERT_TRUE(p) << p.error().text();
  const uint32_t port = tunnel::testing::free_port();
  auto j = joiner->pairing->start("tunnel", "join", listen_endpoint(port), p->pairing.words);
  ASSERT_TRUE(j) << j.error().text();
  const std::string pid = p->connection.id, jid = j->connection.id;

  ASSERT_TRUE(until([&] { return provider->phase(pid) == "words-approval"; }))
      << provider->phase(pid);
  // The provider has not approved yet, so there is no code for the joiner to answer and its
  // confirm must be refused as out of turn.
  EXPECT_EQ(code_of(joiner->pairing->confirm(jid, "0000")), "PAIRING_CONFIRM_STATE");
  // The provider's confirm is a plain approval and carries no code; the code to pass on exists
  // only after it.
  ASSERT_TRUE(provider->pairing->confirm(pid, ""));
  ASSERT_TRUE(until([&] { return provider->phase(pid) == "words-verification"; }));
  // Read from the provider's snapshot and handed to the joiner below, as two people would do by
  // voice. The length is asserted first, so that an empty code is not mistaken for a wrong one.
  const std::string code = provider->state(pid).pairing.code;
  ASSERT_EQ(code.size(), 4u);
  ASSERT_TRUE(until([&] { return joiner->phase(jid) == "words-verification"; }));
  // The refused early confirm has already happened by now, so this count also shows what is left
  // after it.
  EXPECT_EQ(joiner->state(jid).pairing.attempts_remaining, 4);
  ASSERT_TRUE(joiner->pairing->confirm(jid, code));

  auto approve = [&] {
    provider->approve_if_asked(pid);
    joiner->approve_if_asked(jid);
  };
  ASSERT_TRUE(until(
      [&] { return provider->phase(pid) == "connected" && joiner->phase(jid) == "connected"; },
      approve))
      << provider->phase(pid) << " " << provider->state(pid).pairing.error << " / "
      << joiner->phase(jid) << " " << joiner->state(jid).pairing.error;
  EXPECT_TRUE(echoes(port, "words"));
  EXPECT_TRUE(provider->pairing->stop(pid));
  EXPECT_TRUE(joiner->pairing->stop(jid));
}

// A network share that one side stops ends as closed on both, never as a failure.
TEST_F(Routes, NetworkShareStoppedByEitherSideEndsClosedOnBoth) {
  tunnel::testing::EchoServer echo;
  ASSERT_TRUE(echo.listening());
  const std::string provide = "network.v1:[\"" + echo.endpoint() + "\"]";
  // Two features times two stopping sides make four runs, each with fresh devices. The ssh mode
  // has a path of its own in run_established, where a profile exchange can come before the
  // connection's run, so a tunnel's clean end does not prove that of ssh.
  for (const char* feature : {"tunnel", "ssh"}) {
    for (bool provider_stops : {true, false}) {
      SCOPED_TRACE(std::string(feature) +
                   (provider_stops ? ", the provider stops" : ", the joiner stops"));
      auto provider = device();
      auto joiner = device();
      auto p = provider->pairing->start(feature, "provide", provide, "");
      ASSERT_TRUE(p) << p.error().text();
      auto j = joiner->pairing->start(feature, "join", "network.v1:auto", p->pairing.link);
      ASSERT_TRUE(j) << j.error().text();
      const std::string pid = p->connection.id, jid = j->connection.id;
      // Both managers must have settled on both sides before anyone stops. A stop during set-up
      // would be an end before the feature was ready, which is a different case from the orderly
      // end tested here.
      ASSERT_TRUE(until(
          [&] {
            return provider->state(pid).connection.phase == Phase::kActive &&
                   joiner->state(jid).connection.phase == Phase::kActive &&
                   provider->phase(pid) == "connected" && joiner->phase(jid) == "connected";
          },
          [&] {
            provider->approve_if_asked(pid);
            joiner->approve_if_asked(jid);
          }))
          << provider->phase(pid) << " " << provider->state(pid).pairing.error << " / "
          << joiner->phase(jid) << " " << joiner->state(jid).pairing.error;

      // From here on the checks speak of the side that stops and the side that has to learn of it,
      // so the same lines serve both values of provider_stops.
      RouteDevice& stopper = provider_stops ? *provider : *joiner;
      RouteDevice& peer = provider_stops ? *joiner : *provider;
      const std::string& sid = provider_stops ? pid : jid;
      const std::string& peer_id = provider_stops ? jid : pid;
      EXPECT_TRUE(stopper.pairing->stop(sid));
      // Waits for the peer to leave "connected" rather than to reach "closed". A peer that wrongly
      // ends as failed thus stops the wait at once, and the loop below reports its phase and
      // error.
      ASSERT_TRUE(until([&] { return peer.phase(peer_id) != "connected"; }, nullptr, 20s));
      for (RouteDevice* d : {&stopper, &peer}) {
        auto s = d->state(d == &stopper ? sid : peer_id);
        EXPECT_EQ(phase_text(s.pairing.phase), "closed")
            << (d == &stopper ? "stopper: " : "peer: ") << s.pairing.error;
        EXPECT_EQ(s.pairing.error, "");
        // The pairing and the connection are held by two managers, and both must show the orderly
        // end; run_established marks the entry closed and then stops the connection when a run
        // ends that way.
        EXPECT_EQ(s.connection.phase, Phase::kClosed);
      }
    }
  }
}

TEST_F(Routes, CollaborationByLinkRunsOnAfterTheRelay) {
  auto provider = device();
  auto joiner = device();
  auto p = provider->pairing->start("collaboration", "provide", "", "");
  ASSERT_TRUE(p) << p.error().text();
  // A collaboration invitation opens the sessions page, so its link must have that path directly
  // before the query.
  EXPECT_NE(p->pairing.link.find("/sessions?"), std::string::npos) << p->pairing.link;
  auto j = joiner->pairing->start("collaboration", "join", "", p->pairing.link);
  ASSERT_TRUE(j) << j.error().text();
  const std::string pid = p->connection.id, jid = j->connection.id;
  // No approval step is passed to this wait, unlike in the tunnel tests: the collaboration session
  // has to become active without one.
  ASSERT_TRUE(until([&] {
    return provider->phase(pid) == "connected" && joiner->phase(jid) == "connected";
  })) << provider->phase(pid)
      << " " << provider->state(pid).pairing.error << " / " << joiner->phase(jid) << " "
      << joiner->state(jid).pairing.error;
  EXPECT_EQ(provider->state(pid).connection.phase, Phase::kActive);
  // The pairing's link is closed by now; the session runs on its own peer connection.
  EXPECT_TRUE(joiner->connections->command(jid, "request", {}));
  // An argument with a space in it is refused with a code of its own, and the next check shows
  // that a refused command leaves the session active.
  EXPECT_EQ(code_of(joiner->connections->command(jid, "open", {"a b"})),
            "DESKTOP_COMMAND_ARGUMENT_INVALID");
  EXPECT_EQ(joiner->state(jid).connection.phase, Phase::kActive);
  EXPECT_TRUE(provider->pairing->stop(pid));
  EXPECT_TRUE(joiner->pairing->stop(jid));
}

// Only the joiner is a full device. The test itself plays the provider, because it has to offer an
// enrolment that the joiner never asked for, and has to see the joiner's answer to it directly.
TEST_F(Routes, ARememberLinkWithoutARequestIsDeclinedAndThePairingGoesOn) {
  auto joiner = device();
  // This one secret ties the two sides together: the joiner gets it inside the link, and the
  // played provider uses it both for its connection and for the payload channel.
  SecretBytes secret = random_secret(32);
  auto origin = rendezvous::parse_url(nativepairing::kWebOrigin);
  ASSERT_TRUE(origin);
  LinkQuery q;
  q.remember = true;
  auto link = build_link(*origin, Mode::kTunnel, q, secret.view());
  ASSERT_TRUE(link);
  auto j = joiner->pairing->start("tunnel", "join", listen_endpoint(tunnel::testing::free_port()),
                                  *link);
  ASSERT_TRUE(j) << j.error().text();
  const std::string jid = j->connection.id;

  // The provider's side, played here: its link, its payload channel and its enrolment offer.
  auto ctx = Context::with_timeout(Context(), 60s, real_steady_clock()).first;
  auto l = nativepairing::connect_session(
      ctx, nativepairing::testing::loopback_config(*service_, keys_), secret.view(), true);
  ASSERT_TRUE(l) << l.error().text();
  // Opened as initiator, the role that the creating side also takes in SavedResponder::serve; the
  // joiner holds the other role under the same secret.
  auto channel = payload::Channel::open(ctx, (*l)->peer(), secret.view(), payload::kRoleInitiator,
                                        system_entropy(), real_steady_clock());
  ASSERT_TRUE(channel) << channel.error().text();
  // A throwaway identity is enough, since the enrolment is expected to be declined and no grant is
  // kept.
  const crypto::Ed25519KeyPair identity = crypto::ed25519_generate();
  auto grant = savedconnection::enroll(
      ctx, **channel, identity.private_key.view(), "tunnel", "provide", "127.0.0.1:9", 0,
      savedconnection::Environment{system_clock(), real_steady_clock(), system_entropy()});
  // The decline must arrive as an answer with its own code. A joiner that dropped the channel
  // instead would produce another error here and could not go on to the relay below.
  EXPECT_EQ(code_of(grant), savedconnection::kErrDeclined);
  // The joiner went on unremembered, to the relay of the tunnel's invitation.
  EXPECT_TRUE(until([&] { return joiner->phase(jid) == "confirming"; })) << joiner->phase(jid);
  (void)(*channel)->close();
  (void)(*l)->close();
  // The channel and link were closed while the joiner was still confirming, so its tunnel never
  // became ready and the pairing has to end as failed, not as closed.
  EXPECT_TRUE(until([&] { return joiner->phase(jid) == "failed"; })) << joiner->phase(jid);
}

// A four-digit code other than `code`.
std::string other_code(const std::string& code) {
  // The modulus keeps the result within four digits and the padding restores the zeros that stoi
  // drops: "0041" gives 42 and then "0042", while "9999" wraps to 0 and gives "0000".
  const int n = (std::stoi(code) + 1) % 10000;
  std::string s = std::to_string(n);
  return std::string(4 - s.size(), '0') + s;
}

// Two ways in which the words exchange ends before any connection is made, each in its own block
// so that the devices of the first are gone before the second starts.
TEST_F(Routes, WordsExitsBeforeTheConnection) {
  tunnel::testing::EchoServer echo;
  {
    // Wrong codes until none remain.
    auto provider = device();
    auto joiner = device();
    auto p = provider->pairing->start("tunnel", "provide", echo.endpoint(), "");
    ASSERT_TRUE(p);
    auto j = joiner->pairing->start("tunnel", "join", listen_endpoint(tunnel::testing::free_port()),
                                    p->pairing.words);
    ASSERT_TRUE(j);
    const std::string pid = p->connection.id, jid = j->connection.id;
    ASSERT_TRUE(until([&] { return provider->phase(pid) == "words-approval"; }));
    ASSERT_TRUE(provider->pairing->confirm(pid, ""));
    // The code has to be there before other_code derives a wrong one from it; std::stoi throws on
    // an empty string.
    ASSERT_TRUE(until([&] { return provider->state(pid).pairing.code.size() == 4; }));
    const std::string wrong = other_code(provider->state(pid).pairing.code);
    // The step repeats the same wrong code, but only while the joiner is asking for one, so each
    // accepted confirm uses up an attempt until the phase turns to exhausted. The confirm's own
    // result is dropped because the phase tells the outcome.
    ASSERT_TRUE(until([&] { return joiner->phase(jid) == "words-exhausted"; },
                      [&] {
                        if (joiner->phase(jid) == "words-verification")
                          (void)joiner->pairing->confirm(jid, wrong);
                      }))
        << joiner->phase(jid);
    // The phase can show before the error is set, so the error gets a wait of its own, and the
    // snapshot checked below is taken only after it.
    ASSERT_TRUE(until([&] { return !joiner->state(jid).pairing.error.empty(); }));
    auto s = joiner->state(jid);
    EXPECT_EQ(s.pairing.error, "PAIRING_ATTEMPTS_EXHAUSTED");
    EXPECT_FALSE(s.pairing.can_retry);
  }
  {
    // The provider approves another feature than the joiner's.
    auto provider = device();
    auto joiner = device();
    auto p = provider->pairing->start("ssh", "provide", echo.endpoint(), "");
    ASSERT_TRUE(p) << p.error().text();
    // Three words do not tell the joiner which feature they belong to, so this start succeeds
    // although the other side offers ssh. The mismatch can come out only in the exchange, after
    // the provider's approval.
    auto j = joiner->pairing->start("tunnel", "join", listen_endpoint(tunnel::testing::free_port()),
                                    p->pairing.words);
    ASSERT_TRUE(j) << j.error().text();
    const std::string pid = p->connection.id, jid = j->connection.id;
    ASSERT_TRUE(until([&] { return provider->phase(pid) == "words-approval"; }));
    ASSERT_TRUE(provider->pairing->confirm(pid, ""));
    ASSERT_TRUE(until([&] { return joiner->phase(jid) == "failed"; })) << joiner->phase(jid);
    EXPECT_EQ(joiner->state(jid).pairing.error, "PAIRING_FEATURE_MISMATCH");
  }
}

// ---- screen sharing by link, and measuring the connection while it runs ----

class ScreenRoute : public screenvideo::testing::CaptureDisplayTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside the base SetUp returns only from that function; the wrapper makes
    // this SetUp stop as well instead of going on without a display.
    ASSERT_NO_FATAL_FAILURE(CaptureDisplayTest::SetUp());
    service_ = std::make_unique<service::testing::ServiceChild>();
    ASSERT_TRUE(service_->running());
    auto keys = nativepairing::load_keys(Context(), service_->origin());
    ASSERT_TRUE(keys) << keys.error().text();
    keys_ = *keys;
  }
  std::unique_ptr<service::testing::ServiceChild> service_;
  rendezvous::IssuerKeys keys_;
};

TEST_F(ScreenRoute, LinkRouteThenMeasurement) {
  // The devices are locals, so they are destroyed at the end of the body, before the fixture's
  // service child that they talk to.
  RouteDevice provider(*service_, keys_, 300s), joiner(*service_, keys_, 300s);
  auto p = provider.pairing->start("screen", "provide", kScreenSource, "");
  ASSERT_TRUE(p) << p.error().text();
  auto j = joiner.pairing->start("screen", "join", "", p->pairing.link);
  ASSERT_TRUE(j) << j.error().text();
  const std::string pid = p->connection.id, jid = j->connection.id;
  // The entry exists but has no probe yet, and cancel_connection_measurement answers ok in that
  // case.
  EXPECT_TRUE(provider.pairing->cancel_connection_measurement(pid));  // none ever ran
  EXPECT_EQ(code_of(joiner.pairing->measure_connection("nobody", "latency")), "PAIRING_NOT_FOUND");

  // Asks the connection manager directly and reads a missing connection as failed, so polling it
  // records no test failure the way RouteDevice::state would.
  auto connection_phase = [](RouteDevice& d, const std::string& id) {
    auto s = d.connections->state(id);
    return s ? s->phase : Phase::kFailed;
  };
  // Nothing approves here, so both connections stay at their approval. That holds the state the
  // next check needs: the peers are linked, but neither connection is active.
  ASSERT_TRUE(until([&] {
    return connection_phase(provider, pid) == Phase::kApproval &&
           connection_phase(joiner, jid) == Phase::kApproval;
  })) << provider.state(pid).pairing.error;
  // The link is open but the connection not yet active: no probe traffic either way.
  auto early = joiner.pairing->measure_connection(jid, "latency");
  // The refusal comes from probe_authorize, not from a missing peer, which would have given the
  // not-ready code. The text therefore holds two codes: the probe's own refusal and, after the
  // colon, the phase check that caused it.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "CONNECTION_PROBE_UNAUTHORIZED: CONNECTION_PROBE_NOT_ACTIVE");

  ASSERT_TRUE(provider.connections->input(pid, "approve", ""));
  // The joiner uses the call that the background responder makes for a saved connection, so both
  // ways of approving are shown to lead to an active connection.
  ASSERT_TRUE(joiner.connections->approve_saved_connection(jid));
  ASSERT_TRUE(until([&] {
    return provider.phase(pid) == "connected" && joiner.phase(jid) == "connected" &&
           connection_phase(provider, pid) == Phase::kActive &&
           connection_phase(joiner, jid) == Phase::kActive;
  })) << provider.phase(pid)
      << " / " << joiner.phase(jid);
  for (auto* d : {&provider, &joiner}) {
    auto s = d->state(d == &provider ? pid : jid);
    // The joined text is empty only if all three parts are, so one check covers link, words and
    // code.
    EXPECT_EQ(s.pairing.link + s.pairing.words + s.pairing.code, "");
    EXPECT_TRUE(s.pairing.qr.empty());
  }

  auto latency = joiner.pairing->measure_connection(jid, "latency");
  ASSERT_TRUE(latency) << latency.error().text();
  EXPECT_EQ(latency->kind, "latency");
  EXPECT_EQ(latency->path, "direct");
  EXPECT_EQ(latency->samples, 8);
  // With 8 samples, 256 bytes in each direction come to 32 bytes per sample, and equal totals mean
  // that every byte sent had its counterpart in the answers.
  EXPECT_EQ(latency->sent_bytes, 256u);
  EXPECT_EQ(latency->received_bytes, 256u);
  auto again = joiner.pairing->measure_connection(jid, "latency");
  ASSERT_FALSE(again);
  // Only the start of the text is compared, because the time left in the message depends on how
  // long ago the first measurement ran.
  EXPECT_TRUE(again.error().text().starts_with("CONNECTION_PROBE_COOLDOWN: retry in "))
      << again.error().text();
  // Asked on the provider, which has measured nothing itself, so the joiner's cooldown does not
  // hide the answer about the unknown kind.
  EXPECT_EQ(code_of(provider.pairing->measure_connection(pid, "speed")),
            "CONNECTION_PROBE_KIND_INVALID");

  // Once the feature has ended the entry is still listed, but there is no link to measure.
  EXPECT_TRUE(provider.pairing->stop(pid));
  // Either end is accepted here, since what matters for the next check is only that the feature is
  // over on the joiner's side.
  ASSERT_TRUE(until([&] { return joiner.phase(jid) == "closed" || joiner.phase(jid) == "failed"; }))
      << joiner.phase(jid);
  // The peer may be taken off the entry a little after the phase has changed, so the call is
  // repeated until it fails with the not-ready code. Getting that code and not PAIRING_NOT_FOUND
  // shows that the entry itself is still listed.
  ASSERT_TRUE(until([&] {
    auto r = joiner.pairing->measure_connection(jid, "latency");
    return !r && r.error().code() == "CONNECTION_PROBE_NOT_READY";
  }));
}

}  // namespace
}  // namespace cadrem::desktoppairing
