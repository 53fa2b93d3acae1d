// What each concern's rows are given in place of the whole service: the startup gate, the
// window, the engines and the records, each as the narrow face the rows need, and per concern a
// context that holds just those pieces. A handler sees no lock of the service and never the
// method table: one method reaches another's work by calling its function.
//
// The service is each of the four faces: the gate's state has its own lock, taken before the
// engine references' when a revocation detaches the engines of the pass it ends in the same step.
// Everything else a context names is an object of its own with its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "desktop/desktopcontrol/browse.h"
#include "orchestration/sessionhistory/store.h"
#include "pairing/savedconnection/store.h"

namespace cadrem::desktopcontrol {

struct ServiceConfig;
struct StartupAccess;
struct FileDialog;
class ConnectionLogFile;
class HistoryDelivery;
class SettingsFiles;
class TerminalCredentials;
class PortProbes;
class HealthRuns;
class ChatRuntime;
class FileTransfers;

}  // namespace cadrem::desktopcontrol

namespace cadrem::desktopconnection {
class Manager;
}
namespace cadrem::desktoppairing {
class Manager;
struct Snapshot;
}  // namespace cadrem::desktoppairing

namespace cadrem::desktopcontrol {

// The startup gate. Every row flagged kRequiresAccess asks require_startup_access() before its
// arguments are decoded; a row that needs fresh probes asks recheck_startup_access() itself.
class StartupGate {
 public:
  // The gate's code unless access was granted and not revoked; "closed" once the window ended.
  virtual Status require_startup_access() = 0;
  // The probes run again first; a failed one revokes access.
  virtual Status recheck_startup_access() = 0;
  // As recheck, and the consent too; a failure is revoked on a task of its own, since the
  // responder that asks is one of the things revocation ends.
  virtual Status recheck_saved_responder_access() = 0;
  virtual StartupAccess check_startup_access() = 0;
  // One probe run under the gate's probe lock; nothing is revoked.
  virtual StartupAccess probe_startup_access() = 0;
  virtual bool startup_access_ready() = 0;
  virtual Status complete_startup_access(bool accepted) = 0;
  // Counts the passes from the closed state.
  virtual uint64_t startup_generation() = 0;
  // The context of the engines made in this pass (the application's before any pass).
  virtual Context startup_operation_context() = 0;
  // Runs `keep` under the gate's lock when the pass `generation` is still the one in force, so
  // that what a pass made is kept only while no revocation has passed it by.
  virtual bool keep_if_current(uint64_t generation, const std::function<void()>& keep) = 0;

 protected:
  ~StartupGate() = default;
};

// The window shell as the rows see it.
class AppWindow {
 public:
  // The application context, or the background one before the window started.
  virtual Context application_context() = 0;
  // The application context once the window has started.
  virtual std::optional<Context> window_context() = 0;
  // The shell's open, save or folder dialog on the application context; an empty path when
  // there is no shell.
  virtual Result<std::string> show_dialog(DialogKind kind, const FileDialog& dialog) = 0;

 protected:
  ~AppWindow() = default;
};

// The connection and pairing managers, built on first use; the `_if_any` forms never build one.
class Engines {
 public:
  virtual std::shared_ptr<desktopconnection::Manager> connection_manager() = 0;
  virtual std::shared_ptr<desktopconnection::Manager> connection_manager_if_any() = 0;
  virtual std::shared_ptr<desktoppairing::Manager> pairing_manager_if_any() = 0;
  // The pairing manager, built once the gate is passed (its issuer keys fetched first).
  virtual Result<std::shared_ptr<desktoppairing::Manager>> automatic_manager() = 0;
  // A connection of a saved grant that can no longer be used is refused.
  virtual Status check_saved_connection(std::string_view id) = 0;
  // The saved-connection store, opened afresh for each operation.
  virtual Result<savedconnection::Store> saved_store() = 0;

 protected:
  ~Engines() = default;
};

// The session history of the run.
class SessionRecords {
 public:
  // Opened (and its interrupted sessions ended) at the first use in a run.
  virtual Result<sessionhistory::Store> history_store() = 0;
  virtual Status record_session_value(const desktoppairing::Snapshot& s, bool forced_closed) = 0;
  virtual std::shared_ptr<HistoryDelivery> history_observer_if_any() = 0;
  // The one delivery, made on first use and registered as the manager's terminal observer.
  virtual std::shared_ptr<HistoryDelivery> history_observer_for(
      const std::shared_ptr<desktoppairing::Manager>& pairing) = 0;

 protected:
  ~SessionRecords() = default;
};

// ---- the concerns' contexts ----

struct SettingsContext {
  SettingsFiles& settings;
  const ServiceConfig& config;
};

struct HelpContext {
  SettingsFiles& settings;
  AppWindow& window;
  const ServiceConfig& config;
};

struct TerminalContext {
  SettingsFiles& settings;
  AppWindow& window;
  TerminalCredentials& credentials;
  const ServiceConfig& config;
};

struct CaptureContext {
  AppWindow& window;
  const ServiceConfig& config;
};

// The local network services a provider may offer, behind the gate.
struct NetworkContext {
  StartupGate& gate;
  AppWindow& window;
  const ServiceConfig& cfg;
  const ServiceConfig& config() const { return cfg; }
};

// The connection and saved-connection rows: the gate, the engines, the log and the history, and
// what a provider's endpoint is checked against (the terminal's settings, the offered services).
struct ConnectionContext : NetworkContext {
  Engines& engines;
  SessionRecords& records;
  ConnectionLogFile& log;
  SettingsFiles& settings;

  // The names the handlers call, each the one piece's.
  Status recheck_startup_access() { return gate.recheck_startup_access(); }
  Status recheck_saved_responder_access() { return gate.recheck_saved_responder_access(); }
  Context startup_operation_context() { return gate.startup_operation_context(); }
  std::shared_ptr<desktopconnection::Manager> connection_manager() {
    return engines.connection_manager();
  }
  std::shared_ptr<desktopconnection::Manager> connection_manager_if_any() {
    return engines.connection_manager_if_any();
  }
  std::shared_ptr<desktoppairing::Manager> pairing_manager_if_any() {
    return engines.pairing_manager_if_any();
  }
  Result<std::shared_ptr<desktoppairing::Manager>> automatic_manager() {
    return engines.automatic_manager();
  }
  Status check_saved_connection(std::string_view id) { return engines.check_saved_connection(id); }
  Result<savedconnection::Store> saved_store() { return engines.saved_store(); }
  ConnectionLogFile& connection_log() { return log; }
  Status record_session_value(const desktoppairing::Snapshot& s, bool forced_closed) {
    return records.record_session_value(s, forced_closed);
  }
  // The terminal's endpoint is resolved with the settings' shell.
  operator SettingsFiles&() { return settings; }
};
using SavedContext = ConnectionContext;

struct HistoryContext {
  SessionRecords& records;
  Engines& engines;
  ConnectionLogFile& log;
};

struct QrContext {
  StartupGate& gate;
  AppWindow& window;
  ConnectionContext& connections;
  const ServiceConfig& config;
};

struct PortContext {
  StartupGate& gate;
  AppWindow& window;
  PortProbes& probes;
  const ServiceConfig& config;
};

struct ChatContext {
  ChatRuntime& chat;
  StartupGate& gate;
  ConnectionLogFile& log;
};

struct FileContext {
  FileTransfers& files;
  AppWindow& window;
};

struct BrowseContext {
  std::shared_ptr<PageDialogs> dialogs;  // none in the window build
};

}  // namespace cadrem::desktopcontrol
