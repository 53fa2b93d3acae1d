// Saved-connection methods: the remembered devices' grants as the page lists, reconnects and
// changes them, and the supervision of the background responder that answers the other devices.
// The store is opened afresh for every operation; its own lock file keeps users apart. No
// endpoint, peer key or secret leaves the store through these methods.
#include <chrono>

#include "core/ignore.h"
#include "desktop/desktopcontrol/error_codes.h"
#include "desktop/desktopcontrol/network_methods.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/desktopcontrol/terminal.h"
#include "orchestration/desktopconnection/start_request.h"
#include "orchestration/desktoppairing/manager.h"
#include "pairing/savedconnection/store.h"
#include "screen/desktopcapture/sources.h"
#include "screen/screenvideo/options.h"
#include "terminal/terminalsession/records.h"

namespace cadrem::desktopcontrol {

inline constexpr std::string_view kSavedStoreUnavailable = "SAVED_STORE_UNAVAILABLE";
// The wait doubles only while it is below the ten-second mark, so it runs 250 ms, 500 ms, 1, 2, 4,
// 8 and then 16 s, where it stays.
inline constexpr std::chrono::milliseconds kResponderRetryFirst{250};
inline constexpr std::chrono::seconds kResponderRetryDoubleBelow{10};

Result<savedconnection::Store> DesktopService::saved_store() {
  // Without a base folder the store path would start at the file system's root, so the call fails
  // instead.
  if (config_.base.empty()) return fail(kSavedStoreUnavailable);
  return savedconnection::Store::open(config_.base + "/" + savedconnection::kStoreFolderName,
                                      config_.wall);
}

namespace {

using desktoppairing::PairingPhase;

// What a provider's grant needs of this machine now: its screen source, its terminal, its
// network targets.
Status validate_saved_grant_resources(SavedContext& s, std::string_view feature,
                                      std::string_view action, std::string_view endpoint) {
  using desktopconnection::Action;
  using desktopconnection::Feature;
  auto kind = desktopconnection::parse_start_kind(feature, action);
  // A grant of an unknown feature or role is refused by the reconnection itself.
  if (!kind) return validate_network_selection(s, feature, action, endpoint);
  // Only the providing side offers something of this machine. The other roles need no local
  // resource and pass at once.
  if (kind->action != Action::kProvide) return ok();
  // The stored endpoint is parsed again as a start request to get at the screen source. The
  // resolved bounds are dropped: what counts is that the source can be resolved now, since a
  // display may have gone since the grant was made.
  if (kind->feature == Feature::kScreen || kind->feature == Feature::kRemote) {
    CADREM_ASSIGN(auto request,
                  desktopconnection::parse_start_request(kind->feature, kind->action, endpoint));
    CADREM_TRY(desktopcapture::resolve_bounds(
        std::get<desktopconnection::ScreenStart>(request.parsed).request.source));
  }
  // Only endpoints with the terminal prefix name a terminal that must be resolved. Other SSH
  // endpoints go straight to the network check below, which the screen, remote and terminal cases
  // reach as well.
  if (kind->feature == Feature::kSsh && endpoint.starts_with(terminalsession::kEndpointPrefix)) {
    CADREM_TRY(resolve_terminal_endpoint(s, endpoint));
  }
  return validate_network_selection(s, feature, action, endpoint);
}

// Runs as the responder's callback for a grant. It uses the responder's own form of the access
// check, which hands the closing of the engines to a task; the direct form would close the pairing
// manager from inside that manager's callback.
Status validate_saved_grant(SavedContext& s, const savedconnection::Grant& g) {
  CADREM_TRY(s.recheck_saved_responder_access());
  return validate_saved_grant_resources(s, g.feature, g.action, g.endpoint);
}

void on_saved_session(SavedContext& s, const desktoppairing::Snapshot& snap) {
  // Without a connection id there is nothing to file the row or the history under.
  if (snap.connection.id.empty()) return;
  std::string status(desktopconnection::phase_text(snap.connection.phase));
  std::string cause = snap.connection.error;
  // A failed pairing outranks the connection's phase and brings its own error. Otherwise the
  // status is the first text that is not empty: the connection's phase, then the pairing's phase,
  // then "starting".
  if (snap.pairing.phase.is(PairingPhase::kFailed)) {
    status = "failed";
    cause = snap.pairing.error;
  }
  if (status.empty()) status = desktoppairing::phase_text(snap.pairing.phase);
  if (status.empty()) status = "starting";
  s.connection_log().record(snap.connection.id,
                            desktopconnection::feature_text(snap.connection.feature), status,
                            connection_error_code_of_text(cause));
  ignore_result(s.record_session_value(snap, false), "the history is best effort");
}

// Both callbacks hold the context by reference, so it must outlive the responder's use of them.
void start_responder_on(SavedContext& s, desktoppairing::Manager& pairing, const Context& ctx) {
  pairing.start_saved_responder(
      ctx, [&s](const savedconnection::Grant& g) { return validate_saved_grant(s, g); },
      [&s](const desktoppairing::Snapshot& snap) { on_saved_session(s, snap); });
}

struct SavedConnection {
  std::string id;
  std::string feature;
  std::string action;
  std::string name;
  int64_t created_at = 0;
  int64_t expires_at = 0;
  bool paused = false;
  bool revoked = false;
  // Worked out when the list is made, not stored in the grant.
  bool expired = false;
  std::string session_id;
  std::string phase;
  std::string error;
};

struct SavedList {
  std::vector<SavedConnection> rows;
};

void write_json(json::Writer& w, const SavedList& l) {
  w.begin_array();
  for (const auto& r : l.rows) {
    w.begin_object()
        .member("id", r.id)
        .member("feature", r.feature)
        .member("action", r.action)
        .member("name", r.name)
        .member("createdAt", r.created_at)
        .member("expiresAt", r.expires_at)
        .member("paused", r.paused)
        .member("revoked", r.revoked)
        .member("expired", r.expired);
    // The three session members are left out when empty, so a row without sessionId is a grant
    // with no known session.
    if (!r.session_id.empty()) w.member("sessionId", r.session_id);
    if (!r.phase.empty()) w.member("phase", r.phase);
    if (!r.error.empty()) w.member("error", r.error);
    w.end_object();
  }
  w.end_array();
}

Result<SavedList> SavedConnections(SavedContext& s) {
  CADREM_ASSIGN(auto store, s.saved_store());
  CADREM_ASSIGN(auto grants, store.list());
  // May be null. Listing goes on without a manager, and the rows then carry no session.
  auto pairing = s.pairing_manager_if_any();
  const int64_t now = s.config().wall.unix_seconds();
  SavedList out;
  for (auto& g : grants) {
    // The list needs no secret, so each one is dropped before its row is built.
    g.secret = SecretBytes();
    // An expiry of 0 means the grant does not expire. Otherwise the second itself already counts:
    // with expires_at 1000 the row is expired at 1000 and not at 999.
    SavedConnection row{g.id,     g.feature,    g.action,
                        g.name,   g.created_at, g.expires_at,
                        g.paused, g.revoked,    g.expires_at != 0 && now >= g.expires_at,
                        "",       "",           ""};
    if (auto session = pairing ? pairing->saved_session(g.id) : std::nullopt) {
      row.session_id = session->connection.id;
      row.phase = session->pairing.phase.is(PairingPhase::kFailed)
                      ? "failed"
                      : std::string(desktopconnection::phase_text(session->connection.phase));
      if (!session->pairing.error.empty())
        row.error = connection_error_code_of_text(session->pairing.error);
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

Result<desktoppairing::Snapshot> ReconnectSavedConnection(SavedContext& s, std::string id) {
  CADREM_TRY(s.recheck_startup_access());
  CADREM_ASSIGN(auto store, s.saved_store());
  CADREM_ASSIGN(savedconnection::Grant grant, store.get(id));
  // The steps that can fail sit in one lambda so that an early return leaves only the lambda. The
  // secret is then cleared and the log row written on success and failure alike.
  auto reconnect = [&]() -> Result<desktoppairing::Snapshot> {
    CADREM_TRY(validate_saved_grant_resources(s, grant.feature, grant.action, grant.endpoint));
    CADREM_ASSIGN(auto pairing, s.automatic_manager());
    // The manager is given the store before the responder starts and before resume, which looks
    // the grant up by its id alone.
    pairing->configure_saved(store);
    // Nothing when the supervised responder already runs.
    start_responder_on(s, *pairing, s.startup_operation_context());
    return pairing->resume(id);
  };
  Result<desktoppairing::Snapshot> r = reconnect();
  grant.secret = SecretBytes();
  // A failed attempt has no session: its row carries an empty id and the error's code, still with
  // the status "retrying".
  const std::string session = r ? r->connection.id : "";
  s.connection_log().record(session, grant.feature, "retrying",
                            r ? "" : connection_error_code(r.error()));
  if (r && !session.empty()) ignore_result(s.record_session_value(*r, false), "best effort");
  return r;
}

Status SetSavedConnectionState(SavedContext& s, std::string id, std::string action) {
  CADREM_ASSIGN(auto store, s.saved_store());
  // The store comes first and judges the action word. If it refuses, the call ends here and a
  // running session is left alone.
  CADREM_TRY(store.set_state(id, action));
  // Only these two actions end a live session. For any other action the store accepts, the change
  // is just saved and logged.
  if (action == "pause" || action == "revoke") {
    if (auto pairing = s.pairing_manager_if_any()) pairing->stop_saved(id);
  }
  // The row names the grant's feature only; a failed listing costs the row, not the change.
  if (auto grants = store.list()) {
    std::string feature;
    for (const auto& g : *grants) {
      if (g.id == id) feature = g.feature;
    }
    s.connection_log().record("", feature, "changed", "");
  }
  return ok();
}

}  // namespace

// Blocks for as long as its context lives, so it has to run in a task of its own. A success ends
// the loop after the wait; a failure to open the store or get the manager is tried again after a
// pause.
void DesktopService::run_saved_responder(Context ctx) {
  std::chrono::nanoseconds backoff = kResponderRetryFirst;
  while (!ctx.done()) {
    auto store = saved_store();
    // The manager is not asked for when the store failed; the store's error is carried over so
    // that both results can be tested together.
    auto pairing = store ? automatic_manager()
                         : Result<std::shared_ptr<desktoppairing::Manager>>(fail(store.error()));
    if (store && pairing) {
      (*pairing)->configure_saved(*store);
      start_responder_on(connection_ctx_, **pairing, ctx);
      ctx.wait();
      break;
    }
    // A value means the context ended during the pause; none means the time ran out and the next
    // attempt is due.
    if (config_.steady.wait_for({&ctx}, backoff).has_value()) break;
    if (backoff < kResponderRetryDoubleBelow) backoff *= 2;
  }
  MutexLock gate(gate_mu_);
  // Only an ended context is cleared. A newer pass of the gate may have stored its own by now, and
  // that one is not done and must stay.
  if (saved_responder_ctx_ && saved_responder_ctx_->done() && ctx.done()) {
    saved_responder_ctx_.reset();
    saved_responder_cancel_ = Canceler();
  }
}

void register_saved_methods(MethodTable& t, SavedContext& c) {
  // The flag lets call() test the gate for the two rows whose handlers do not.
  // ReconnectSavedConnection needs none, as it starts with the stricter recheck_startup_access.
  t.add(method("SavedConnections", &SavedConnections, c, kRequiresAccess));
  t.add(method("ReconnectSavedConnection", &ReconnectSavedConnection, c));
  t.add(method("SetSavedConnectionState", &SetSavedConnectionState, c, kRequiresAccess));
}

}  // namespace cadrem::desktopcontrol
