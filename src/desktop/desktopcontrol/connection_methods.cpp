// Connection methods: the lazily built connection and pairing managers, automatic starts and
// their polls, confirmation and retry, direct connections, input and stop.
//
// Under mu_ only the engine references are read or set; every engine, the log and the history
// are called after it is released. A start writes one log row per outcome and, once it has an
// id, a history record; a poll writes a row only when its status or code changes (the log
// drops repeats).
#include "desktop/desktopcontrol/connection_methods.h"

#include <algorithm>

#include "core/ignore.h"
#include "core/random.h"
#include "desktop/desktopcontrol/error_codes.h"
#include "desktop/desktopcontrol/history_delivery.h"
#include "desktop/desktopcontrol/network_methods.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/desktopcontrol/terminal.h"
#include "orchestration/desktopconnection/consoles.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktopconnection/start_request.h"
#include "orchestration/desktoppairing/errors.h"
#include "orchestration/desktoppairing/manager.h"
#include "peer/connectionprobe/connectionprobe.h"
#include "peer/nativepairing/keys.h"
#include "peer/nativepairing/link.h"
#include "peer/rendezvous/url.h"
#include "screen/desktopcapture/sources.h"
#include "screen/remoteinput/custody.h"
#include "screen/screenvideo/options.h"
#include "terminal/networksession/selection.h"
#include "terminal/terminalsession/records.h"

namespace cadrem::desktopcontrol {

using desktoppairing::PairingPhase;

// ---- the engines ----

namespace {

// The peers of the links and of the consoles alike: the configured STUN server, if any.
webrtcpeer::Options peer_base(const ServiceValues& values) {
  // With no server configured ice_servers keeps its default; otherwise "host:port" becomes
  // "stun:host:port".
  webrtcpeer::Options base;
  if (!values.stun_server.empty()) {
    base.ice_servers = std::vector<std::string>{"stun:" + values.stun_server};
  }
  return base;
}

}  // namespace

// Builds the manager under both locks, so two first callers get the same one. gate_mu_ is taken
// before mu_ here and in automatic_manager; reversing the order in one place could deadlock. The
// returned shared pointer stays usable after the locks are released, even if manager_ is cleared
// meanwhile.
std::shared_ptr<desktopconnection::Manager> DesktopService::connection_manager() {
  MutexLock gate(gate_mu_);
  MutexLock lock(mu_);
  if (!manager_) {
    // The startup context comes first, then the service's own, then the background one. The choice
    // is made once, when the manager is built.
    Context parent = startup_context_ ? *startup_context_ : ctx_.value_or(Context::background());
    auto consoles = desktopconnection::make_console_runner(desktopconnection::ConsoleOptions{
        peer_base(config_.values), config_.values.invitation_origin + "/connect", config_.steady,
        config_.wall, config_.entropy});
    desktopconnection::Environment env{config_.steady, config_.entropy, config_.wall,
                                       std::move(consoles)};
    env.page_origin = page_origin_;
    manager_ = desktopconnection::Manager::new_with_custody(parent, remoteinput::process_custody(),
                                                            std::move(env));
  }
  return manager_;
}

// Does not build a manager, so a stop creates nothing just to close it.
std::shared_ptr<desktopconnection::Manager> DesktopService::connection_manager_if_any() {
  MutexLock lock(mu_);
  return manager_;
}

// Null until automatic_manager has stored a pairing manager; callers have to handle that case.
std::shared_ptr<desktoppairing::Manager> DesktopService::pairing_manager_if_any() {
  MutexLock lock(mu_);
  return pairing_;
}

// Notes the gate's generation, loads keys and builds a candidate without locks, then locks again
// and keeps the candidate only if the gate is still in the same pass. Concurrent callers may each
// build one; the first to be stored is returned to the others too.
Result<std::shared_ptr<desktoppairing::Manager>> DesktopService::automatic_manager() {
  uint64_t generation = 0;
  {
    MutexLock gate(gate_mu_);
    if (startup_enforced_ && !startup_ready_) return fail(kAccessRequired);
    generation = startup_generation_;
  }
  // The operation context belongs to that pass of the gate; a later pass has a new one.
  const Context op = startup_operation_context();
  // This call locks gate_mu_ itself, so the block above has to end first.
  auto connections = connection_manager();
  if (auto existing = pairing_manager_if_any()) return existing;

  // The keys are fetched with no lock held; a failure keeps nothing, so the next call tries again.
  nativepairing::Config config(config_.steady, config_.wall, config_.entropy);
  config.diagnostics = true;
  config.origin = config_.values.service_origin;
  config.invitation_origin = config_.values.invitation_origin;
  config.issuer = config_.values.service_origin;
  config.peer_base = peer_base(config_.values);
  CADREM_ASSIGN(config.issuers, nativepairing::load_keys(op, config.issuer));
  // Empty routes: the manager's own.
  auto candidate = desktoppairing::Manager::create(
      op, connections, std::move(config),
      desktoppairing::Environment{config_.steady, config_.wall, config_.entropy, {}});

  // Carried out of the locked block so that close runs with neither lock held.
  std::shared_ptr<desktopconnection::Manager> forgotten;
  std::shared_ptr<desktoppairing::Manager> kept;
  bool stale = false;
  {
    MutexLock gate(gate_mu_);
    MutexLock lock(mu_);
    // The generation catches a gate that closed and passed again during the key fetch. If it was 3
    // at the start and is 4 now, startup_ready_ is true once more, yet op and the candidate belong
    // to pass 3.
    stale =
        op.done() || (startup_enforced_ && (!startup_ready_ || startup_generation_ != generation));
    if (stale) {
      // Comparing pointers leaves alone a manager that another call has put in place since; one is
      // also kept if the gate is ready again.
      if (manager_ == connections && !startup_ready_) forgotten = std::exchange(manager_, nullptr);
    } else {
      if (!pairing_) pairing_ = candidate;
      kept = pairing_;
    }
  }
  if (forgotten) forgotten->close();
  if (stale) {
    // The context's own error goes first because it says why the operation ended; kAccessRequired
    // covers a gate that changed while op is still live.
    if (auto e = op.err()) return fail(*e);
    return fail(kAccessRequired);
  }
  return kept;
}

// Without a pairing manager there is nothing to ask, so direct connections work before any pairing
// has been set up.
Status DesktopService::check_saved_connection(std::string_view id) {
  auto pairing = pairing_manager_if_any();
  if (!pairing) return ok();
  return pairing->check_saved(id);
}

// The pairing manager was built on the connection manager, so it is closed first. Both pointers
// are copied out beforehand, and no lock is held while closing.
void DesktopService::stop_connections() {
  auto pairing = pairing_manager_if_any();
  auto manager = connection_manager_if_any();
  if (pairing) close_pairing_with_history(pairing);
  if (manager) manager->close();
}

// Picks the endpoint of an SSH join from the link's query: "mode=service" gives "network.v1:auto"
// and "mode=terminal" gives "terminal.v1:auto". A link that does not parse, has no mode or has
// another one keeps the caller's endpoint. If mode is repeated, the first value counts.
std::string ssh_join_endpoint(std::string_view input, std::string endpoint) {
  auto url = rendezvous::parse_url(input);
  if (!url || !url->query) return endpoint;
  auto pairs = rendezvous::parse_query(*url->query);
  if (!pairs) return endpoint;
  auto modes = rendezvous::query_values(*pairs, "mode");
  if (modes.empty()) return endpoint;
  if (modes.front() == "service") return "network.v1:auto";
  if (modes.front() == "terminal") return "terminal.v1:auto";
  return endpoint;
}

namespace {

// ---- automatic starts ----

inline constexpr std::string_view kSavedExpiryRequired = "SAVED_EXPIRY_REQUIRED";

using desktopconnection::Action;
using desktopconnection::Feature;
using desktopconnection::StartKind;

// The page's feature and role; none for texts the pairing refuses with its own code.
std::optional<StartKind> start_kind(std::string_view feature, std::string_view action) {
  // The parse error is dropped on purpose: start_checked still passes the original texts on, and
  // the kind only decides which extra checks run.
  auto kind = desktopconnection::parse_start_kind(feature, action);
  if (!kind) return std::nullopt;
  return *kind;
}

bool is_ssh_provide(const std::optional<StartKind>& k) {
  return k && k->feature == Feature::kSsh && k->action == Action::kProvide;
}

// The checks on the source and the network selection come before automatic_manager, so a start
// they refuse does not cause a key fetch.
Result<Snapshot> start_checked(ConnectionContext& s, const std::optional<StartKind>& kind,
                               const std::string& feature, const std::string& action,
                               const std::string& endpoint, const std::string& input,
                               const std::string& expiry) {
  if (kind && kind->action == Action::kProvide &&
      (kind->feature == Feature::kScreen || kind->feature == Feature::kRemote)) {
    // The source picked may be gone since (a closed window, a region off the desktop).
    CADREM_ASSIGN(auto request,
                  desktopconnection::parse_start_request(kind->feature, kind->action, endpoint));
    // Only failure matters here; the bounds are not used. std::get relies on screen and remote
    // requests both parsing to ScreenStart and would throw on another alternative.
    CADREM_TRY(desktopcapture::resolve_bounds(
        std::get<desktopconnection::ScreenStart>(request.parsed).request.source));
  }
  CADREM_TRY(validate_network_selection(s, feature, action, endpoint));
  CADREM_ASSIGN(auto pairing, s.automatic_manager());
  // A non-empty expiry is what marks a remembered start. The store is handed over before
  // start_remembered is called.
  if (!expiry.empty()) {
    CADREM_ASSIGN(auto store, s.saved_store());
    pairing->configure_saved(std::move(store));
    return pairing->start_remembered(feature, action, endpoint, input, expiry);
  }
  // A link that asks to be remembered is joined without enrolling: the link route declines the
  // provider's enrolment, so neither device keeps a grant.
  return pairing->start(feature, action, endpoint, input);
}

// Rewrites or checks the endpoint, starts, then writes the log row and the history. A refusal
// before start_checked, such as missing access or a target that is not offered, returns without a
// row.
Result<Snapshot> start_automatic(ConnectionContext& s, std::string feature, std::string action,
                                 std::string endpoint, std::string input,
                                 const std::string& expiry) {
  // The start methods are registered without kRequiresAccess, so this is their access check.
  CADREM_TRY(s.recheck_startup_access());
  const std::optional<StartKind> kind = start_kind(feature, action);
  if (is_ssh_provide(kind) && endpoint.starts_with(terminalsession::kEndpointPrefix)) {
    // Replaces the endpoint in place, so the selection test below looks at the resolved text.
    CADREM_ASSIGN(endpoint, resolve_terminal_endpoint(s, endpoint));
  }
  if (is_ssh_provide(kind) && endpoint.starts_with(networksession::kSelectionPrefix)) {
    // Only services that greet as SSH servers may be shared as "ssh".
    CADREM_ASSIGN(auto selection, networksession::parse_selection_with_duration(endpoint));
    // One target missing from the offered list refuses the whole selection, and the error names
    // that target.
    CADREM_ASSIGN(auto offered, offered_network_services(s, "ssh"));
    for (const auto& target : selection.targets) {
      bool listed = std::ranges::any_of(offered, [&](const auto& o) { return o.target == target; });
      if (!listed) return fail(kSshServiceUnavailable, target);
    }
  }
  if (kind && kind->feature == Feature::kSsh && kind->action == Action::kJoin)
    endpoint = ssh_join_endpoint(input, endpoint);

  Result<Snapshot> r = start_checked(s, kind, feature, action, endpoint, input, expiry);
  // A failed start has no id, so its row is written even when it equals the previous one. A
  // successful start is logged under its id, which later polls are compared with.
  s.connection_log().record(r ? r->connection.id : "", feature, r ? "starting" : "failed",
                            r ? "" : connection_error_code(r.error()));
  // Without an id there is no connection to file a history record under.
  if (r && !r->connection.id.empty()) {
    ignore_result(s.record_session_value(*r, false), "the history never fails a start");
  }
  return r;
}

Result<Snapshot> StartAutomaticConnection(ConnectionContext& s, std::string feature,
                                          std::string action, std::string endpoint,
                                          std::string input) {
  return start_automatic(s, std::move(feature), std::move(action), std::move(endpoint),
                         std::move(input), "");
}

Result<Snapshot> StartRememberedConnection(ConnectionContext& s, std::string feature,
                                           std::string action, std::string endpoint,
                                           std::string input, std::string expiry) {
  // An empty expiry would otherwise pass through start_automatic as an ordinary start, and nothing
  // would be remembered.
  if (expiry.empty()) return fail(kSavedExpiryRequired);
  return start_automatic(s, std::move(feature), std::move(action), std::move(endpoint),
                         std::move(input), expiry);
}

// Answers a poll and also logs what it saw. The same status and code as in the id's last row add
// no new row, so frequent polling does not fill the log.
Result<Snapshot> AutomaticConnectionState(ConnectionContext& s, std::string id) {
  auto pairing = s.pairing_manager_if_any();
  if (!pairing) return fail(desktoppairing::kErrNotFound);
  CADREM_ASSIGN(Snapshot snap, pairing->state(id));
  std::string status(desktopconnection::phase_text(snap.connection.phase));
  std::string cause = snap.connection.error;
  // A failed pairing outranks the connection's own phase: whatever that phase says, the row reads
  // "failed" and carries the pairing's error.
  if (snap.pairing.phase.is(PairingPhase::kFailed)) {
    status = "failed";
    cause = snap.pairing.error;
  }
  // The cause is turned into a code first, since the log must not hold free text. A phase outside
  // the log's vocabulary is written as "changed".
  s.connection_log().record(id, desktopconnection::feature_text(snap.connection.feature), status,
                            connection_error_code_of_text(cause));
  ignore_result(s.record_session_value(snap, false), "a poll's history is best effort");
  return snap;
}

// Writes no row itself; a change of phase is logged when the state is next polled.
Status ConfirmPairing(ConnectionContext& s, std::string id, std::string value) {
  auto pairing = s.pairing_manager_if_any();
  if (!pairing) return fail(desktoppairing::kErrNotFound);
  return pairing->confirm(id, value);
}

Result<connectionprobe::Result> MeasureConnection(ConnectionContext& s, std::string id,
                                                  std::string kind) {
  auto pairing = s.pairing_manager_if_any();
  if (!pairing) return fail(kProbeUnavailable);
  return pairing->measure_connection(s.startup_operation_context(), id, kind);
}

// Succeeds without a pairing manager, because no measurement can be running then.
// MeasureConnection reports an error in the same situation.
Status CancelConnectionMeasurement(ConnectionContext& s, std::string id) {
  auto pairing = s.pairing_manager_if_any();
  if (!pairing) return ok();
  return pairing->cancel_connection_measurement(id);
}

// Registered without kRequiresAccess, hence the check at the top.
Result<Snapshot> RetryAutomaticConnection(ConnectionContext& s, std::string id) {
  CADREM_TRY(s.recheck_startup_access());
  auto pairing = s.pairing_manager_if_any();
  if (!pairing) return fail(desktoppairing::kErrNotFound);
  Result<Snapshot> r = pairing->retry(id);
  // The status is "retrying" whether or not the retry worked; the code tells the two apart. A
  // failed retry has no snapshot to take the feature from, so the empty text is logged as
  // "connection".
  s.connection_log().record(id, r ? desktopconnection::feature_text(r->connection.feature) : "",
                            "retrying", r ? "" : connection_error_code(r.error()));
  if (r) ignore_result(s.record_session_value(*r, false), "the history never fails a retry");
  return r;
}

// ---- direct connections ----

struct CustodyList {
  std::vector<remoteinput::CustodySnapshot> slots;
};
// The marshalled text is JSON already, so it goes in raw; member or string calls would quote it
// again.
void write_json(json::Writer& w, const CustodyList& l) {
  w.raw(remoteinput::marshal_custody_snapshots(l.slots));
}

// Reads the process-wide custody that connection_manager also passes to its manager, so it needs
// no context and works before any connection exists.
Result<CustodyList> InputReleaseState() {
  return CustodyList{remoteinput::process_custody()->snapshots()};
}

// Goes straight to the connection manager: no keys are loaded, no pairing is made, and neither a
// log row nor a history record is written.
Result<desktopconnection::Snapshot> StartConnection(ConnectionContext& s, std::string feature,
                                                    std::string action, std::string endpoint) {
  CADREM_TRY(s.recheck_startup_access());
  return s.connection_manager()->start(feature, action, endpoint);
}

// Builds the manager if there is none yet, so an unknown id is answered by the manager rather than
// by a null check here.
Result<desktopconnection::Snapshot> ConnectionState(ConnectionContext& s, std::string id) {
  return s.connection_manager()->state(id);
}

// The saved connection is checked on every call, before the input is passed on, so a refusal stops
// that input from reaching the connection.
Status ConnectionInput(ConnectionContext& s, std::string id, std::string kind, std::string value) {
  CADREM_TRY(s.check_saved_connection(id));
  return s.connection_manager()->input(id, kind, value);
}

struct VideoSocketReply {
  desktopconnection::Manager::VideoSocketInfo info;
};
void write_json(json::Writer& w, const VideoSocketReply& r) {
  w.begin_object().member("url", r.info.url).member("token", r.info.token).end_object();
}

Result<VideoSocketReply> VideoSocket(ConnectionContext& s, std::string id) {
  CADREM_TRY(s.check_saved_connection(id));
  CADREM_ASSIGN(auto info, s.connection_manager()->video_socket(id));
  return VideoSocketReply{std::move(info)};
}

Status ConnectionCommand(ConnectionContext& s, std::string id, std::string name,
                         std::vector<std::string> args) {
  CADREM_TRY(s.check_saved_connection(id));
  return s.connection_manager()->command(id, name, args);
}

Result<desktopconnection::TerminalOutput> ReadTerminal(ConnectionContext& s, std::string id,
                                                       int64_t after) {
  // Must come before the cast below: -1 as uint64_t would be 18446744073709551615, a cursor past
  // any output.
  if (after < 0) return fail(kArgumentsInvalid, "the cursor is negative");
  CADREM_TRY(s.check_saved_connection(id));
  return s.connection_manager()->read_terminal(id, static_cast<uint64_t>(after));
}

// No gate: a connection can be stopped after startup access has gone.
Status StopConnection(ConnectionContext& s, std::string id) {
  // Tries the pairing manager first and falls back to a direct connection. logged turns true only
  // when one of them knows the id, so stopping an unknown id leaves no row. With no manager at all
  // the result stays ok.
  std::string_view feature = "connection";
  bool logged = false;
  Status result = ok();
  auto pairing = s.pairing_manager_if_any();
  auto known = pairing ? pairing->state(id) : Result<Snapshot>(fail(desktoppairing::kErrNotFound));
  if (known) {
    logged = true;
    feature = desktopconnection::feature_text(known->connection.feature);
    result = pairing->stop(id);
    // Read again so that the history gets the state after the stop. If the id can no longer be
    // found, the snapshot from before is used.
    if (auto again = pairing->state(id)) known = std::move(again);
    ignore_result(s.record_session_value(*known, result.has_value()),
                  "the stop's own result counts");
  } else if (auto manager = s.connection_manager_if_any()) {
    // Asked before the stop, to get the feature and learn whether the id is known. The stop below
    // runs either way, so the caller receives the manager's own error for an unknown id.
    if (auto c = manager->state(id)) {
      logged = true;
      feature = desktopconnection::feature_text(c->feature);
    }
    result = manager->stop(id);
  }
  // Written as "stopped" even when the stop returned an error; the code carries the difference.
  if (logged) s.connection_log().record(id, feature, "stopped", connection_error_code(result));
  return result;
}

}  // namespace

// Methods without kRequiresAccess need a reason. The starts and the retry call
// recheck_startup_access themselves; StopConnection and InputReleaseState are meant to work
// without access. A new method needs the flag or its own check.
void register_connection_methods(MethodTable& t, ConnectionContext& c) {
  t.add(method("AutomaticConnectionState", &AutomaticConnectionState, c, kRequiresAccess));
  t.add(method("ConfirmPairing", &ConfirmPairing, c, kRequiresAccess));
  t.add(method("ConnectionInput", &ConnectionInput, c, kRequiresAccess));
  t.add(method("ConnectionState", &ConnectionState, c, kRequiresAccess));
  t.add(method("InputReleaseState", &InputReleaseState));
  t.add(method("RetryAutomaticConnection", &RetryAutomaticConnection, c));
  t.add(method("StartAutomaticConnection", &StartAutomaticConnection, c));
  t.add(method("StartConnection", &StartConnection, c));
  t.add(method("StartRememberedConnection", &StartRememberedConnection, c));
  t.add(method("ReadTerminal", &ReadTerminal, c, kRequiresAccess));
  t.add(method("CancelConnectionMeasurement", &CancelConnectionMeasurement, c, kRequiresAccess));
  t.add(method("ConnectionCommand", &ConnectionCommand, c, kRequiresAccess));
  t.add(method("MeasureConnection", &MeasureConnection, c, kRequiresAccess));
  t.add(method("StopConnection", &StopConnection, c));
  t.add(method("VideoSocket", &VideoSocket, c, kRequiresAccess));
}

// Gives callers outside this file the same call as the registered method, including its log row
// and history record.
Result<Snapshot> automatic_connection_state(ConnectionContext& c, std::string id) {
  return AutomaticConnectionState(c, std::move(id));
}

// Like the method it wraps, this may build the connection manager.
Result<desktopconnection::Snapshot> connection_state(ConnectionContext& c, std::string id) {
  return ConnectionState(c, std::move(id));
}

}  // namespace cadrem::desktopcontrol
