/*
 * Guards the desktop program's bound calls with a startup gate and owns the engines behind it. A
 * call is looked up in the table, checked against the gate if its row asks for that, decoded, run
 * and encoded. The gate opens when the probes pass and consent is on file; that raises the
 * generation and starts the responder and the launch action. A revocation detaches the engines
 * under both locks, then cancels and closes them with the locks released. The monitor probes again
 * at intervals while the gate is open.
 */
#include "desktop/desktopcontrol/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/ignore.h"
#include "core/random.h"
#include "desktop/desktopcontrol/chat.h"
#include "desktop/desktopcontrol/errors.h"
#include "desktop/desktopcontrol/files.h"
#include "desktop/desktopcontrol/port_methods.h"
#include "desktop/desktopcontrol/settings.h"
#include "desktop/desktopcontrol/terminal.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktoppairing/manager.h"
#include "peer/nativepairing/origins.h"
#include "platform/files/directory.h"

namespace cadrem::desktopcontrol {

// An unset variable and an empty one count the same. Without CADREM_SERVICE_ORIGIN the service
// origin keeps its default from the struct and the invitations use the built-in web origin.
ServiceValues service_values_from_environment() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  ServiceValues v;
  v.invitation_origin = std::string(nativepairing::kWebOrigin);
  if (std::string o = env("CADREM_SERVICE_ORIGIN"); !o.empty()) {
    // The configured service serves the pages too: links of this installation name it alone.
    v.service_origin = o;
    v.invitation_origin = o;
  }
  v.stun_server = env("CADREM_STUN_SERVER");
  v.update_feed = env("CADREM_UPDATE_FEED");
  v.status_page = env("CADREM_STATUS_PAGE");
  return v;
}

void write_json(json::Writer& w, const StartupAccess& a) {
  w.begin_object().key("items").begin_array();
  for (const auto& item : a.items) {
    w.begin_object().member("id", item.id).member("ready", item.ready);
    if (!item.reason.empty()) w.member("reason", item.reason);
    w.end_object();
  }
  w.end_array().member("consented", a.consented).end_object();
}

// Equal size, known ids and no repeats together prove that no probe is missing. Five items with
// "screen" twice and no "input" pass the size test but fail at the second insert.
bool startup_items_ready(const std::vector<StartupAccessItem>& items) {
  if (items.size() != kProbeIds.size()) return false;
  std::set<std::string_view> seen;
  for (const auto& item : items) {
    if (std::find(kProbeIds.begin(), kProbeIds.end(), item.id) == kProbeIds.end()) return false;
    if (!seen.insert(item.id).second || !item.ready) return false;
  }
  return true;
}

Result<std::unique_ptr<DesktopService>> DesktopService::create(ServiceConfig config) {
  if (config.values.invitation_origin.empty()) {
    config.values.invitation_origin = std::string(nativepairing::kWebOrigin);
  }
  // The rows registered below keep references to this object's members, so it lives on the heap
  // and is never moved. The constructor is private, which rules out make_unique.
  std::unique_ptr<DesktopService> s(new DesktopService(std::move(config)));
  // The base folder holds tokens and user data. One made by an older version or by hand may be
  // open to others; it becomes owner-only, but only when it is the user's own (another user's
  // folder, or a link in its place, is left as it is). A missing one is made owner-only later.
  if (auto dir = platform::Directory::open(s->config_.base)) {
    ignore_result(dir->make_owner_only(), "a folder that is not ours stays as it is");
  }
  MethodTable& t = s->table_;
  register_startup_methods(t, *s);
  register_settings_methods(t, s->settings_ctx_);
  register_terminal_methods(t, s->terminal_ctx_);
  register_connection_methods(t, s->connection_ctx_);
  register_history_methods(t, s->history_ctx_);
  register_saved_methods(t, s->connection_ctx_);
  register_capture_methods(t, s->capture_ctx_);
  register_network_methods(t, s->connection_ctx_);
  register_qr_methods(t, s->qr_ctx_);
  register_port_methods(t, s->port_ctx_);
  register_health_methods(t, *s->health_);
  register_help_methods(t, s->help_ctx_);
  register_chat_methods(t, s->chat_ctx_);
  register_file_methods(t, s->file_ctx_);
  register_browse_methods(t, s->browse_ctx_);
  // The table is usable only after this step. An error destroys the service again before anyone
  // has seen it.
  CADREM_TRY(s->table_.finish());
  return s;
}

// Members are built in the order the header declares them, not in the order of this list. The
// contexts bind references to the pieces before them, so a piece must stay declared above the
// contexts that use it.
DesktopService::DesktopService(ServiceConfig config)
    : config_(std::move(config)),
      settings_(config_.base, config_.values.invitation_origin, config_.launch,
                config_.install_error),
      log_(config_.base, config_.wall),
      port_probes_(std::make_unique<PortProbes>(config_.wall, config_.steady)),
      health_(std::make_unique<HealthRuns>(config_, *this, *this, settings_)),
      chat_(std::make_unique<ChatRuntime>(config_, *this, *this)),
      files_(std::make_unique<FileTransfers>(config_, *this, *this)),
      settings_ctx_{settings_, config_},
      help_ctx_{settings_, *this, config_},
      terminal_ctx_{settings_, *this, credentials_, config_},
      capture_ctx_{*this, config_},
      connection_ctx_{{*this, *this, config_}, *this, *this, log_, settings_},
      history_ctx_{*this, *this, log_},
      qr_ctx_{*this, *this, connection_ctx_, config_},
      port_ctx_{*this, *this, *port_probes_, config_},
      chat_ctx_{*chat_, *this, log_},
      file_ctx_{*files_, *this},
      browse_ctx_{config_.page_dialogs} {
  // The action moves under the gate's lock and the configuration's copy is cleared, so one holder
  // is left and the first pass can use it up.
  startup_action_ = config_.startup_action;
  config_.startup_action = nullptr;
}

DesktopService::~DesktopService() {
  // A module check reads the service: it ends first.
  health_->close();
  monitor_cancel_();
  // Ends the startup and responder contexts. Tasks wait on these and on the monitor's, so all must
  // be ended before the join below or it would not return.
  revoke_startup_access();
  credentials_.revoke_all();
  {
    // The delivery drains what is pending and ends; none is made after this point.
    MutexLock lock(history_observer_mu_);
    history_closing_ = true;
    history_cancel_();
  }
  tasks_.join();
  // The clean-up of a revocation skips these when the gate was not open, so they are stopped here
  // in any case.
  chat_->stop();
  files_->stop();
}

Result<std::string> DesktopService::call(std::string_view method, std::string_view arguments) {
  const MethodRow* row = table_.find(method);
  if (row == nullptr) return fail(kMethodUnknown);
  // The gate comes before the arguments are decoded: while it is closed, even malformed arguments
  // get the access error.
  if (row->flags & kRequiresAccess) CADREM_TRY(require_startup_access());
  CADREM_ASSIGN(MethodValue params, row->decode(arguments));
  CADREM_ASSIGN(MethodValue reply, row->handler(params));
  return row->encode(reply);
}

void DesktopService::on_startup(Context application) {
  // The monitor's context is a child of the application's, so it ends with the window or earlier
  // through monitor_cancel_, which the destructor calls.
  auto [monitor_ctx, cancel] = Context::with_cancel(application);
  {
    MutexLock lock(mu_);
    ctx_ = application;
    monitor_cancel_ = cancel;
  }
  tasks_.spawn([this, ctx = monitor_ctx] { monitor(ctx); });
}

void DesktopService::on_shutdown() {
  // Detaches the engines first, so that a call arriving during the shut-down finds the gate
  // closed.
  revoke_startup_access();
  chat_->stop();
  files_->stop();
  stop_connections();
  credentials_.revoke_all();
}

// Falls back to a background context before the window has started. Callers that must know whether
// there is a window use window_context.
Context DesktopService::application_context() {
  MutexLock lock(mu_);
  return ctx_.value_or(Context::background());
}

std::optional<Context> DesktopService::window_context() {
  MutexLock lock(mu_);
  return ctx_;
}

// ---- the gate ----

Status DesktopService::require_startup_access() {
  {
    // The two locks are taken one after the other, not nested. A closed gate is reported before a
    // closed application, and a window that has not started yet is no obstacle.
    MutexLock gate(gate_mu_);
    if (startup_enforced_ && !startup_ready_) return fail(kAccessRequired);
  }
  MutexLock lock(mu_);
  if (ctx_ && ctx_->done()) return fail(kClosed);
  return ok();
}

bool DesktopService::startup_access_ready() {
  MutexLock gate(gate_mu_);
  return !startup_enforced_ || startup_ready_;
}

// The callback runs under gate_mu_, so no revocation can fall between the check and the keeping.
// It must not call anything that takes that lock again. Work begun in generation 3 is refused once
// a new pass has made it 4, and the caller still owns what it built.
bool DesktopService::keep_if_current(uint64_t generation, const std::function<void()>& keep) {
  MutexLock gate(gate_mu_);
  if (startup_enforced_ && !(startup_ready_ && startup_generation_ == generation)) return false;
  keep();
  return true;
}

Result<std::string> DesktopService::show_dialog(DialogKind kind, const FileDialog& dialog) {
  switch (kind) {
    case DialogKind::kOpen:
      if (config_.open_file) return config_.open_file(application_context(), dialog);
      break;
    case DialogKind::kSave:
      if (config_.save_file) return config_.save_file(application_context(), dialog);
      break;
    case DialogKind::kFolder:
      if (config_.pick_folder) return config_.pick_folder(application_context(), dialog);
      break;
  }
  // A dialog the shell did not supply looks just like one the user cancelled: an empty path and no
  // error.
  return std::string();
}

uint64_t DesktopService::startup_generation() {
  MutexLock gate(gate_mu_);
  return startup_generation_;
}

Context DesktopService::startup_operation_context() {
  {
    MutexLock gate(gate_mu_);
    // A revocation cancels this context but does not clear it. Until the next pass replaces it,
    // callers get one that has already ended, so their work stops instead of running on under the
    // application's context.
    if (startup_context_) return *startup_context_;
  }
  return application_context();
}

namespace {

bool consent_present(const std::string& base) {
  auto dir = platform::Directory::open(base);
  if (!dir) return false;
  // Reads one byte more than the marker, so a file that merely begins with the marker does not
  // count as consent.
  auto data = dir->read_private_file(kConsentFile, kConsentMarker.size() + 1);
  return data && data->chars() == kConsentMarker;
}

// A small file written, flushed, closed and removed in the base folder.
bool storage_ready(const std::string& base) {
  // Also creates a missing base folder, so the probe can pass on a first run.
  if (!platform::create_private_dirs(base)) return false;
  auto dir = platform::Directory::open(base);
  if (!dir) return false;
  std::string name = ".access-check-" + random_hex_id();
  int fd =
      ::openat(dir->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  constexpr std::string_view kCheck = "cadrem-access-check";
  bool good = ::write(fd, kCheck.data(), kCheck.size()) == static_cast<ssize_t>(kCheck.size());
  if (good) good = ::fsync(fd) == 0;
  // The close, and the removal after it, stand before "&& good" so that they run even when an
  // earlier step failed. Otherwise the descriptor or the check file would be left behind.
  good = (::close(fd) == 0) && good;
  good = (::unlinkat(dir->fd(), name.c_str(), 0) == 0) && good;
  return good;
}

}  // namespace

StartupAccess DesktopService::probe_locked() {
  StartupAccess a;
  a.consented = consent_present(config_.base);
  // A probe that is not set counts as not ready.
  auto probe = [](const std::function<bool()>& fn) { return fn && fn(); };
  a.items.push_back({"screen", probe(config_.probes.screen), {}});
  a.items.push_back({"input", probe(config_.probes.input), {}});
  // Relies on screen and input being the first two items. The reason is asked for once and given
  // to whichever of them failed.
  if ((!a.items[0].ready || !a.items[1].ready) && config_.probes.desktop_reason) {
    const std::string why = config_.probes.desktop_reason();
    for (size_t i = 0; i < 2; ++i) {
      if (!a.items[i].ready) a.items[i].reason = why;
    }
  }
  a.items.push_back({"storage", storage_ready(config_.base), {}});
  a.items.push_back({"network", probe(config_.probes.network), {}});
  a.items.push_back(
      {"terminal", check_terminal(settings_, config_.wall, kProbeTerminalOptions).ready, {}});
  return a;
}

StartupAccess DesktopService::probe_startup_access() {
  MutexLock lock(startup_mu_);
  return probe_locked();
}

StartupAccess DesktopService::check_startup_access() {
  StartupAccess a;
  {
    MutexLock lock(startup_mu_);
    a = probe_locked();
  }
  bool ready = false;
  {
    MutexLock gate(gate_mu_);
    ready = startup_ready_;
  }
  // Missing consent matters here only while the gate is open: that is how deleting the file closes
  // it. Before the first pass it is merely reported. The probe lock is already released, so
  // closing the engines does not hold up other probes.
  if (!startup_items_ready(a.items) || (ready && !a.consented)) revoke_startup_access();
  return a;
}

Status DesktopService::recheck_startup_access() {
  CADREM_TRY(require_startup_access());
  if (startup_enforced_) {
    StartupAccess a = check_startup_access();
    if (!startup_items_ready(a.items)) return fail(kAccessIncomplete);
  }
  // Asked again because the gate may have closed while the probes ran. It also catches withdrawn
  // consent, which the item check above does not look at but which makes check_startup_access
  // revoke.
  return require_startup_access();
}

Status DesktopService::recheck_saved_responder_access() {
  CADREM_TRY(require_startup_access());
  if (startup_enforced_) {
    StartupAccess a;
    {
      MutexLock lock(startup_mu_);
      a = probe_locked();
    }
    if (!startup_items_ready(a.items) || !a.consented) {
      // The gate closes at once, but the engines are closed in a task, so a callback of the
      // pairing manager can come through here.
      queue_startup_revocation();
      return fail(kAccessIncomplete);
    }
  }
  return require_startup_access();
}

Status DesktopService::complete_startup_access(bool accepted) {
  {
    MutexLock lock(mu_);
    if (ctx_ && ctx_->done()) return fail(kClosed);
  }
  // Held from the probe to the opening of the gate, so no other probe run comes between them. The
  // failure paths release it before they close the engines.
  MutexLock startup(startup_mu_);
  StartupAccess a = probe_locked();
  if (!startup_items_ready(a.items)) {
    startup.unlock();
    revoke_startup_access();
    return fail(kAccessIncomplete);
  }
  // With consent on file the argument is not looked at: a call with false passes too.
  if (!a.consented) {
    if (!accepted) {
      startup.unlock();
      revoke_startup_access();
      return fail(kConsentRequired);
    }
    // Written once and never removed: deleting it is how a user withdraws consent.
    CADREM_TRY(platform::create_private_dirs(config_.base));
    CADREM_ASSIGN(auto dir, platform::Directory::open(config_.base));
    CADREM_TRY(
        dir.replace_file(kConsentFile, as_bytes(kConsentMarker), ".startup-consent-", ".tmp"));
  }
  bool passed_now = false;
  std::function<void(const Context&)> action;
  Context startup_ctx;
  Context responder_ctx;
  bool window_started = false;
  {
    MutexLock gate(gate_mu_);
    std::optional<Context> window;
    {
      MutexLock lock(mu_);
      window = ctx_;
    }
    window_started = window.has_value();
    // A repeated call on an open gate keeps the generation and the contexts, so work in progress
    // is not disturbed and no second responder starts.
    if (!startup_ready_) {
      ++startup_generation_;
      auto [c, cancel] = Context::with_cancel(window.value_or(Context::background()));
      startup_context_ = c;
      startup_action_cancel_ = cancel;
      passed_now = true;
      // The responder's context is a child of the startup context: ending the pass ends the
      // responder, while the responder can also be cancelled alone.
      auto [r, rcancel] = Context::with_cancel(c);
      saved_responder_ctx_ = r;
      saved_responder_cancel_ = rcancel;
      responder_ctx = r;
    }
    startup_ready_ = true;
    // Taken out and cleared, so a later pass after a revocation finds no action and does not run
    // it again.
    action = std::move(startup_action_);
    startup_action_ = nullptr;
    startup_ctx = *startup_context_;
  }
  startup.unlock();
  // Tasks are started with the locks released. The responder needs both a fresh pass and a started
  // window; the launch action below needs neither.
  if (passed_now && window_started) {
    std::function<void(const Context&)> fn = config_.start_responder;
    if (!fn) fn = [this](const Context& c) { run_saved_responder(c); };
    tasks_.spawn([fn = std::move(fn), responder_ctx] { fn(responder_ctx); });
  }
  if (action) {
    tasks_.spawn([action = std::move(action), startup_ctx] { action(startup_ctx); });
  }
  return ok();
}

DesktopService::Resources DesktopService::detach_locked() {
  Resources r{
      manager_,      pairing_, startup_action_cancel_, saved_responder_cancel_, startup_generation_,
      startup_ready_};
  // Cancelled while the locks are still held, so work of this pass sees its end in the same step
  // that closes the gate. The generation is not raised here; only the next pass does that.
  startup_action_cancel_();
  startup_ready_ = false;
  saved_responder_ctx_.reset();
  saved_responder_cancel_ = Canceler();
  // Only an open gate has engines to hand over. A second revocation gets was_ready false, and
  // cleanup then does nothing, so one revocation closes them.
  if (r.was_ready) {
    manager_.reset();
    pairing_.reset();
  }
  return r;
}

void DesktopService::cancel(const Resources& r) {
  r.responder_cancel();
  r.startup_cancel();
}

void DesktopService::cleanup(Resources r, bool queued) {
  if (!r.was_ready) return;
  // The pairing manager goes first, with its last snapshots recorded, and the connections after
  // it.
  if (r.pairing) close_pairing_with_history(r.pairing);
  if (r.manager) r.manager->close();
  if (queued) {
    // Chat, files and port probes are not detached but shared by all passes. If generation 3 is
    // being cleaned up and pass 4 has opened meanwhile, stopping them would hit the new pass, so a
    // queued clean-up leaves them.
    MutexLock gate(gate_mu_);
    // A newer pass owns what comes next.
    if (startup_generation_ != r.generation || startup_ready_) return;
  }
  port_probes_->cancel_any();
  chat_->stop();
  files_->stop();
}

// Closes the engines on the calling thread and returns when that is done. Both locks are released
// first, as closing calls into the engines.
void DesktopService::revoke_startup_access() {
  Resources r;
  {
    MutexLock gate(gate_mu_);
    MutexLock lock(mu_);
    r = detach_locked();
  }
  cancel(r);
  cleanup(std::move(r), false);
}

void DesktopService::queue_startup_revocation() {
  Resources r;
  {
    MutexLock gate(gate_mu_);
    MutexLock lock(mu_);
    r = detach_locked();
  }
  // Nothing is queued when the gate was already closed, so several failed checks in a row lead to
  // one clean-up task.
  if (!r.was_ready) return;
  cancel(r);
  tasks_.spawn([this, r = std::move(r)]() mutable { cleanup(std::move(r), true); });
}

void DesktopService::monitor(Context ctx) {
  for (;;) {
    // Sleeps first, since the pass itself has just probed. A false result means the context ended,
    // and the task with it.
    if (!config_.steady.sleep_for(ctx, config_.monitor_interval)) return;
    // A closed gate is not probed: the monitor can close the gate but never opens it.
    if (!startup_access_ready()) continue;
    check_startup_access();
    // Asked again because the check just above may have closed the gate; backups run only behind
    // an open one.
    if (startup_access_ready()) chat_->backup_tick();
  }
}

}  // namespace cadrem::desktopcontrol
