// The connection, log and history methods through the service's method table, past a real
// startup gate (an ordinary user, a private X server) and against the real cadrem-service.
#include "desktop/desktopcontrol/connection_methods.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "core/ignore.h"
#include "core/json.h"
#include "core/random.h"
#include "core/rfc3339.h"
#include "core/testing_limits.h"
#include "desktop/desktopcontrol/history_delivery.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/desktopcontrol/testing/method_args.h"
#include "orchestration/desktoppairing/view.h"
#include "orchestration/sessionhistory/store.h"
#include "pairing/savedconnection/store.h"
#include "platform/display/testing/xvfb.h"
#include "platform/files/testing/home.h"
#include "terminal/sshterminal/account.h"
#include "terminal/sshterminal/testing/test_user.h"
#include "testing/raw_client.h"

namespace cadrem::desktopcontrol {
namespace {

namespace fs = std::filesystem;

// A loopback port that nothing listens on.
uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    std::abort();
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

struct ConnectionFixture {
  platform::testing::TempHome home;
  std::string base = home.path("Cadrem/Desktop");
  std::unique_ptr<DesktopService> service;
  std::pair<Context, Canceler> app = Context::with_cancel(Context::background());

  explicit ConnectionFixture(std::string service_origin) {
    ServiceConfig c{real_steady_clock(), system_clock(), system_entropy()};
    c.base = base;
    c.values = service_values_from_environment();
    c.values.service_origin = std::move(service_origin);
    auto s = DesktopService::create(std::move(c));
    if (!s) std::abort();
    service = std::move(*s);
    service->on_startup(app.first);
  }
  ~ConnectionFixture() {
    service.reset();
    app.second();
  }
  Result<std::string> call(std::string_view m, std::string_view args = "[]") {
    return service->call(m, args);
  }
  json::Value value(std::string_view m, std::string_view args = "[]") {
    auto r = call(m, args);
    EXPECT_TRUE(r) << m << ": " << r.error().text();
    auto v = json::parse(r.value_or("null"));
    EXPECT_TRUE(v);
    return v.value_or(json::Value{});
  }
  std::string error(std::string_view m, std::string_view args) {
    auto r = call(m, args);
    EXPECT_FALSE(r) << m << " " << args;
    return r ? std::string() : r.error().text();
  }
  std::vector<json::Value> logs() { return value("ConnectionLogs").items; }
  // The history answers once the delivery has written every ended pairing it was handed.
  const json::Value* history_of(const std::string& id) {
    Result<std::string> r = call("ConnectionHistory");
    for (int i = 0; i < 200 && !r && r.error().is("CONNECTION_HISTORY_UNCONFIRMED"); ++i) {
      (void)real_steady_clock().sleep_for(Context::background(), std::chrono::milliseconds(10));
      r = call("ConnectionHistory");
    }
    EXPECT_TRUE(r) << r.error().text();
    history = json::parse(r.value_or("[]")).value_or(json::Value{});
    for (const auto& s : history.items) {
      if (s.find("sessionId")->text == id) return &s;
    }
    return nullptr;
  }
  json::Value history;
};

using testing::args;

TEST(ConnectionEndpoints, AnSshLinkChoosesTheJoinersMode) {
  const std::string page = "terminal.v1:{\"shell\":\"bash\"}";
  struct Case {
    const char* input;
    std::string want;
  };
  const Case cases[] = {
      {"https://cadrem.invalid/ssh?inviteExpires=1&mode=terminal#pair.v1.x", "terminal.v1:auto"},
      {"https://cadrem.invalid/ssh?mode=service&mode=terminal#pair.v1.x", "network.v1:auto"},
      {"https://cadrem.invalid/ssh?mode=Terminal#pair.v1.x", page},
      {"https://cadrem.invalid/ssh?inviteExpires=1#pair.v1.x", page},
      {"https://cadrem.invalid/ssh?mode=%zz", page},
      {"apple banana cherry", page},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh_join_endpoint(c.input, page), c.want) << c.input;
}

TEST(ConnectionMethods, BeforeAnythingStarted) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  ConnectionFixture f("http://127.0.0.1:" + std::to_string(closed_port()));
  // No gate for these two.
  EXPECT_EQ(f.call("InputReleaseState").value_or(""), "[]");
  EXPECT_EQ(f.call("StopConnection", args({"0123"})).value_or(""), "null");
  EXPECT_EQ(f.error("AutomaticConnectionState", args({"x"})), "STARTUP_ACCESS_REQUIRED");
  EXPECT_EQ(f.error("ConnectionLogs", "[]"), "STARTUP_ACCESS_REQUIRED");
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));

  EXPECT_EQ(f.error("AutomaticConnectionState", args({"x"})), "PAIRING_NOT_FOUND");
  EXPECT_EQ(f.error("ConfirmPairing", args({"x", ""})), "PAIRING_NOT_FOUND");
  EXPECT_EQ(f.error("RetryAutomaticConnection", args({"x"})), "PAIRING_NOT_FOUND");
  EXPECT_TRUE(f.logs().empty());
  EXPECT_TRUE(f.value("ConnectionHistory").items.empty());

  // Once the connection manager exists an unknown id is an error, still without a row.
  EXPECT_EQ(f.error("ConnectionState", args({"x"})), "DESKTOP_CONNECTION_UNKNOWN");
  EXPECT_EQ(f.error("StopConnection", args({"x"})), "DESKTOP_CONNECTION_UNKNOWN");
  EXPECT_EQ(f.error("ConnectionInput", args({"x", "keyframe", ""})), "DESKTOP_CONNECTION_UNKNOWN");
  EXPECT_TRUE(f.logs().empty());

  // Starts that fail write one "failed" row each, with no id and no history record.
  EXPECT_EQ(
      f.error("StartAutomaticConnection", args({"screen", "provide", "window:7fffff:4242", ""})),
      "SCREEN_WINDOW_GONE");
  EXPECT_NE(f.error("StartAutomaticConnection", args({"tunnel", "provide", "127.0.0.1:22", ""})),
            "");  // the issuer's keys cannot be fetched
  auto rows = f.logs();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].find("feature")->text, "screen");
  EXPECT_EQ(rows[0].find("status")->text, "failed");
  EXPECT_EQ(rows[0].find("code")->text, "SCREEN_WINDOW_GONE");
  EXPECT_EQ(rows[1].find("feature")->text, "tunnel");
  // The issuer's refused connection is a network error whatever code wraps it.
  EXPECT_EQ(rows[1].find("code")->text, "CONNECTION_NETWORK_ERROR");
  EXPECT_TRUE(f.value("ConnectionHistory").items.empty());
  // A failed key fetch keeps no manager.
  EXPECT_EQ(f.error("AutomaticConnectionState", args({"x"})), "PAIRING_NOT_FOUND");
}

TEST(ConnectionMethods, PairingRowsAndHistory) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  service::testing::ServiceChild rendezvous;
  ASSERT_TRUE(rendezvous.running());
  ConnectionFixture f(rendezvous.origin());
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));

  // A start writes a "starting" row and a history record; its stop one "stopped" row and a
  // record ended by the user.
  auto started =
      f.value("StartAutomaticConnection", args({"tunnel", "provide", "127.0.0.1:22", ""}));
  const std::string id = started.find("id")->text;
  ASSERT_EQ(id.size(), 32u);
  auto rows = f.logs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].find("status")->text, "starting");
  EXPECT_EQ(f.call("StopConnection", args({id})).value_or(""), "null");
  rows = f.logs();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].find("feature")->text, "tunnel");
  EXPECT_EQ(rows[1].find("status")->text, "stopped");
  EXPECT_EQ(rows[1].find("code"), nullptr);
  const json::Value* record = f.history_of(id);
  ASSERT_NE(record, nullptr);
  if (started.find("phase")->text == "failed" ||
      started.find("pairing")->find("phase")->text == "failed") {
    // Failed before the stop (no console or route to run it): that outcome stays.
    EXPECT_EQ(record->find("phase")->text, "failed");
  } else {
    EXPECT_EQ(record->find("phase")->text, "closed");
    EXPECT_EQ(record->find("endReason")->text, "CONNECTION_STOPPED");
  }

  // Polls of a pairing whose state no longer changes add no row.
  auto second =
      f.value("StartAutomaticConnection", args({"tunnel", "provide", "127.0.0.1:22", ""}));
  const std::string id2 = second.find("id")->text;
  std::string last;
  for (int i = 0; i < 100; ++i) {
    auto s = f.value("AutomaticConnectionState", args({id2}));
    std::string now = s.find("phase")->text + "/" + s.find("pairing")->find("phase")->text;
    if (now == last) break;
    last = now;
    (void)real_steady_clock().sleep_for(Context::background(), std::chrono::milliseconds(50));
  }
  const size_t settled = f.logs().size();
  for (int i = 0; i < 10; ++i) (void)f.value("AutomaticConnectionState", args({id2}));
  EXPECT_EQ(f.logs().size(), settled);
  // A provider still waiting for its peer holds the feature: stop it before the next start.
  EXPECT_EQ(f.call("StopConnection", args({id2})).value_or(""), "null");

  // Retrying a pairing that has not failed writes a "retrying" row with the reduced code.
  auto third = f.value("StartAutomaticConnection", args({"tunnel", "provide", "127.0.0.1:22", ""}));
  const std::string id3 = third.find("id")->text;
  auto retry = f.call("RetryAutomaticConnection", args({id3}));
  if (!retry && retry.error().is("PAIRING_STILL_RUNNING")) {
    rows = f.logs();
    EXPECT_EQ(rows.back().find("status")->text, "retrying");
    EXPECT_EQ(rows.back().find("feature")->text, "connection");
    EXPECT_EQ(rows.back().find("code")->text, "OPERATION_FAILED");
  }
}

// A tunnel provider waiting for its peer, under a private X server and a real rendezvous service.
struct WaitingProvider {
  decltype(platform::testing::Xvfb::start()) x = platform::testing::Xvfb::start();
  service::testing::ServiceChild rendezvous;
  std::unique_ptr<ConnectionFixture> f;
  std::string id;

  void start() {
    ASSERT_TRUE(x) << x.error().text();
    ASSERT_TRUE(rendezvous.running());
    f = std::make_unique<ConnectionFixture>(rendezvous.origin());
    ASSERT_TRUE(f->call("CompleteStartupAccess", "[true]"));
    id = f->value("StartAutomaticConnection", args({"tunnel", "provide", "127.0.0.1:22", ""}))
             .find("id")
             ->text;
    ASSERT_EQ(id.size(), 32u);
  }
};

TEST(ConnectionMethods, RevocationEndsThePairingsWithTheirHistory) {
  CADREM_AS_ORDINARY_USER();
  WaitingProvider p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  ConnectionFixture& f = *p.f;
  const std::string& id = p.id;

  fs::remove(f.base + "/startup-consent.txt");
  EXPECT_EQ(f.error("RetryAutomaticConnection", args({id})), "STARTUP_ACCESS_REQUIRED");
  // The managers went with the access; a stop needs no gate and finds nothing to stop.
  EXPECT_EQ(f.call("StopConnection", args({id})).value_or(""), "null");

  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  EXPECT_EQ(f.error("AutomaticConnectionState", args({id})), "PAIRING_NOT_FOUND");
  const json::Value* record = f.history_of(id);
  ASSERT_NE(record, nullptr);
  EXPECT_NE(record->find("endedAt"), nullptr);
  EXPECT_NE(record->find("endReason"), nullptr);
}

// The program's order at the end: the application's context first, then the service's close,
// then the service itself. What was still running is recorded as ended, not left open for the
// next start to find interrupted.
TEST(ConnectionMethods, TheApplicationsEndRecordsTheRunningPairingsAsEnded) {
  CADREM_AS_ORDINARY_USER();
  WaitingProvider p;
  ASSERT_NO_FATAL_FAILURE(p.start());
  ConnectionFixture& f = *p.f;
  const std::string& id = p.id;

  f.app.second();
  f.service->on_shutdown();
  f.service.reset();

  auto store =
      sessionhistory::Store::open(f.base + "/" + sessionhistory::kFolderName, system_clock());
  ASSERT_TRUE(store) << store.error().text();
  auto list = store->list();
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  const auto& record = (*list)[0];
  EXPECT_EQ(record.session_id, id);
  EXPECT_FALSE(record.ended_at.empty());
  // Closed by the application's end, or by our close after it.
  EXPECT_TRUE(record.end_reason == "CONNECTION_STOPPED" || record.end_reason == "CONNECTION_CLOSED")
      << record.end_reason;
  EXPECT_EQ(record.phase, "closed");
}

// The page's start and stop of a pairing, in a loop, in a child of this test under a limit of
// descriptors or of threads (counted for the child alone) that the loop outgrew within a second
// while stopped pairings kept their links. A stopped pairing counts against the
// limit of live connections until its link is torn down, so the loop cannot outrun the closes;
// a start without headroom is refused with a code or fails on its own; afterwards the figures
// come back.
constexpr auto kLoopFor = std::chrono::seconds(4);
constexpr auto kSettleWithin = std::chrono::seconds(5);
constexpr size_t kFew = 3;
constexpr const char* kLoopTest = "ConnectionMethods.AStartStopLoopUnderLimitsLeavesNothingBehind";

std::string figures_text(const test_support::ProcessFigures& f) {
  return std::to_string(f.threads) + " threads, " + std::to_string(f.descriptors) +
         " descriptors, " + std::to_string(f.rss_kb / 1024) + " MB";
}

void loop_under_limit(const std::string& limit, const std::string& origin) {
  ConnectionFixture f(origin);
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  auto pair = [&]() -> std::string {
    auto started =
        f.call("StartAutomaticConnection", args({"tunnel", "provide", "127.0.0.1:22", ""}));
    if (!started) return started.error().text();
    auto v = json::parse(*started);
    if (!v || !v->find("id")) return "NO_ID";
    auto stopped = f.call("StopConnection", args({v->find("id")->text}));
    return stopped ? "" : "stop " + stopped.error().text();
  };
  // The managers, the log and the history are made by the first pair.
  ASSERT_EQ(pair(), "");
  (void)real_steady_clock().sleep_for(Context::background(), std::chrono::seconds(1));
  const test_support::ProcessFigures base = test_support::process_figures();
  if (limit == "threads") {
    ASSERT_TRUE(test_support::set_soft_limit(RLIMIT_NPROC, base.threads + 24));
  } else {
    ASSERT_TRUE(test_support::set_soft_limit(RLIMIT_NOFILE, base.descriptors + 40));
  }

  // Waits, bounded, for the threads and descriptors to come back near the baseline.
  auto settle = [&](const char* what) {
    test_support::ProcessFigures now = test_support::process_figures();
    const auto start = std::chrono::steady_clock::now();
    while ((now.threads > base.threads + kFew || now.descriptors > base.descriptors + kFew) &&
           std::chrono::steady_clock::now() < start + kSettleWithin) {
      (void)real_steady_clock().sleep_for(Context::background(), std::chrono::milliseconds(100));
      now = test_support::process_figures();
    }
    std::printf("LOOP %s settled in %.1f s\n", what,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return now;
  };
  test_support::ProcessFigures peak = base;
  size_t pairs = 0;
  std::map<std::string, size_t> refused;
  const auto until = std::chrono::steady_clock::now() + kLoopFor;
  while (std::chrono::steady_clock::now() < until) {
    const std::string error = pair();
    if (error.empty()) {
      ++pairs;
    } else {
      ++refused[error.substr(0, error.find(':'))];
    }
    const auto now = test_support::process_figures();
    peak.threads = std::max(peak.threads, now.threads);
    peak.descriptors = std::max(peak.descriptors, now.descriptors);
    peak.rss_kb = std::max(peak.rss_kb, now.rss_kb);
  }
  const test_support::ProcessFigures after_loop = settle("the loop");

  // With no thread left a start is refused with a code, or runs and fails on a thread of its
  // own while the limit stays: either way the process goes on, and with the headroom back the
  // next start runs. (At a descriptor limit the sanitizers' type checks cannot run: they open a
  // pipe. The rendezvous transport's own test covers that refusal.)
  if (limit == "threads") {
    ASSERT_TRUE(
        test_support::set_soft_limit(RLIMIT_NPROC, test_support::process_figures().threads));
    auto tight_start =
        f.call("StartAutomaticConnection", args({"tunnel", "provide", "127.0.0.1:22", ""}));
    (void)real_steady_clock().sleep_for(Context::background(), std::chrono::seconds(1));
    ASSERT_TRUE(test_support::set_soft_limit(RLIMIT_NPROC, base.threads + 24));
    if (tight_start) {
      auto v = json::parse(*tight_start);
      if (v && v->find("id")) (void)f.call("StopConnection", args({v->find("id")->text}));
    } else {
      const std::string refusal = tight_start.error().text();
      const std::string code = refusal.substr(0, refusal.find(':'));
      EXPECT_FALSE(code.empty()) << refusal;
      EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_"), std::string::npos)
          << refusal;
    }
    std::printf("LOOP without headroom: %s\n",
                tight_start ? "started" : tight_start.error().text().c_str());
  }
  EXPECT_EQ(pair(), "") << "after the headroom came back";
  const test_support::ProcessFigures after = settle("the last start");

  std::string codes;
  for (const auto& [code, n] : refused) codes += " " + code + " x" + std::to_string(n);
  std::printf(
      "LOOP %s: %zu pairs, refused:%s\nLOOP before: %s\nLOOP peak: %s\nLOOP after the loop: %s\n"
      "LOOP after: %s\n",
      limit.c_str(), pairs, codes.empty() ? " none" : codes.c_str(), figures_text(base).c_str(),
      figures_text(peak).c_str(), figures_text(after_loop).c_str(), figures_text(after).c_str());
  EXPECT_GT(pairs, 0u);
  for (const auto& [code, n] : refused) {
    EXPECT_FALSE(code.empty());
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_ stop"), std::string::npos)
        << code;
  }
  for (const auto* fig : {&after_loop, &after}) {
    EXPECT_LE(fig->threads, base.threads + kFew);
    EXPECT_LE(fig->descriptors, base.descriptors + kFew);
  }
}

// This test again in a child of its own (in a user namespace of its own for the thread limit);
// its exit status and output.
sshterminal::testing::Run run_loop_child(const std::string& limit, const std::string& origin) {
  char exe[4096];
  const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return {};
  exe[len] = '\0';
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("CADREM_LOOP_LIMIT=" + limit);
  env_text.push_back("CADREM_LOOP_ORIGIN=" + origin);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=") + kLoopTest;
  char* argv[] = {exe, filter.data(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (limit == "threads") {
      const std::string why = test_support::enter_own_user_namespace();
      if (!why.empty()) {
        ignore_result(::write(2, why.data(), why.size()), "the parent reads it");
        ::_exit(2);
      }
    }
    ::execve(exe, argv, envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  sshterminal::testing::Run r;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.output.append(buf, n);
  ::close(out[0]);
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child) r.status = status;
  return r;
}

TEST(ConnectionMethods, AStartStopLoopUnderLimitsLeavesNothingBehind) {
  if (const char* limit = std::getenv("CADREM_LOOP_LIMIT")) {
    loop_under_limit(limit, std::getenv("CADREM_LOOP_ORIGIN"));
    return;
  }
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  service::testing::ServiceChild rendezvous;
  ASSERT_TRUE(rendezvous.running());
  for (const std::string limit : {"descriptors", "threads"}) {
    const auto r = run_loop_child(limit, rendezvous.origin());
    if (limit == "threads" && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 2) {
      ADD_FAILURE() << "no user namespace for the thread limit: " << r.output;
      continue;
    }
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
        << limit << ": the loop's process ended with status " << r.status << ":\n"
        << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    for (size_t at = r.output.find("LOOP "); at != std::string::npos;
         at = r.output.find("LOOP ", at + 1))
      std::printf("%s\n", r.output.substr(at, r.output.find('\n', at) - at).c_str());
  }
}

TEST(SavedMethods, GrantsAreListedAndChangedWithoutTheirSecrets) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  ConnectionFixture f("http://127.0.0.1:1");
  EXPECT_EQ(f.error("SavedConnections", "[]"), "STARTUP_ACCESS_REQUIRED");
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  EXPECT_TRUE(f.value("SavedConnections").items.empty());

  auto store = savedconnection::Store::open(f.base + "/saved-connections-v1", system_clock());
  ASSERT_TRUE(store);
  const int64_t now = system_clock().unix_seconds();
  auto grant = [&](char digit, int64_t expires) {
    savedconnection::Grant g;
    g.id = std::string(32, digit);
    g.feature = "screen";
    g.action = "provide";
    g.endpoint = R"(screen.v2:{"minutes":30,"source":"primary"})";
    g.name = "desk";
    g.peer_public_key = random_secret(32);
    g.secret = random_secret(32);
    g.created_at = now - 100;
    g.expires_at = expires;
    return g;
  };
  ASSERT_TRUE(store->identity());  // as an enrolment would first
  ASSERT_TRUE(store->put(grant('1', 0)));
  ASSERT_TRUE(store->put(grant('2', now - 1)));
  const std::string listed = f.call("SavedConnections").value_or("");
  EXPECT_EQ(listed.find("primary"), std::string::npos);  // no endpoint
  auto rows = f.value("SavedConnections").items;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].find("id")->text, std::string(32, '1'));
  EXPECT_EQ(rows[0].find("name")->text, "desk");
  EXPECT_FALSE(rows[0].find("expired")->boolean);  // permanent
  EXPECT_TRUE(rows[1].find("expired")->boolean);
  EXPECT_EQ(rows[1].find("expiresAt")->text, std::to_string(now - 1));

  const std::string one(32, '1');
  EXPECT_EQ(f.error("SetSavedConnectionState", args({one, "foo"})),
            "SAVED_CONNECTION_STORE_INVALID");
  EXPECT_TRUE(f.logs().empty());
  ASSERT_TRUE(f.call("SetSavedConnectionState", args({one, "pause"})));
  EXPECT_TRUE(f.value("SavedConnections").items[0].find("paused")->boolean);
  ASSERT_TRUE(f.call("SetSavedConnectionState", args({one, "revoke"})));
  EXPECT_EQ(f.error("SetSavedConnectionState", args({one, "resume"})), "SAVED_CONNECTION_DENIED");
  auto log = f.logs();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].find("feature")->text, "screen");
  EXPECT_EQ(log[0].find("status")->text, "changed");
}

TEST(SavedMethods, RememberedStartsAndReconnections) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  service::testing::ServiceChild rendezvous;
  ASSERT_TRUE(rendezvous.running());
  ConnectionFixture f(rendezvous.origin());
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));

  EXPECT_EQ(
      f.error("StartRememberedConnection", args({"tunnel", "provide", "127.0.0.1:22", "", ""})),
      "SAVED_EXPIRY_REQUIRED");
  EXPECT_TRUE(f.logs().empty());
  EXPECT_EQ(f.error("StartRememberedConnection", args({"collaboration", "provide", "", "", "1h"})),
            "SAVED_FEATURE_INVALID");
  ASSERT_EQ(f.logs().size(), 1u);
  EXPECT_EQ(f.logs()[0].find("status")->text, "failed");
  auto remembered =
      f.value("StartRememberedConnection", args({"tunnel", "provide", "127.0.0.1:22", "", "7d"}));
  EXPECT_NE(remembered.find("pairing")->find("link")->text.find("&remember=1#"), std::string::npos);
  ASSERT_TRUE(f.call("StopConnection", args({remembered.find("id")->text})));

  auto store = savedconnection::Store::open(f.base + "/saved-connections-v1", system_clock());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->identity());
  const int64_t now = system_clock().unix_seconds();
  auto put = [&](char digit, const char* feature, const char* action, const char* endpoint) {
    savedconnection::Grant g;
    g.id = std::string(32, digit);
    g.feature = feature;
    g.action = action;
    g.endpoint = endpoint;
    g.peer_public_key = random_secret(32);
    g.secret = random_secret(32);
    g.created_at = now - 100;
    ASSERT_TRUE(store->put(g));
  };
  put('1', "tunnel", "join", "127.0.0.1:9");
  put('2', "screen", "provide", R"(screen.v2:{"source":"region:9000:9000:16:16"})");
  const std::string one(32, '1'), two(32, '2');
  const size_t rows_before = f.logs().size();

  // A paused grant is refused before anything is logged; a region off the desktop after.
  ASSERT_TRUE(store->set_state(one, "pause"));
  EXPECT_EQ(f.error("ReconnectSavedConnection", args({one})), "SAVED_CONNECTION_DENIED");
  EXPECT_EQ(f.logs().size(), rows_before);
  ASSERT_TRUE(store->set_state(one, "resume"));
  EXPECT_FALSE(f.call("ReconnectSavedConnection", args({two})));
  ASSERT_EQ(f.logs().size(), rows_before + 1);
  EXPECT_EQ(f.logs().back().find("status")->text, "retrying");
  EXPECT_EQ(f.logs().back().find("feature")->text, "screen");

  // A reconnection waits for the other device's responder; its row names the session.
  auto resumed = f.value("ReconnectSavedConnection", args({one}));
  const std::string id = resumed.find("id")->text;
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(resumed.find("savedId")->text, one);
  auto session_row = [&] {
    for (auto& r : f.value("SavedConnections").items)
      if (r.find("id")->text == one) return r;
    return json::Value{};
  };
  ASSERT_NE(session_row().find("sessionId"), nullptr);
  EXPECT_EQ(session_row().find("sessionId")->text, id);
  EXPECT_EQ(f.value("ReconnectSavedConnection", args({one})).find("id")->text, id);

  // A grant paused elsewhere (the store, another device) cuts the page off its session before
  // the grant watch has stopped it: no stream of it is reachable any more.
  ASSERT_TRUE(store->set_state(one, "pause"));
  const std::pair<const char*, std::string> reads[] = {
      {"VideoSocket", args({id})},
      {"ReadTerminal", "[\"" + id + "\",0]"},
      {"ConnectionInput", args({id, "keyframe", ""})},
      {"ConnectionCommand", "[\"" + id + "\",\"status\",[]]"},
  };
  for (const auto& [method, arguments] : reads) {
    EXPECT_EQ(f.error(method, arguments), "SAVED_CONNECTION_DENIED") << method;
  }
  ASSERT_TRUE(store->set_state(one, "resume"));

  // Pausing ends it at once.
  ASSERT_TRUE(f.call("SetSavedConnectionState", args({one, "pause"})));
  auto row = session_row();
  ASSERT_NE(row.find("phase"), nullptr);
  EXPECT_TRUE(row.find("phase")->text == "closed" || row.find("phase")->text == "failed")
      << row.find("phase")->text;
}

desktoppairing::Snapshot ended(std::string id, desktopconnection::Phase phase,
                               std::string error = "") {
  desktoppairing::Snapshot s;
  s.connection.id = std::move(id);
  s.connection.feature = desktopconnection::Feature::kRemote;
  s.connection.phase = phase;
  s.connection.error = std::move(error);
  return s;
}

// What the delivery writes of an ended pairing, straight through the service (no gate).
TEST(HistoryService, DeliveredSnapshots) {
  ConnectionFixture f("http://127.0.0.1:1");
  using desktopconnection::Phase;
  ASSERT_TRUE(f.service->record_shutdown_snapshot(ended("s1", Phase::kActive)));
  ASSERT_TRUE(f.service->record_shutdown_snapshot(
      ended("s2", Phase::kFailed, "SCREEN_PEER_CLOSED: the peer left")));
  auto released = ended("s3", Phase::kClosed);
  released.connection.input_custody = remoteinput::CustodySnapshot{};
  released.connection.input_custody->epoch = 4;
  released.connection.input_custody->status = "unresolved";
  ASSERT_TRUE(f.service->record_shutdown_snapshot(released));

  auto store = f.service->history_store();
  ASSERT_TRUE(store);
  auto list = store->list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // Still open at the end: ended by us.
  EXPECT_EQ((*list)[0].phase, "closed");
  EXPECT_EQ((*list)[0].end_reason, "CONNECTION_STOPPED");
  // Failed on its own: the failure and its code stay.
  EXPECT_EQ((*list)[1].phase, "failed");
  EXPECT_EQ((*list)[1].end_reason, "SCREEN_PEER_CLOSED");
  EXPECT_EQ((*list)[2].phase, "failed");
  EXPECT_EQ((*list)[2].end_reason, "REMOTE_INPUT_RELEASE_FAILED");
  auto rows = f.service->connection_log().list();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].feature, "remote");
  EXPECT_EQ((*rows)[0].status, "failed");
  EXPECT_EQ((*rows)[0].code, "REMOTE_INPUT_RELEASE_FAILED");

  // A release problem whose log row cannot be written is not confirmed, though history has it.
  ::chmod((f.base + "/connection-log.json").c_str(), 0644);
  released.connection.id = "s4";
  EXPECT_EQ(f.service->record_shutdown_snapshot(released).error().code(),
            "CONNECTION_HISTORY_LOG_UNCONFIRMED");
  EXPECT_EQ(store->list()->size(), 4u);

  EXPECT_EQ(f.service->record_session_value(ended("", Phase::kClosed), false).error().code(),
            "CONNECTION_HISTORY_SESSION_INVALID");
}

// A screen session whose pairing ended between two polls: the start wrote "starting", then the
// final snapshot (no screen view, no telemetry) brings the bytes and the start.
TEST(HistoryService, AScreenSessionIsStoredWithItsBytesAndTimes) {
  ConnectionFixture f("http://127.0.0.1:1");
  using desktopconnection::Phase;
  auto s = ended("v1", Phase::kStarting);
  s.connection.feature = desktopconnection::Feature::kScreen;
  ASSERT_TRUE(f.service->record_session_value(s, false));
  const WallTime activated = system_clock().now();
  s.connection.phase = Phase::kClosed;
  s.connection.active_since = activated;
  s.connection.payload_sent_bytes = 204'800;
  ASSERT_TRUE(f.service->record_shutdown_snapshot(
      sanitize_history_observer_snapshot(desktoppairing::redact_terminal_snapshot(s))));
  auto list = f.service->history_store()->list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& r = list->front();
  EXPECT_EQ(r.phase, "closed");
  EXPECT_EQ(r.sent_bytes, 204'800u);
  EXPECT_EQ(r.received_bytes, std::nullopt);
  EXPECT_EQ(r.started_at, format_rfc3339(activated));
  EXPECT_FALSE(r.ended_at.empty());
}

TEST(HistoryService, WithoutABaseFolderThereIsNoHistory) {
  ServiceConfig c{real_steady_clock(), system_clock(), system_entropy()};
  auto s = DesktopService::create(std::move(c));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->history_store().error().code(), "CONNECTION_HISTORY_UNAVAILABLE");
}

}  // namespace
}  // namespace cadrem::desktopcontrol
