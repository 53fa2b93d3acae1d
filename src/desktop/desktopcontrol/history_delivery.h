// History delivery: ended pairings reach the session history through one bounded queue that
// the pairing manager feeds as its terminal observer, and one task writes them. A snapshot is
// reduced first to identifiers, phases, public codes, a telemetry total, the activation time and
// the video byte counts.
//
// Memory is bounded: at most 64 final snapshots wait for writing, 256 provisional ones for
// their final snapshot, and 256 identifiers are remembered as lost. Every session that could
// not be confirmed as stored counts, and the count never goes down in a run.
//
// Locks: the delivery's own lock guards only its maps and flags; it is never held while
// writing, and the observer never waits (a wake-up already queued is not queued again).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/thread_annotations.h"
#include "orchestration/desktoppairing/view.h"
#include "orchestration/sessionhistory/session.h"

namespace cadrem::desktopcontrol {

using desktoppairing::Snapshot;

inline constexpr size_t kMaxPendingSessions = 64;
inline constexpr size_t kMaxAwaitingSessions = 256;
inline constexpr size_t kMaxUnconfirmedIds = 256;
inline constexpr std::string_view kInvalidHistoryId = "history-invalid";

inline constexpr std::string_view kHistoryUnavailable = "CONNECTION_HISTORY_UNAVAILABLE";
inline constexpr std::string_view kHistoryLogUnconfirmed = "CONNECTION_HISTORY_LOG_UNCONFIRMED";
inline constexpr std::string_view kHistoryUnconfirmed = "CONNECTION_HISTORY_UNCONFIRMED";

// The end reasons only the history gives.
inline constexpr std::string_view kReasonStopped = "CONNECTION_STOPPED";
inline constexpr std::string_view kReasonClosed = "CONNECTION_CLOSED";
inline constexpr std::string_view kReasonFailed = "CONNECTION_FAILED";
inline constexpr std::string_view kReasonEnded = "CONNECTION_ENDED";

// A remote-input release problem of either error or of the custody: the release code or empty.
std::string history_input_code(const Snapshot& s);
// 5 release failed, 4 release pending, 3 failed, 2 otherwise ended, 1 running.
int history_observer_severity(const Snapshot& s);
// The phase or the pairing phase is final.
bool pairing_snapshot_terminal(const Snapshot& s);
// The phase or the pairing phase is "failed".
bool pairing_snapshot_failed(const Snapshot& s);
// The more severe of the two (the newer on a tie), with the other's telemetry and activation
// time when it has none, and the larger video byte counts.
Snapshot merge_history_observer_snapshot(const Snapshot& old_snapshot, const Snapshot& next);
// Identity, phases, public codes, the redacted custody, a telemetry total, the activation time
// and the video byte counts; an id over 128 bytes becomes empty.
Snapshot sanitize_history_observer_snapshot(const Snapshot& s);

std::string history_end_reason(const Snapshot& s, std::string_view phase, bool forced_closed);
// The record of one observation, and whether it ends the session. The bytes are the telemetry's
// and the video's together; an activation time is the start, and the attempt's when no
// telemetry gives one.
std::pair<sessionhistory::Session, bool> history_session(const Snapshot& s, WallTime observed,
                                                         bool forced_closed);

class HistoryDelivery {
 public:
  // `write` stores one ended snapshot; an error leaves the session unconfirmed. `ctx` ends the
  // delivery: afterwards nothing new is accepted.
  HistoryDelivery(Context ctx, std::function<Status(const Snapshot&)> write)
      : ctx_(std::move(ctx)), write_(std::move(write)) {}

  // The terminal observer: the final snapshot of an ended pairing.
  void enqueue(const Snapshot& s);
  // A snapshot of a pairing that may not have published its final one yet; it is only kept
  // until that arrives, never written by itself.
  void enqueue_provisional(const Snapshot& s);
  // Writes one after the other until `ctx` ends, then what is still pending.
  void run(const Context& ctx);
  void stop_and_drain();

  // Something is queued, waiting, being written, or was lost.
  bool unconfirmed();
  // Whether the delivery, not a direct record, writes this id's ended session.
  bool owns_terminal(std::string_view id);
  uint64_t unconfirmed_count();

 private:
  struct Admitted {
    std::string id;
    Snapshot snapshot;
  };
  // Steps shared by both entries, on a sanitised snapshot; nothing when it was refused.
  std::optional<Admitted> admit_locked(Snapshot clean) REQUIRES(mu_);
  void mark_unconfirmed_locked(const std::string& id) REQUIRES(mu_);
  void signal();
  std::optional<Snapshot> take();
  void deliver(const Snapshot& s);

  const Context ctx_;
  const std::function<Status(const Snapshot&)> write_;
  Queue<bool> wake_{1};

  Mutex mu_;
  std::map<std::string, Snapshot, std::less<>> pending_ GUARDED_BY(mu_);
  std::map<std::string, Snapshot, std::less<>> awaiting_ GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> in_flight_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> unconfirmed_ids_ GUARDED_BY(mu_);
  bool unconfirmed_overflow_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t unconfirmed_count_ GUARDED_BY(mu_) = 0;
};

}  // namespace cadrem::desktopcontrol
