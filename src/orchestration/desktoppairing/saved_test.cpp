// Remembered connections between two devices (two pairing managers, each with its own connection
// manager and saved-connection store) through a real cadrem-service on 127.0.0.1: the refusals of
// a remembered start, enrolment on both sides, the grant watch, the direct reconnection, and the
// background responders.

#include "orchestration/desktoppairing/saved.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/queue.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "core/testing.h"
#include "orchestration/desktopconnection/consoles.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktoppairing/link.h"
#include "orchestration/desktoppairing/manager.h"
#include "orchestration/desktoppairing/responder.h"
#include "orchestration/desktoppairing/testing/pairing_test_util.h"
#include "pairing/savedconnection/authentication.h"
#include "pairing/savedconnection/fresh_session.h"
#include "pairing/savedconnection/store.h"
#include "pairing/shortpairing/words.h"
#include "peer/nativepairing/keys.h"
#include "peer/nativepairing/origins.h"
#include "peer/nativepairing/testing/link.h"
#include "peer/payload/channel.h"
#include "screen/screenvideo/testing/capture_display.h"

namespace cadrem::desktoppairing {
namespace {

// Drives two in-process devices, built as SavedDevice, against one service child that the fixture
// starts for each test. `pair` takes them through a remembered pairing and returns the grant id,
// the one name both stores share; session ids differ per device. Tests then change the grant
// through a store or ask a manager to resume or stop, and read the outcome from snapshots.
// Sessions move on in the background, so state is mostly awaited with `until`, whose second
// callback gives the approvals a page would give.
savedconnection::Environment saved_env() {
  return savedconnection::Environment{system_clock(), real_steady_clock(), system_entropy()};
}

using namespace std::chrono_literals;
using desktopconnection::Phase;
using test_support::code_of;
using testing::kScreenSource;
using testing::until;

struct TempDir {
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // and holds the real path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "cadrem-saved-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// One device with its own store.
struct SavedDevice {
  SavedDevice(const service::testing::ServiceChild& service, const rendezvous::IssuerKeys& keys,
              bool with_store = true)
      : config(nativepairing::testing::loopback_config(service, keys)) {
    config.invitation_origin = std::string(nativepairing::kWebOrigin);
    config.diagnostics = true;
    connections = desktopconnection::Manager::new_with_custody(
        Context(), nullptr,
        desktopconnection::Environment{
            real_steady_clock(), system_entropy(), system_clock(),
            desktopconnection::make_console_runner(
                {config.peer_base, "", real_steady_clock(), system_clock(), system_entropy()})});
    pairing =
        Manager::create(Context(), connections, config,
                        Environment{real_steady_clock(), system_clock(), system_entropy(), {}});
    // A constructor cannot use ASSERT_*, which returns from the enclosing function, so a store
    // that does not open aborts the test program.
    auto opened = savedconnection::Store::open(dir.path + "/saved", system_clock());
    if (!opened) std::abort();
    store = std::make_unique<savedconnection::Store>(std::move(*opened));
    // Without this call the store exists on disk but the manager does not know it, and remembered
    // calls answer SAVED_STORE_UNAVAILABLE.
    if (with_store) pairing->configure_saved(*store);
  }
  // The order matters: the responder is cancelled first, then the pairing manager is released,
  // then the connections it was created with. Left to member order, `store` would go before
  // `pairing`, which was configured with a reference to it. The directory, declared first, is
  // removed last.
  ~SavedDevice() {
    responder_cancel();
    pairing.reset();
    connections.reset();
  }

  // An unknown id gives an empty snapshot, so a failed lookup shows up as a mismatch in the
  // expectation instead of a bad dereference.
  Snapshot state(const std::string& id) {
    auto s = pairing->state(id);
    return s ? *s : Snapshot{};
  }
  std::string phase(const std::string& id) { return phase_text(state(id).pairing.phase); }
  // An unknown id reads as kFailed, so a wait for kActive on it runs to its limit.
  Phase connection_phase(const std::string& id) {
    auto s = connections->state(id);
    return s ? s->phase : Phase::kFailed;
  }
  // An empty result also stands for a list that could not be read.
  std::vector<savedconnection::Grant> grants() {
    auto l = store->list();
    return l ? std::move(*l) : std::vector<savedconnection::Grant>{};
  }
  // Live sessions of a grant, as the page would count them.
  int live(const std::string& grant) {
    int n = 0;
    // An ended session can stay among the snapshots with its grant id, so the connection's phase
    // decides whether it counts.
    for (auto& s : pairing->snapshots())
      if (s.saved_id == grant && !desktopconnection::phase_final(s.connection.phase)) ++n;
    return n;
  }
  // The canceler is kept before the responder starts, so the destructor can end it. There is room
  // for one canceler: a second call would overwrite the first, so call this once per device.
  void start_responder(Manager::SavedValidate validate = nullptr,
                       Manager::SavedObserver on_session = nullptr) {
    auto [ctx, cancel] = Context::with_cancel(Context());
    responder_cancel = cancel;
    pairing->start_saved_responder(ctx, std::move(validate), std::move(on_session));
  }

  TempDir dir;
  nativepairing::Config config;
  std::shared_ptr<desktopconnection::Manager> connections;
  std::shared_ptr<Manager> pairing;
  std::unique_ptr<savedconnection::Store> store;
  Canceler responder_cancel;
};

// Holds what the devices of one test share: the capture display of the base class, the service
// child and its issuer keys. Devices are locals of the test body, so they are destroyed before the
// service they talk to.
class Saved : public screenvideo::testing::CaptureDisplayTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base only returns from the base's own SetUp; the wrapper makes it end
    // this one too.
    ASSERT_NO_FATAL_FAILURE(CaptureDisplayTest::SetUp());
    service_ = std::make_unique<service::testing::ServiceChild>();
    ASSERT_TRUE(service_->running());
    auto keys = nativepairing::load_keys(Context(), service_->origin());
    ASSERT_TRUE(keys) << keys.error().text();
    keys_ = *keys;
  }
  std::unique_ptr<SavedDevice> device(bool with_store = true) {
    return std::make_unique<SavedDevice>(*service_, keys_, with_store);
  }

  // A remembered screen pairing by link, run until both sides are active; the grant's id.
  std::string pair(SavedDevice& provider, SavedDevice& joiner, std::string_view expiry,
                   std::string* pid_out, std::string* jid_out) {
    // Only the provider names an expiry; the joiner below passes an empty one. This function
    // returns a string, so failures are recorded with EXPECT and an early return gives "", which
    // callers catch by asserting a grant id of 32 characters.
    auto p = provider.pairing->start_remembered("screen", "provide", kScreenSource, "", expiry);
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return "";
    // The mark has to stand directly before the fragment, with the value 1.
    EXPECT_NE(p->pairing.link.find("&remember=1#"), std::string::npos) << p->pairing.link;
    // The store keeps no grant without an endpoint: the joiner names its video options.
    auto j = joiner.pairing->start_remembered("screen", "join", kScreenSource, p->pairing.link, "");
    EXPECT_TRUE(j) << j.error().text();
    if (!j) return "";
    const std::string pid = p->connection.id, jid = j->connection.id;
    // `approve` runs before every look, so each side is answered soon after it begins to wait,
    // whichever gets there first.
    EXPECT_TRUE(until([&] { return both_active(provider, pid, joiner, jid); },
                      [&] { approve(provider, pid, joiner, jid); }))
        << provider.state(pid).pairing.error << " / " << joiner.state(jid).pairing.error;
    *pid_out = pid;
    *jid_out = jid;
    // Read only once both sides are active, when the provider's session already names its grant.
    // The joiner's store may still lag, so tests wait for its grant separately.
    return provider.state(pid).saved_id;
  }
  static bool both_active(SavedDevice& a, const std::string& aid, SavedDevice& b,
                          const std::string& bid) {
    return a.connection_phase(aid) == Phase::kActive && b.connection_phase(bid) == Phase::kActive;
  }
  // The provider's page answers its approval; the joiner's approves as a reconnection does.
  static void approve(SavedDevice& provider, const std::string& pid, SavedDevice& joiner,
                      const std::string& jid) {
    // `until` repeats this about every 20 ms. The provider is answered only while it waits in
    // kApproval; the joiner's call is made each time and its result dropped, because it may come
    // before the joiner waits or after it has been approved.
    if (provider.connection_phase(pid) == Phase::kApproval)
      (void)provider.connections->input(pid, "approve", "");
    (void)joiner.connections->approve_saved_connection(jid);
  }

  std::unique_ptr<service::testing::ServiceChild> service_;
  rendezvous::IssuerKeys keys_;
};

TEST_F(Saved, StartRememberedRefusesInOrder) {
  // The store check comes first: "collaboration" answers SAVED_STORE_UNAVAILABLE here, while the
  // same feature on a device with a store, in the first row below, answers SAVED_FEATURE_INVALID.
  auto bare = device(false);
  EXPECT_EQ(code_of(bare->pairing->start_remembered("collaboration", "provide", "", "", "1h")),
            "SAVED_STORE_UNAVAILABLE");
  EXPECT_EQ(code_of(bare->pairing->resume("00112233445566778899aabbccddeeff")),
            "SAVED_STORE_UNAVAILABLE");

  auto d = device();
  SecretBytes secret = random_secret(32);
  auto origin = rendezvous::parse_url(nativepairing::kWebOrigin);
  ASSERT_TRUE(origin);
  // A link without the mark of a remembered pairing; a remembered join has to refuse it.
  auto plain = build_link(*origin, Mode::kScreen, {}, secret.view());
  ASSERT_TRUE(plain);
  // Differs from a real mark in value ("true", not "1") and in place, since it is appended to the
  // very end of the link. It is refused just like a link with no mark.
  const std::string word_true = *plain + "&remember=true";
  // The same window source is refused for a provider and accepted for a joiner, because only a
  // provider's endpoint is checked.
  const std::string window =
      R"(screen.v2:{"source":"window:42","options":{"compression":"direct","fps":30}})";
  // Words have no place for a mark, so properly generated ones are accepted, while "two words"
  // fails as input.
  auto drawn = shortpairing::generate_words();
  ASSERT_TRUE(drawn);
  const std::string words = *drawn;
  // A row may hold more than one bad value, which pins the order of the checks. "collaboration"
  // with "2h" answers for the feature, although "2h" with a valid feature, in the next row, is
  // refused with SAVED_CONNECTION_STORE_INVALID.
  struct Case {
    const char *feature, *action;
    std::string endpoint, input;
    const char *expiry, *want;
  } cases[] = {
      {"collaboration", "provide", "", "", "2h", "SAVED_FEATURE_INVALID"},
      {"screen", "provide", kScreenSource, "", "2h", "SAVED_CONNECTION_STORE_INVALID"},
      {"screen", "join", "", *plain, "", "SAVED_INVITATION_LINK_REQUIRED"},
      {"screen", "join", "", word_true, "", "SAVED_INVITATION_LINK_REQUIRED"},
      {"screen", "join", "", "two words", "", "SAVED_INVITATION_INPUT_INVALID"},
      {"screen", "provide", window, "", "1h", "SAVED_WINDOW_RESELECT_REQUIRED"},
      {"remote", "provide", window, "", "1h", "SAVED_WINDOW_RESELECT_REQUIRED"},
      {"ssh", "provide", "terminal.v1:{\"shell\":", "", "1h", "SAVED_TERMINAL_INVALID"},
      {"ssh", "provide", R"(terminal.v1:{"credential":"pw","accountID":"u"})", "", "1h",
       "SAVED_ACCOUNT_REVERIFY_REQUIRED"},
      {"screen", "watch", "", "", "1h", "PAIRING_FEATURE_INVALID"},
      // Accepted: a joiner's window source, terminal options, and words without a mark.
      {"screen", "join", window, words, "", "ok"},
      {"ssh", "provide", R"(terminal.v1:{"shell":"sh"})", "", "permanent", "ok"},
  };
  for (const auto& c : cases) {
    auto r = d->pairing->start_remembered(c.feature, c.action, c.endpoint, c.input, c.expiry);
    EXPECT_EQ(code_of(r), c.want) << c.feature << " " << c.action << " " << c.endpoint << " "
                                  << c.input << " " << c.expiry;
    // An accepted start leaves a session waiting for its peer, so it is stopped before the next
    // row.
    if (r) {
      EXPECT_TRUE(d->pairing->stop(r->connection.id));
    }
  }
  // The two lookups treat the unknown differently: check_saved passes an id that has no session,
  // while saved_session fails for a grant that has none.
  EXPECT_TRUE(d->pairing->check_saved("unknown"));
  EXPECT_FALSE(d->pairing->saved_session("00112233445566778899aabbccddeeff"));
}

// Follows one grant through its life: enrolment, pause, resume, direct reconnection and
// revocation. Each step relies on the state the one before it left, so the order cannot be
// changed.
TEST_F(Saved, RememberedPairingPauseAndDirectReconnection) {
  auto provider = device();
  auto joiner = device();
  std::string pid, jid;
  const std::string grant = pair(*provider, *joiner, "permanent", &pid, &jid);
  ASSERT_EQ(grant.size(), 32u);
  // Both stores hold the one grant; the snapshots name it.
  ASSERT_TRUE(until([&] { return joiner->grants().size() == 1; }));
  ASSERT_EQ(provider->grants().size(), 1u);
  EXPECT_EQ(joiner->grants()[0].id, grant);
  // Enrolment and a running first session leave the grant pending; it is expected to be cleared
  // only after the direct reconnection further down.
  EXPECT_TRUE(provider->grants()[0].pending);
  for (auto* d : {provider.get(), joiner.get()}) {
    auto s = d->state(d == provider.get() ? pid : jid);
    EXPECT_EQ(s.saved_id, grant);
    // Zero is how "permanent" reads. A limited grant, such as the "1d" one in
    // RespondersReconnectWithoutInput, gives a positive time.
    EXPECT_EQ(s.authorization_expires_at, std::optional<int64_t>(0));
  }
  EXPECT_TRUE(provider->pairing->check_saved(pid));

  // Pausing on one device ends its session within about a second, and refuses a reconnection.
  ASSERT_TRUE(joiner->store->set_state(grant, "pause"));
  // The pause was written straight to the store, past the manager, so the session can end only
  // because the watch reads the grant again.
  const auto paused = real_steady_clock().now();
  ASSERT_TRUE(until([&] { return desktopconnection::phase_final(joiner->connection_phase(jid)); },
                    nullptr, 5s));
  // Tighter than the 5 s wait above: the grant is read every second (kSavedWatchInterval), which
  // leaves about two seconds for the session to wind down.
  EXPECT_LT(real_steady_clock().now() - paused, 3s);
  // The ended session still knows its grant, so the check on its id is refused for the same reason
  // as a new reconnection.
  EXPECT_EQ(code_of(joiner->pairing->check_saved(jid)), "SAVED_CONNECTION_DENIED");
  EXPECT_EQ(code_of(joiner->pairing->resume(grant)), "SAVED_CONNECTION_DENIED");
  // The provider's own grant was never paused; its session ends because the other side has gone.
  ASSERT_TRUE(until([&] { return provider->live(grant) == 0; }));
  // saved_session still returns a session that has ended, so a caller needs saved_live to tell
  // whether it runs.
  auto ended = provider->pairing->saved_session(grant);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(saved_live(*ended));

  // Without responders both reconnect directly and wait for the page's approval.
  ASSERT_TRUE(joiner->store->set_state(grant, "resume"));
  // Both sides have to call resume, as neither has a responder that would answer the other's
  // request.
  auto a = provider->pairing->resume(grant);
  ASSERT_TRUE(a) << a.error().text();
  auto b = joiner->pairing->resume(grant);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(phase_text(a->pairing.phase), "confirming");
  const std::string ra = a->connection.id, rb = b->connection.id;
  // No approval callback is passed here on purpose: the provider has to stay in kApproval while
  // the second resume below is made.
  ASSERT_TRUE(until([&] { return provider->connection_phase(ra) == Phase::kApproval; }))
      << provider->state(ra).pairing.error;
  auto again = provider->pairing->resume(grant);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->connection.id, ra);  // the live session, nothing new
  // From here the approvals are given, and the session that was returned twice becomes active.
  ASSERT_TRUE(until([&] { return both_active(*provider, ra, *joiner, rb); },
                    [&] { approve(*provider, ra, *joiner, rb); }))
      << provider->state(ra).pairing.error << " / " << joiner->state(rb).pairing.error;
  EXPECT_FALSE(provider->grants()[0].pending);
  EXPECT_EQ(provider->state(ra).saved_id, grant);

  // Revoking on the provider ends its reconnected session too.
  ASSERT_TRUE(provider->store->set_state(grant, "revoke"));
  ASSERT_TRUE(until([&] { return desktopconnection::phase_final(provider->connection_phase(ra)); },
                    nullptr, 5s));
  ASSERT_TRUE(until([&] { return joiner->live(grant) == 0; }));
}

// The provider offers to remember, but the joiner enters through the plain `start`. The offer is
// dropped on both sides and the connection itself is not affected.
TEST_F(Saved, AJoinerThatDoesNotRememberDeclinesAndTheSessionRunsOn) {
  auto provider = device();
  auto joiner = device();
  auto p = provider->pairing->start_remembered("screen", "provide", kScreenSource, "", "1h");
  ASSERT_TRUE(p) << p.error().text();
  // The link carries the remember mark; a plain start accepts it all the same.
  auto j = joiner->pairing->start("screen", "join", kScreenSource, p->pairing.link);
  ASSERT_TRUE(j) << j.error().text();
  const std::string pid = p->connection.id, jid = j->connection.id;
  ASSERT_TRUE(until([&] { return both_active(*provider, pid, *joiner, jid); },
                    [&] { approve(*provider, pid, *joiner, jid); }))
      << provider->state(pid).pairing.error << " / " << joiner->state(jid).pairing.error;
  // The provider must keep nothing either, since a grant held by one side alone could not be used
  // to reconnect.
  EXPECT_TRUE(provider->grants().empty());
  EXPECT_TRUE(joiner->grants().empty());
  EXPECT_EQ(provider->state(pid).saved_id, "");
  EXPECT_TRUE(provider->pairing->stop(pid));
}

TEST_F(Saved, RespondersReconnectWithoutInput) {
  // Holds A's worker on the final report of one session, between its end and the worker's
  // next step. Declared first: the responders outlive the test's other locals.
  std::mutex held_mu;
  // Empty until a session is chosen further down, so the observer lets every earlier report pass.
  // It is guarded by held_mu because the observer reads it on a worker's thread.
  std::string held_id;
  Event held_ended, held_release;
  auto a = device();
  auto b = device();
  std::string pid, jid;
  const std::string grant = pair(*a, *b, "1d", &pid, &jid);
  ASSERT_EQ(grant.size(), 32u);
  ASSERT_TRUE(until([&] { return b->grants().size() == 1; }));
  // A one-day grant has a real end, unlike the zero of a permanent one.
  EXPECT_GT(a->state(pid).authorization_expires_at.value_or(0), 0);
  // The first session is stopped and seen to end on both sides, so that whatever runs later was
  // started by a reconnection.
  EXPECT_TRUE(a->pairing->stop(pid));
  ASSERT_TRUE(until([&] { return a->live(grant) == 0 && b->live(grant) == 0; }));

  std::atomic<bool> refuse{false};
  a->start_responder(nullptr, [&](const Snapshot& s) {
    {
      // The lock covers only the comparison. The wait that follows happens without it, and ends
      // after 30 s at the latest, so an assertion that fails before the release cannot block the
      // teardown for good.
      std::lock_guard lock(held_mu);
      if (s.connection.id != held_id || !desktopconnection::phase_final(s.connection.phase)) return;
    }
    held_ended.set();
    (void)held_release.wait_for(30s);
  });
  // B's validation is asked before a session starts: an error here leaves B with no session and
  // fails A's attempt. `refuse` is atomic because the test changes it while the responder's thread
  // may read it.
  b->start_responder([&](const savedconnection::Grant& g) -> Status {
    EXPECT_EQ(g.id, grant);
    if (refuse) return fail("REGION_GONE");
    return ok();
  });

  // A's request alone makes B start, approve and run: nobody answers anything.
  auto r = a->pairing->resume(grant);
  ASSERT_TRUE(r) << r.error().text();
  const std::string ra = r->connection.id;
  // B's responder starts the session itself, so the test has no id for it and has to find it by
  // grant.
  auto b_active = [&] {
    for (auto& s : b->pairing->snapshots())
      if (s.saved_id == grant && s.connection.phase == Phase::kActive) return true;
    return false;
  };
  ASSERT_TRUE(until([&] { return a->connection_phase(ra) == Phase::kActive && b_active(); }))
      << a->state(ra).pairing.error;
  EXPECT_EQ(b->live(grant), 1);
  EXPECT_FALSE(a->grants()[0].pending);

  // A request made as a session has just ended, before its worker has moved on, starts a new
  // session rather than handing back the ended one or its end.
  {
    // The id is set before the stop; the other way round the final report could pass the observer
    // before it knew what to hold.
    std::lock_guard lock(held_mu);
    held_id = ra;
  }
  EXPECT_TRUE(a->pairing->stop(ra));
  // From here A's worker is known to be inside the observer: the session has ended, but the worker
  // has not gone on.
  ASSERT_TRUE(held_ended.wait_for(30s));
  auto again = a->pairing->resume(grant);
  // Released before the result is asserted, so that a failure does not leave the worker waiting.
  held_release.set();
  ASSERT_TRUE(again) << again.error().text();
  const std::string rr = again->connection.id;
  EXPECT_NE(rr, ra);
  ASSERT_TRUE(until([&] { return a->connection_phase(rr) == Phase::kActive && b_active(); }))
      << a->state(rr).pairing.error;
  EXPECT_TRUE(a->pairing->stop(rr));
  ASSERT_TRUE(until([&] { return a->live(grant) == 0 && b->live(grant) == 0; }));

  // Both at once: the starts cross, and each side runs one session.
  auto x = a->pairing->resume(grant);
  auto y = b->pairing->resume(grant);
  ASSERT_TRUE(x && y);
  ASSERT_TRUE(until([&] {
    return a->connection_phase(x->connection.id) == Phase::kActive &&
           b->connection_phase(y->connection.id) == Phase::kActive;
  })) << a->state(x->connection.id).pairing.error;
  // The ids above show that the requested sessions run; the counts show that the crossing left no
  // second one beside them.
  EXPECT_EQ(a->live(grant), 1);
  EXPECT_EQ(b->live(grant), 1);
  // Stopped from B this time, so ending a session is seen to carry over in both directions.
  EXPECT_TRUE(b->pairing->stop(y->connection.id));
  ASSERT_TRUE(until([&] { return a->live(grant) == 0 && b->live(grant) == 0; }));

  // B refuses: A's session fails with the reconnection's code, and the link comes back.
  refuse = true;
  auto z = a->pairing->resume(grant);
  ASSERT_TRUE(z) << z.error().text();
  // This is the pairing's phase, not the connection's: the attempt fails while the pairing is
  // still being set up.
  ASSERT_TRUE(until([&] { return a->phase(z->connection.id) == "failed"; }))
      << a->phase(z->connection.id);
  EXPECT_EQ(a->state(z->connection.id).pairing.error, "SAVED_RECONNECT_FAILED");
  EXPECT_EQ(b->live(grant), 0);
  refuse = false;
  auto w = a->pairing->resume(grant);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE(until([&] { return a->connection_phase(w->connection.id) == Phase::kActive; }))
      << a->state(w->connection.id).pairing.error;
  EXPECT_TRUE(a->pairing->stop(w->connection.id));
}

// The other side's worker played by hand, with the grant and identity of its store.
TEST_F(Saved, AStartMessageWithATrailingLineFeedEndsTheAttempt) {
  // An authenticated peer sends a start message that is almost right, which must neither be
  // answered nor start a session. Enrolment goes through the normal path first, so that b's store
  // holds a real grant and identity.
  auto a = device();
  auto b = device();
  std::string pid, jid;
  const std::string grant = pair(*a, *b, "permanent", &pid, &jid);
  ASSERT_EQ(grant.size(), 32u);
  ASSERT_TRUE(until([&] { return b->grants().size() == 1; }));
  EXPECT_TRUE(a->pairing->stop(pid));
  ASSERT_TRUE(until([&] { return a->live(grant) == 0 && b->live(grant) == 0; }));
  a->start_responder();  // b's stays off: the test plays it

  // Takes the joiner's steps in the order they depend on each other: the grant's secret gives the
  // locator, the locator the link, the link and identity a fresh key, and that key the channel,
  // over which both sides authenticate before the message is sent. An error in any step is
  // returned, so an ok result also proves that authentication worked.
  auto attempt = [&](std::string_view message) -> Status {
    // One minute covers the whole attempt, including the wait for the responder to come back after
    // an earlier one.
    auto [ctx, cancel] = Context::with_timeout(Context(), 60s, real_steady_clock());
    CancelOnExit end(cancel);
    CADREM_ASSIGN(savedconnection::Grant g, b->store->get(grant));
    CADREM_ASSIGN(SecretBytes identity, b->store->identity());
    SecretBytes locator = background_locator(g.secret.view());
    CADREM_ASSIGN(auto link, nativepairing::connect_persistent(
                                 ctx, nativepairing::testing::loopback_config(*service_, keys_),
                                 locator.view(), false));
    CADREM_ASSIGN(SecretBytes fresh, savedconnection::fresh_session_key(
                                         ctx, *link->peer(), identity.view(), g, saved_env()));
    CADREM_ASSIGN(auto channel,
                  payload::Channel::open(ctx, link->peer(), fresh.view(), payload::kRoleJoiner,
                                         system_entropy(), real_steady_clock()));
    CADREM_TRY(savedconnection::authenticate(ctx, *channel, identity.view(), g, saved_env()));
    CADREM_TRY(channel->send(ctx, as_bytes(message)));
    // The responder ends its attempt at once: the channel closes, with nothing sent back.
    auto got = channel->incoming().pop(ctx);
    // A received message means the responder answered. A failed pop has two causes: if the context
    // is done the time ran out, otherwise the channel was closed, which is the expected end.
    if (got) return fail("ANSWERED");
    if (ctx.done()) return fail("NOT_ENDED");
    (void)channel->close();
    (void)link->close();
    return ok();
  };
  // The text is compared as a whole, so a single added line feed makes it a different message.
  ASSERT_TRUE(attempt("cadrem.saved.start.v1\n"));
  EXPECT_EQ(a->live(grant), 0);
  // After its back-off the worker is back in the room.
  ASSERT_TRUE(attempt("cadrem.saved.start.v2"));
  // Another version number is turned down in the same way, and again no session is left for the
  // grant.
  EXPECT_EQ(a->live(grant), 0);
}

}  // namespace
}  // namespace cadrem::desktoppairing
