// The module check: seven read-only checks of the local machine, one after another on a task of
// their own, each within its own time limit, with a report the page polls and can cancel. It
// starts no connection or terminal session and changes no user data; a failed startup probe does
// not revoke access.
//
// Tasks: a run is one task of HealthRuns' group; each timed check is one more, and the run waits
// for it even past its time limit (a check that ignores its context is not cut short), so one
// check at a time runs. The state's lock guards the report, the busy flag and the run's canceler;
// the run writes items only through mark_running/set_item, which drop the writes of another or a
// cancelled run. The startup item takes the service's startup lock inside its check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "terminal/portcheck/portcheck.h"

namespace cadrem::desktopcontrol {

struct ServiceConfig;
class AppWindow;
class StartupGate;
class SettingsFiles;

enum class HealthItemStatus { kNotRun, kRunning, kPass, kFail };
enum class HealthEvidence { kNone, kObservedValue, kTrustedExpectedComparison };
enum class HealthRunStatus { kIdle, kRunning, kComplete, kCanceled };

struct HealthCheckItem {
  std::string id;
  std::string name;
  std::string category;
  HealthItemStatus status = HealthItemStatus::kNotRun;
  std::string version;
  std::optional<WallTime> checked_at;
  std::string reason;       // a fixed Simplified Chinese sentence
  std::string fingerprint;  // lower-case hexadecimal SHA-256
  HealthEvidence evidence = HealthEvidence::kNone;
};

struct HealthCheckReport {
  std::string run_id;  // "health-<n>"; empty before the first run
  HealthRunStatus status = HealthRunStatus::kIdle;
  bool busy = false;
  std::optional<WallTime> started_at;
  std::optional<WallTime> finished_at;
  std::vector<HealthCheckItem> items;
};

// Times are RFC 3339 in UTC with the fraction's trailing zeros dropped; empty members left out.
void write_json(json::Writer& w, const HealthCheckItem& item);
void write_json(json::Writer& w, const HealthCheckReport& report);

// The seven items in report and run order, in their initial form.
std::vector<HealthCheckItem> initial_health_items();

inline constexpr std::string_view kReasonCanceled = "检查已取消";
inline constexpr std::string_view kReasonTimedOut = "检查超时";

// What the window shell knows and a test may replace. Unset members use the real facility.
struct HealthHooks {
  // The WebKitGTK version the program links ("2.42.5").
  std::function<Result<std::string>()> webview_version;
  // Whether the page's video-decoder probe passed; unset or false is a failure.
  std::function<bool()> decoder_ready;
  // The page runs in a browser on loopback: the item reports the linked library alone.
  bool browser_mode = false;
  std::function<Result<portcheck::Report>(const Context&)> inventory;
  // Restores the capture module and returns its path.
  std::function<Result<std::string>()> capture_library;
};

// "检查已取消" for a cancellation, "检查超时" for an expired deadline, else the fallback.
std::string health_error_reason(const Error& e, std::string_view fallback);

// The private storage probe of the base folder: ".health-check-*" written, flushed, closed, read
// back and removed. "STORAGE_PROFILE_UNAVAILABLE" when the folder is not an absolute path of an
// existing folder, "STORAGE_PROBE_MISMATCH" when the bytes differ.
Status health_storage(const std::string& base);

// The service's one health state.
class HealthRuns {
 public:
  // The checks read the configuration, run on the application context, ask the gate's probes
  // (revoking nothing) and the terminal preflight with the settings' shell.
  HealthRuns(const ServiceConfig& config, AppWindow& window, StartupGate& gate,
             SettingsFiles& settings)
      : config_(config), window_(window), gate_(gate), settings_(settings) {}
  ~HealthRuns() { close(); }
  HealthRuns(const HealthRuns&) = delete;
  HealthRuns& operator=(const HealthRuns&) = delete;

  HealthCheckReport state();
  // A busy run's report is returned as it is; nothing new starts.
  HealthCheckReport start();
  void cancel();
  // Cancels any run and waits for its task.
  void close();

 private:
  void run(const std::string& run_id, const Context& ctx);
  void mark_running(const std::string& run_id, std::string_view item_id);
  void set_item(const std::string& run_id, HealthCheckItem item);
  HealthCheckItem check_item(const Context& ctx, std::string_view id);

  static HealthCheckReport idle_report() {
    HealthCheckReport r;
    r.items = initial_health_items();
    return r;
  }

  const ServiceConfig& config_;
  AppWindow& window_;
  StartupGate& gate_;
  SettingsFiles& settings_;
  Mutex mu_;
  HealthCheckReport report_ GUARDED_BY(mu_) = idle_report();
  Canceler cancel_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  TaskGroup tasks_;
};

}  // namespace cadrem::desktopcontrol
