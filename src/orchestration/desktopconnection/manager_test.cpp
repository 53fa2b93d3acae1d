/*
 * Exercises the connection manager from registration through stop, expiry and close, with time,
 * entropy and console all under the test's control. Each manager test but the custody one works
 * through a Fixture, whose console behaves as its Script says. Ids are predictable because entropy
 * counts upwards, and session time passes only when a test advances the manual clock. Real time
 * bounds the waits for background tasks, since the runs proceed on tasks of their own and their
 * results have to be polled or joined.
 */
#include "orchestration/desktopconnection/manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/testing.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/testing/scripted_console.h"
#include "terminal/tunnel/errors.h"

namespace cadrem::desktopconnection {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using testing::CountingEntropy;
using testing::Script;
using testing::ScriptedConsole;

// Counting entropy hands out bytes 00 to 0f for the first id and 10 to 1f for the second, so an id
// tells how many were drawn before it.
const std::string kFirstId = "000102030405060708090a0b0c0d0e0f";
const std::string kSecondId = "101112131415161718191a1b1c1d1e1f";

struct Fixture {
  explicit Fixture(Script script = Script::kReadUntilClosed, Context parent = Context())
      : console(std::make_shared<ScriptedConsole>(script)),
        manager(Manager::new_with_custody(std::move(parent), nullptr,
                                          Environment{clock, entropy, system_clock(), console})) {}
  // The console is released first, because resetting the manager joins its runs and a
  // kIgnoreContext console would otherwise keep that join waiting.
  ~Fixture() {
    console->release();
    manager.reset();
  }

  // Polls until the connection's phase is final; its phase then.
  std::string final_phase(const std::string& id) {
    Event never;
    // 5,000 pauses of 1 ms give a run about five real seconds to end; the manual clock plays no
    // part here. A lookup error comes back as its code, so a failed comparison shows it.
    for (int i = 0; i < 5000; ++i) {
      auto s = manager->state(id);
      if (!s) return s.error().code();
      if (phase_final(s->phase)) return std::string(phase_text(s->phase));
      (void)never.wait_for(1ms);  // a bounded pause between polls
    }
    return "still running";
  }

  // Runs stop on a task of its own and advances the clock once it waits.
  Status stop_advancing(const std::string& id, std::chrono::nanoseconds by) {
    // The count is read before the task is spawned. Read later, it could already include the
    // stop's own wait, and the entry before + 1 would then never come.
    const uint64_t before = clock.entries();
    Status result = ok();
    TaskGroup g;
    g.spawn([&] { result = manager->stop(id); });
    // Advancing before the stop waits would move time past nothing, as its deadline would be
    // counted from the later time. The result is read only after the join, so the task's write is
    // complete.
    if (clock.wait_for_entries(before + 1, 5s)) clock.advance(by);
    g.join();
    return result;
  }

  // Members are built in this order and destroyed in reverse: the manager comes last because its
  // environment takes the three above it.
  ManualClock clock;
  CountingEntropy entropy;
  std::shared_ptr<ScriptedConsole> console;
  std::shared_ptr<Manager> manager;
};

TEST(Manager, FreshSnapshotByteForByte) {
  Fixture f;
  auto started = f.manager->start("collaboration", "provide", "");
  ASSERT_TRUE(started) << started.error().text();
  // Pins the key order and the empty values as well as the data: an unset authority is null, while
  // unset texts are empty strings. A provider begins in "starting", a joiner in the invitation
  // phase checked below.
  const std::string want = std::string("{\"authority\":null,\"id\":\"") + kFirstId +
                           "\",\"feature\":\"collaboration\",\"action\":\"provide\","
                           "\"phase\":\"starting\",\"invitation\":\"\",\"answer\":\"\","
                           "\"consent\":\"\",\"events\":[],\"error\":\"\"}";
  EXPECT_EQ(to_json(*started), want);
  auto state = f.manager->state(kFirstId);
  ASSERT_TRUE(state);
  EXPECT_EQ(to_json(*state), want);

  auto joiner = f.manager->start("tunnel", "join", "127.0.0.1:8080");
  ASSERT_TRUE(joiner);
  EXPECT_EQ(joiner->phase, Phase::kInvitation);
  EXPECT_EQ(joiner->id, kSecondId);
}

TEST(Manager, StartRefusesInOrder) {
  // One refusal: before prepares the manager (null leaves it fresh), then the start must give the
  // code want, where "ok" stands for success.
  struct Case {
    std::string name;
    std::function<void(Fixture&)> before;
    std::string feature, action, endpoint;
    std::string want;
  };
  auto close = [](Fixture& f) { f.manager->close(); };
  auto live = [](std::string feature, std::string action, std::string endpoint) {
    // Copies the three strings, because the returned function runs after live has returned and its
    // parameters are gone.
    return [=](Fixture& f) { ASSERT_TRUE(f.manager->start(feature, action, endpoint)); };
  };
  // Several rows are wrong in two ways at once to fix the order of the checks. With a closed
  // manager, "listen" still reports the action and "provide" reports the closing; "chat" with
  // "bogus" reports the feature.
  const Case cases[] = {
      {"action before the manager's state", close, "tunnel", "listen", "127.0.0.1:22",
       std::string(kErrActionInvalid)},
      {"closed", close, "tunnel", "provide", "127.0.0.1:22", std::string(kErrManagerClosed)},
      {"unknown feature before the action", nullptr, "chat", "bogus", "",
       std::string(kErrFeatureInvalid)},
      {"screen provider without a source", nullptr, "screen", "provide", "screen.v2:{}",
       "SCREEN_SOURCE_INVALID"},
      {"terminal endpoint with a shell the terminal mode does not run", nullptr, "ssh", "provide",
       R"(terminal.v1:{"shell":"default"})", "TERMINAL_MODE_INVALID"},
      {"provider target refused by the tunnel parser", nullptr, "tunnel", "provide", "localhost:22",
       std::string(tunnel::kErrArgumentsInvalid)},
      {"joiner listener refused by the tunnel parser", nullptr, "ssh", "join", "10.0.0.1:22",
       std::string(tunnel::kErrArgumentsInvalid)},
      {"same feature live", live("tunnel", "join", "127.0.0.1:9000"), "tunnel", "provide",
       "127.0.0.1:22", std::string(kErrAlreadyRunning)},
      {"a different feature is fine", live("tunnel", "join", "127.0.0.1:9000"), "ssh", "provide",
       "127.0.0.1:22", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.before) c.before(f);
    auto r = f.manager->start(c.feature, c.action, c.endpoint);
    EXPECT_EQ(code_of(r), c.want);
    if (!r) {
      // A refused registration leaves no record behind.
      const std::string would_be = f.manager->state(kFirstId) ? kSecondId : kFirstId;
      // The id to look for depends on the setup: if a live connection already took the first id, a
      // leaked record would have the second, otherwise the first.
      EXPECT_EQ(code_of(f.manager->state(would_be)), kErrUnknown);
    }
  }
}

TEST(Manager, EndedParentRefusesWithItsError) {
  auto [parent, cancel] = Context::with_cancel(Context());
  // Cancelled before the manager exists, so the start must report the parent's own error and not
  // that the manager is closed.
  cancel();
  Fixture f(Script::kReadUntilClosed, parent);
  auto r = f.manager->start("collaboration", "join", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
}

TEST(Manager, ConsoleArgumentsPerFeatureAndRole) {
  // Consoles that end at once let the reset below join the runs without a release.
  Fixture f(Script::kEndAtOnce);
  ASSERT_TRUE(f.manager->start("collaboration", "join", "ignored"));
  ASSERT_TRUE(f.manager->start("ssh", "provide", "127.0.0.1:22"));
  ASSERT_TRUE(f.manager->start("tunnel", "join", "127.0.0.1:7000"));
  f.manager.reset();  // joins every run
  auto requests = f.console->requests();
  ASSERT_EQ(requests.size(), 3u);
  // Indexed by feature because the runs are separate tasks and may reach the console in any order.
  // The endpoint given to collaboration must not show up in its arguments.
  std::map<Feature, ConsoleRequest> by;
  for (auto& r : requests) by[r.feature] = r;
  EXPECT_EQ(by[Feature::kCollaboration].args, (std::vector<std::string>{"join", "--v2"}));
  EXPECT_EQ(by[Feature::kSsh].args,
            (std::vector<std::string>{"provide", "--target", "127.0.0.1:22"}));
  EXPECT_EQ(by[Feature::kSsh].capability, 515u);
  EXPECT_EQ(by[Feature::kTunnel].args,
            (std::vector<std::string>{"join", "--listen", "127.0.0.1:7000"}));
  EXPECT_EQ(by[Feature::kTunnel].capability, 513u);
}

TEST(Manager, FinishedRecordGoesAtTheNextStart) {
  Fixture f(Script::kFail);
  auto first = f.manager->start("collaboration", "provide", "");
  ASSERT_TRUE(first);
  // A failed record stays readable with its error until the next start. Stopping it turns "failed"
  // into "closed" but still keeps it; the second start is what drops it, so the old id becomes
  // unknown.
  EXPECT_EQ(f.final_phase(first->id), "failed");
  auto failed = f.manager->state(first->id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "CONSOLE_FAILED");
  // A stop of a finished record waits only for `done`, which the run has closed or is closing.
  ASSERT_TRUE(f.manager->stop(first->id));
  EXPECT_EQ(f.final_phase(first->id), "closed");

  auto second = f.manager->start("collaboration", "provide", "");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(code_of(f.manager->state(first->id)), kErrUnknown);
}

TEST(Manager, StopOfAConsoleThatNeverEndsTimesOutAndReadsClosed) {
  Fixture f(Script::kIgnoreContext);
  auto s = f.manager->start("tunnel", "provide", "127.0.0.1:22");
  ASSERT_TRUE(s);
  // Waits until the console is really running, so that the stop meets a run that ignores its
  // cancellation.
  ASSERT_TRUE(f.console->began().wait_for(5s));
  // Moves the clock by exactly the stop's limit, so the timeout is reached without any real
  // waiting.
  Status r = f.stop_advancing(s->id, kStopWait);
  EXPECT_EQ(code_of(r), kErrStopTimeout);
  auto after = f.manager->state(s->id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->phase, Phase::kClosed);
  // Joining the three texts checks in one comparison that each of them is empty.
  EXPECT_EQ(after->invitation + after->answer + after->consent, "");
  // Still live: it blocks its feature until its task ends.
  EXPECT_EQ(code_of(f.manager->start("tunnel", "join", "127.0.0.1:9000")), kErrAlreadyRunning);
  // Once released, the console's task can end; the second stop then succeeds and the feature is
  // free for a new start.
  f.console->release();
  EXPECT_TRUE(f.manager->stop(s->id));
  EXPECT_TRUE(f.manager->start("tunnel", "join", "127.0.0.1:9000"));
}

TEST(Manager, StopOfACooperativeConsoleEndsWithoutError) {
  Fixture f(Script::kReadUntilClosed);
  auto s = f.manager->start("ssh", "join", "127.0.0.1:2222");
  ASSERT_TRUE(s);
  // The manual clock is not advanced here, so this stop can return only because the console ended,
  // not because its wait ran out.
  EXPECT_TRUE(f.manager->stop(s->id));
  EXPECT_EQ(f.final_phase(s->id), "closed");
  EXPECT_EQ(code_of(f.manager->stop("ffffffffffffffffffffffffffffffff")), kErrUnknown);
  EXPECT_EQ(code_of(f.manager->state("not an id")), kErrUnknown);
}

TEST(Manager, UnstoppedSessionEndsClosedAtItsLifetime) {
  Fixture f(Script::kReadUntilClosed);
  auto s = f.manager->start("collaboration", "join", "");
  ASSERT_TRUE(s);
  ASSERT_TRUE(f.console->began().wait_for(5s));
  // The two steps add up to the lifetime exactly: one second short the session is still in its
  // first phase, and the last second ends it. Expiry leaves no error behind.
  f.clock.advance(kSessionLifetime - 1s);
  EXPECT_EQ(f.manager->state(s->id)->phase, Phase::kInvitation);
  f.clock.advance(1s);
  EXPECT_EQ(f.final_phase(s->id), "closed");
  EXPECT_EQ(f.manager->state(s->id)->error, "");
}

TEST(Manager, CloseStopsEveryConnectionWithoutWaiting) {
  Fixture f(Script::kIgnoreContext);
  auto a = f.manager->start("collaboration", "provide", "");
  auto b = f.manager->start("tunnel", "join", "127.0.0.1:9000");
  ASSERT_TRUE(a && b);
  f.manager->close();  // returns although neither console has ended
  EXPECT_EQ(f.manager->state(a->id)->phase, Phase::kClosed);
  EXPECT_EQ(f.manager->state(b->id)->phase, Phase::kClosed);
  EXPECT_EQ(code_of(f.manager->start("ssh", "provide", "127.0.0.1:22")), kErrManagerClosed);
}

// Without a given custody, repeated calls must return one and the same object; a given custody is
// handed back as it is. The second manager needs no console, since nothing is started on it.
TEST(Manager, PrivateCustodyIsMadeOnceOnFirstUse) {
  Fixture f;
  auto c = f.manager->custody_registry();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, f.manager->custody_registry());
  auto given = remoteinput::Custody::create();
  ManualClock clock;
  CountingEntropy entropy;
  auto m = Manager::new_with_custody(Context(), given, Environment{clock, entropy, system_clock(), nullptr});
  EXPECT_EQ(m->custody_registry(), given);
}

TEST(Manager, RemainingSecondsAreCutOff) {
  const SteadyTime t0{};
  // 2,999 ms gives 2, not 3, and a deadline already one second past gives 0, not -1.
  EXPECT_EQ(remaining_whole_seconds(t0 + 2999ms, t0), 2);
  EXPECT_EQ(remaining_whole_seconds(t0, t0), 0);
  EXPECT_EQ(remaining_whole_seconds(t0, t0 + 1s), 0);
}

// Many callers at once; run under the thread sanitizer.
TEST(Manager, ConcurrentStartStateStop) {
  Fixture f(Script::kReadUntilClosed);
  const std::pair<std::string, std::string> kinds[] = {
      {"collaboration", ""}, {"tunnel", "127.0.0.1:9000"}, {"ssh", "127.0.0.1:2222"}};
  TaskGroup g;
  for (int t = 0; t < 6; ++t) {
    g.spawn([&, t] {
      // Six tasks over three kinds put two on each feature, so their starts collide; a refused
      // start just moves on to the next round.
      const auto& [feature, endpoint] = kinds[t % 3];
      for (int i = 0; i < 25; ++i) {
        auto s = f.manager->start(feature, "join", endpoint);
        if (!s) continue;
        (void)f.manager->state(s->id);  // may race with another task's stop: both are fine
        (void)f.manager->stop(s->id);
      }
    });
  }
  // The tasks use the fixture and the table by reference, so they are joined before the manager is
  // closed and both go away.
  g.join();
  f.manager->close();
}

}  // namespace
}  // namespace cadrem::desktopconnection
