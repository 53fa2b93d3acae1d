/*
 * Turns snapshots of pairings into session history records, and carries the snapshots of ended
 * ones to a writer. A snapshot comes in through enqueue or enqueue_provisional and is sanitised
 * before the lock is taken. Under mu_ its id may wait in awaiting_, queues in pending_, and sits
 * in in_flight_ while write_ runs; ids that are refused or fail to be written are counted as
 * unconfirmed. pending_ and order_ must hold the same ids, because take looks up the front of one
 * in the other. run drains the queue between wake-ups and, once its context ends, closes the entry
 * and writes the rest.
 */
#include "desktop/desktopcontrol/history_delivery.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "core/ignore.h"
#include "core/rfc3339.h"
#include "desktop/desktopcontrol/error_codes.h"
#include "screen/remoteinput/custody.h"
#include "terminal/networksession/monitor.h"

namespace cadrem::desktopcontrol {

namespace {

std::string connection_phase(const Snapshot& s) {
  return std::string(desktopconnection::phase_text(s.connection.phase));
}

std::string pairing_phase(const Snapshot& s) { return desktoppairing::phase_text(s.pairing.phase); }

std::string custody_status(const Snapshot& s) {
  auto redacted = remoteinput::redact_custody_snapshot(s.connection.input_custody);
  return redacted ? redacted->status : std::string();
}

// Compares with the room that is left, so the test itself cannot overflow. With a two below the
// maximum and b = 5 the result is the maximum, not 2.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

std::pair<uint64_t, uint64_t> telemetry_totals(const networksession::Telemetry& t) {
  uint64_t sent = 0;
  uint64_t received = 0;
  for (const auto& [name, port] : t.ports) {
    sent = saturating_add(sent, port.sent);
    received = saturating_add(received, port.received);
  }
  return {sent, received};
}

// A time exactly at the epoch counts as not set, like a missing one.
bool set_time(const std::optional<WallTime>& t) { return t && t->time_since_epoch().count() != 0; }

// Compares instants, not text: 10:00:00+02:00 is before 09:00:00Z although it sorts after it. If
// either side cannot be read the answer is false, so the caller changes nothing.
bool before(const std::string& a, const std::string& b) {
  auto x = parse_rfc3339(a);
  auto y = parse_rfc3339(b);
  if (!x || !y) return false;
  return std::pair(x->unix_seconds, x->nanoseconds) < std::pair(y->unix_seconds, y->nanoseconds);
}

// Clears a start or an end that lies before the attempt instead of moving it; equal times stay.
// Without a readable attempt time there is nothing to compare with.
void normalize_history_session_times(sessionhistory::Session& r) {
  if (!parse_rfc3339(r.attempt_started_at)) return;
  if (!r.started_at.empty() && before(r.started_at, r.attempt_started_at)) r.started_at.clear();
  if (!r.ended_at.empty() && before(r.ended_at, r.attempt_started_at)) r.ended_at.clear();
}

}  // namespace

// Failure is tested on all three sources before pending, so a failed release in the pairing error
// outranks a pending one in the connection error.
std::string history_input_code(const Snapshot& s) {
  const std::string custody = custody_status(s);
  if (has_input_release_failure(s.connection.error) || has_input_release_failure(s.pairing.error) ||
      custody == remoteinput::kStatusUnresolved) {
    return std::string(kCodeReleaseFailed);
  }
  if (has_input_release_pending(s.connection.error) || has_input_release_pending(s.pairing.error) ||
      custody == remoteinput::kStatusPending) {
    return std::string(kCodeReleasePending);
  }
  return {};
}

// Release codes come before the phases: a session still running with a pending release gets 4,
// above a failed pairing with 3.
int history_observer_severity(const Snapshot& s) {
  std::string input = history_input_code(s);
  if (input == kCodeReleaseFailed) return 5;
  if (input == kCodeReleasePending) return 4;
  if (pairing_snapshot_failed(s)) return 3;
  return pairing_snapshot_terminal(s) ? 2 : 1;
}

bool pairing_snapshot_terminal(const Snapshot& s) {
  return sessionhistory::is_terminal_phase(connection_phase(s)) ||
         sessionhistory::is_terminal_phase(pairing_phase(s));
}

bool pairing_snapshot_failed(const Snapshot& s) {
  return connection_phase(s) == sessionhistory::kPhaseFailed ||
         pairing_phase(s) == sessionhistory::kPhaseFailed;
}

Snapshot merge_history_observer_snapshot(const Snapshot& old_snapshot, const Snapshot& next) {
  // Strictly less, so on a tie the newer snapshot is kept. An old "failed" (3) survives a later
  // plain end (2).
  const bool keep_old = history_observer_severity(next) < history_observer_severity(old_snapshot);
  Snapshot kept = keep_old ? old_snapshot : next;
  const Snapshot& other = keep_old ? next : old_snapshot;
  auto& c = kept.connection;
  const auto& o = other.connection;
  // Telemetry is taken whole or not at all: when both sides have one, that of the kept snapshot
  // stands, even if the other counted more.
  if (!c.network_telemetry) c.network_telemetry = o.network_telemetry;
  if (!c.active_since) c.active_since = o.active_since;
  // The larger count and not the sum, as both snapshots describe the same session: 500 and 800
  // give 800. A missing count never replaces a known one.
  auto larger = [](std::optional<uint64_t>& a, const std::optional<uint64_t>& b) {
    if (b && (!a || *b > *a)) a = b;
  };
  larger(c.payload_sent_bytes, o.payload_sent_bytes);
  larger(c.payload_received_bytes, o.payload_received_bytes);
  return kept;
}

// Starts from an empty Snapshot and copies field by field, so a field added to Snapshot later
// stays out of the history until it is copied here too.
Snapshot sanitize_history_observer_snapshot(const Snapshot& s) {
  Snapshot out;
  const std::string& id = s.connection.id;
  // An id that is too long is left out, not cut, since two cut ids could become equal.
  // admit_locked then counts the session under kInvalidHistoryId.
  if (!id.empty() && id.size() <= sessionhistory::kMaxSessionIdSize) out.connection.id = id;
  out.connection.feature = s.connection.feature;
  out.connection.action = s.connection.action;
  out.connection.phase = s.connection.phase;
  out.connection.error = connection_error_code_of_text(s.connection.error);
  // Must follow the line above, whose general code it replaces. It also brings a release problem
  // known only from the pairing error into the connection error.
  if (std::string input = history_input_code(s); !input.empty()) out.connection.error = input;
  out.pairing.phase = s.pairing.phase;
  out.pairing.error = connection_error_code_of_text(s.pairing.error);
  out.connection.input_custody = remoteinput::redact_custody_snapshot(s.connection.input_custody);
  out.connection.active_since = s.connection.active_since;
  out.connection.payload_sent_bytes = s.connection.payload_sent_bytes;
  out.connection.payload_received_bytes = s.connection.payload_received_bytes;
  if (const auto& t = s.connection.network_telemetry) {
    // A new object, so the source's telemetry stays unchanged. All ports become one entry, and
    // telemetry_totals gives the same sums for the copy as for the source.
    auto kept = std::make_shared<networksession::Telemetry>();
    kept->started_at = t->started_at;
    kept->ended_at = t->ended_at;
    auto [sent, received] = telemetry_totals(*t);
    networksession::PortStats total;
    total.sent = sent;
    total.received = received;
    kept->ports.emplace("total", total);
    out.connection.network_telemetry = std::move(kept);
  }
  return out;
}

// The first match wins: a forced close gives kReasonStopped even when the snapshot also carries an
// error, but a release code still goes before it.
std::string history_end_reason(const Snapshot& s, std::string_view phase, bool forced_closed) {
  if (std::string input = history_input_code(s); !input.empty()) return input;
  if (forced_closed) return std::string(kReasonStopped);
  if (!s.pairing.error.empty()) return connection_error_code_of_text(s.pairing.error);
  if (!s.connection.error.empty()) return connection_error_code_of_text(s.connection.error);
  if (phase == "closed") return std::string(kReasonClosed);
  if (phase == "failed") return std::string(kReasonFailed);
  return std::string(kReasonEnded);
}

std::pair<sessionhistory::Session, bool> history_session(const Snapshot& s, WallTime observed,
                                                         bool forced_closed) {
  sessionhistory::Session r;
  r.session_id = s.connection.id;
  r.feature = std::string(desktopconnection::feature_text(s.connection.feature));
  r.action = std::string(desktopconnection::action_text(s.connection.action));
  const std::string input = history_input_code(s);
  // A release problem makes the record failed, and so ended, even if the connection is active or
  // was closed by force.
  if (!input.empty()) {
    r.phase = sessionhistory::kPhaseFailed;
  } else if (forced_closed) {
    r.phase = "closed";
  } else {
    r.phase = connection_phase(s);
    if (r.phase.empty()) r.phase = "starting";
    if (pairing_phase(s) == sessionhistory::kPhaseFailed) r.phase = sessionhistory::kPhaseFailed;
  }
  const bool ending = forced_closed || r.phase == "closed" || r.phase == "failed";
  const auto& t = s.connection.network_telemetry;
  const std::string now = format_rfc3339(observed);
  // The activation time keeps the start of a session that ended between two observations.
  // A clock set back since then cannot put the start after this observation.
  std::optional<WallTime> active_since;
  if (set_time(s.connection.active_since))
    active_since = std::min(*s.connection.active_since, observed);
  // The attempt starts at the telemetry's time, else at the activation, else at this observation,
  // so it is always filled.
  if (t && set_time(t->started_at)) {
    r.attempt_started_at = format_rfc3339(*t->started_at);
  } else {
    r.attempt_started_at = format_rfc3339(active_since.value_or(observed));
  }
  if (active_since) {
    r.started_at = format_rfc3339(*active_since);
  } else if (r.phase == "active" || r.phase == "connected") {
    r.started_at = now;
  }
  if (ending) {
    r.ended_at = t && set_time(t->ended_at) ? format_rfc3339(*t->ended_at) : now;
    r.end_reason = history_end_reason(s, r.phase, forced_closed);
  }
  // An absent value leaves the total absent, which keeps "unknown" apart from 0. Telemetry of 100
  // and video of 40 give 140.
  auto add = [](std::optional<uint64_t>& total, std::optional<uint64_t> v) {
    if (v) total = saturating_add(total.value_or(0), *v);
  };
  if (t) {
    auto [sent, received] = telemetry_totals(*t);
    add(r.sent_bytes, sent);
    add(r.received_bytes, received);
  }
  add(r.sent_bytes, s.connection.payload_sent_bytes);
  add(r.received_bytes, s.connection.payload_received_bytes);
  // Comes last because it compares the finished times: an activation at 10:00:00 with telemetry
  // from 10:00:05 loses its start.
  normalize_history_session_times(r);
  return {std::move(r), ending};
}

// ---- the delivery ----

void HistoryDelivery::mark_unconfirmed_locked(const std::string& id) {
  // The set keeps distinct ids, while the count below rises on each call, also for an id already
  // known. A new id that finds the set full only raises the overflow flag, and owns_terminal then
  // claims every non-empty id.
  if (!unconfirmed_ids_.contains(id)) {
    if (unconfirmed_ids_.size() < kMaxUnconfirmedIds) {
      unconfirmed_ids_.insert(id);
    } else {
      unconfirmed_overflow_ = true;
    }
  }
  ++unconfirmed_count_;
}

void HistoryDelivery::signal() {
  // A wake-up already queued covers this one.
  ignore_result(wake_.try_push(true), "a wake-up already queued does as well");
}

std::optional<HistoryDelivery::Admitted> HistoryDelivery::admit_locked(Snapshot clean) {
  if (clean.connection.id.empty()) {
    mark_unconfirmed_locked(std::string(kInvalidHistoryId));
    return std::nullopt;
  }
  std::string id = clean.connection.id;
  // The context is also checked here, so new snapshots are refused before run has noticed the end.
  // stopping_ is not reset afterwards.
  if (ctx_.done()) stopping_ = true;
  if (stopping_) {
    // The waiting snapshot goes too, as its final one can no longer be accepted; the id is counted
    // as lost instead.
    awaiting_.erase(id);
    mark_unconfirmed_locked(id);
    return std::nullopt;
  }
  return Admitted{std::move(id), std::move(clean)};
}

void HistoryDelivery::enqueue(const Snapshot& s) {
  if (s.connection.id.empty()) return;
  Snapshot clean = sanitize_history_observer_snapshot(s);
  bool wake = false;
  {
    MutexLock lock(mu_);
    auto admitted = admit_locked(std::move(clean));
    if (!admitted) return;
    auto& [id, snapshot] = *admitted;
    if (auto it = awaiting_.find(id); it != awaiting_.end()) {
      // The waiting snapshot is passed as the older one, so the final one wins a tie and still
      // gains the telemetry or activation time it lacks.
      snapshot = merge_history_observer_snapshot(it->second, snapshot);
      awaiting_.erase(it);
    }
    if (auto it = pending_.find(id); it != pending_.end()) {
      // Merged in place without a second entry in order_, so the session keeps its turn and take
      // finds each id once.
      it->second = merge_history_observer_snapshot(it->second, snapshot);
      wake = true;
    } else if (pending_.size() < kMaxPendingSessions) {
      pending_.emplace(id, std::move(snapshot));
      order_.push_back(id);
      wake = true;
    } else {
      mark_unconfirmed_locked(id);
    }
  }
  // Signalled after the lock is released, so the woken task does not run straight into it.
  if (wake) signal();
}

void HistoryDelivery::enqueue_provisional(const Snapshot& s) {
  if (s.connection.id.empty()) return;
  Snapshot clean = sanitize_history_observer_snapshot(s);
  bool wake = false;
  {
    MutexLock lock(mu_);
    auto admitted = admit_locked(std::move(clean));
    if (!admitted) return;
    auto& [id, snapshot] = *admitted;
    // An id already counted as lost does not wait again. enqueue has no such test, so its final
    // snapshot can still be written.
    if (unconfirmed_ids_.contains(id)) return;
    if (auto it = pending_.find(id); it != pending_.end()) {
      it->second = merge_history_observer_snapshot(it->second, snapshot);
      wake = true;
    } else if (in_flight_.contains(id)) {
      // Its final snapshot is already with the writer; kept in awaiting_, this one would have
      // nothing to wait for.
      return;
    } else if (auto a = awaiting_.find(id); a != awaiting_.end()) {
      a->second = merge_history_observer_snapshot(a->second, snapshot);
    } else if (awaiting_.size() < kMaxAwaitingSessions) {
      awaiting_.emplace(id, std::move(snapshot));
    } else {
      mark_unconfirmed_locked(id);
    }
  }
  if (wake) signal();
}

std::optional<Snapshot> HistoryDelivery::take() {
  MutexLock lock(mu_);
  if (order_.empty()) return std::nullopt;
  std::string id = std::move(order_.front());
  order_.pop_front();
  // Used without a check: each id in order_ has its entry in pending_, since both are added and
  // removed under the same lock.
  auto it = pending_.find(id);
  Snapshot s = std::move(it->second);
  pending_.erase(it);
  // Marked within the same lock as the removal, so owns_terminal sees no gap between queued and
  // being written.
  in_flight_.insert(std::move(id));
  return s;
}

// The write runs without the lock, so observers can go on. Afterwards the id leaves in_flight_
// and, on an error, becomes unconfirmed in one locked step.
void HistoryDelivery::deliver(const Snapshot& s) {
  Status written = write_(s);
  MutexLock lock(mu_);
  in_flight_.erase(s.connection.id);
  if (!written) mark_unconfirmed_locked(s.connection.id);
}

void HistoryDelivery::run(const Context& ctx) {
  while (!ctx.done()) {
    // The queue is emptied before each wait, which is why a single stored wake-up is enough for
    // many snapshots.
    if (auto s = take()) {
      deliver(*s);
      continue;
    }
    // Ends with an error once the context has ended; the loop then sees it.
    ignore_result(wake_.pop(ctx),
                  "ends with an error once the context has ended, which the loop sees next");
  }
  stop_and_drain();
}

void HistoryDelivery::stop_and_drain() {
  {
    MutexLock lock(mu_);
    // Set before draining, so nothing new is admitted and the loop below comes to an end.
    // Snapshots in awaiting_ are not written, and keep unconfirmed() true.
    stopping_ = true;
  }
  while (auto s = take()) deliver(*s);
}

bool HistoryDelivery::unconfirmed() {
  MutexLock lock(mu_);
  return unconfirmed_count_ != 0 || !pending_.empty() || !awaiting_.empty() || !in_flight_.empty();
}

bool HistoryDelivery::owns_terminal(std::string_view id) {
  if (id.empty()) return false;
  MutexLock lock(mu_);
  if (pending_.contains(id) || in_flight_.contains(id) || awaiting_.contains(id)) return true;
  // Once an id could not be remembered, a "no" could be wrong for any id, so the answer is yes for
  // all.
  if (unconfirmed_overflow_) return true;
  return unconfirmed_ids_.contains(id);
}

// Counts losses, not distinct sessions: an id lost twice adds two.
uint64_t HistoryDelivery::unconfirmed_count() {
  MutexLock lock(mu_);
  return unconfirmed_count_;
}

}  // namespace cadrem::desktopcontrol
