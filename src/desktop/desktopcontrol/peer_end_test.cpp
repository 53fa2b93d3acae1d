// Two instances of the program's service, each with its own home, log and history, paired through
// the real cadrem-service over real WebRTC and driven through their method tables as their pages
// drive them: one shares, the other joins by the invitation link, then either side stops. How the
// end reads on each side, in the polled state, the connection log and the history: an orderly
// stop is "closed" on both; a peer whose process is killed is a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/json.h"
#include "core/steady_clock.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/desktopcontrol/testing/method_args.h"
#include "platform/display/testing/xvfb.h"
#include "platform/files/testing/home.h"
#include "terminal/sshterminal/testing/test_user.h"
#include "testing/raw_client.h"

namespace cadrem::desktopcontrol {
namespace {

using namespace std::chrono_literals;
using testing::args;

std::string text_of(const json::Value& v, std::string_view name) {
  const json::Value* f = v.find(name);
  return f ? f->text : std::string();
}
std::string pairing_text(const json::Value& s, std::string_view name) {
  const json::Value* p = s.find("pairing");
  return p ? text_of(*p, name) : std::string();
}

bool until(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A loopback TCP service that greets each connection with `greeting` (an SSH server's first
// line, or nothing) and echoes what it reads.
class EchoService {
 public:
  explicit EchoService(std::string greeting) : greeting_(std::move(greeting)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
        serving_.emplace_back([this, c] {
          if (!greeting_.empty()) (void)!::write(c, greeting_.data(), greeting_.size());
          char buf[4096];
          for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) {
            if (::write(c, buf, static_cast<size_t>(n)) != n) return;
          }
        });
      }
    });
  }
  ~EchoService() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (int c : held_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : serving_) t.join();
    for (int c : held_) ::close(c);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string greeting_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> held_;
  std::vector<std::thread> serving_;
};

// A client of the joiner's local endpoint "127.0.0.1:<port>": one echoed line through the share,
// the connection then held open across the stop. False when the share carried nothing.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool open(const std::string& endpoint, size_t greeting) {
    if (fd_ >= 0) ::close(fd_);
    const auto colon = endpoint.rfind(':');
    if (colon == std::string::npos) return false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(endpoint.c_str() + colon + 1)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    if (::write(fd_, "ping\n", 5) != 5) return false;
    std::string got;
    char buf[256];
    while (got.size() < greeting + 5) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.ends_with("ping\n");
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// One instance: its own home, gate passed, answering the stages that need no decision of the user
// as its page does (the words approval, the connection approval, a joiner's automatic ports).
struct Instance {
  platform::testing::TempHome home;
  std::string base = home.path("Cadrem/Desktop");
  std::unique_ptr<DesktopService> service;
  std::pair<Context, Canceler> app = Context::with_cancel(Context::background());
  std::set<std::string> answered;

  explicit Instance(std::string origin) {
    ServiceConfig c{real_steady_clock(), system_clock(), system_entropy()};
    c.base = base;
    c.values = service_values_from_environment();
    c.values.service_origin = std::move(origin);
    auto s = DesktopService::create(std::move(c));
    if (!s) std::abort();
    service = std::move(*s);
    service->on_startup(app.first);
    EXPECT_TRUE(service->call("CompleteStartupAccess", "[true]"));
  }
  ~Instance() {
    service.reset();
    app.second();
  }
  json::Value value(std::string_view m, const std::string& a) {
    auto r = service->call(m, a);
    EXPECT_TRUE(r) << m << ": " << r.error().text();
    return json::parse(r.value_or("null")).value_or(json::Value{});
  }
  std::string start(std::string_view feature, std::string_view action, std::string_view endpoint,
                    std::string_view input) {
    return text_of(value("StartAutomaticConnection", args({feature, action, endpoint, input})),
                   "id");
  }
  // One poll of the page: the snapshot, its stages answered once each.
  json::Value poll(const std::string& id) {
    json::Value s = value("AutomaticConnectionState", args({id}));
    if (pairing_text(s, "phase") == "words-approval" && answered.insert(id + ":digits").second) {
      EXPECT_TRUE(service->call("ConfirmPairing", args({id, ""})));
    }
    if (text_of(s, "phase") == "approval" && answered.insert(id + ":connection").second) {
      if (const json::Value* mappings = s.find("network");
          mappings && text_of(s, "action") == "join") {
        std::string ports = "[";
        for (size_t i = 0; i < mappings->items.size(); ++i) ports += i ? ",0" : "0";
        EXPECT_TRUE(service->call("ConnectionInput", args({id, "network-ports", ports + "]"})));
      }
      EXPECT_TRUE(service->call("ConnectionInput", args({id, "approve", ""})));
    }
    return s;
  }
  std::vector<json::Value> logs() { return value("ConnectionLogs", "[]").items; }
  // The history's record of `id` once the delivery has written the ended pairings.
  json::Value history_of(const std::string& id) {
    Result<std::string> r = service->call("ConnectionHistory", "[]");
    for (int i = 0; i < 300 && !r && r.error().is("CONNECTION_HISTORY_UNCONFIRMED"); ++i) {
      std::this_thread::sleep_for(10ms);
      r = service->call("ConnectionHistory", "[]");
    }
    EXPECT_TRUE(r) << r.error().text();
    for (auto& s : json::parse(r.value_or("[]")).value_or(json::Value{}).items) {
      if (text_of(s, "sessionId") == id) return s;
    }
    return json::Value{};
  }
};

bool connected(const json::Value& s) {
  return text_of(s, "phase") == "active" && pairing_text(s, "phase") == "connected";
}

struct Shared {
  std::string provider, joiner;  // the connection ids
  std::string local;             // the joiner's first local endpoint
};

// A shares `endpoint` as `feature` and B joins by its link; both polled until connected.
Shared share(Instance& a, Instance& b, std::string_view feature, const std::string& endpoint,
             std::string_view join_endpoint) {
  Shared out;
  out.provider = a.start(feature, "provide", endpoint, "");
  std::string link;
  EXPECT_TRUE(
      until([&] { return !(link = pairing_text(a.poll(out.provider), "link")).empty(); }, 10s));
  out.joiner = b.start(feature, "join", join_endpoint, link);
  json::Value pa, pb;
  EXPECT_TRUE(until(
      [&] {
        pa = a.poll(out.provider);
        pb = b.poll(out.joiner);
        return connected(pa) && connected(pb);
      },
      30s))
      << "provider " << text_of(pa, "phase") << "/" << pairing_text(pa, "phase") << " "
      << pairing_text(pa, "error") << "; joiner " << text_of(pb, "phase") << "/"
      << pairing_text(pb, "phase") << " " << pairing_text(pb, "error");
  if (const json::Value* m = pb.find("network"); m && !m->items.empty()) {
    out.local = text_of(m->items[0], "local");
  }
  return out;
}

// The rows `after` the first `from` of an instance's log, as "status" or "status code".
std::vector<std::string> rows_since(Instance& i, size_t from) {
  std::vector<std::string> out;
  auto rows = i.logs();
  for (size_t k = from; k < rows.size(); ++k) {
    std::string row = text_of(rows[k], "status");
    if (std::string code = text_of(rows[k], "code"); !code.empty()) row += " " + code;
    out.push_back(row);
  }
  return out;
}

// Two instances under one private X server and one real rendezvous service.
struct Road {
  decltype(platform::testing::Xvfb::start()) x = platform::testing::Xvfb::start();
  service::testing::ServiceChild rendezvous;

  void start() {
    ASSERT_TRUE(x) << x.error().text();
    ASSERT_TRUE(rendezvous.running());
  }

  // Shares `endpoint` as `feature`, uses it (`use`, while it runs), stops from one side and
  // then the other; each time both sides end closed in their state, log and history.
  void stopped_by_either_side(std::string_view feature, const std::string& endpoint,
                              std::string_view join_endpoint,
                              const std::function<void(const Shared&)>& use) {
    Instance a(rendezvous.origin()), b(rendezvous.origin());
    for (bool provider_stops : {true, false}) {
      SCOPED_TRACE(std::string(feature) +
                   (provider_stops ? ": the provider stops" : ": the joiner stops"));
      const size_t a_rows = a.logs().size(), b_rows = b.logs().size();
      const Shared s = share(a, b, feature, endpoint, join_endpoint);
      use(s);
      if (join_endpoint.starts_with("terminal.")) {
        // Connected is not yet a terminal: its shell has spoken once the session is up. Then a
        // line typed, seen echoed back, so that both directions moved something for the history.
        auto output_has = [&](std::string_view want) {
          auto out = b.service->call("ReadTerminal", "[\"" + s.joiner + "\",0]");
          if (!out) return false;
          auto v = json::parse(*out);
          const json::Value* data = v ? v->find("data") : nullptr;
          auto bytes = data ? base64_decode(data->text) : std::nullopt;
          return bytes && !bytes->empty() && as_chars(*bytes).find(want) != std::string_view::npos;
        };
        ASSERT_TRUE(until([&] { return output_has(""); }, 10s));
        EXPECT_TRUE(b.service->call("ConnectionInput",
                                    "[\"" + s.joiner + "\",\"terminal-data\",\"ZWNobyBoaQo=\"]"));
        EXPECT_TRUE(until([&] { return output_has("echo hi"); }, 10s));
      }

      Instance& stopper = provider_stops ? a : b;
      Instance& peer = provider_stops ? b : a;
      const std::string& sid = provider_stops ? s.provider : s.joiner;
      const std::string& pid = provider_stops ? s.joiner : s.provider;
      auto stopped = stopper.service->call("StopConnection", args({sid}));
      EXPECT_EQ(stopped ? *stopped : stopped.error().text(), "null");
      json::Value seen;
      ASSERT_TRUE(until([&] { return text_of(seen = peer.poll(pid), "phase") != "active"; }, 10s));

      for (auto [who, i, id] : {std::tuple{"stopper", &stopper, sid}, {"peer", &peer, pid}}) {
        SCOPED_TRACE(who);
        const json::Value state = i->poll(id);
        EXPECT_EQ(text_of(state, "phase"), "closed") << text_of(state, "error");
        EXPECT_EQ(pairing_text(state, "phase"), "closed") << pairing_text(state, "error");
        EXPECT_EQ(pairing_text(state, "error"), "");
        const json::Value record = i->history_of(id);
        EXPECT_EQ(text_of(record, "phase"), "closed") << text_of(record, "endReason");
        if (join_endpoint.starts_with("terminal.")) {
          // The shell's output went from A to B and the typed line from B to A.
          for (const char* key : {"sentBytes", "receivedBytes"}) {
            const json::Value* n = record.find(key);
            EXPECT_TRUE(n && n->as_uint64().value_or(0) > 0) << key;
          }
          EXPECT_NE(record.find("startedAt"), nullptr);
        }
      }
      const auto stopper_rows = rows_since(stopper, provider_stops ? a_rows : b_rows);
      const auto peer_rows = rows_since(peer, provider_stops ? b_rows : a_rows);
      EXPECT_NE(std::ranges::find(stopper_rows, "stopped"), stopper_rows.end())
          << ::testing::PrintToString(stopper_rows);
      EXPECT_FALSE(peer_rows.empty());
      if (!peer_rows.empty()) {
        EXPECT_EQ(peer_rows.back(), "closed") << ::testing::PrintToString(peer_rows);
      }
      for (const auto* rows : {&stopper_rows, &peer_rows}) {
        for (const auto& row : *rows) {
          EXPECT_FALSE(row.starts_with("failed")) << ::testing::PrintToString(*rows);
        }
      }
    }
  }
};

std::string network_endpoint(const EchoService& service) {
  return "network.v1:{\"targets\":[\"" + service.target() +
         "\"],\"allowRemote\":false,\"minutes\":60}";
}

// While the share runs, a client of the joiner's local endpoint holds a connection through it.
TEST(PeerEnds, ATcpTunnelStoppedByEitherSideEndsClosedOnBoth) {
  CADREM_AS_ORDINARY_USER();
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.start());
  EchoService service("");
  Client client;
  road.stopped_by_either_side(
      "tunnel", network_endpoint(service), "network.v1:auto",
      [&](const Shared& s) { ASSERT_TRUE(client.open(s.local, 0)) << s.local; });
}

TEST(PeerEnds, AnExistingSshShareStoppedByEitherSideEndsClosedOnBoth) {
  CADREM_AS_ORDINARY_USER();
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.start());
  const std::string greeting = "SSH-2.0-cadrem-test\r\n";
  EchoService service(greeting);
  Client client;
  road.stopped_by_either_side(
      "ssh", network_endpoint(service), "network.v1:auto",
      [&](const Shared& s) { ASSERT_TRUE(client.open(s.local, greeting.size())) << s.local; });
}

// The built-in terminal and the screen share, the ends the network shares follow.
TEST(PeerEnds, TheBuiltInTerminalStoppedByEitherSideEndsClosedOnBoth) {
  CADREM_AS_ORDINARY_USER();
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.start());
  road.stopped_by_either_side("ssh",
                              R"(terminal.v1:{"shell":"sh","directory":"","minutes":60,"note":""})",
                              "terminal.v1:auto", [](const Shared&) {});
}

TEST(PeerEnds, AScreenShareStoppedByEitherSideEndsClosedOnBoth) {
  CADREM_AS_ORDINARY_USER();
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.start());
  const std::string screen =
      R"(screen.v2:{"source":"region:0:0:64:64","options":{"compression":"direct","fps":30},"minutes":60})";
  road.stopped_by_either_side("screen", screen, screen, [](const Shared&) {});
}

// The joiner of the killed-peer case, in a process of its own: this test again, told the
// service's origin and the link; it says "joined" on descriptor 3 once connected, then waits to be
// killed.
constexpr const char* kChildLink = "CADREM_PEER_END_LINK";
constexpr const char* kChildOrigin = "CADREM_PEER_END_ORIGIN";

void run_joiner_child() {
  Instance b(std::getenv(kChildOrigin));
  const std::string id = b.start("tunnel", "join", "network.v1:auto", std::getenv(kChildLink));
  if (until([&] { return connected(b.poll(id)); }, 30s)) (void)!::write(3, "joined\n", 7);
  std::this_thread::sleep_for(60s);
}

pid_t spawn_joiner(const std::string& origin, const std::string& link, int& said) {
  char exe[4096];
  const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return -1;
  exe[len] = '\0';
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildLink) + "=" + link);
  env.push_back(std::string(kChildOrigin) + "=" + origin);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char* argv[] = {exe, filter.data(), nullptr};
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(p[1], 3);
    ::execve(exe, argv, envp.data());
    ::_exit(127);
  }
  ::close(p[1]);
  said = p[0];
  return child;
}

// The joiner's process is killed while the tunnel runs: nothing told the provider, whose end is a
// failure in its state, its log and its history.
TEST(PeerEnds, AKilledPeerEndsAsAFailure) {
  if (std::getenv(kChildLink) != nullptr) return run_joiner_child();
  CADREM_AS_ORDINARY_USER();
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.start());
  EchoService service("");
  Instance a(road.rendezvous.origin());
  const std::string id = a.start("tunnel", "provide",
                                 "network.v1:{\"targets\":[\"" + service.target() +
                                     "\"],\"allowRemote\":false,\"minutes\":60}",
                                 "");
  std::string link;
  ASSERT_TRUE(until([&] { return !(link = pairing_text(a.poll(id), "link")).empty(); }, 10s));
  const size_t rows = a.logs().size();
  int said = -1;
  const pid_t child = spawn_joiner(road.rendezvous.origin(), link, said);
  ASSERT_GT(child, 0);
  ::fcntl(said, F_SETFL, O_NONBLOCK);
  std::string heard;
  const bool joined = until(
      [&] {
        char buf[16];
        for (ssize_t n; (n = ::read(said, buf, sizeof buf)) > 0;) heard.append(buf, n);
        return connected(a.poll(id)) && heard == "joined\n";
      },
      30s);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(said);
  ASSERT_TRUE(joined);

  const auto killed = std::chrono::steady_clock::now();
  json::Value s;
  ASSERT_TRUE(until([&] { return text_of(s = a.poll(id), "phase") != "active"; }, 60s));
  std::printf("the provider saw the end after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
  EXPECT_TRUE(text_of(s, "phase") == "failed" || pairing_text(s, "phase") == "failed")
      << text_of(s, "phase") << "/" << pairing_text(s, "phase");
  const auto logged = rows_since(a, rows);
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(logged.back().starts_with("failed")) << ::testing::PrintToString(logged);
  EXPECT_EQ(text_of(a.history_of(id), "phase"), "failed");
}

}  // namespace
}  // namespace cadrem::desktopcontrol
