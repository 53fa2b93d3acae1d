// Pipe-driven sessions: the console lines a command becomes, the phases the console's events
// move, the budget of kept records, and commands waiting for the console's answer. The console
// here is the scripted one, driven through the observer the connection handed it.
#include "orchestration/desktopconnection/pipe_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/testing.h"
#include "core/testing_carriers.h"
#include "orchestration/desktopconnection/commands.h"
#include "orchestration/desktopconnection/consoles.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktopconnection/testing/scripted_console.h"
#include "peer/rtc/engine.h"
#include "session/share/commands.h"
#include "session/share/entry.h"
#include "terminal/tunnel/session.h"

namespace cadrem::desktopconnection {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using testing::CountingEntropy;
using testing::ScriptedConsole;

TEST(CommandLine, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;  // the line, or the error code
  };
  const std::string big(59'990, 'a');
  const Case cases[] = {
      {"request", {}, "/request"},
      {"request", {"x"}, "DESKTOP_COMMAND_INVALID"},
      {"send", {"ab12", "hello there\tyou"}, "/send ab12 hello there\tyou"},
      {"send", {"ab 12", "hello"}, "DESKTOP_COMMAND_ARGUMENT_INVALID"},
      {"document-insert", {"d", "0", "1", "two words"}, "/document-insert d 0 1 two words"},
      {"document-delete", {"d", "0", "1", "two words"}, "DESKTOP_COMMAND_ARGUMENT_INVALID"},
      {"open", {"a b"}, "DESKTOP_COMMAND_ARGUMENT_INVALID"},
      {"open", {""}, "DESKTOP_COMMAND_ARGUMENT_INVALID"},
      {"open", {std::string("a\0b", 3)}, "DESKTOP_COMMAND_ARGUMENT_INVALID"},
      {"send", {"a", "line\nbreak"}, "DESKTOP_COMMAND_ARGUMENT_INVALID"},
      {"send", {"a", "cr\r"}, "DESKTOP_COMMAND_ARGUMENT_INVALID"},
      {"stop", {}, "DESKTOP_COMMAND_INVALID"},
      {"Request", {}, "DESKTOP_COMMAND_INVALID"},
      {"annotation-begin", {"1", "2", "3", "4", "5", "6"}, "/annotation-begin 1 2 3 4 5 6"},
      {"whiteboard-line", {"1", "2", "3", "4"}, "DESKTOP_COMMAND_INVALID"},
      {"send", {"ab", big}, "/send ab " + big},
      {"send", {"abc", big + "12345"}, "DESKTOP_COMMAND_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    auto line = command_line(c.name, c.args);
    EXPECT_EQ(line ? *line : line.error().code(), c.want) << c.name;
  }
  EXPECT_EQ(command_line("send", {"ab", std::string(59'991, 'a')}).value().size(), 60'000u);
}

// The page's commands are the share console's, by word and number of arguments, but "/stop".
TEST(CommandLine, EveryConsoleCommandButStopTakesItsFormsArguments) {
  size_t page_commands = 0;
  for (const std::string& form : share::command_forms()) {
    const std::string word = form.substr(1, form.find(' ') - 1);
    std::vector<std::string> args(std::ranges::count(form, ' '), "a");
    auto line = command_line(word, args);
    if (word == "stop") {
      EXPECT_EQ(code_of(line), "DESKTOP_COMMAND_INVALID");
      continue;
    }
    ++page_commands;
    std::string want = "/" + word;
    for (const auto& a : args) want += " " + a;
    EXPECT_EQ(line ? *line : code_of(line), want) << form;
    args.push_back("a");
    EXPECT_EQ(code_of(command_line(word, args)), "DESKTOP_COMMAND_INVALID") << form;
  }
  EXPECT_EQ(page_commands, 41u);
}

TEST(CommandOutcome, Table) {
  struct Case {
    std::string record;
    std::string want;  // "none", "ok" or the error's text
  };
  const Case cases[] = {
      {R"({"action":"open","subject":"ab"})", "ok"},
      {R"({"kind":"v2-command-rejected","reason":"V2_COMMAND_BUSY"})", "V2_COMMAND_BUSY"},
      {R"({"kind":"v2-bundle-canceled"})", "ok"},
      // A failed bundle sending answers its command with the reason.
      {R"({"kind":"v2-bundle-send","chunksSent":16,"complete":false,"reason":"V2_BUNDLE_LIMIT"})",
       "V2_BUNDLE_LIMIT"},
      {R"({"kind":"v2-bundle-send","complete":true})", "ok"},
      {R"({"kind":"v2-incoming","text":"hi"})", "none"},
      {R"(["not","an","object"])", "none"},
      {R"(not json)", "none"},
      {R"({"action":7})", "none"},
  };
  for (const auto& c : cases) {
    auto o = command_outcome(c.record);
    std::string got = !o ? "none" : *o ? "ok" : o->error().text();
    EXPECT_EQ(got, c.want) << c.record;
  }
}

// One collaboration or tunnel connection on the scripted console, which reads the pipe until
// it closes; the test speaks for the console through the connection's observer.
struct Session {
  explicit Session(std::string feature = "collaboration", std::string action = "provide",
                   std::string endpoint = "")
      : console(std::make_shared<ScriptedConsole>()),
        manager(Manager::new_with_custody(Context(), nullptr,
                                          Environment{clock, entropy, system_clock(), console})) {
    auto s = manager->start(feature, action, endpoint);
    EXPECT_TRUE(s) << s.error().text();
    if (s) id = s->id;
    EXPECT_TRUE(console->began().wait_for(10s));
    observer = console->requests().at(0).observer;
    EXPECT_NE(observer, nullptr);
  }
  ~Session() { manager.reset(); }

  Snapshot state() { return manager->state(id).value(); }
  // The console's event of the kind whose text is `kind`.
  void share(std::string_view kind, std::string_view data = {}, std::string_view value = {}) {
    using share::EventKind;
    for (EventKind k : {EventKind::kApproval, EventKind::kInvitation, EventKind::kAnswer,
                        EventKind::kActive, EventKind::kAuthority, EventKind::kRecord}) {
      if (share::event_kind_text(k) == kind) return observer->share_event(k, value, data);
    }
    ADD_FAILURE() << "no share event kind " << kind;
  }
  // Waits (in real time, bounded) until the console has read `n` lines.
  std::vector<std::string> lines(size_t n) {
    Event never;
    for (int i = 0; i < 5000 && console->lines().size() < n; ++i) (void)never.wait_for(1ms);
    return console->lines();
  }

  ManualClock clock;
  CountingEntropy entropy;
  std::shared_ptr<ScriptedConsole> console;
  std::shared_ptr<Manager> manager;
  std::string id;
  ConsoleObserver* observer = nullptr;
};

TEST(PipeSession, TunnelEventsMoveThePhase) {
  Session s("tunnel", "provide", "127.0.0.1:8080");
  s.observer->tunnel_event(tunnel::EventKind::kConsentPrompt, "Approve this exact grant? [y/N]: ");
  EXPECT_EQ(s.state().phase, Phase::kApproval);
  EXPECT_EQ(s.state().consent, "Approve this exact grant? [y/N]: ");
  s.observer->tunnel_event(tunnel::EventKind::kInvitation, "cadrem-tunnel-v1.a.b");
  EXPECT_EQ(s.state().phase, Phase::kAnswer);
  EXPECT_EQ(s.state().invitation, "cadrem-tunnel-v1.a.b");
  s.observer->tunnel_event(static_cast<tunnel::EventKind>(9), "ignored");
  EXPECT_EQ(s.state().phase, Phase::kAnswer);
  s.observer->tunnel_event(tunnel::EventKind::kActive, "");
  auto v = s.state();
  EXPECT_EQ(v.phase, Phase::kActive);
  EXPECT_EQ(v.invitation, "");
  EXPECT_EQ(v.consent, "Approve this exact grant? [y/N]: ");  // the tunnel keeps its grant text
  ASSERT_TRUE(s.manager->stop(s.id));
  s.observer->tunnel_event(tunnel::EventKind::kConsentPrompt, "late");
  EXPECT_EQ(s.state().phase, Phase::kClosed);
  EXPECT_EQ(s.state().consent, "");

  // The page's approval is the line "y", whatever it sent.
  Session t("tunnel", "provide", "127.0.0.1:8080");
  t.observer->tunnel_event(tunnel::EventKind::kConsentPrompt, "Approve this exact grant? [y/N]: ");
  ASSERT_TRUE(t.manager->input(t.id, "approve", "whatever"));
  EXPECT_EQ(t.lines(1).back(), "y");
  EXPECT_EQ(t.state().phase, Phase::kConnecting);
  EXPECT_EQ(code_of(t.manager->input(t.id, "approve", "")), "DESKTOP_CONNECTION_INPUT_STATE");
}

TEST(PipeSession, ShareEventsMoveThePhaseAndAnswerTheConsentPrompt) {
  Session s;
  s.share("approval", "", "Allow a temporary peer connection?");
  EXPECT_EQ(s.state().phase, Phase::kConnecting);
  EXPECT_EQ(s.lines(1).back(), "y");  // written by a task of its own
  s.share("invitation", "", "https://cadrem.invalid/connect#x6.v2.a.b");
  EXPECT_EQ(s.state().phase, Phase::kAnswer);
  EXPECT_EQ(s.state().invitation, "https://cadrem.invalid/connect#x6.v2.a.b");
  s.share("authority", R"({"a":1})");
  s.share("authority", R"({"a":2})");
  s.share("active");
  auto v = s.state();
  EXPECT_EQ(v.phase, Phase::kActive);
  EXPECT_EQ(v.invitation, "");
  EXPECT_EQ(v.authority.value_or(""), R"({"a":2})");
  s.share("event", "not json");  // kept as it is, answers nothing
  EXPECT_EQ(s.state().events, std::vector<std::string>{"not json"});
}

TEST(PipeSession, EventBudget) {
  {
    Session s;
    s.share("active");
    for (size_t i = 0; i < kMaxEventRecords; ++i) s.share("event", "{}");
    EXPECT_EQ(s.state().phase, Phase::kActive);
    EXPECT_EQ(s.state().events.size(), kMaxEventRecords);
    s.share("event", "{}");
    auto v = s.state();
    EXPECT_EQ(v.phase, Phase::kFailed);
    EXPECT_EQ(v.error, "DESKTOP_SESSION_EVENT_LIMIT");
    EXPECT_EQ(v.events.size(), kMaxEventRecords);
    // The session is over: the console's pipe is closed and its run ends.
    EXPECT_TRUE(s.manager->stop(s.id));
  }
  {
    Session s;
    s.share("active");
    const std::string half(kMaxEventBytes / 2, 'x');
    s.share("event", half);
    s.share("event", half);
    EXPECT_EQ(s.state().phase, Phase::kActive);
    s.share("event", "1");
    EXPECT_EQ(s.state().error, "DESKTOP_SESSION_EVENT_LIMIT");
    EXPECT_EQ(s.state().events.size(), 2u);
  }
}

// A command on a task of its own; its outcome once it has one.
struct Pending {
  Pending(Session& s, std::string name, std::vector<std::string> args) : s(s) {
    g.spawn([&s, this, name, args] {
      result = s.manager->command(s.id, name, args);
      returned.set();
    });
  }
  // A command still waiting after a few seconds is timed out, so a fault fails the test rather
  // than hang it.
  Status get() {
    if (!returned.wait_for(5s)) s.clock.advance(kCommandWait);
    g.join();
    return result;
  }
  Session& s;
  Status result = ok();
  Event returned;
  TaskGroup g;
};

TEST(PipeSession, CommandWaitsForTheConsolesAnswer) {
  Session s;
  EXPECT_EQ(code_of(s.manager->command(s.id, "request", {})), "DESKTOP_SESSION_NOT_ACTIVE");
  EXPECT_EQ(code_of(s.manager->command(s.id, "nope", {})), "DESKTOP_COMMAND_INVALID");
  s.share("active");

  Pending first(s, "open", {"ab12"});
  EXPECT_EQ(s.lines(1).back(), "/open ab12");
  EXPECT_EQ(code_of(s.manager->command(s.id, "request", {})), "DESKTOP_COMMAND_BUSY");
  s.share("event", R"({"action":"open","subject":"ab12"})");
  EXPECT_TRUE(first.get());

  Pending refused(s, "request", {});
  s.lines(2);
  s.share("event", R"({"kind":"v2-command-rejected","reason":"V2_COMMAND_BUSY"})");
  EXPECT_EQ(refused.get().error().text(), "V2_COMMAND_BUSY");

  // A failed bundle sending answers at once; the session goes on.
  Pending bundle(s, "bundle-send", {"cd34"});
  s.lines(3);
  s.share("event", R"({"kind":"v2-bundle-send","chunksSent":16,"reason":"V2_BUNDLE_LIMIT"})");
  EXPECT_EQ(bundle.get().error().text(), "V2_BUNDLE_LIMIT");
  EXPECT_EQ(s.state().phase, Phase::kActive);
  EXPECT_EQ(s.state().events.size(), 3u);
}

TEST(PipeSession, CommandEnds) {
  {
    Session s;
    s.share("active");
    const uint64_t before = s.clock.entries();
    Pending p(s, "request", {});
    ASSERT_TRUE(s.clock.wait_for_entries(before + 1));
    s.clock.advance(kCommandWait);
    EXPECT_EQ(code_of(p.get()), "DESKTOP_COMMAND_TIMEOUT");
    // The time-out ended the whole session: its console's run is over.
    Event never;
    for (int i = 0; i < 5000 && !phase_final(s.state().phase); ++i) (void)never.wait_for(1ms);
    EXPECT_EQ(s.state().phase, Phase::kClosed);
  }
  {
    Session s;
    s.share("active");
    Pending p(s, "request", {});
    s.lines(1);
    ASSERT_TRUE(s.manager->stop(s.id));
    EXPECT_EQ(code_of(p.get()), "DESKTOP_SESSION_CLOSED");
  }
}

// One device: a connection manager whose consoles build their peers on a loopback-only engine.
struct Device {
  Device() {
    rtc::EngineConfig ec(real_steady_clock());
    ec.loopback_only = true;
    auto engine = rtc::make_engine(ec);
    EXPECT_TRUE(engine) << engine.error().text();
    webrtcpeer::Options base;
    if (engine) base.api = *engine;
    base.ice_servers = std::vector<std::string>{};
    manager = Manager::new_with_custody(
        Context(), nullptr,
        Environment{real_steady_clock(), system_entropy(), system_clock(),
                    make_console_runner(
                        {base, "", real_steady_clock(), system_clock(), system_entropy()})});
  }
  std::shared_ptr<Manager> manager;
};

std::unique_ptr<invitationcourier::Courier> courier(std::shared_ptr<MessageChannel> channel,
                                                    std::string_view route) {
  auto c = invitationcourier::Courier::create(std::move(channel), route);
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

// Both relays at once; their results.
std::pair<Status, Status> relay(Device& provider, const std::string& pid, Device& joiner,
                                const std::string& jid, std::string_view route) {
  auto [a, b] = cadrem::testing::MemoryCarrier::pair();
  auto ctx = Context::with_timeout(Context(), 60s, real_steady_clock()).first;
  Status p = ok();
  Status j = ok();
  TaskGroup g;
  g.spawn([&, c = courier(a, route)]() mutable {
    p = provider.manager->pair_with_courier(ctx, pid, std::move(c));
  });
  j = joiner.manager->pair_with_courier(ctx, jid, courier(b, route));
  g.join();
  // The relay is over with the session active: its channel is closed.
  EXPECT_TRUE(a->incoming().closed());
  return {p, j};
}

TEST(PipeSessionLive, CollaborationThroughTheCourier) {
  Device provider, joiner;
  auto p = provider.manager->start("collaboration", "provide", "");
  auto j = joiner.manager->start("collaboration", "join", "");
  ASSERT_TRUE(p && j);
  EXPECT_EQ(j->phase, Phase::kInvitation);
  auto [pr, jr] = relay(provider, p->id, joiner, j->id, "/sessions");
  ASSERT_TRUE(pr) << pr.error().text();
  ASSERT_TRUE(jr) << jr.error().text();
  for (auto* d : {&provider, &joiner}) {
    auto s = d->manager->state(d == &provider ? p->id : j->id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->phase, Phase::kActive);
    EXPECT_EQ(s->invitation, "");
    EXPECT_EQ(s->answer, "");
  }
  // A command goes through the console and comes back with its record.
  EXPECT_TRUE(joiner.manager->command(j->id, "request", {}));
  auto events = joiner.manager->state(j->id)->events;
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find("\"action\":\"request\""), std::string::npos) << events.back();
  EXPECT_TRUE(provider.manager->stop(p->id));
  EXPECT_TRUE(joiner.manager->stop(j->id));
}

TEST(PipeSessionLive, RelayRefusals) {
  Device d;
  EXPECT_EQ(code_of(d.manager->pair_with_courier(Context(), "x", nullptr)),
            "DESKTOP_COURIER_INVALID");
  auto [a, b] = cadrem::testing::MemoryCarrier::pair();
  EXPECT_EQ(code_of(d.manager->pair_with_courier(Context(), "unknown", courier(a, "/tunnel"))),
            "DESKTOP_CONNECTION_UNKNOWN");
  EXPECT_TRUE(a->incoming().closed());  // closed on every way out

  // A joiner whose session ends while the relay waits for the invitation.
  auto j = d.manager->start("collaboration", "join", "");
  ASSERT_TRUE(j);
  auto [c, e] = cadrem::testing::MemoryCarrier::pair();
  Status r = ok();
  TaskGroup g;
  g.spawn([&] { r = d.manager->pair_with_courier(Context(), j->id, courier(c, "/sessions")); });
  ASSERT_TRUE(d.manager->stop(j->id));
  g.join();
  // The watcher ended the relay: its receive ends with the closed channel or the context.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text() == "EOF" || r.error().text() == "context canceled")
      << r.error().text();
  EXPECT_TRUE(c->incoming().closed());
}

}  // namespace
}  // namespace cadrem::desktopconnection
