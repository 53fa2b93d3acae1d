/*
 * Checks how connection snapshots turn into stored session history: which of two snapshots
 * survives a merge, what is stripped before one is kept, how one becomes a record, and how the
 * delivery queues and writes them. Small helpers build the snapshots, which go through the plain
 * functions first and then through a HistoryDelivery whose writer only appends to a vector. The
 * delivery tests empty the queue either with stop_and_drain or with run on a spawned task. They
 * then compare what was written with what the delivery still reports as unconfirmed.
 */
#include "desktop/desktopcontrol/history_delivery.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "core/rfc3339.h"
#include "core/task_group.h"
#include "orchestration/desktoppairing/view.h"
#include "screen/remoteinput/custody.h"
#include "terminal/networksession/monitor.h"

namespace cadrem::desktopcontrol {
namespace {

using desktopconnection::Phase;
using desktoppairing::PairingPhase;
using desktoppairing::ViewPhase;

// The id is taken as it comes, so tests can pass an empty or overlong one. With the pairing left
// at its waiting default, the connection phase decides the outcome.
Snapshot snap(std::string id, Phase phase, PairingPhase pairing = PairingPhase::kWaiting) {
  Snapshot s;
  s.connection.id = std::move(id);
  s.connection.feature = desktopconnection::Feature::kTunnel;
  s.connection.phase = phase;
  s.pairing.phase = ViewPhase::of(pairing);
  return s;
}

// Works on its own copy, so the caller's snapshot stays without custody. Only the status text
// varies: "unresolved" stands for a failed release, "pending" for one not settled yet.
Snapshot with_custody(Snapshot s, std::string status) {
  remoteinput::CustodySnapshot c;
  c.epoch = 1;
  c.status = std::move(status);
  s.connection.input_custody = c;
  return s;
}

// Gives each count its own port key from 8000 up and one received byte, so {10, 20} must total 30
// sent and 2 received. The fixed start of 1,700,000,000 seconds is the 2023-11-14T22:13:20Z
// expected further down.
Snapshot with_ports(Snapshot s, std::vector<uint64_t> sent) {
  auto t = std::make_shared<networksession::Telemetry>();
  t->started_at = WallTime(std::chrono::seconds(1'700'000'000));
  for (size_t i = 0; i < sent.size(); ++i) {
    networksession::PortStats p;
    p.sent = sent[i];
    p.received = 1;
    t->ports.emplace("127.0.0.1:" + std::to_string(8000 + i), p);
  }
  s.connection.network_telemetry = std::move(t);
  return s;
}

TEST(HistoryDelivery, MergeKeepsTheMoreSevereSnapshot) {
  Snapshot failed = snap("a", Phase::kFailed);
  failed.connection.error = "SCREEN_PEER_CLOSED";
  Snapshot closed = snap("a", Phase::kClosed);
  Snapshot closed_later = snap("a", Phase::kClosed);
  closed_later.connection.error = "PAIRING_EXPIRED";
  Snapshot release = with_custody(snap("a", Phase::kClosed), "unresolved");
  Snapshot pending = with_custody(snap("a", Phase::kActive), "pending");
  // The cases hold references, so the snapshots above must outlive the table. What is wanted is
  // always one of the two inputs, never a blend.
  struct Case {
    const char* name;
    const Snapshot& old_snapshot;
    const Snapshot& next;
    const Snapshot& want;
  };
  // The higher severity wins on whichever side it stands. On a tie the later snapshot wins, as the
  // two closed ones show.
  const Case cases[] = {
      {"failed over a later closed", failed, closed, failed},
      {"closed gives way to a later closed", closed, closed_later, closed_later},
      {"a later failure wins", closed, failed, failed},
      {"release failure over failed", release, failed, release},
      {"release failure beats everything", pending, release, release},
      {"pending over failed", failed, pending, pending},
  };
  for (const auto& c : cases) {
    // Comparing the JSON covers every field it writes, not just the phase and the error.
    Snapshot got = merge_history_observer_snapshot(c.old_snapshot, c.next);
    EXPECT_EQ(to_json(got), to_json(c.want)) << c.name;
  }
  // The custody status outranks the phase: this snapshot is closed and the next one active, yet
  // they score 5 and 4.
  EXPECT_EQ(history_observer_severity(release), 5);
  EXPECT_EQ(history_observer_severity(pending), 4);
  // A failed pairing counts as a failure even while the connection is active, which alone would
  // score 1.
  EXPECT_EQ(history_observer_severity(snap("a", Phase::kActive, PairingPhase::kFailed)), 3);
  EXPECT_EQ(history_observer_severity(snap("a", Phase::kActive)), 1);

  // The kept one takes the other's telemetry when it has none.
  Snapshot merged = merge_history_observer_snapshot(with_ports(closed, {5}), failed);
  ASSERT_TRUE(merged.connection.network_telemetry);
  // The error shows that the failed snapshot was the one kept, so its telemetry can only have come
  // from the closed one.
  EXPECT_EQ(merged.connection.error, "SCREEN_PEER_CLOSED");
}

TEST(HistoryDelivery, SanitisedSnapshotKeepsOnlyPublicWords) {
  Snapshot s = with_ports(snap("a", Phase::kFailed, PairingPhase::kFailed), {10, 20});
  s.connection.error = "NET_DIAL_FAILED: 10.0.0.7:22 refused";
  s.pairing.error = "PAIRING_EXPIRED: secret abc";
  s.pairing.link = "https://cadrem.invalid/ssh#pair.v1.secret";
  s.pairing.words = "apple banana cherry";
  s.connection.invitation = "invite";
  Snapshot clean = sanitize_history_observer_snapshot(s);
  // Errors shrink to a bare code. This one is not passed on even as a code and becomes the general
  // one, so the address in its text is gone; the pairing's keeps the part before the colon.
  EXPECT_EQ(clean.connection.error, "OPERATION_FAILED");
  EXPECT_EQ(clean.pairing.error, "PAIRING_EXPIRED");
  EXPECT_EQ(clean.pairing.link, "");
  EXPECT_EQ(clean.pairing.words, "");
  EXPECT_EQ(clean.connection.invitation, "");
  ASSERT_TRUE(clean.connection.network_telemetry);
  // The ports fold into a single "total" entry, 10 + 20 = 30, so no address stays behind as a key.
  ASSERT_EQ(clean.connection.network_telemetry->ports.size(), 1u);
  EXPECT_EQ(clean.connection.network_telemetry->ports.at("total").sent, 30u);

  Snapshot released = with_custody(snap("b", Phase::kClosed), "unresolved");
  released.connection.error = "SCREEN_PEER_CLOSED";
  // An unresolved release replaces the error the connection already had.
  EXPECT_EQ(sanitize_history_observer_snapshot(released).connection.error,
            "REMOTE_INPUT_RELEASE_FAILED");
  // At 129 characters the id is over the limit and comes out empty rather than cut short, since a
  // shortened id could match another session.
  EXPECT_EQ(
      sanitize_history_observer_snapshot(snap(std::string(129, 'a'), Phase::kClosed)).connection.id,
      "");
}

TEST(HistoryDelivery, RecordsFromSnapshots) {
  const WallTime now(std::chrono::seconds(1'700'000'100));
  const std::string at = format_rfc3339(now);
  struct Case {
    const char* name;
    Snapshot snapshot;
    bool forced;
    std::string phase;
    std::string end_reason;  // empty: not ending
  };
  // Both sides failed with different codes, which shows that the pairing's error is the one taken.
  Snapshot both = snap("a", Phase::kFailed, PairingPhase::kFailed);
  both.pairing.error = "PAIRING_EXPIRED: x";
  both.connection.error = "SCREEN_PEER_CLOSED";
  Snapshot conn_only = snap("a", Phase::kFailed);
  conn_only.connection.error = "SCREEN_PEER_CLOSED: gone";
  Snapshot timed_out = snap("a", Phase::kFailed);
  // A sanitised snapshot's code is reduced again on the way into the record.
  timed_out.connection.error = "CONNECTION_TIMEOUT";
  // Forcing turns a running session into a closed one, except that an unresolved release still
  // makes it failed.
  const Case cases[] = {
      {"running", snap("a", Phase::kActive), false, "active", ""},
      {"stopped by the user", snap("a", Phase::kActive), true, "closed", "CONNECTION_STOPPED"},
      {"stopped with a release failure", with_custody(snap("a", Phase::kActive), "unresolved"),
       true, "failed", "REMOTE_INPUT_RELEASE_FAILED"},
      {"pairing error before connection error", both, false, "failed", "PAIRING_EXPIRED"},
      {"connection error", conn_only, false, "failed", "SCREEN_PEER_CLOSED"},
      {"failed without an error", snap("a", Phase::kActive, PairingPhase::kFailed), false, "failed",
       "CONNECTION_FAILED"},
      {"closed", snap("a", Phase::kClosed), false, "closed", "CONNECTION_CLOSED"},
      {"a stored code", timed_out, false, "failed", "CONNECTION_TIMEOUT"},
  };
  for (const auto& c : cases) {
    auto [r, ending] = history_session(c.snapshot, now, c.forced);
    EXPECT_EQ(r.phase, c.phase) << c.name;
    EXPECT_EQ(r.end_reason, c.end_reason) << c.name;
    // An empty end reason in the table doubles as the mark of a session that goes on.
    EXPECT_EQ(ending, !c.end_reason.empty()) << c.name;
    EXPECT_EQ(r.ended_at, ending ? at : "") << c.name;
    // These snapshots carry neither telemetry nor an activation time, so only one recorded as
    // active gets a start, namely the moment of observation. The forced ones are recorded as ended
    // and get none.
    EXPECT_EQ(r.started_at, c.phase == "active" ? at : "") << c.name;
    EXPECT_TRUE(sessionhistory::validate_session(r)) << c.name;
  }

  // Telemetry: its start is the attempt's, the bytes are totals that stop at the top.
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  auto [net, ending] = history_session(with_ports(snap("n", Phase::kActive), {10, 20}), now, false);
  EXPECT_FALSE(ending);
  EXPECT_EQ(net.attempt_started_at, "2023-11-14T22:13:20Z");
  EXPECT_EQ(net.sent_bytes, 30u);
  EXPECT_EQ(net.received_bytes, 2u);
  // In 64 bits top + 5 would wrap round to 4; the total has to stay at top.
  auto [full, e2] = history_session(with_ports(snap("n", Phase::kActive), {top, 5}), now, false);
  EXPECT_EQ(full.sent_bytes, top);

  // An observation before the telemetry's start leaves its times out.
  const WallTime early(std::chrono::seconds(1'699'999'000));
  // This clock reads 1,000 seconds before the telemetry's start. The session is forced to its end,
  // and still no end time is written.
  auto [odd, e3] = history_session(with_ports(snap("n", Phase::kActive), {1}), early, true);
  EXPECT_EQ(odd.started_at, "");
  EXPECT_EQ(odd.ended_at, "");
  EXPECT_EQ(odd.attempt_started_at, "2023-11-14T22:13:20Z");
}

// A screen connection has no network telemetry: its bytes are the video's and its start the
// activation, which its final snapshot still carries after the close.
TEST(HistoryDelivery, AScreenSessionKeepsItsVideoBytesAndItsStart) {
  const WallTime activated(std::chrono::seconds(1'700'000'000));
  const WallTime now = activated + std::chrono::seconds(125);
  // Builds the final state of a screen session: the connection is closed, while the pairing still
  // says connected and the activation time is still there.
  auto screen = [&](std::string id, desktopconnection::Action action) {
    Snapshot s = snap(std::move(id), Phase::kClosed, PairingPhase::kConnected);
    s.connection.feature = desktopconnection::Feature::kScreen;
    s.connection.action = action;
    s.connection.active_since = activated;
    return s;
  };
  Snapshot provider = screen("p", desktopconnection::Action::kProvide);
  provider.connection.payload_sent_bytes = 204'800;
  Snapshot viewer = screen("v", desktopconnection::Action::kJoin);
  viewer.connection.payload_received_bytes = 204'800;
  struct Case {
    const char* name;
    Snapshot snapshot;
    // An absent count must stay absent: a provider's record has no received bytes at all, which is
    // different from zero.
    std::optional<uint64_t> sent, received;
  };
  const Case cases[] = {
      {"provider", provider, 204'800, std::nullopt},
      {"viewer", viewer, std::nullopt, 204'800},
  };
  for (const auto& c : cases) {
    // As the pairing manager hands it over and the delivery keeps it.
    Snapshot kept =
        sanitize_history_observer_snapshot(desktoppairing::redact_terminal_snapshot(c.snapshot));
    auto [r, ending] = history_session(kept, now, true);
    EXPECT_TRUE(ending) << c.name;
    EXPECT_EQ(r.sent_bytes, c.sent) << c.name;
    EXPECT_EQ(r.received_bytes, c.received) << c.name;
    EXPECT_EQ(r.attempt_started_at, format_rfc3339(activated)) << c.name;
    EXPECT_EQ(r.started_at, format_rfc3339(activated)) << c.name;
    EXPECT_EQ(r.ended_at, format_rfc3339(now)) << c.name;
    EXPECT_TRUE(sessionhistory::validate_session(r)) << c.name;

    // Merged into the record the start wrote before any active observation: the attempt stays,
    // the start and end come in, and so do the bytes.
    Snapshot start = snap(c.snapshot.connection.id, Phase::kStarting);
    start.connection.feature = c.snapshot.connection.feature;
    start.connection.action = c.snapshot.connection.action;
    // Observed ten seconds before the activation, so a merge that took the attempt time from the
    // later record would be noticed.
    const sessionhistory::Session starting =
        history_session(start, activated - std::chrono::seconds(10), false).first;
    sessionhistory::Session merged = sessionhistory::merge_session(starting, r);
    EXPECT_EQ(merged.attempt_started_at, starting.attempt_started_at) << c.name;
    EXPECT_EQ(merged.started_at, format_rfc3339(activated)) << c.name;
    EXPECT_EQ(merged.ended_at, format_rfc3339(now)) << c.name;
    EXPECT_EQ(merged.sent_bytes, c.sent) << c.name;
    EXPECT_TRUE(sessionhistory::validate_session(merged)) << c.name;
  }

  // A final snapshot without counts keeps the larger ones of its provisional snapshot.
  Snapshot early = provider;
  // The smaller count comes second here and the bare snapshot has none, so neither the latest
  // value nor the last snapshot's may win: of 204,800, 100 and nothing, 204,800 stays.
  early.connection.payload_sent_bytes = 100;
  Snapshot bare = snap("p", Phase::kClosed);
  Snapshot merged =
      merge_history_observer_snapshot(merge_history_observer_snapshot(provider, early), bare);
  EXPECT_EQ(merged.connection.payload_sent_bytes, 204'800u);
  EXPECT_EQ(merged.connection.active_since, activated);

  // A wall clock set back since the activation cannot put the start after the end.
  auto [back, e] = history_session(provider, activated - std::chrono::seconds(5), true);
  // The observation lies five seconds before the activation. The two times must then be equal,
  // which keeps the record valid.
  EXPECT_EQ(back.started_at, back.ended_at);
  EXPECT_TRUE(sessionhistory::validate_session(back));
}

// Stands in for the history store. The mutex guards both the list and the fail flag, because the
// delivery's task calls the writer while the test reads them. The writer keeps a pointer to this
// object, so it must outlive the delivery.
struct Written {
  std::mutex mu;
  std::vector<Snapshot> snapshots;
  bool fail = false;
  std::function<Status(const Snapshot&)> writer() {
    return [this](const Snapshot& s) -> Status {
      std::lock_guard lock(mu);
      // The snapshot is noted before the failure is returned, so a test can see that a failing
      // write was tried.
      snapshots.push_back(s);
      if (fail) return std::unexpected(Error("X"));
      return ok();
    };
  }
};

TEST(HistoryDelivery, BoundsAndUnconfirmedSessions) {
  Written w;
  // No task runs in this test, so nothing leaves the queue before stop_and_drain and the limit of
  // 64 is met exactly.
  HistoryDelivery d(Context::background(), w.writer());
  EXPECT_FALSE(d.unconfirmed());
  d.enqueue(snap("", Phase::kClosed));  // no id: ignored
  EXPECT_FALSE(d.unconfirmed());
  for (int i = 0; i < 64; ++i) d.enqueue(snap("id" + std::to_string(i), Phase::kClosed));
  EXPECT_TRUE(d.unconfirmed());
  // The count covers only lost sessions. The 64 waiting ones make the history unconfirmed without
  // adding to it.
  EXPECT_EQ(d.unconfirmed_count(), 0u);
  d.enqueue(snap("id64", Phase::kClosed));  // the 65th is dropped and remembered
  EXPECT_EQ(d.unconfirmed_count(), 1u);
  // A dropped session still belongs to the delivery, so the service does not take it for one it
  // should record directly.
  EXPECT_TRUE(d.owns_terminal("id64"));
  d.enqueue(snap("id3", Phase::kFailed));  // a pending id merges in place
  EXPECT_EQ(d.unconfirmed_count(), 1u);
  // An overlong id cannot be remembered as itself; the loss is kept under kInvalidHistoryId.
  d.enqueue(snap(std::string(129, 'x'), Phase::kClosed));
  EXPECT_EQ(d.unconfirmed_count(), 2u);
  EXPECT_TRUE(d.owns_terminal(kInvalidHistoryId));
  EXPECT_FALSE(d.owns_terminal("never-seen"));

  d.stop_and_drain();
  ASSERT_EQ(w.snapshots.size(), 64u);
  EXPECT_EQ(w.snapshots[0].connection.id, "id0");
  // The merged "id3" kept its place as fourth in the queue and took the more severe phase.
  EXPECT_EQ(w.snapshots[3].connection.phase, Phase::kFailed);
  // Everything was written, yet the lost sessions keep the history unconfirmed.
  EXPECT_TRUE(d.unconfirmed());
  d.enqueue(snap("late", Phase::kClosed));  // after the stop
  // The three are "id64", the overlong id and "late"; a snapshot after the stop is counted as
  // lost, not written.
  EXPECT_EQ(d.unconfirmed_count(), 3u);
  EXPECT_EQ(w.snapshots.size(), 64u);
}

TEST(HistoryDelivery, TheTaskWritesFinalSnapshotsWithTheirProvisionalOnes) {
  Written w;
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  auto d = std::make_shared<HistoryDelivery>(ctx, w.writer());
  // A provisional snapshot alone waits and is never written by itself.
  d->enqueue_provisional(with_ports(snap("a", Phase::kActive), {7}));
  EXPECT_TRUE(d->owns_terminal("a"));
  d->enqueue_provisional(snap("b", Phase::kActive));
  TaskGroup tasks;
  tasks.spawn([d, ctx] { d->run(ctx); });
  d->enqueue(snap("a", Phase::kClosed));  // absorbs its provisional telemetry
  // Waits at most about two seconds, 400 times 5 ms, and stops as soon as the delivery lets go of
  // "a".
  for (int i = 0; i < 400 && d->owns_terminal("a"); ++i) {
    (void)real_steady_clock().sleep_for(Context::background(), std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(w.mu);
    ASSERT_EQ(w.snapshots.size(), 1u);
    EXPECT_EQ(w.snapshots[0].connection.phase, Phase::kClosed);
    ASSERT_TRUE(w.snapshots[0].connection.network_telemetry);
    EXPECT_EQ(w.snapshots[0].connection.network_telemetry->ports.at("total").sent, 7u);
  }
  EXPECT_TRUE(d->unconfirmed());  // "b" still waits for its final snapshot
  EXPECT_EQ(d->unconfirmed_count(), 0u);
  {
    std::lock_guard lock(w.mu);
    // Set only after the write of "a" has been seen, so the write of "b" is the one that fails.
    w.fail = true;
  }
  d->enqueue(snap("b", Phase::kClosed));
  auto written = [&] {
    std::lock_guard lock(w.mu);
    return w.snapshots.size();
  };
  // Waits for the attempt itself: after a failed write the delivery still owns "b", so waiting for
  // its release would run to the limit.
  for (int i = 0; i < 400 && written() < 2; ++i) {
    (void)real_steady_clock().sleep_for(Context::background(), std::chrono::milliseconds(5));
  }
  ASSERT_EQ(written(), 2u);
  cancel();
  // The writer returns before the delivery notes the failure. Joining the task first makes the
  // counts below final.
  tasks.join();
  EXPECT_EQ(d->unconfirmed_count(), 1u);  // the failed write
  EXPECT_TRUE(d->owns_terminal("b"));
  EXPECT_FALSE(d->owns_terminal("a"));
  d->enqueue(snap("c", Phase::kClosed));  // after the end
  // The failed "b" and the late "c" make two, and the late one never reaches the writer.
  EXPECT_EQ(d->unconfirmed_count(), 2u);
  EXPECT_EQ(written(), 2u);
}

}  // namespace
}  // namespace cadrem::desktopcontrol
