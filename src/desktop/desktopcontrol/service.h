// The desktop program's service object: a thin owner of the managers, the startup gate and the
// method table that the page calls through the window shell or the loopback transport. It is the
// gate, the window, the engines and the records of contexts.h; each concern's rows get only
// those faces of it (and the other pieces) that its context names.
//
// Locks: the members' ACQUIRED_BEFORE and GUARDED_BY state this object's to the lock check:
// startup_mu_ (every probe run and the whole gate pass) before mu_ (gate state and engine
// references); history_mu_ (the store) and history_observer_mu_ (the delivery) are never held
// together or with mu_. No engine is called while mu_ is held: a reference taken under it is used
// after it is released. The other objects' locks reach mu_ only through the gate's interface,
// where the check cannot follow them, so their place is said here: backup before chat (declared
// in chat.h), chat before mu_ (briefly), mu_ before file (a new file manager is kept under the
// gate's keep_if_current), the health state's before mu_ (never under it), the log's innermost;
// the port-probe record's, the settings files' and the terminal credentials' stand alone.
// Tasks (the startup monitor, the pending launch action, the saved-connection responder, a
// queued clean-up) run in tasks_ and end with their contexts; the destructor joins them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "desktop/desktopcontrol/browse.h"
#include "desktop/desktopcontrol/connection_log.h"
#include "desktop/desktopcontrol/contexts.h"
#include "desktop/desktopcontrol/health.h"
#include "desktop/desktopcontrol/links.h"
#include "desktop/desktopcontrol/method_table.h"
#include "desktop/desktopcontrol/settings.h"
#include "desktop/desktopcontrol/terminal.h"
#include "orchestration/sessionhistory/store.h"
#include "pairing/savedconnection/store.h"

namespace cadrem::desktopcontrol {

inline constexpr std::string_view kConsentFile = "startup-consent.txt";
inline constexpr std::string_view kConsentMarker = "cadrem-local-automatic-connections-v1";
inline constexpr auto kMonitorInterval = std::chrono::seconds(15);
inline constexpr std::string_view kProbeTerminalOptions = R"({"shell":"default","minutes":15})";
inline const std::vector<std::string_view> kProbeIds = {"screen", "input", "storage", "network",
                                                        "terminal"};

// The service addresses of this run: the built-in ones, or those of CADREM_SERVICE_ORIGIN
// (rendezvous and admission, and then also the web origin), CADREM_STUN_SERVER,
// CADREM_UPDATE_FEED and CADREM_STATUS_PAGE. Nothing here names a host this installation does not
// choose: the built-in web origin never resolves, and there is no default feed or status page.
struct ServiceValues {
  std::string service_origin = "http://127.0.0.1:39180";
  std::string invitation_origin;  // the web origin of invitation links, feature and help pages
  std::string stun_server;        // none by default
  std::string update_feed;        // the release feed; none by default
  std::string status_page;        // the service's status page; none by default
};
ServiceValues service_values_from_environment();

struct StartupAccessItem {
  std::string id;
  bool ready = false;
  std::string reason;  // why a screen or input probe cannot pass here (an error code), or empty
};
struct StartupAccess {
  std::vector<StartupAccessItem> items;
  bool consented = false;
};
void write_json(json::Writer& w, const StartupAccess& a);
// Exactly the five probes, each once, each ready.
bool startup_items_ready(const std::vector<StartupAccessItem>& items);

class DesktopService;
class HistoryDelivery;
class ChatRuntime;
class FileTransfers;

// The screen, input and network probes; the real ones unless a test replaces one.
struct Probes {
  std::function<bool()> screen;
  std::function<bool()> input;
  std::function<bool()> network;
  // Why this desktop can give neither capture nor input (a Wayland compositor that is not
  // mutter: "DISPLAY_WAYLAND_UNSUPPORTED"), asked when the screen or input probe failed; empty
  // when nothing is known.
  std::function<std::string()> desktop_reason;
};
Probes real_probes(const SteadyClock& clock);

// One file dialog of the window shell.
struct FileDialog {
  std::string title;
  std::string default_name;
  std::string filter_name;
  std::string filter_pattern;  // "*.png" or "*.png;*.jpg"
};

class PortProbes;

struct ServiceConfig {
  ServiceConfig(const SteadyClock& s, const Clock& w, EntropySource& e)
      : steady(s), wall(w), entropy(e) {}
  const SteadyClock& steady;
  const Clock& wall;
  EntropySource& entropy;  // identifiers, keys and nonces of the engines it starts
  std::string base;        // the base folder
  ServiceValues values;
  std::optional<DesktopLaunch> launch;
  // Why the start-up could not install the program's copy or register it; empty when it did.
  std::string install_error;
  // The pending launch action: started once, at the first pass of the gate.
  std::function<void(const Context&)> startup_action;
  Probes probes = real_probes(steady);
  std::chrono::nanoseconds monitor_interval = kMonitorInterval;
  // Opens a URL in the default browser.
  std::function<Status(std::string_view)> open_browser;
  // The window shell's folder dialog, titled by the caller; without one (no window) the choice
  // is empty.
  std::function<Result<std::string>(const Context&, const FileDialog&)> pick_folder;
  // The window shell's save and open dialogs: the chosen path, empty when the user cancelled.
  std::function<Result<std::string>(const Context&, const FileDialog&)> save_file;
  std::function<Result<std::string>(const Context&, const FileDialog&)> open_file;
  // Browser mode's dialogs, drawn by the page, and its folder listing; none in the window build,
  // where the listing methods refuse.
  std::shared_ptr<PageDialogs> page_dialogs;
  // The saved-connection responder, started on each pass of the gate from the closed state.
  std::function<void(const Context&)> start_responder;
  // The window shell's yes/no message box, true for Yes; without one every question is No.
  std::function<bool(std::string_view)> ask;
  // Shows the attended-session indicator until the lease ends; without one no bridge session
  // drives input.
  std::function<Status(const Context& lease, std::function<void()> stop)> show_indicator;
  // What the module check asks the window shell; a test replaces the slow parts.
  HealthHooks health;
  // Where chat listens for devices on the local network, and whether it looks for them.
  std::string chat_listen = "0.0.0.0:39178";
  bool chat_discovery = true;
};

class DesktopService final : public StartupGate,
                             public AppWindow,
                             public Engines,
                             public SessionRecords {
 public:
  // Builds the method table from every concern's rows; a duplicate name fails here.
  static Result<std::unique_ptr<DesktopService>> create(ServiceConfig config);
  ~DesktopService();
  DesktopService(const DesktopService&) = delete;
  DesktopService& operator=(const DesktopService&) = delete;

  // One bound call: the JSON array of arguments in, the JSON reply or the error out.
  Result<std::string> call(std::string_view method, std::string_view arguments);
  std::vector<std::string_view> method_names() const { return table_.names(); }

  // The window shell's start-up callback: the application context ends when the window closes.
  void on_startup(Context application);
  // The window shell's shut-down callback.
  void on_shutdown();

  // ---- the gate ----
  Status require_startup_access() override;
  Status recheck_startup_access() override;
  Status recheck_saved_responder_access() override;
  Context startup_operation_context() override;
  StartupAccess check_startup_access() override;
  StartupAccess probe_startup_access() override;
  bool startup_access_ready() override;
  Status complete_startup_access(bool accepted) override;
  uint64_t startup_generation() override;
  bool keep_if_current(uint64_t generation, const std::function<void()>& keep) override;

  // ---- the window ----
  Context application_context() override;
  std::optional<Context> window_context() override;
  using DialogKind = desktopcontrol::DialogKind;
  Result<std::string> show_dialog(DialogKind kind, const FileDialog& dialog) override;

  const ServiceConfig& config() const { return config_; }
  const std::string& base() const { return config_.base; }
  SettingsFiles& settings() { return settings_; }

  // ---- connections, their log and their history ----
  std::shared_ptr<desktopconnection::Manager> connection_manager() override;
  std::shared_ptr<desktopconnection::Manager> connection_manager_if_any() override;
  std::shared_ptr<desktoppairing::Manager> pairing_manager_if_any() override;
  Result<std::shared_ptr<desktoppairing::Manager>> automatic_manager() override;
  Result<savedconnection::Store> saved_store() override;
  Status check_saved_connection(std::string_view id) override;
  // Keeps trying to start the background responder until it runs, then waits for `ctx`.
  void run_saved_responder(Context ctx);
  // At shut-down: the pairings with their history, then the connections.
  void stop_connections();

  ConnectionLogFile& connection_log() { return log_; }
  Result<sessionhistory::Store> history_store() override;
  Status record_session_value(const desktoppairing::Snapshot& s, bool forced_closed) override;
  // The delivery's write of one ended snapshot, with its release problem's log row.
  Status record_shutdown_snapshot(const desktoppairing::Snapshot& s);
  // None before the window started.
  std::shared_ptr<HistoryDelivery> history_observer_for(
      const std::shared_ptr<desktoppairing::Manager>& pairing) override;
  std::shared_ptr<HistoryDelivery> history_observer_if_any() override;
  // Closes the pairing manager with every last snapshot recorded.
  void close_pairing_with_history(const std::shared_ptr<desktoppairing::Manager>& pairing);
  // The exact origin of the page (the window's scheme, or the browser-mode address): the only
  // one the video socket admits. Set by the shell before the window starts.
  void set_page_origin(std::string origin) {
    MutexLock lock(mu_);
    page_origin_ = std::move(origin);
  }
  // The one registered long-running port probe.
  PortProbes& port_probes() { return *port_probes_; }
  HealthRuns& health() { return *health_; }
  // What the network rows and a provider's start check a selection against.
  NetworkContext& network_context() { return connection_ctx_; }

  // ---- chat, its backups and file transfers ----
  ChatRuntime& chat() { return *chat_; }
  FileTransfers& files() { return *files_; }

 private:
  explicit DesktopService(ServiceConfig config);

  struct Resources {
    std::shared_ptr<desktopconnection::Manager> manager;
    std::shared_ptr<desktoppairing::Manager> pairing;
    Canceler startup_cancel;
    Canceler responder_cancel;
    uint64_t generation = 0;
    bool was_ready = false;
  };
  StartupAccess probe_locked() REQUIRES(startup_mu_);
  Resources detach_locked() REQUIRES(gate_mu_, mu_);
  static void cancel(const Resources& r);
  void cleanup(Resources r, bool queued);
  void revoke_startup_access();
  void queue_startup_revocation();
  void monitor(Context ctx);

  ServiceConfig config_;
  MethodTable table_;

  Mutex startup_mu_ ACQUIRED_BEFORE(gate_mu_);

  // The gate's state. A revocation holds this lock and the main one together, so the engines of
  // the pass it ends are detached in the same step; what a pass makes is kept under both too.
  Mutex gate_mu_ ACQUIRED_BEFORE(mu_);
  std::function<void(const Context&)> startup_action_ GUARDED_BY(gate_mu_);
  Canceler startup_action_cancel_ GUARDED_BY(gate_mu_);
  std::optional<Context> startup_context_ GUARDED_BY(gate_mu_);
  const bool startup_enforced_ = true;  // never changes: read without the lock
  bool startup_ready_ GUARDED_BY(gate_mu_) = false;
  uint64_t startup_generation_ GUARDED_BY(gate_mu_) = 0;
  std::optional<Context> saved_responder_ctx_ GUARDED_BY(gate_mu_);
  Canceler saved_responder_cancel_ GUARDED_BY(gate_mu_);

  // The engines and the window.
  Mutex mu_;
  std::shared_ptr<desktopconnection::Manager> manager_ GUARDED_BY(mu_);
  std::string page_origin_ GUARDED_BY(mu_);
  std::shared_ptr<desktoppairing::Manager> pairing_ GUARDED_BY(mu_);
  std::optional<Context> ctx_ GUARDED_BY(mu_);
  Canceler monitor_cancel_ GUARDED_BY(mu_);

  SettingsFiles settings_;
  TerminalCredentials credentials_;

  ConnectionLogFile log_;
  Mutex history_mu_;
  std::optional<sessionhistory::Store> history_store_ GUARDED_BY(history_mu_);
  Mutex history_observer_mu_;
  std::shared_ptr<HistoryDelivery> history_observer_ GUARDED_BY(history_observer_mu_);
  Canceler history_cancel_ GUARDED_BY(history_observer_mu_);
  bool history_closing_ GUARDED_BY(history_observer_mu_) = false;
  std::unique_ptr<PortProbes> port_probes_;
  std::unique_ptr<HealthRuns> health_;

  std::unique_ptr<ChatRuntime> chat_;
  std::unique_ptr<FileTransfers> files_;

  // Each concern's pieces, bound into its rows.
  SettingsContext settings_ctx_;
  HelpContext help_ctx_;
  TerminalContext terminal_ctx_;
  CaptureContext capture_ctx_;
  ConnectionContext connection_ctx_;
  HistoryContext history_ctx_;
  QrContext qr_ctx_;
  PortContext port_ctx_;
  ChatContext chat_ctx_;
  FileContext file_ctx_;
  BrowseContext browse_ctx_;

  TaskGroup tasks_;
};

// Each concern registers its rows.
void register_startup_methods(MethodTable& t, StartupGate& gate);
void register_settings_methods(MethodTable& t, SettingsContext& c);
void register_terminal_methods(MethodTable& t, TerminalContext& c);
void register_connection_methods(MethodTable& t, ConnectionContext& c);
void register_history_methods(MethodTable& t, HistoryContext& c);
void register_saved_methods(MethodTable& t, SavedContext& c);
void register_capture_methods(MethodTable& t, CaptureContext& c);
void register_network_methods(MethodTable& t, NetworkContext& c);
void register_qr_methods(MethodTable& t, QrContext& c);
void register_port_methods(MethodTable& t, PortContext& c);
void register_health_methods(MethodTable& t, HealthRuns& health);
void register_help_methods(MethodTable& t, HelpContext& c);
void register_chat_methods(MethodTable& t, ChatContext& c);
void register_file_methods(MethodTable& t, FileContext& c);
void register_browse_methods(MethodTable& t, BrowseContext& c);

}  // namespace cadrem::desktopcontrol
