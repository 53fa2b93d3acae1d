// The pairing manager: turns one request of the page (provide, join with a link, join with
// three words) into a pairing and a feature connection. A provider draws a 32-byte invitation
// secret and three words and shows them as a link, QR frames and the words; a joiner brings a
// link or words. Each pairing is known by the identifier of the connection it registers with
// the connection registry, and runs one worker task until a route has handed the connection
// over or failed. An ended pairing publishes one redacted snapshot to the terminal observer.
//
// Locks: `mu_` (the map, the observer and the entries' published ends) before an entry's lock,
// never the reverse. Under `mu_` only the registry's state is read (the prune); under an entry's
// lock the registry may be stopped, so nothing the registry calls back may take a lock of this
// manager. An entry's state is reached only through its verbs, which take its lock themselves.
// The observer and the registry's start are called with no lock held. Every task (workers, their
// timers and watchers) belongs to `tasks_` and is joined when the manager goes.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktoppairing/route.h"
#include "orchestration/desktoppairing/view.h"
#include "pairing/savedconnection/environment.h"
#include "pairing/savedconnection/grant.h"
#include "pairing/savedconnection/store.h"
#include "peer/connectionprobe/connectionprobe.h"
#include "peer/nativepairing/link.h"
#include "peer/rendezvous/url.h"

namespace cadrem::desktoppairing {

inline constexpr std::chrono::seconds kInvitationLifetime{300};
inline constexpr std::chrono::seconds kRemoteStopWait{3};

struct Environment {
  const SteadyClock& clock;  // expiries, timers and the stop wait
  const Clock& wall;         // what expiry times show and links carry
  EntropySource& entropy;    // invitation secrets
  Routes routes;             // the link and words routes below when empty
  // How long an invitation lasts; tests shorten it.
  std::chrono::nanoseconds invitation_lifetime = kInvitationLifetime;
};

// The local request to remember the peer.
struct RememberRequest {
  int64_t expires_at = 0;  // the saved grant's expiry in Unix seconds; 0 for a joiner
};

struct Expiry {
  WallTime wall;      // what links and the page show
  SteadyTime steady;  // what timers and the expiry decisions run on
};

class Entry;
class SavedResponder;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // `connections` may be null: the pairings then cannot stop their connections.
  static std::shared_ptr<Manager> create(Context ctx,
                                         std::shared_ptr<desktopconnection::Registry> connections,
                                         nativepairing::Config config, Environment env);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Closes and waits for every task.
  ~Manager();

  // `input` is the joiner's link or words; a provider's is ignored.
  Result<Snapshot> start(std::string_view mode, std::string_view action, std::string_view endpoint,
                         std::string_view input);
  Result<Snapshot> state(std::string_view id);
  // Every pairing whose state can be read, in no particular order.
  std::vector<Snapshot> snapshots();
  // The words step: the provider's approval (the value is ignored) or the joiner's code.
  Status confirm(std::string_view id, std::string_view value);
  Status stop(std::string_view id);
  // A failed pairing again, under a new identifier, with the same secret, words and expiry.
  Result<Snapshot> retry(std::string_view id);
  // Stops every pairing without waiting for its worker.
  void close();
  // The first registration wins; snapshots published before it are handed to it once.
  void register_terminal_observer(std::function<void(const Snapshot&)> observer);
  // The published final snapshot of a pairing, if it has one.
  std::optional<Snapshot> terminal_snapshot(std::string_view id);
  // Waits, up to `bound`, for the pairing's worker to finish (true at once for an unknown id).
  bool wait_ended(std::string_view id, std::chrono::milliseconds bound);

  // ---- remembered connections (saved.cpp, responder.cpp) ----
  // The first store configured stays.
  void configure_saved(savedconnection::Store store);
  // A pairing that also asks the peer to remember this device for `feature`; a provider's
  // `expiry` is one of the store's choices ("1h" ... "permanent"), a joiner's is not used.
  Result<Snapshot> start_remembered(std::string_view feature, std::string_view action,
                                    std::string_view endpoint, std::string_view input,
                                    std::string_view expiry);
  // No error for an unknown connection or one without a grant; else whether its grant is usable.
  Status check_saved(std::string_view id);
  // A live session of the grant, else the last ended one seen.
  std::optional<Snapshot> saved_session(std::string_view grant_id);
  // Stops every pairing bound to the grant.
  void stop_saved(std::string_view grant_id);
  // Reconnects a saved grant: through the background responder when one runs, else directly.
  Result<Snapshot> resume(std::string_view grant_id);
  // Decides whether a session may start on a grant (a copy of it).
  using SavedValidate = std::function<Status(const savedconnection::Grant&)>;
  // Sees a background session's snapshot when it starts, becomes active and ends.
  using SavedObserver = std::function<void(const Snapshot&)>;
  // Starts the background responder once, while `ctx` runs and a store is configured.
  void start_saved_responder(const Context& ctx, SavedValidate validate, SavedObserver on_session);

  // ---- connection measurement (measurement.cpp) ----
  // A latency or throughput measurement over the pairing's open link, authorized while its
  // connection is active; the manager's context without `ctx`.
  Result<connectionprobe::Result> measure_connection(const Context& ctx, std::string_view id,
                                                     std::string_view kind);
  Result<connectionprobe::Result> measure_connection(std::string_view id, std::string_view kind);
  // Ends a running measurement; no error when none runs.
  Status cancel_connection_measurement(std::string_view id);

 private:
  Manager(Context ctx, std::shared_ptr<desktopconnection::Registry> connections,
          nativepairing::Config config, Environment env);

  struct StartArgs {
    Mode mode;
    Action action;
    std::string endpoint;
    std::string input;
    SecretBytes previous;
    std::string previous_words;
    std::optional<Expiry> expires;
    std::optional<RememberRequest> remember;
  };
  Result<Snapshot> start_with(StartArgs args);
  std::shared_ptr<Entry> find(std::string_view id);
  void prune_ended_locked() REQUIRES(mu_);
  void run_worker(std::string id, std::shared_ptr<Entry> e);
  Status run_routes(const std::string& id, const std::shared_ptr<Entry>& e);
  void watch_expiry(std::shared_ptr<Entry> e, bool cancels);
  void finish_entry(const std::string& id, const std::shared_ptr<Entry>& e);
  void publish_terminal(const std::string& id, const std::shared_ptr<Entry>& e);
  Status stop_connection(std::string_view id);

  // ---- the routes (courier_route.cpp, words_route.cpp, routes.cpp, ssh_profile.cpp) ----
  // The link and words routes below in place of the empty ones of `given`.
  Routes with_real_routes(Routes given);
  // Connects with `secret` and hands the payload channel over: the link route, and the words
  // route once its exchange delivered the secret.
  Status run_courier(const Context& ctx, const std::string& id, const std::shared_ptr<Entry>& e,
                     SecretBytes secret, bool creator, Path route);
  Status run_words(const Context& ctx, const std::string& id, const std::shared_ptr<Entry>& e,
                   bool creator);
  Status run_established(const Context& ctx, const std::string& id, const std::shared_ptr<Entry>& e,
                         std::shared_ptr<MessageChannel> channel, bool creator);
  Status ssh_profile(const Context& ctx, const std::string& id, const std::shared_ptr<Entry>& e,
                     MessageChannel& channel, bool creator);
  Status enroll_saved(const Context& ctx, const std::string& id, const std::shared_ptr<Entry>& e,
                      MessageChannel& channel, int64_t expires_at);

  // ---- remembered connections ----
  friend class SavedResponder;
  std::optional<savedconnection::Store> saved_store();
  void watch_saved(const Context& ctx, std::string id, std::string grant_id, Canceler cancel);
  Status validate_saved_grant_endpoint(const savedconnection::Grant& grant);
  // Registers the grant's connection and its entry (phase "confirming"), whose context derives
  // from `parent` (the manager's without one); the connection's id.
  Result<std::string> start_saved_entry(const savedconnection::Grant& grant,
                                        std::optional<Context> parent);
  Status run_saved(const Context& ctx, const std::string& id, const std::shared_ptr<Entry>& e,
                   const savedconnection::Grant& grant);

  // ---- connection measurement ----
  // Serves the peer's probes until the returned stop function is called.
  std::function<void()> attach_connection_probe(const Context& ctx, const std::string& id,
                                                const std::shared_ptr<Entry>& e,
                                                std::shared_ptr<webrtcpeer::Peer> peer);
  connectionprobe::Authorize probe_authorize(std::string id);

  const Context ctx_;
  const std::shared_ptr<desktopconnection::Registry> connections_;
  const nativepairing::Config config_;
  const SteadyClock& clock_;
  const Clock& wall_;
  EntropySource& entropy_;
  // The clocks and entropy of the saved-connection exchanges.
  savedconnection::Environment saved_env() const { return {wall_, clock_, entropy_}; }
  const Routes routes_;
  const std::chrono::nanoseconds invitation_lifetime_;

  Mutex saved_mu_ ACQUIRED_BEFORE(mu_);
  std::optional<savedconnection::Store> saved_ GUARDED_BY(saved_mu_);
  std::shared_ptr<SavedResponder> background_ GUARDED_BY(saved_mu_);

  Mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_ GUARDED_BY(mu_);
  std::function<void(const Snapshot&)> terminal_observer_ GUARDED_BY(mu_);

  TaskGroup tasks_;  // last: joined before the members above go
};

}  // namespace cadrem::desktoppairing
