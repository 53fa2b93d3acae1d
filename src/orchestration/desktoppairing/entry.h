// One pairing: its context and signals, what it started with, and its view, secrets and route
// state under its own lock. Private to the package. The entry keeps its state to itself: the
// manager and the routes find an entry and call its verbs, and every verb that reads or writes
// the state takes the lock itself. What is fixed at the start (mode, action, expiry, the remember
// request and how the joiner's input came) is read without it.
//
// Locks: an entry's lock is the innermost of the manager's; no verb calls into the manager.
// Under it only the registry's stop (`settle`), the words exchange's approval and code entry and
// the entropy source (`confirm`) run; route cancels and the words exchange's close run after it
// is released. The terminal verbs are called with the manager's lock held, which makes keeping
// a snapshot and handing it to the observer one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/random.h"
#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktoppairing/failure.h"
#include "orchestration/desktoppairing/manager.h"
#include "orchestration/desktoppairing/route.h"
#include "orchestration/desktoppairing/view.h"
#include "pairing/shortpairing/session.h"
#include "pairing/shortpairing/words.h"
#include "peer/connectionprobe/connectionprobe.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::desktoppairing {

// An invitation secret's size, and the words route's delivered one's.
inline constexpr size_t kSecretSize = 32;

// What a pairing starts with.
struct EntryStart {
  Mode mode = Mode::kSsh;
  Action action = Action::kProvide;
  std::string endpoint;
  Expiry expires{};
  SecretBytes secret;
  View view;
  std::optional<RememberRequest> remember;
  bool via_words = false;
  bool temporary_saved_link = false;
  Path path = Path::kNone;
  std::string saved_id;
  std::optional<int64_t> authorization_expires_at;
  // The connection counts against the registry's limits while this pairing still tears down
  // its link: held from the start until the worker lets it go.
  std::shared_ptr<void> connection_hold;
};

class Entry {
 public:
  Entry(Context ctx, Canceler cancel, EntryStart start);
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // ---- fixed at the start ----
  const Context& context() const { return ctx_; }
  const Canceler& canceler() const { return cancel_; }
  void cancel() const { cancel_(); }
  Mode mode() const { return mode_; }
  Action action() const { return action_; }
  bool creator() const { return action_ == Action::kProvide; }
  const Expiry& expires() const { return expires_; }
  const std::optional<RememberRequest>& remember() const { return remember_; }
  // A joiner that typed words, not a link.
  bool via_words() const { return via_words_; }
  // A joiner's link asked to be remembered though this device did not: the enrolment is declined.
  bool temporary_saved_link() const { return temporary_saved_link_; }

  // ---- signals ----
  // The worker has finished.
  const Event& done() const { return done_; }
  void mark_done() { done_.set(); }
  // The entry left the map, or the manager closed: its timer gives up.
  const Event& retired() const { return retired_; }
  void retire() { retired_.set(); }
  // Set once the peer's persistence intent of the words route is stored, or will never be.
  const Event& short_intent_done() const { return short_intent_done_; }
  // The worker has finished with its link: the connection no longer needs to count for it.
  void release_connection();

  // ---- what the page and the manager read ----
  // The pairing's part of its snapshot beside the connection's, with the time left on `clock`.
  Snapshot snapshot(desktopconnection::Snapshot connection, const SteadyClock& clock) const;
  // The snapshot from the entry alone, for a connection the registry no longer knows: the
  // connection's phase stands for the pairing's final one.
  Snapshot own_snapshot(const std::string& id) const;
  View view() const;
  bool claimed() const;
  // The pairing was stopped, or its feature ended in order.
  bool closed() const;
  bool can_retry() const;
  std::string error() const;
  std::string saved_id() const;
  std::string endpoint() const;
  // Copies of the invitation secret and the words (empty when there are none).
  SecretBytes secret() const;
  std::string words() const;
  Path path() const;

  // What a retry starts again with; "PAIRING_INVITATION_EXPIRED" unless the pairing failed, can
  // be retried and has not expired on `clock`.
  struct RetryCopy {
    SecretBytes secret;
    std::string words;
    std::string link;
    std::string endpoint;
  };
  Result<RetryCopy> retry_copy(const SteadyClock& clock) const;

  // ---- the routes ----
  // Claims the connection for `route`: "PAIRING_PATH_CLAIMED" when the other route owns it.
  // The link route's claim cancels the words route.
  Status claim(Path route);
  // The payload channel is open: authenticated for a screen or remote connection.
  void mark_authenticated();
  // The feature is ready: the pairing no longer expires and cannot be retried.
  void mark_claimed();
  // The phase, unless the pairing was stopped.
  void set_phase(ViewPhase phase);
  // The feature is ready: phase "connected" (unless stopped), claimed, nothing of the invitation
  // shown.
  void show_connected();
  // The feature ended in order: phase "closed".
  void show_closed();
  // The SSH profile is agreed: claimed, phase "confirming", no retry and nothing of the
  // invitation shown, and the words exchange closed; "PAIRING_INVITATION_EXPIRED" once the
  // pairing has expired.
  Status claim_profile(const SteadyClock& clock);

  // The provider's two routes: the cancel functions of each, while they race.
  void set_race(Canceler link, Canceler words);
  // The race is over: the cancel functions go; the route that owns the connection.
  Path end_race();

  // ---- the words exchange ----
  // The exchange while it runs; what Confirm answers to. Null when it has ended.
  void set_short_session(std::shared_ptr<shortpairing::Session> session);
  // Closes the exchange, if one runs (after the lock is released).
  void close_short_session();
  // The joiner's code, or the provider's approval: the provider draws the secret it delivers
  // from `entropy`, and the link route is cancelled.
  Status confirm(std::string_view value, EntropySource& entropy);
  // The view follows the exchange unless the pairing has moved past it.
  void show_words(const shortpairing::Snapshot& s);
  // The peer's persistence intent, stored once.
  void set_short_intent(const shortpairing::PersistenceIntent& intent);
  // The joiner's delivered secret and the provider's intent.
  void set_delivered(SecretBytes secret, const shortpairing::PersistenceIntent& intent);
  // A copy of the secret the provider approved with.
  SecretBytes short_secret() const;
  // The words route is over: the race's cancel functions go and the delivered secret is wiped.
  void finish_short_intent();
  // Whether the pairing remembers its peer: the local request, unless the peer on the words
  // route did not request it (waited for while `ctx` runs).
  Result<std::optional<RememberRequest>> negotiated_remember(const Context& ctx) const;

  // ---- the end ----
  // The worker's end with the routes' result: a failure is published (and the connection
  // stopped, under the lock) unless the pairing was stopped and the failure is no input-safety
  // stop; else, unless stopped, the pairing is connected and its secret goes.
  void settle(const Status& result, const SteadyClock& clock,
              desktopconnection::Registry* connections, std::string_view id);
  // At the expiry: whether the pairing still waited; if so its error is set and retrying ends.
  bool expire();
  // The expiry has passed: no retry, and `clean_up`.
  void end_retry();
  // The secret is wiped and the endpoint cleared unless the pairing can still be retried.
  void clean_up();
  // Stopped: phase "closed", no retry, nothing of the invitation shown.
  void show_stopped();
  // A reconnection's end, unless stopped: phase "failed" with the text `failure` gives (it sees
  // whether the pairing was claimed), else "closed".
  void show_end(const std::function<std::optional<std::string>(bool claimed)>& failure);
  // A remembered connection's grant is bound to this pairing, which no longer expires.
  void bind_grant(const std::string& grant_id, int64_t expires_at);

  // ---- connection measurement ----
  // The open link's peer while the feature runs.
  void set_peer(std::shared_ptr<webrtcpeer::Peer> peer);
  // Forgets `peer` unless a later link replaced it.
  void clear_peer(const std::shared_ptr<webrtcpeer::Peer>& peer);
  struct Probe {
    std::shared_ptr<webrtcpeer::Peer> peer;
    std::shared_ptr<connectionprobe::Session> session;
  };
  // The peer, and the measurement session, made by the first measurement.
  Probe probe_session(const Clock& wall, const SteadyClock& clock);
  // The measurement session, if one was made.
  std::shared_ptr<connectionprobe::Session> probe() const;

  // ---- the published end (the manager's lock held) ----
  // Keeps the final snapshot once; false when one was kept before. `delivered`: the observer is
  // handed it now.
  bool keep_terminal(Snapshot s, bool delivered);
  // The kept snapshot not yet handed to an observer, now marked as handed.
  std::optional<Snapshot> take_undelivered();
  std::optional<Snapshot> terminal_snapshot() const;

 private:
  FailureFields failure_fields() REQUIRES(mu_) {
    return {view_, authenticated_, claimed_, expires_.steady};
  }
  void clean_up_locked() REQUIRES(mu_);
  void set_short_intent_locked(const shortpairing::PersistenceIntent& intent) REQUIRES(mu_);

  const Context ctx_;
  const Canceler cancel_;
  const Mode mode_;
  const Action action_;
  const Expiry expires_;
  const std::optional<RememberRequest> remember_;
  const bool via_words_;
  const bool temporary_saved_link_;
  Event done_;
  Event retired_;
  Event short_intent_done_;

  mutable Mutex mu_;
  View view_ GUARDED_BY(mu_);
  SecretBytes secret_ GUARDED_BY(mu_);
  std::string endpoint_ GUARDED_BY(mu_);
  bool claimed_ GUARDED_BY(mu_) = false;
  bool authenticated_ GUARDED_BY(mu_) = false;
  std::string saved_id_ GUARDED_BY(mu_);
  std::optional<int64_t> authorization_expires_at_ GUARDED_BY(mu_);
  std::shared_ptr<shortpairing::Session> short_session_ GUARDED_BY(mu_);
  SecretBytes short_secret_ GUARDED_BY(mu_);
  std::optional<Canceler> link_cancel_ GUARDED_BY(mu_);
  std::optional<Canceler> words_cancel_ GUARDED_BY(mu_);
  Path path_ GUARDED_BY(mu_);  // the route that owns the connection; once set it never changes
  std::optional<shortpairing::PersistenceIntent> short_intent_
      GUARDED_BY(mu_);  // the peer's, on the words route
  std::shared_ptr<webrtcpeer::Peer> peer_
      GUARDED_BY(mu_);  // the open link's, while the feature runs
  std::shared_ptr<connectionprobe::Session> probe_
      GUARDED_BY(mu_);  // made by the first measurement
  std::shared_ptr<void> connection_hold_ GUARDED_BY(mu_);
  // The published end; written and read with the manager's lock held as well.
  std::optional<Snapshot> terminal_snapshot_ GUARDED_BY(mu_);
  bool terminal_delivered_ GUARDED_BY(mu_) = false;
};

}  // namespace cadrem::desktoppairing
