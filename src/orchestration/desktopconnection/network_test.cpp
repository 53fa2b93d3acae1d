// Network-sharing and terminal-mode registrations, the page's input across kinds, and network
// sharing end to end between two managers over a payload channel of two real peers on loopback.
#include "orchestration/desktopconnection/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "core/encoding.h"
#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/testing.h"
#include "core/testing_carriers.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktopconnection/screen.h"
#include "orchestration/desktopconnection/terminal.h"
#include "orchestration/desktopconnection/testing/scripted_console.h"
#include "records/tcpresource/tcpresource.h"
#include "screen/screenvideo/testing/payload_peers.h"
#include "terminal/networkbinding/tcp.h"
#include "terminal/networksession/errors.h"
#include "terminal/tunnel/tokens.h"

namespace cadrem::desktopconnection {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using testing::CountingEntropy;
using testing::ScriptedConsole;

// One side of a session under test: a manager with its own hand-driven clock and scripted console,
// plus helpers that read its records. Timers made on this clock move just when a test calls
// advance, while threads, sockets and the polling in reaches run in real time. Two of these, each
// with its own clock, play provider and joiner.
struct NetworkSide {
  NetworkSide()
      : console(std::make_shared<ScriptedConsole>()),
        manager(Manager::new_with_custody(Context(), nullptr,
                                          Environment{clock, entropy, system_clock(), console})) {}
  // The console is released before the manager goes, because a console run occupies one of its
  // connection's tasks until it returns.
  ~NetworkSide() {
    console->release();
    manager.reset();
  }
  // A failed read is recorded as a test failure but does not stop the test: the caller gets an
  // empty snapshot, whose optional members must not be dereferenced unchecked.
  Snapshot state(const std::string& id) {
    auto s = manager->state(id);
    EXPECT_TRUE(s) << code_of(s);
    return s ? *s : Snapshot{};
  }
  // Unlike state, this records no failure, so it can be polled; an id that cannot be read counts
  // as kFailed.
  Phase phase(const std::string& id) {
    auto s = manager->state(id);
    return s ? s->phase : Phase::kFailed;
  }
  // Waits (bounded, in real time) for the phase.
  bool reaches(const std::string& id, Phase p, std::chrono::nanoseconds limit = 30s) {
    // Nothing sets this event, so waiting on it is a plain 10 ms pause. The default limit of 30 s
    // gives 3000 looks.
    Event never;
    for (auto waited = 0ns; waited < limit; waited += 10ms) {
      if (phase(id) == p) return true;
      (void)never.wait_for(10ms);
    }
    // One more look after the loop catches a change that came during the last pause.
    return phase(id) == p;
  }
  // A refused start is recorded as a failure and gives an empty id, so later calls in the test run
  // against no record.
  std::string start(std::string_view feature, std::string_view action, std::string_view endpoint) {
    auto s = manager->start(feature, action, endpoint);
    EXPECT_TRUE(s) << code_of(s);
    return s ? s->id : "";
  }

  // The order of these members matters: the manager is built from the clock, the entropy and the
  // console, so it has to come last.
  ManualClock clock;
  CountingEntropy entropy;
  std::shared_ptr<ScriptedConsole> console;
  std::shared_ptr<Manager> manager;
};

std::string selection(const std::string& target, std::string extra = "") {
  return R"(network.v1:{"targets":[")" + target + "\"]" + extra + "}";
}

// Each row must be refused with exactly its code, as callers tell refusals apart by it. No row
// leaves a live record, so one manager serves them all without reaching the limit on connections.
// The last row gives both minutes and networkMinutes, with different values.
TEST(NetworkRegistration, RefusalsKeepTheirCodes) {
  NetworkSide s;
  const struct {
    std::string feature, action, endpoint, code;
  } cases[] = {
      {"tunnel", "host", "network.v1:[\"127.0.0.1:80\"]", std::string(kErrActionInvalid)},
      {"ssh", "provide", "terminal.v1:powershell", "TERMINAL_OPTIONS_INVALID"},
      {"ssh", "provide", R"(terminal.v1:{"shell":"default"})",
       std::string(kErrTerminalModeInvalid)},
      {"ssh", "join", "terminal.v1:bash", std::string(kErrTerminalModeInvalid)},
      {"ssh", "join", "terminal.v1:", std::string(kErrTerminalModeInvalid)},
      {"tunnel", "provide", "network.v1:[\"8.8.8.8:53\"]",
       std::string(networksession::kTargetInvalid)},
      {"tunnel", "provide", "network.v1:[]", std::string(networksession::kTargetCount)},
      {"tunnel", "provide", selection("127.0.0.1:80", R"(,"minutes":60,"networkMinutes":1440)"),
       std::string(networksession::kDurationInvalid)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(s.manager->start(c.feature, c.action, c.endpoint)), c.code)
        << c.feature << " " << c.action << " " << c.endpoint;
  }
}

// Network and terminal records share one limit, so this test mixes both modes and both roles while
// it checks what each one's snapshot shows, and goes on until a sixth live record is refused.
TEST(NetworkRegistration, ViewsOfBothModesAndTheLimitOfFiveLive) {
  NetworkSide s;
  auto provider =
      s.manager->start("tunnel", "provide", selection("127.0.0.1:8080", R"(,"allowRemote":true)"));
  ASSERT_TRUE(provider) << code_of(provider);
  ASSERT_TRUE(provider->network);
  ASSERT_EQ(provider->network->size(), 1u);
  // Before any run the mapping already names its target, but has no local address and stays
  // "waiting".
  EXPECT_EQ((*provider->network)[0], (networksession::Mapping{"127.0.0.1:8080", "", "waiting"}));
  EXPECT_EQ(provider->phase, Phase::kAnswer);
  // The initial grant is in force from the first snapshot on.
  auto first = s.state(provider->id);
  ASSERT_TRUE(first.network_config);
  EXPECT_TRUE(first.network_config->grant.enabled);
  EXPECT_TRUE(first.network_telemetry);
  const std::string json = to_json(first);
  EXPECT_NE(json.find(R"("network":[{"target":"127.0.0.1:8080","local":"","status":"waiting"}])"),
            std::string::npos)
      << json;

  // A joiner has no mappings until the provider's arrive.
  auto joiner = s.manager->start("ssh", "join", "network.v1:");
  ASSERT_TRUE(joiner) << code_of(joiner);
  EXPECT_EQ(to_json(s.state(joiner->id)).find("\"network\""), std::string::npos);
  // The joiner has a configuration view from its creation too, but with no grant in force.
  EXPECT_FALSE(s.state(joiner->id).network_config->grant.enabled);

  auto terminal = s.manager->start("ssh", "provide", R"(terminal.v1:{"shell":"sh","minutes":15})");
  ASSERT_TRUE(terminal) << code_of(terminal);
  ASSERT_TRUE(terminal->terminal);
  EXPECT_TRUE(terminal->terminal->provider);
  EXPECT_EQ(terminal->terminal->minutes, 15);
  // The two modes exclude each other in a snapshot: a terminal record shows neither mappings nor a
  // network configuration.
  EXPECT_FALSE(terminal->network);
  EXPECT_FALSE(s.state(terminal->id).network_config);
  // A fresh view reads empty from cursor 0.
  auto out = s.manager->read_terminal(terminal->id, 0);
  ASSERT_TRUE(out) << code_of(out);
  EXPECT_EQ(to_json(*out), R"({"data":"","next":0})");
  EXPECT_EQ(code_of(s.manager->read_terminal(provider->id, 0)), kErrTerminalNotAvailable);

  // These two bring the live records to five, after the provider, the ssh joiner and the terminal
  // provider. The next start is the sixth and is refused.
  ASSERT_TRUE(s.manager->start("ssh", "join", "terminal.v1:auto"));
  ASSERT_TRUE(s.manager->start("tunnel", "join", "network.v1:"));
  EXPECT_EQ(code_of(s.manager->start("tunnel", "join", "network.v1:")), kErrLimit);
  // A stopped one leaves room once its close task has ended.
  ASSERT_TRUE(s.manager->stop(joiner->id));
  EXPECT_TRUE(s.manager->start("tunnel", "join", "network.v1:"));
}

// A run called for the wrong mode has to fail before it uses its channel, so that the caller still
// holds a working one. The second half covers switching an ssh joiner between the modes.
TEST(NetworkRegistration, RunsRefuseTheOtherModeWithoutTouchingTheChannel) {
  NetworkSide s;
  const std::string net = s.start("ssh", "join", "network.v1:");
  const std::string term = s.start("ssh", "join", "terminal.v1:auto");
  auto channel = cadrem::testing::MemoryCarrier::pair().first;
  EXPECT_EQ(code_of(s.manager->run_network(Context(), term, channel, nullptr)),
            kErrNetworkSessionInvalid);
  EXPECT_EQ(code_of(s.manager->run_terminal(Context(), net, channel, nullptr)),
            kErrTerminalSessionInvalid);
  // No close and no sent message on the carrier prove that both refusals came before the channel
  // was used.
  EXPECT_EQ(channel->closes(), 0);
  EXPECT_TRUE(channel->sent().empty());

  // The joiner's mode choice, before its run: both ways, and refused to a provider.
  ASSERT_TRUE(s.manager->select_ssh_join(net, true));
  // The choice replaces what the snapshot shows: the terminal part appears and both network parts
  // vanish, although the record was started as a network joiner.
  auto as_terminal = s.state(net);
  EXPECT_TRUE(as_terminal.terminal);
  EXPECT_FALSE(as_terminal.network);
  EXPECT_FALSE(as_terminal.network_config);
  // Choosing network again undoes this on the same record, so the choice is not final before the
  // run.
  ASSERT_TRUE(s.manager->select_ssh_join(net, false));
  auto as_network = s.state(net);
  EXPECT_FALSE(as_network.terminal);
  ASSERT_TRUE(as_network.network);
  EXPECT_EQ(code_of(s.manager->read_terminal(net, 0)), kErrTerminalNotAvailable);
  // A provider has already fixed what it offers, so it gets no choice. A joiner that has been
  // stopped is refused with the same code.
  const std::string provider = s.start("ssh", "provide", selection("127.0.0.1:22"));
  EXPECT_EQ(code_of(s.manager->select_ssh_join(provider, true)), kErrSshProfileInvalid);
  ASSERT_TRUE(s.manager->stop(term));
  EXPECT_EQ(code_of(s.manager->select_ssh_join(term, false)), kErrSshProfileInvalid);
}

// The edge of the 300 s invitation time: after 299 s the record still waits for its answer, and
// the next second closes it. The closing happens in the record's own task on another thread, hence
// reaches and not a single look at the phase.
TEST(NetworkRegistration, AConnectionNotActiveWithinTheInviteTimeCloses) {
  NetworkSide s;
  const std::string id = s.start("tunnel", "provide", selection("127.0.0.1:8080"));
  s.clock.advance(kNetworkInviteTime - 1s);
  EXPECT_EQ(s.phase(id), Phase::kAnswer);
  s.clock.advance(1s);
  EXPECT_TRUE(s.reaches(id, Phase::kClosed));
}

// A well-formed invitation in which just the feature varies, so that a refusal of one and
// acceptance of the other can come from the feature alone. It is dated by the real wall clock,
// which the manager is given too, and expires 600000 ms, ten minutes, after issue, in step with
// duration_ms.
tunnel::Invitation tunnel_invitation(tunnel::Feature feature) {
  tunnel::Invitation v;
  v.schema = std::string(tunnel::kInvitationSchema);
  v.feature = feature;
  v.resource =
      base64url_encode(*tcpresource::marshal(tcpresource::Descriptor{4, {127, 0, 0, 1}, 22}));
  v.issued_at_unix_ms = system_clock().unix_seconds() * 1000;
  v.duration_ms = 600000;
  v.expires_at_unix_ms = v.issued_at_unix_ms + 600000;
  v.max_streams = 2;
  v.max_bytes = 1 << 24;
  v.offer = {1, base64url_encode(Bytes(12, 7)), base64url_encode(Bytes(40, 9))};
  return v;
}

// Sends input of many kinds to four records that differ in feature, role and mode, and checks
// which check answers first. All rows share the records, so a row that moved a phase would change
// the outcome of later ones; the phases are compared after the loop for that reason.
TEST(ConnectionInput, KindsAcrossConnections) {
  NetworkSide s;
  const std::string ssh_join = s.start("ssh", "join", "127.0.0.1:2222");
  const std::string network = s.start("tunnel", "provide", selection("127.0.0.1:8080"));
  const std::string terminal = s.start("ssh", "provide", "terminal.v1:bash");
  const std::string screen =
      s.start("screen", "provide", R"(screen.v2:{"source":"region:0:0:64:64"})");
  const std::string wrong_feature =
      *tunnel::encode_invitation(Bytes(32, 1), tunnel_invitation(tunnel::kFeatureTcp));
  const std::string right_feature =
      *tunnel::encode_invitation(Bytes(32, 1), tunnel_invitation(tunnel::kFeatureSsh));
  // The explicit length of 3 keeps the NUL and the b; built from the literal alone, the string
  // would end after the a.
  const std::string nul("a\0b", 3);
  const std::string unknown = std::string(kErrInputState);
  // The size limit shows in the first two rows: 65,536 bytes pass it and fail later on the unknown
  // kind, while 65,537 bytes are refused as invalid input. The ids are references to the strings
  // above and need them alive.
  const struct {
    const std::string& id;
    std::string kind, value, code;
  } cases[] = {
      // The size and line checks come first; NUL and other control bytes pass them.
      {network, "no-such-kind", std::string(65'536, 'x'), unknown},
      {network, "no-such-kind", std::string(65'537, 'x'), std::string(kErrInputInvalid)},
      {network, "approve", "a\rb", std::string(kErrInputInvalid)},
      {network, "approve", "a\nb", std::string(kErrInputInvalid)},
      {network, "no-such-kind", nul, unknown},
      // Terminal input has its own checks, also past the general size.
      {terminal, "terminal-data", std::string(70'000, 'A'), std::string(kErrTerminalNotActive)},
      {terminal, "terminal-size", R"({"Columns":80,"Rows":24})",
       std::string(kErrTerminalNotActive)},
      // Each kind in a phase, feature or role it does not belong to.
      {network, "approve", "", unknown},
      {terminal, "deny", "", unknown},
      {screen, "deny", "", unknown},
      {network, "network-config", "{}", unknown},
      {network, "network-content-preview", R"({"target":"127.0.0.1:8080","enabled":true})",
       unknown},
      {network, "network-ports", "[0]", unknown},
      {network, "invitation", right_feature, unknown},
      {ssh_join, "answer", "cadrem-tunnel-answer-v1.AAAA", unknown},
      {screen, "screen-options", R"({"hdr":true,"compression":"light","fps":30})",
       std::string(kErrHdrRequiresActive)},
      // A pipe-driven joiner's invitation is checked under the lock.
      {ssh_join, "invitation", "cadrem-tunnel-v1.garbage", "TUNNEL_INVITATION_INVALID"},
      {ssh_join, "invitation", wrong_feature, "DESKTOP_INVITATION_FEATURE_MISMATCH"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(s.manager->input(c.id, c.kind, c.value)), c.code)
        << c.kind << " (" << c.value.size() << " bytes)";
  }
  // None of them moved a phase.
  EXPECT_EQ(s.phase(ssh_join), Phase::kInvitation);
  EXPECT_EQ(s.phase(network), Phase::kAnswer);
  EXPECT_EQ(s.phase(terminal), Phase::kAnswer);
  // An id that belongs to no record has a code of its own, apart from input that comes in the
  // wrong phase.
  EXPECT_EQ(code_of(s.manager->input("00", "approve", "")), kErrUnknown);

  // The right feature goes to the console as one line and moves the phase.
  ASSERT_TRUE(s.manager->input(ssh_join, "invitation", right_feature));
  EXPECT_EQ(s.phase(ssh_join), Phase::kConnecting);
  // The write returned once the console took the bytes; it records the line just after.
  auto lines = s.console->lines();
  // Up to 500 looks with 10 ms between them, so about 5 s in all.
  Event pause;
  for (int i = 0; i < 500 && lines.empty(); ++i) {
    (void)pause.wait_for(10ms);
    lines = s.console->lines();
  }
  ASSERT_FALSE(lines.empty());
  // The recorded line equals the text without a line end, although the input adds one for the
  // console's reader.
  EXPECT_EQ(lines.back(), right_feature);
  // The same text is refused a second time because the first one moved the phase on from
  // kInvitation.
  EXPECT_EQ(code_of(s.manager->input(ssh_join, "invitation", right_feature)), unknown);
}

// A loopback service that echoes what it reads.
class Echo {
 public:
  // Port 0 lets the system pick a free port, which address() then reports, so tests do not collide
  // on a fixed one.
  Echo()
      : listener_(
            std::move(*networkbinding::TcpListener::listen("127.0.0.1", 0, real_steady_clock()))) {
    // One task accepts, and each connection gets a further task in the same group. The accepting
    // task ends when accept fails, which closing the listener brings about.
    tasks_.spawn([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) return;
        std::shared_ptr<networkbinding::TcpConn> conn = std::move(*c);
        {
          // Kept in the list so that the destructor can close the connection and end a read that
          // is waiting on it.
          std::lock_guard lock(mu_);
          conns_.push_back(conn);
        }
        // The task holds its own share of the connection, so it does not depend on the list entry.
        tasks_.spawn([conn] {
          Bytes buf(4096);
          for (;;) {
            auto n = conn->read(buf);
            // A read of 0 bytes is the peer's end of stream. Just the n bytes read go back, not
            // the whole 4096-byte buffer.
            if (!n || *n == 0 || !conn->write(ByteView(buf.data(), *n))) return;
          }
        });
      }
    });
  }
  // The order matters: the listener and then the connections are closed before the join, which
  // would otherwise wait for tasks blocked in accept or read. The lock is given up before the
  // join, as the accepting task takes it as well.
  ~Echo() {
    listener_->close();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->close();
    }
    tasks_.join();
  }
  std::string address() const { return listener_->address(); }

 private:
  std::unique_ptr<networkbinding::TcpListener> listener_;
  std::mutex mu_;
  std::vector<std::shared_ptr<networkbinding::TcpConn>> conns_;
  TaskGroup tasks_;
};

// Sends a line through the address and reads it back.
std::string round_trip(const std::string& address, const std::string& text) {
  // Real sockets need the real clock here, not the side's manual one. Errors come back as text, so
  // the caller's comparison fails with the reason in its message.
  auto conn = networkbinding::dial_tcp(Context(), address, 5s, real_steady_clock());
  if (!conn) return conn.error().text();
  (*conn)->set_deadline(real_steady_clock().now() + 10s);
  if (!(*conn)->write(as_bytes(text))) return "write failed";
  std::string got;
  Bytes buf(256);
  // TCP may deliver the line in pieces, so reading goes on until as many bytes came back as were
  // sent. An early end or the 10 s deadline returns what has arrived so far.
  while (got.size() < text.size()) {
    auto n = (*conn)->read(buf);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return got;
}

// Lets the system choose a port and reads its number; the listener is closed on return, so that
// the joiner can bind the port itself. The result is 0 when no listener could be opened.
uint16_t free_port() {
  auto l = networkbinding::TcpListener::listen("127.0.0.1", 0, real_steady_clock());
  return l ? (*l)->port() : 0;
}

// Gives each test two connected peers, whose channels carry the network runs. A fatal failure
// while connecting ends SetUp, and the test body is then skipped.
class NetworkSharing : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(peers_.connect(Context())); }
  // run_network blocks for as long as the sharing lasts, so it gets a thread of its own. The
  // thread refers to the side and the event; a future from std::async waits in its destructor, so
  // tests must declare it after both of them.
  std::future<Status> run(NetworkSide& s, const std::string& id, std::shared_ptr<MessageChannel> ch,
                          Event* ready = nullptr) {
    return std::async(std::launch::async, [&s, id, ch, ready] {
      return s.manager->run_network(Context(), id, ch, [ready] {
        if (ready) ready->set();
      });
    });
  }
  screenvideo::testing::PayloadPeers peers_;
};

// Walks one sharing through approval, port choice, traffic and expiry. Provider and joiner have
// separate clocks, which lets the test show whose timer ends the session.
TEST_F(NetworkSharing, EchoThroughTheJoinersPortsUntilTheLifetimeEnds) {
  Echo echo;
  NetworkSide provider, joiner;
  const std::string p = provider.start("tunnel", "provide", selection(echo.address()));
  const std::string j = joiner.start("tunnel", "join", "network.v1:");
  Event p_ready, j_ready;
  auto prun = run(provider, p, peers_.provider, &p_ready);
  auto jrun = run(joiner, j, peers_.viewer, &j_ready);

  ASSERT_TRUE(provider.reaches(p, Phase::kApproval));
  EXPECT_EQ((*provider.state(p).network)[0].status, "ready");
  // Choosing ports belongs to the joiner and denying to terminal mode, so the provider of a
  // network is refused both even while it waits for approval.
  EXPECT_EQ(code_of(provider.manager->input(p, "network-ports", "[0]")), kErrInputState);
  EXPECT_EQ(code_of(provider.manager->input(p, "deny", "")), kErrInputState);
  // The value sent with an approval has no effect. The second approval fails because the first has
  // already moved the phase.
  ASSERT_TRUE(provider.manager->input(p, "approve", "ignored"));
  EXPECT_EQ(code_of(provider.manager->input(p, "approve", "")), kErrInputState);

  // The joiner chooses its port while it decides; bad lists change nothing.
  ASSERT_TRUE(joiner.reaches(j, Phase::kApproval));
  // The joiner already has a bound local address when it is asked to approve, so there is
  // something to show and to change.
  const std::string first_local = (*joiner.state(j).network)[0].local;
  EXPECT_FALSE(first_local.empty());
  // Out of range, negative, fractional, not a list, not a number and trailing text all share one
  // code. Two entries for a single mapping are well formed but wrong in number, and get the other
  // code.
  for (const char* bad : {"[65536]", "[-1]", "[1.5]", "{}", "[\"1\"]", "[1] 2"})
    EXPECT_EQ(code_of(joiner.manager->input(j, "network-ports", bad)), "NETWORK_PORT_INVALID")
        << bad;
  EXPECT_EQ(code_of(joiner.manager->input(j, "network-ports", "[0,0]")), "NETWORK_PORT_COUNT");
  EXPECT_EQ((*joiner.state(j).network)[0].local, first_local);
  const uint16_t port = free_port();
  ASSERT_TRUE(joiner.manager->input(j, "network-ports", "[" + std::to_string(port) + "]"));
  const std::string local = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ((*joiner.state(j).network)[0].local, local);
  ASSERT_TRUE(joiner.manager->input(j, "approve", ""));

  ASSERT_TRUE(p_ready.wait_for(30s));
  ASSERT_TRUE(j_ready.wait_for(30s));
  EXPECT_EQ(provider.phase(p), Phase::kActive);
  EXPECT_EQ(joiner.phase(j), Phase::kActive);
  // The text enters at the joiner's local port, crosses the payload channel, reaches the echo
  // service from the provider's side and returns the same way.
  EXPECT_EQ(round_trip(local, "hello through the tunnel\n"), "hello through the tunnel\n");

  // While active: the preview and configuration inputs, with their checks.
  const std::string target = echo.address();
  EXPECT_TRUE(joiner.manager->input(j, "network-content-preview",
                                    R"({"target":")" + target + R"(","enabled":true})"));
  EXPECT_EQ(code_of(joiner.manager->input(j, "network-content-preview",
                                          R"({"target":"127.0.0.1:1","enabled":true})")),
            "NETWORK_CONTENT_PREVIEW_TARGET_INVALID");
  for (const char* bad : {R"({"target":"","enabled":true})", "[]", R"({"enabled":true})"})
    EXPECT_EQ(code_of(joiner.manager->input(j, "network-content-preview", bad)),
              "NETWORK_CONTENT_PREVIEW_INVALID")
        << bad;
  EXPECT_EQ(code_of(joiner.manager->input(j, "network-config", "not json")),
            std::string(networksession::kConfigInvalid));
  EXPECT_TRUE(joiner.manager->input(j, "network-ports", "[0]"));  // still bound
  EXPECT_TRUE(joiner.state(j).network_telemetry);

  // The invitation timer stopped at activation; the provider's 60 minutes (counted from there,
  // the selection gave none) then end it.
  provider.clock.advance(kNetworkInviteTime);
  joiner.clock.advance(kNetworkInviteTime);
  EXPECT_EQ(provider.phase(p), Phase::kActive);
  EXPECT_EQ(joiner.phase(j), Phase::kActive);
  joiner.clock.advance(61min);  // a joiner has no expiry of its own
  EXPECT_EQ(joiner.phase(j), Phase::kActive);
  // The provider's clock has already moved by 300 s, so this step of 3600 - 300 - 1 = 3299 s
  // brings it to 3599 s, one second short of the 60 minutes. The next second ends the session.
  provider.clock.advance(60min - kNetworkInviteTime - 1s);
  EXPECT_EQ(provider.phase(p), Phase::kActive);
  provider.clock.advance(1s);
  EXPECT_TRUE(provider.reaches(p, Phase::kClosed));
  ASSERT_EQ(prun.wait_for(30s), std::future_status::ready);
  // An expiry still ends the provider's run with an error, the end of the stream, and the joiner's
  // run fails as well once its peer is gone.
  EXPECT_EQ(code_of(prun.get()), networksession::kEndOfStream);
  ASSERT_EQ(jrun.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(jrun.get());
  // The joiner's binding went with its run.
  EXPECT_EQ(code_of(joiner.manager->input(j, "network-ports", "[0]")), kErrInputState);
  // The closed record still answers with its network configuration, as the control stays with the
  // record and not with the run.
  EXPECT_TRUE(provider.state(p).network_config);
}

// Both sides are approved through approve_saved_connection alone; no approve or network-ports
// input is sent.
TEST_F(NetworkSharing, ARememberedReconnectionIsApprovedWithoutThePage) {
  Echo echo;
  NetworkSide provider, joiner;
  const std::string p = provider.start("ssh", "provide", selection(echo.address()));
  const std::string j = joiner.start("ssh", "join", "network.v1:");
  // Before the run there is nothing to approve yet.
  EXPECT_TRUE(joiner.manager->approve_saved_connection(j));
  EXPECT_EQ(joiner.phase(j), Phase::kAnswer);
  Event p_ready, j_ready;
  auto prun = run(provider, p, peers_.provider, &p_ready);
  auto jrun = run(joiner, j, peers_.viewer, &j_ready);
  // The background responder's way: again and again until active.
  Event pause;
  // Up to 3000 rounds of 10 ms, about 30 s. Each call must succeed in whatever phase it finds,
  // also when the side is already approved or active.
  for (int i = 0; i < 3000 && !(p_ready.is_set() && j_ready.is_set()); ++i) {
    ASSERT_TRUE(provider.manager->approve_saved_connection(p));
    ASSERT_TRUE(joiner.manager->approve_saved_connection(j));
    (void)pause.wait_for(10ms);
  }
  ASSERT_TRUE(p_ready.is_set() && j_ready.is_set());
  // No port was chosen here, so the address to dial is the one the joiner's run bound by itself.
  const std::string local = (*joiner.state(j).network)[0].local;
  EXPECT_EQ(round_trip(local, "again\n"), "again\n");
  ASSERT_TRUE(provider.manager->stop(p));
  // After a stop the approval is an error, which tells a repeating caller to give up.
  EXPECT_EQ(code_of(provider.manager->approve_saved_connection(p)), kErrConnectionClosed);
  // Just the provider was stopped, yet both runs have to finish: the joiner's learns of it through
  // the channel.
  ASSERT_EQ(prun.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(jrun.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace cadrem::desktopconnection
