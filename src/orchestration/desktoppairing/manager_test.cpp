/*
 * Exercises the pairing manager from start to final snapshot, with no real transport beneath it.
 * The fixture joins a manager to two scripted routes, a manual clock, a fixed wall time and
 * counting entropy, so links, secrets and remaining seconds come out as exact values. A test
 * starts a pairing, pushes a step onto a route's queue, and the manager's worker runs that step
 * and publishes the outcome. Workers run on other threads, so tests poll with bounded real-time
 * waits before they assert, while pairing time moves only when a test advances the clock.
 */
#include "orchestration/desktoppairing/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/queue.h"
#include "core/testing.h"
#include "core/testing_carriers.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/testing/scripted_console.h"
#include "orchestration/desktoppairing/errors.h"
#include "orchestration/desktoppairing/testing/pairing_test_util.h"
#include "pairing/shortpairing/session.h"
#include "peer/nativepairing/origins.h"
#include "peer/signaling/signaling.h"

namespace cadrem::desktoppairing {
namespace {

using namespace std::chrono_literals;
using desktopconnection::testing::CountingEntropy;
using desktopconnection::testing::ScriptedConsole;
using test_support::code_of;

// The real connection manager for the pipe-driven features; terminal and screen registrations,
// which it does not serve yet, are kept here with the parts such a registration has.
class Registry final : public desktopconnection::Registry {
 public:
  // Shares ownership of the real manager, so it lives until this object goes, even after the
  // fixture has dropped its own reference.
  explicit Registry(std::shared_ptr<desktopconnection::Manager> real) : real_(std::move(real)) {}

  // Terminal and screen requests get a snapshot made here; other kinds go to the real manager
  // untouched. An identifier kept here is unknown to the real manager, which is why state and stop
  // look in own_ first.
  Result<desktopconnection::Snapshot> start(desktopconnection::StartRequest request) override {
    using desktopconnection::RunKind;
    const bool terminal = request.run() == RunKind::kTerminal;
    if (!terminal && request.run() != RunKind::kScreen) return real_->start(std::move(request));
    desktopconnection::Snapshot s;
    // One byte repeated 16 times gives a 32-digit identifier: the first start yields "a0a0...",
    // the second "a1a1...". The byte wraps, so identifiers would repeat after 256 starts on one
    // registry. The counter is atomic because this line runs before the lock is taken.
    s.id = hex_encode(Bytes(16, static_cast<uint8_t>(0xa0 + next_++)));
    s.feature = request.feature;
    s.action = request.action;
    s.phase = desktopconnection::Phase::kAnswer;
    if (terminal) s.terminal.emplace();
    std::lock_guard lock(m_);
    own_[s.id] = s;
    return s;
  }
  Result<desktopconnection::Snapshot> state(std::string_view id) override {
    {
      // The inner block ends the lock before the call is forwarded, so the real manager is never
      // entered with m_ held.
      std::lock_guard lock(m_);
      if (auto it = own_.find(std::string(id)); it != own_.end()) return it->second;
    }
    return real_->state(id);
  }
  Status stop(std::string_view id) override {
    {
      std::lock_guard lock(m_);
      if (auto it = own_.find(std::string(id)); it != own_.end()) {
        // The entry is marked closed but not erased, so a later state call still finds it and a
        // second stop also succeeds.
        it->second.phase = desktopconnection::Phase::kClosed;
        return ok();
      }
    }
    return real_->stop(id);
  }
  std::shared_ptr<void> hold(std::string_view id) override { return real_->hold(id); }
  Result<desktopconnection::RunEnd> run(const Context& ctx, std::string_view id,
                                        std::shared_ptr<MessageChannel> channel,
                                        desktopconnection::RunHooks hooks) override {
    return real_->run(ctx, id, std::move(channel), std::move(hooks));
  }
  Status select_ssh_join(std::string_view id, bool terminal) override {
    return real_->select_ssh_join(id, terminal);
  }
  Status approve_saved_connection(std::string_view id) override {
    return real_->approve_saved_connection(id);
  }

 private:
  std::shared_ptr<desktopconnection::Manager> real_;
  std::atomic<int> next_{0};
  std::mutex m_;
  std::map<std::string, desktopconnection::Snapshot> own_;
};

// A route that runs the steps a test hands it, one per call, until its context ends.
struct ScriptedRoute {
  using Step = std::function<Status(RouteEntry&)>;
  // Steps wait here until a run takes them, so a test may push one before or after the route
  // starts. Runs of several pairings in one fixture share the queue, and a step goes to whichever
  // run pops first.
  Queue<Step> steps{64};
  std::atomic<int> runs{0};
  std::mutex m;
  std::vector<Bytes> secrets;  // the secret each run saw

  Route route() {
    // Captures this, so the ScriptedRoute must outlive every manager worker that may still be
    // running the route.
    return [this](const Context& ctx, RouteEntry& entry) -> Status {
      {
        SecretBytes s = entry.secret();
        std::lock_guard lock(m);
        secrets.emplace_back(s.view().begin(), s.view().end());
      }
      ++runs;  // after the secret is kept, so a test that waits on it finds both
      // Blocks until a test pushes a step. With none pushed, the run ends when its context does
      // and reports the context's error.
      auto step = steps.pop(ctx);
      if (!step) return std::unexpected(*ctx.err());
      return (*step)(entry);
    };
  }
};

// Takes the claim for the link path and marks it complete. If the claim is refused, CADREM_TRY
// returns that error and nothing is marked.
Status succeed(RouteEntry& e) {
  CADREM_TRY(e.claim(Path::kLink));
  e.mark_claimed();
  return ok();
}
// Ends a route before it has claimed anything.
Status transport_fails(RouteEntry&) { return fail("PAIRING_TRANSPORT_CLOSED"); }

// What an observer was handed; the observer is called after the snapshot is published.
struct ObserverLog {
  std::mutex m;
  std::vector<Snapshot> seen;
  std::function<void(const Snapshot&)> observer() {
    // Runs on whichever thread delivers the snapshot, hence the mutex. The log must outlive the
    // manager's use of the observer, since only a pointer to it is captured.
    return [this](const Snapshot& s) {
      std::lock_guard lock(m);
      seen.push_back(s);
    };
  }
  // The first `n` snapshots once they are there (fewer after a bounded wait).
  std::vector<Snapshot> first(size_t n) {
    // Never set, so each wait_for is just a pause of about 1 ms; 5000 rounds bound the wait to
    // some seconds of real time.
    Event never;
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(m);
        // Returns the whole log, not a slice of n, so a size check after first(1) also catches an
        // extra snapshot that has already arrived. With n = 0 it returns at once without waiting.
        if (seen.size() >= n) return seen;
      }
      (void)never.wait_for(1ms);
    }
    std::lock_guard lock(m);
    return seen;
  }
};

// Wall time in seconds, while links carry milliseconds: an invitation lasting 300 s from here
// expires at 1700000300000.
constexpr int64_t kNowUnix = 1'700'000'000;
const std::string kOrigin(nativepairing::kWebOrigin);

struct Fixture {
  explicit Fixture(bool configured = true)
      : wall(kNowUnix),
        console(std::make_shared<ScriptedConsole>()),
        connections(desktopconnection::Manager::new_with_custody(
            Context(), nullptr,
            desktopconnection::Environment{clock, connection_entropy, system_clock(), console})),
        registry(std::make_shared<Registry>(connections)) {
    // The pairing configuration runs on real clocks and real entropy, so advancing the manual
    // clock does not move it. With configured false the origins and issuers stay unset, which a
    // start must refuse.
    nativepairing::Config config(real_steady_clock(), system_clock(), system_entropy());
    if (configured) {
      config.origin = "https://rendezvous.test";
      config.invitation_origin = kOrigin;
      config.issuer = "https://issuer.test";
      config.issuers[1] = Bytes(32, 7);
    }
    manager = Manager::create(Context(), registry, config,
                              Environment{clock, wall, entropy, {link.route(), words.route()}});
  }
  // The manager goes first, while the routes, clocks and entropy sources that it was given are
  // still alive. The registry keeps its own reference to the connection manager, which is released
  // when the members are destroyed.
  ~Fixture() {
    manager.reset();
    connections.reset();
  }

  // Polls until the pairing has published its final snapshot (its worker is then finishing).
  bool ended(const std::string& id) {
    Event never;
    for (int i = 0; i < 5000; ++i) {
      if (manager->terminal_snapshot(id)) return true;
      (void)never.wait_for(1ms);  // a bounded pause between polls
    }
    return false;
  }
  // The final snapshot appears before the worker has quite finished, so a retry straight after
  // ended() can still answer kErrStillRunning. Only that code is polled away; success or any other
  // error is returned at once.
  Result<Snapshot> retry_once_finished(const std::string& id) {
    Event never;
    for (int i = 0; i < 5000; ++i) {
      auto r = manager->retry(id);
      if (r || r.error().code() != kErrStillRunning) return r;
      (void)never.wait_for(1ms);
    }
    return fail("STILL RUNNING");
  }
  // The secret that joiner links carry: 32 bytes of 0x5a, which cannot be confused with the
  // counting bytes a provider draws.
  std::string secret_text() { return *signaling::encode_invitation_secret(Bytes(32, 0x5a)); }

  // Shared by both managers, so one advance moves connection and pairing time together. The wall
  // clock stays at kNowUnix.
  ManualClock clock;
  FakeClock wall;
  // Separate from the connection manager's source, whose draws would otherwise shift the bytes
  // that secret_of_counting_entropy expects.
  CountingEntropy entropy;
  CountingEntropy connection_entropy;
  ScriptedRoute link, words;
  std::shared_ptr<ScriptedConsole> console;
  std::shared_ptr<desktopconnection::Manager> connections;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Manager> manager;
};

// The secret of a fixture's first provider: the first 32 bytes from the counting source, 0 to 31,
// in the encoding that links use.
std::string secret_of_counting_entropy() {
  Bytes b(32);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return *signaling::encode_invitation_secret(b);
}

TEST(Pairing, ProviderShowsLinkWordsAndFrames) {
  Fixture f;
  auto s = f.manager->start("ssh", "provide", "terminal.v1:{}", "ignored");
  ASSERT_TRUE(s) << s.error().text();
  const std::string secret = secret_of_counting_entropy();
  EXPECT_EQ(s->pairing.link,
            kOrigin + "/ssh?inviteExpires=1700000300000&mode=terminal#pair.v1." + secret);
  // Two spaces mean three words.
  EXPECT_EQ(std::count(s->pairing.words.begin(), s->pairing.words.end(), ' '), 2);
  ASSERT_FALSE(s->pairing.qr.empty());
  for (const auto& frame : s->pairing.qr) EXPECT_TRUE(frame.starts_with("data:image/png;base64,"));
  EXPECT_EQ(phase_text(s->pairing.phase), "waiting");
  EXPECT_EQ(s->pairing.remaining_seconds, 300);
  EXPECT_EQ(s->connection.phase, desktopconnection::Phase::kAnswer);
  const std::string json = to_json(*s);
  // A deadline that was never set is still written, as the zero time, whereas an unset savedId is
  // left out of the JSON altogether.
  EXPECT_NE(json.find("\"pairing\":{\"verificationDeadline\":\"0001-01-01T00:00:00Z\","
                      "\"attemptsRemaining\":0,\"expiresAt\":\""),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("savedId"), std::string::npos);

  // 1.2 s before the expiry the page reads 2; once it has passed, 0 and no retry.
  f.clock.advance(298800ms);
  EXPECT_EQ(f.manager->state(s->connection.id)->pairing.remaining_seconds, 2);
}

TEST(Pairing, StartRefusesBadRequestsAndLeavesNothing) {
  const std::string secret = Fixture().secret_text();
  struct Case {
    std::string mode, action, endpoint, input;
    std::string want;
  };
  // The fragment a valid link ends with. Each link case changes one thing around it, so the
  // expected code can be traced to that change; dropping its last character makes the secret too
  // short.
  const std::string good = "#pair.v1." + secret;
  // Some cases sit on an edge. The path "/screen" is a feature mismatch, but "/elsewhere" is an
  // invalid link. A repeated inviteExpires is refused even when both values agree, and
  // 99999999999999999999 exceeds 64 bits. 1699999999000 is well formed but one second before
  // kNowUnix, so it reports expiry instead. The last two cases show that surrounding blanks,
  // repeated spaces and capitals are accepted.
  const Case cases[] = {
      {"chat", "join", "", "x", std::string(kErrFeatureInvalid)},
      {"remote", "watch", "", "x", std::string(kErrFeatureInvalid)},
      {"remote", "join", "screen.v2:", kOrigin + "/screen" + good,
       std::string(kErrFeatureMismatch)},
      {"remote", "join", "", "https://user@cadrem.invalid/remote" + good,
       std::string(kErrLinkInvalid)},
      {"remote", "join", "", "https://other.app/remote" + good, std::string(kErrLinkInvalid)},
      {"remote", "join", "", "http://cadrem.invalid/remote" + good, std::string(kErrLinkInvalid)},
      {"remote", "join", "", "https://cadrem.invalid:8443/remote" + good,
       std::string(kErrLinkInvalid)},
      {"remote", "join", "", kOrigin + "/remote#x6.v1." + secret, std::string(kErrLinkInvalid)},
      {"remote", "join", "", kOrigin + "/remote", std::string(kErrLinkInvalid)},
      {"remote", "join", "", kOrigin + "/remote" + good.substr(0, good.size() - 1),
       std::string(kErrLinkInvalid)},
      {"remote", "join", "", kOrigin + "/elsewhere" + good, std::string(kErrLinkInvalid)},
      {"remote", "join", "", kOrigin + "/remote?inviteExpires=0" + good,
       std::string(kErrLinkInvalid)},
      {"remote", "join", "", kOrigin + "/remote?inviteExpires=soon" + good,
       std::string(kErrLinkInvalid)},
      {"remote", "join", "", kOrigin + "/remote?inviteExpires=-5" + good,
       std::string(kErrLinkInvalid)},
      {"remote", "join", "",
       kOrigin + "/remote?inviteExpires=1700000100000&inviteExpires=1700000100000" + good,
       std::string(kErrLinkInvalid)},
      {"remote", "join", "", kOrigin + "/remote?inviteExpires=99999999999999999999" + good,
       std::string(kErrLinkInvalid)},
      {"remote", "join", "", kOrigin + "/remote?a=%zz" + good, std::string(kErrLinkInvalid)},
      {"remote", "join", "", "mailto:someone", std::string(kErrLinkInvalid)},
      {"remote", "join", "", kOrigin + "/remote?inviteExpires=1699999999000" + good,
       std::string(kErrInvitationExpired)},
      {"tunnel", "join", "127.0.0.1:9000", "apple banana", "PAIRING_WORDS_INVALID"},
      {"tunnel", "join", "127.0.0.1:9000", std::string(200, 'a'), "PAIRING_WORDS_INVALID"},
      {"tunnel", "join", "localhost:9000", "abandon ability able", "TUNNEL_ARGUMENTS_INVALID"},
      {"collaboration", "join", "", "  " + kOrigin + "/sessions" + good + "\n", "ok"},
      {"tunnel", "join", "127.0.0.1:9000", " Abandon  ABILITY able ", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.action + " " + c.input);
    // A fresh fixture for each case, so the checks below cannot see anything an earlier case
    // started.
    Fixture f;
    auto r = f.manager->start(c.mode, c.action, c.endpoint, c.input);
    EXPECT_EQ(code_of(r), c.want);
    if (!r) {
      EXPECT_TRUE(f.manager->snapshots().empty());
      // No connection either: a pipe-driven start of the same feature still succeeds.
      EXPECT_TRUE(f.connections->start("tunnel", "join", "127.0.0.1:9000"));
    }
  }
  Fixture unconfigured(false);
  EXPECT_EQ(code_of(unconfigured.manager->start("ssh", "provide", "127.0.0.1:22", "")),
            kErrServiceConfiguration);
}

// A joiner is not shown the link it was given, while words come back normalised to lower case with
// single spaces.
TEST(Pairing, JoinerKeepsWhatItsInputSays) {
  Fixture f;
  // The expiry is 100,000 ms after the fixture's wall time, which is below the 300 s a new
  // invitation gets.
  const std::string link =
      kOrigin + "/sessions?inviteExpires=1700000100000&remember=1#pair.v1." + f.secret_text();
  auto s = f.manager->start("collaboration", "join", "", link);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->pairing.remaining_seconds, 100);  // the link shortened the expiry
  EXPECT_EQ(s->pairing.link, "");

  auto w = f.manager->start("tunnel", "join", "127.0.0.1:9000", "ABANDON ability\table");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->pairing.words, "abandon ability able");
}

TEST(Pairing, SuccessClearsWhatWasShownAndReachesTheObserverOnce) {
  Fixture f;
  ObserverLog log;
  f.manager->register_terminal_observer(log.observer());
  auto s = f.manager->start("tunnel", "provide", "127.0.0.1:22", "");
  ASSERT_TRUE(s);
  // Only the link route gets a step. The words route stays in pop until its context ends, so the
  // pairing can finish only if the claim also releases that route.
  ASSERT_TRUE(f.link.steps.try_push(succeed));
  ASSERT_TRUE(f.ended(s->connection.id));
  auto after = f.manager->state(s->connection.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(phase_text(after->pairing.phase), "connected");
  // Joining the two strings checks in one comparison that both are empty.
  EXPECT_EQ(after->pairing.link + after->pairing.words, "");
  EXPECT_TRUE(after->pairing.qr.empty());
  EXPECT_FALSE(after->pairing.can_retry);
  // A connected pairing has used up its invitation, so retry gives the expired code even though no
  // time has passed.
  EXPECT_EQ(code_of(f.retry_once_finished(s->connection.id)), kErrInvitationExpired);
  auto seen = log.first(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].connection.id, s->connection.id);
  EXPECT_EQ(seen[0].pairing.link, "");
}

TEST(Pairing, ApprovingTheWordsAfterTheLinkRouteClaimedIsRefused) {
  Fixture f;
  auto s = f.manager->start("tunnel", "provide", "127.0.0.1:22", "");
  ASSERT_TRUE(s);
  const std::string id = s->connection.id;
  // No words exchange is attached yet, so there is nothing to approve. The same call at the end
  // gets a different code because a session exists and the link holds the claim.
  EXPECT_EQ(code_of(f.manager->confirm(id, "")), "PAIRING_NOT_READY");
  // A words exchange that has begun, then the link route's claim.
  auto [mine, peer] = cadrem::testing::MemoryCarrier::pair();
  auto session = shortpairing::Session::attach(Context(), true, s->pairing.words, mine,
                                               system_clock(), real_steady_clock());
  ASSERT_TRUE(session) << session.error().text();
  std::shared_ptr<shortpairing::Session> shared(std::move(*session));
  Event attached;
  // The step attaches the session and then fails. That does not end the pairing, because the link
  // route is still waiting for its step.
  ASSERT_TRUE(f.words.steps.try_push([&](RouteEntry& e) -> Status {
    e.set_short_session(shared);
    attached.set();
    return fail("PAIRING_TRANSPORT_CLOSED");
  }));
  // The session must be attached before the link claims; otherwise the order under test would be
  // left to the scheduler.
  ASSERT_TRUE(attached.wait_for(10s));
  ASSERT_TRUE(f.link.steps.try_push(succeed));
  ASSERT_TRUE(f.ended(id));
  EXPECT_EQ(code_of(f.manager->confirm(id, "")), "PAIRING_PATH_CLAIMED");
  shared->close();
}

TEST(Pairing, FailedProviderRetriesWithTheSameInvitation) {
  Fixture f;
  auto s = f.manager->start("collaboration", "provide", "", "");
  ASSERT_TRUE(s);
  const std::string id = s->connection.id;
  // Neither route has ended yet, so a retry is refused and the running pairing is left as it was.
  EXPECT_EQ(code_of(f.manager->retry(id)), kErrStillRunning);
  ASSERT_TRUE(f.link.steps.try_push(transport_fails));
  // A provider runs both routes, and one failure leaves the other waiting, so both must fail
  // before the pairing does.
  ASSERT_TRUE(f.words.steps.try_push(transport_fails));
  ASSERT_TRUE(f.ended(id));
  auto failed = f.manager->state(id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(phase_text(failed->pairing.phase), "failed");
  EXPECT_EQ(failed->pairing.error, "PAIRING_TRANSPORT_CLOSED");
  EXPECT_TRUE(failed->pairing.can_retry);

  // The retry keeps the original expiry: 300 s less these 10 s leaves the 290 checked below.
  f.clock.advance(10s);
  auto again = f.retry_once_finished(id);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NE(again->connection.id, id);
  EXPECT_EQ(again->pairing.link, s->pairing.link);
  EXPECT_EQ(again->pairing.words, s->pairing.words);
  EXPECT_EQ(again->pairing.remaining_seconds, 290);
  // The old pairing was stopped, and the new start's prune took it away.
  EXPECT_FALSE(f.manager->state(id));
}

TEST(Pairing, JoinerRetriesWithALinkRebuiltFromItsSecret) {
  Fixture f;
  const std::string link =
      kOrigin + "/sessions?inviteExpires=1700000100000#pair.v1." + f.secret_text();
  auto s = f.manager->start("collaboration", "join", "", link);
  ASSERT_TRUE(s);
  // One failure is enough here: a joiner holding a link does not wait on the words route.
  ASSERT_TRUE(f.link.steps.try_push(transport_fails));
  ASSERT_TRUE(f.ended(s->connection.id));
  auto again = f.retry_once_finished(s->connection.id);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->pairing.remaining_seconds, 100);  // the old expiry, not a new 300 s
  EXPECT_EQ(again->pairing.expires_at, s->pairing.expires_at);
  Event never;
  // The retried route starts on a worker, so its second run is awaited. The counter rises after
  // the secret is stored, so a count of 2 means both entries are there.
  for (int i = 0; i < 5000 && f.link.runs < 2; ++i) (void)never.wait_for(1ms);
  // Declared after the fixture, so it is released before the fixture is torn down and its routes
  // could need this mutex.
  std::lock_guard lock(f.link.m);
  ASSERT_EQ(f.link.secrets.size(), 2u);
  EXPECT_EQ(f.link.secrets[0], Bytes(32, 0x5a));
  EXPECT_EQ(f.link.secrets[1], Bytes(32, 0x5a));
}

TEST(Pairing, ExpiryFailsAWaitingPairingForGood) {
  Fixture f;
  auto s = f.manager->start("tunnel", "provide", "127.0.0.1:22", "");
  ASSERT_TRUE(s);
  // No step was pushed, so both routes are still waiting and the clock alone ends the pairing.
  f.clock.advance(kInvitationLifetime);
  ASSERT_TRUE(f.ended(s->connection.id));
  auto after = f.manager->state(s->connection.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(phase_text(after->pairing.phase), "failed");
  EXPECT_EQ(after->pairing.error, kErrInvitationExpired);
  EXPECT_FALSE(after->pairing.can_retry);
  EXPECT_EQ(after->pairing.remaining_seconds, 0);
  EXPECT_EQ(code_of(f.retry_once_finished(s->connection.id)), kErrInvitationExpired);
}

TEST(Pairing, ObserverFirstRegistrationWinsAndGetsTheBacklog) {
  Fixture f;
  auto a = f.manager->start("tunnel", "provide", "127.0.0.1:22", "");
  ASSERT_TRUE(a);
  ASSERT_TRUE(f.link.steps.try_push(succeed));
  ASSERT_TRUE(f.ended(a->connection.id));
  ObserverLog log1, log2;
  // The pairing has already ended, so this observer can learn of it only through the replay. The
  // second registration is ignored and gets neither the replay nor later snapshots.
  f.manager->register_terminal_observer(log1.observer());
  f.manager->register_terminal_observer(log2.observer());
  auto first = log1.first(1);  // replayed on the registering thread
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].connection.id, a->connection.id);

  auto b = f.manager->start("collaboration", "provide", "", "");
  ASSERT_TRUE(b);
  // Stopping a pairing that never connected also publishes a final snapshot, with phase "closed",
  // and it can still be read after the stop.
  EXPECT_EQ(code_of(f.manager->stop(b->connection.id)), "ok");
  first = log1.first(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].connection.id, b->connection.id);
  EXPECT_EQ(phase_text(first[1].pairing.phase), "closed");
  EXPECT_TRUE(log2.first(0).empty());
  EXPECT_TRUE(f.manager->terminal_snapshot(b->connection.id));
}

TEST(Pairing, RemoteStopReportsHeldInputAndBoundsItsWait) {
  Fixture f;
  // A release still pending when the route ended: stop names it.
  auto s = f.manager->start("remote", "provide", testing::kScreenSource, "");
  ASSERT_TRUE(s);
  // The route fails after its claim, with the release error wrapped inside. Stop must answer with
  // the inner code, not SCREEN_RUN_FAILED.
  ASSERT_TRUE(f.link.steps.try_push([](RouteEntry& e) -> Status {
    CADREM_TRY(e.claim(Path::kLink));
    return fail_wrap("SCREEN_RUN_FAILED", Error("REMOTE_INPUT_RELEASE_PENDING"));
  }));
  ASSERT_TRUE(f.ended(s->connection.id));
  EXPECT_EQ(code_of(f.manager->stop(s->connection.id)), "REMOTE_INPUT_RELEASE_PENDING");

  // A worker that does not end: stop gives up after 3 s.
  Event release;
  auto stuck = f.manager->start("remote", "provide", testing::kScreenSource, "");
  ASSERT_TRUE(stuck);
  // Waits on an event and ignores its context, so cancelling the pairing cannot end this step.
  ASSERT_TRUE(f.link.steps.try_push([&](RouteEntry&) -> Status {
    release.wait();
    return ok();
  }));
  Status stopped = ok();
  Event returned;
  TaskGroup g;
  // Stop blocks on the manual clock, so it needs its own thread while this one advances time. The
  // result is read only after join.
  g.spawn([&] {
    stopped = f.manager->stop(stuck->connection.id);
    returned.set();
  });
  // Time moves a second at a time until the stop gives up, well before the pairing expires.
  int seconds = 0;
  // The 20 ms of real time lets the stop thread react between advances. The cap of 60 s stays
  // below the 300 s lifetime, so expiry cannot be what ends the pairing.
  while (!returned.wait_for(20ms) && seconds < 60) {
    f.clock.advance(1s);
    ++seconds;
  }
  g.join();
  // Three seconds for the limit, plus one that may pass before stop has begun to wait.
  EXPECT_LE(seconds, 4);
  EXPECT_EQ(code_of(stopped), kErrRemoteStopTimeout);
  // Lets the blocked step return. The late success does not undo the stop: the final phase is
  // still "closed".
  release.set();
  ASSERT_TRUE(f.ended(stuck->connection.id));
  EXPECT_EQ(phase_text(f.manager->state(stuck->connection.id)->pairing.phase), "closed");
}

// Fills in both what must survive redaction and what must not. Error codes, phases and the start
// time remain, while the invitation, link, words, saved identifier and events are removed.
TEST(Pairing, RedactedSnapshotKeepsOnlyIdentityPhasesAndTotals) {
  Snapshot s;
  s.connection.id = "00112233445566778899aabbccddeeff";
  s.connection.feature = Mode::kSsh;
  s.connection.phase = desktopconnection::Phase::kFailed;
  s.connection.error = "E";
  s.connection.invitation = "secret invitation";
  s.connection.events = {"{}"};
  s.connection.input_custody = remoteinput::CustodySnapshot{
      .epoch = 3, .status = "unresolved", .held_keys = 1, .error = "detail"};
  auto t = std::make_shared<networksession::Telemetry>();
  t->started_at = WallTime(std::chrono::seconds(kNowUnix));
  // Two below 2^64, so adding the other port's 7 would wrap to 5 if the sum were not clamped.
  t->ports["10.0.0.1:22"] = {.sent = UINT64_MAX - 1, .received = 5};
  t->ports["10.0.0.2:80"] = {.sent = 7, .received = 6};
  networksession::Activity opened;
  opened.target = "10.0.0.1:22";
  opened.kind = "open";
  t->events.push_back(opened);
  s.connection.network_telemetry = t;
  s.pairing.link = "https://cadrem.invalid/ssh#pair.v1.x";
  s.pairing.words = "a b c";
  s.pairing.phase = ViewPhase::of(PairingPhase::kFailed);
  s.pairing.error = "PE";
  s.saved_id = "id";
  s.authorization_expires_at = 5;

  Snapshot r = redact_terminal_snapshot(s);
  EXPECT_EQ(r.connection.id, s.connection.id);
  EXPECT_EQ(r.connection.error, "E");
  EXPECT_EQ(r.connection.invitation, "");
  EXPECT_TRUE(r.connection.events.empty());
  // The free-form custody error is replaced by a fixed code, so its detail does not leave with the
  // snapshot.
  EXPECT_EQ(r.connection.input_custody->error, "REMOTE_INPUT_RELEASE_FAILED");
  ASSERT_TRUE(r.connection.network_telemetry);
  // The ports are folded into one "total" entry, which drops the target addresses but keeps the
  // sums, such as 5 + 6 = 11 received.
  ASSERT_EQ(r.connection.network_telemetry->ports.size(), 1u);
  const auto& total = r.connection.network_telemetry->ports.at("total");
  EXPECT_EQ(total.sent, UINT64_MAX);  // saturated, not wrapped
  EXPECT_EQ(total.received, 11u);
  EXPECT_TRUE(r.connection.network_telemetry->events.empty());
  EXPECT_EQ(r.connection.network_telemetry->started_at, t->started_at);
  EXPECT_EQ(r.pairing.link + r.pairing.words + r.saved_id, "");
  EXPECT_EQ(r.pairing.error, "PE");
  EXPECT_FALSE(r.authorization_expires_at);
}

// The code tells which lookup failed: stop and state report an unknown connection, while confirm
// and retry report a missing pairing. A malformed identifier is treated like any absent one.
TEST(Pairing, VerbsOnUnknownIdentifiers) {
  Fixture f;
  const std::string nobody = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(code_of(f.manager->stop(nobody)), desktopconnection::kErrUnknown);
  EXPECT_EQ(code_of(f.manager->state(nobody)), desktopconnection::kErrUnknown);
  EXPECT_EQ(code_of(f.manager->confirm(nobody, "1234")), kErrNotFound);
  EXPECT_EQ(code_of(f.manager->retry("../../x")), kErrNotFound);
  EXPECT_FALSE(f.manager->terminal_snapshot(nobody));
  auto s = f.manager->start("tunnel", "provide", "127.0.0.1:22", "");
  ASSERT_TRUE(s);
  EXPECT_EQ(code_of(f.manager->confirm(s->connection.id, "")), kErrNotReady);
  // A connection that exists without a pairing.
  auto bare = f.connections->start("collaboration", "provide", "");
  ASSERT_TRUE(bare);
  EXPECT_EQ(code_of(f.manager->state(bare->id)), kErrNotFound);
}

// Many callers at once; run under the thread sanitizer.
TEST(Pairing, ConcurrentStartStateStop) {
  Fixture f;
  // Six threads over three kinds put two threads on each, so starts of the same kind compete.
  // Screen sources are served by the test registry and the others by the real manager, so both
  // paths are under load.
  const std::pair<std::string, std::string> kinds[] = {
      {"collaboration", ""}, {"tunnel", "127.0.0.1:9000"}, {"remote", testing::kScreenSource}};
  TaskGroup g;
  for (int t = 0; t < 6; ++t) {
    g.spawn([&, t] {
      const auto& [mode, endpoint] = kinds[t % 3];
      for (int i = 0; i < 15; ++i) {
        auto s = f.manager->start(mode, "provide", endpoint, "");
        // A start may be refused while others are running; the thread just moves on to its next
        // round.
        if (!s) continue;
        (void)f.manager->state(s->connection.id);  // may race with a stop: both are fine
        (void)f.manager->snapshots();
        // Half the rounds race a failing route against the stop. The step may reach another
        // thread's pairing, as the queue is shared. Each thread pushes 8, at most 48 in all, so
        // the queue of 64 never fills.
        if (i % 2 == 0) (void)f.link.steps.try_push(transport_fails);
        (void)f.manager->stop(s->connection.id);
      }
    });
  }
  // A group of its own, because this loop ends only once done is set, and that happens after the
  // callers have been joined.
  TaskGroup advancing;
  std::atomic<bool> done{false};
  advancing.spawn([&] {
    Event never;
    while (!done) {
      f.clock.advance(1s);  // lets the remote stops' bounded waits and the expiries pass
      (void)never.wait_for(1ms);
    }
  });
  g.join();
  done = true;
  advancing.join();
  f.manager->close();
}

}  // namespace
}  // namespace cadrem::desktoppairing
