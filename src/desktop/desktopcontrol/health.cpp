/*
 * Runs a fixed table of local checks in order and keeps one report that can be polled, cancelled
 * and written as JSON. start() fills a fresh report under mu_ and spawns run(), which takes the
 * rows in turn: mark the item running, call check_item with the lock released, store the verdict.
 * check_item puts the checks that can block through health_call, which turns a slow or cancelled
 * check into an error. cancel() changes the report at once, but busy_ stays set until run() itself
 * ends, so a new run cannot begin while an old check is still working.
 */
#include "desktop/desktopcontrol/health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "core/encoding.h"
#include "core/queue.h"
#include "core/random.h"
#include "core/rfc3339.h"
#include "crypto/crypto.h"
#include "desktop/buildinfo/buildinfo.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/desktopcontrol/terminal.h"
#include "screen/desktopdeps/capture_library.h"
#include "screen/desktopdeps/prerequisites.h"

namespace cadrem::desktopcontrol {

namespace {

inline constexpr std::string_view kStorageUnavailable = "STORAGE_PROFILE_UNAVAILABLE";
inline constexpr std::string_view kStorageMismatch = "STORAGE_PROBE_MISMATCH";
inline constexpr std::string_view kStorageIo = "STORAGE_PROBE_FAILED";
inline constexpr std::string_view kStorageCheck = "cadrem-health-check";
inline constexpr std::string_view kWebviewUnknown = "WEBVIEW_VERSION_UNAVAILABLE";

// Run numbers grow for the whole process.
std::atomic<uint64_t> health_run_sequence{0};

// These words go into the report's JSON. The switch has no default, so a compiler that warns on
// unhandled enumerators can point here when one is added; kNotRun leaves through the final return.
std::string_view item_status_text(HealthItemStatus s) {
  switch (s) {
    case HealthItemStatus::kRunning:
      return "running";
    case HealthItemStatus::kPass:
      return "pass";
    case HealthItemStatus::kFail:
      return "fail";
    case HealthItemStatus::kNotRun:
      break;
  }
  return "not_run";
}

std::string_view run_status_text(HealthRunStatus s) {
  switch (s) {
    case HealthRunStatus::kRunning:
      return "running";
    case HealthRunStatus::kComplete:
      return "complete";
    case HealthRunStatus::kCanceled:
      return "canceled";
    case HealthRunStatus::kIdle:
      break;
  }
  return "idle";
}

// The empty text for kNone does not reach the JSON, because write_json leaves the member out in
// that case.
std::string_view evidence_text(HealthEvidence e) {
  switch (e) {
    case HealthEvidence::kObservedValue:
      return "observed_value";
    case HealthEvidence::kTrustedExpectedComparison:
      return "trusted_expected_comparison";
    case HealthEvidence::kNone:
      break;
  }
  return "";
}

struct ItemRow {
  std::string_view id, name, category, version;
  std::chrono::seconds timeout;
};
// Row order is both report order and run order. The limits of the six timed rows add up to 50 s;
// the 0 of "build" is not used, since that item is read directly and not through health_call.
const ItemRow kItems[] = {
    {"build", "Desktop build", "runtime", "", std::chrono::seconds(0)},
    {"webview", "WebKitGTK runtime", "runtime", "", std::chrono::seconds(5)},
    {"startup", "Startup access probes", "permissions", "probe-v1", std::chrono::seconds(12)},
    {"terminal", "Terminal preflight", "terminal", "preflight-v1", std::chrono::seconds(8)},
    {"ports", "Local port inventory", "network", "proc-net-inventory-v1", std::chrono::seconds(10)},
    {"storage", "Private storage probe", "storage", "temp-probe-v1", std::chrono::seconds(5)},
    {"component", "Capture component", "integrity", "embedded-capture-v1",
     std::chrono::seconds(10)},
};

// The reference points into the static table, so it stays valid for the whole run. An id outside
// the table would get the first row, but run() passes ids taken from kItems.
const ItemRow& row_of(std::string_view id) {
  for (const auto& r : kItems) {
    if (r.id == id) return r;
  }
  return kItems[0];
}

// The version is left out here and filled in by check_item, so an item that was not reached shows
// no version in the report.
HealthCheckItem initial_item(const ItemRow& r) {
  HealthCheckItem item;
  item.id = std::string(r.id);
  item.name = std::string(r.name);
  item.category = std::string(r.category);
  return item;
}

// The check runs on a task of its own with a child context limited to `timeout`. The time limit
// decides the verdict, but a check that ignores its context is still waited for (its late value
// dropped), so the next item never overlaps it.
template <typename T>
Result<T> health_call(TaskGroup& tasks, const SteadyClock& clock, const Context& ctx,
                      std::chrono::nanoseconds timeout,
                      std::function<Result<T>(const Context&)> check) {
  // A context that has already ended returns its error here, before a task is spawned.
  CADREM_TRY(ctx.check());
  // The child ends at the time limit or when the run's own context is cancelled, whichever comes
  // first. CancelOnExit then ends it on each way out of the function.
  auto [child, cancel] = Context::with_timeout(ctx, timeout, clock);
  CancelOnExit cancel_on_return(cancel);
  struct Slot {
    Event delivered;
    std::optional<Result<T>> value;
  };
  // Shared by the caller and the task: the caller may return while the task is still inside set(),
  // and the task's copy keeps the event alive until then.
  auto slot = std::make_shared<Slot>();
  tasks.spawn([slot, child, check = std::move(check)] {
    // The value is stored before the event is set, so whoever sees the event may read the value.
    slot->value.emplace(check(child));
    slot->delivered.set();
  });
  auto first = wait_any({&slot->delivered, &child});
  if (first && *first == 0) return std::move(*slot->value);
  slot->delivered.wait();
  // The child's error tells a deadline from a cancellation, and health_error_reason later turns
  // that into the sentence shown. A 10 s check answering after 11 s is therefore reported as timed
  // out, even if its value was good.
  return std::unexpected(child.err().value_or(Error(kContextCanceled)));
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

// Maps a preflight code to a fixed sentence, so the raw code does not appear in the report; an
// unlisted code gets the general sentence.
std::string_view terminal_health_reason(std::string_view code) {
  if (code == "TERMINAL_PORT_UNAVAILABLE") return "终端监听端口不可用";
  if (code == "TERMINAL_DIRECTORY_INVALID") return "默认终端目录不可用";
  if (code == "TERMINAL_PLATFORM_UNSUPPORTED") return "此系统不支持内置终端";
  if (code == "TERMINAL_ACCOUNT_VERIFY_REQUIRED") return "当前终端账户需要在连接流程中验证";
  return "终端预检查未通过";
}

Result<std::string> file_sha256_hex(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
  // digest is that of a file found directly at this path.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(kStorageIo, "open");
  crypto::Sha256 h;
  std::vector<uint8_t> buf(64 * 1024);
  // A read error only sets the flag and leaves the loop, so the descriptor is closed on one path
  // before the result is decided.
  bool good = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      good = false;
      break;
    }
    if (n == 0) break;
    h.update(ByteView(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  if (!good) return fail(kStorageIo, "read");
  auto d = h.finish();
  return hex_encode(ByteView(d.data(), d.size()));
}

}  // namespace

// Members are written in a fixed order, and health_test.cpp compares the start of the text
// literally, so moving one breaks that test.
void write_json(json::Writer& w, const HealthCheckItem& item) {
  w.begin_object()
      .member("id", item.id)
      .member("name", item.name)
      .member("category", item.category)
      .member("status", item_status_text(item.status));
  if (!item.version.empty()) w.member("version", item.version);
  if (item.checked_at) w.member("checkedAt", format_rfc3339(*item.checked_at));
  if (!item.reason.empty()) w.member("reason", item.reason);
  if (!item.fingerprint.empty()) w.member("fingerprint", item.fingerprint);
  if (item.evidence != HealthEvidence::kNone) w.member("evidence", evidence_text(item.evidence));
  w.end_object();
}

void write_json(json::Writer& w, const HealthCheckReport& report) {
  w.begin_object()
      .member("runId", report.run_id)
      .member("status", run_status_text(report.status))
      .member("busy", report.busy);
  if (report.started_at) w.member("startedAt", format_rfc3339(*report.started_at));
  if (report.finished_at) w.member("finishedAt", format_rfc3339(*report.finished_at));
  w.key("items").begin_array();
  for (const auto& item : report.items) write_json(w, item);
  w.end_array().end_object();
}

std::vector<HealthCheckItem> initial_health_items() {
  std::vector<HealthCheckItem> items;
  for (const auto& r : kItems) items.push_back(initial_item(r));
  return items;
}

std::string health_error_reason(const Error& e, std::string_view fallback) {
  if (e.is(kContextCanceled)) return std::string(kReasonCanceled);
  if (e.is(kContextDeadlineExceeded)) return std::string(kReasonTimedOut);
  return std::string(fallback);
}

// After the file exists, failures are collected instead of returned, so that the removal and the
// close of the folder are still reached. One failure is returned as it is, several are joined.
Status health_storage(const std::string& base) {
  struct stat st {};
  // A relative path is refused because its meaning would change with the working directory.
  if (base.empty() || base[0] != '/' || ::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(kStorageUnavailable);
  }
  // The create, the reopen and the removal go through this descriptor, so they act on the same
  // folder even if the path is renamed meanwhile.
  int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(kStorageUnavailable);
  std::string name = ".health-check-" + random_hex_id();
  // O_EXCL makes an existing name an error, so the probe cannot overwrite a file that was there
  // before. Mode 0600 keeps the file to its owner.
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ::close(dir);
    return fail(kStorageIo, "create");
  }
  std::vector<Error> errors;
  if (::write(fd, kStorageCheck.data(), kStorageCheck.size()) !=
      static_cast<ssize_t>(kStorageCheck.size())) {
    errors.emplace_back(kStorageIo, "write");
  }
  if (::fsync(fd) != 0) errors.emplace_back(kStorageIo, "flush");
  // Some file systems report a delayed write error only at close, so its result counts too.
  if (::close(fd) != 0) errors.emplace_back(kStorageIo, "close");
  // The content is compared only after write, flush and close succeeded; otherwise a mismatch
  // would merely repeat the earlier failure.
  if (errors.empty()) {
    int rd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // One byte more than expected, so a longer file shows up: the text has 19 bytes, the buffer
    // 20, and a read of 20 bytes differs from the text.
    std::string back(kStorageCheck.size() + 1, '\0');
    ssize_t n = rd < 0 ? -1 : ::read(rd, back.data(), back.size());
    if (rd >= 0) ::close(rd);
    if (n < 0) {
      errors.emplace_back(kStorageIo, "read");
    } else if (std::string_view(back.data(), static_cast<size_t>(n)) != kStorageCheck) {
      errors.emplace_back(kStorageMismatch);
    }
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0) errors.emplace_back(kStorageIo, "remove");
  ::close(dir);
  if (errors.empty()) return ok();
  if (errors.size() == 1) return fail(std::move(errors[0]));
  return fail(Error::join(std::move(errors)));
}

// ---- the state ----

HealthCheckReport HealthRuns::state() {
  MutexLock lock(mu_);
  return report_;
}

HealthCheckReport HealthRuns::start() {
  MutexLock lock(mu_);
  // Also refuses after close(), whose join would otherwise be followed by a new task.
  if (busy_ || closed_) return report_;
  // The run's context is a child of the application's, so the run also ends when the application
  // context does.
  auto [ctx, cancel] = Context::with_cancel(window_.application_context());
  // fetch_add returns the old value, so the first run of the process gets 0 + 1 and is named
  // "health-1".
  uint64_t n = health_run_sequence.fetch_add(1) + 1;
  report_ = HealthCheckReport{};
  report_.run_id = "health-" + std::to_string(n);
  report_.status = HealthRunStatus::kRunning;
  report_.busy = true;
  report_.started_at = config_.wall.now();
  report_.items = initial_health_items();
  busy_ = true;
  cancel_ = cancel;
  // The id and the context are captured by value because the task outlives this call's locals.
  tasks_.spawn([this, id = report_.run_id, ctx] { run(id, ctx); });
  return report_;
}

// Works on the report at once without waiting for the check. busy_ and report_.busy stay true;
// run() clears them when the current check has returned.
void HealthRuns::cancel() {
  MutexLock lock(mu_);
  if (!busy_) return;
  cancel_();
  WallTime now = config_.wall.now();
  report_.status = HealthRunStatus::kCanceled;
  report_.finished_at = now;
  for (auto& item : report_.items) {
    // Only the item in progress is rewritten. Finished items keep their verdicts, and later ones
    // keep their initial form without a time.
    if (item.status != HealthItemStatus::kRunning) continue;
    item.status = HealthItemStatus::kNotRun;
    item.reason = std::string(kReasonCanceled);
    item.checked_at = now;
  }
}

void HealthRuns::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    cancel_();
  }
  // Joined after the lock is released: the run needs mu_ for its last writes, so joining under the
  // lock would deadlock.
  tasks_.join();
}

void HealthRuns::mark_running(const std::string& run_id, std::string_view item_id) {
  MutexLock lock(mu_);
  if (report_.run_id != run_id || report_.status != HealthRunStatus::kRunning) return;
  for (auto& item : report_.items) {
    if (item.id != item_id) continue;
    item.status = HealthItemStatus::kRunning;
    item.checked_at = config_.wall.now();
  }
}

void HealthRuns::set_item(const std::string& run_id, HealthCheckItem item) {
  MutexLock lock(mu_);
  // After a cancel the status is no longer kRunning, so the result of a check that was still
  // working is dropped and the item stays "not_run".
  if (report_.run_id != run_id || report_.status != HealthRunStatus::kRunning) return;
  for (auto& slot : report_.items) {
    if (slot.id == item.id) slot = item;
  }
}

void HealthRuns::run(const std::string& run_id, const Context& ctx) {
  for (const auto& r : kItems) {
    if (ctx.done()) break;
    mark_running(run_id, r.id);
    // check_item runs without mu_, so state() and cancel() can answer while a check takes its
    // time.
    set_item(run_id, check_item(ctx, r.id));
  }
  MutexLock lock(mu_);
  if (report_.run_id != run_id) return;
  // If cancel() already set the final status and time, they are kept. Otherwise the context
  // decides: it may have ended through close() or the application, with the status still kRunning.
  if (report_.status == HealthRunStatus::kRunning) {
    report_.status = ctx.done() ? HealthRunStatus::kCanceled : HealthRunStatus::kComplete;
    report_.finished_at = config_.wall.now();
  }
  report_.busy = false;
  busy_ = false;
  // Lets go of the finished run's canceler, so that a later close() does not act on it.
  cancel_ = Canceler();
}

// Builds the whole item locally and returns it; set_item then replaces the stored one in a single
// step. checked_at is taken before the work, so it is the time the check began.
HealthCheckItem HealthRuns::check_item(const Context& ctx, std::string_view id) {
  const ItemRow& row = row_of(id);
  HealthCheckItem item = initial_item(row);
  item.version = std::string(row.version);
  const ServiceConfig& config = config_;
  item.checked_at = config.wall.now();
  const HealthHooks& hooks = config.health;
  auto pass = [&](std::string_view reason, HealthEvidence evidence) {
    item.status = HealthItemStatus::kPass;
    item.reason = std::string(reason);
    item.evidence = evidence;
  };
  // Leaves the evidence alone, so a failure that rests on a comparison must set it separately, as
  // the webview and startup branches do.
  auto failed = [&](std::string_view reason) {
    item.status = HealthItemStatus::kFail;
    item.reason = std::string(reason);
  };
  constexpr auto kCompare = HealthEvidence::kTrustedExpectedComparison;
  // T is deduced from the std::function argument. A bare lambda would not match, which is why the
  // callers wrap theirs explicitly.
  auto call = [&]<typename T>(std::function<Result<T>(const Context&)> check) {
    return health_call<T>(tasks_, config.steady, ctx, row.timeout, std::move(check));
  };

  if (id == "build") {
    item.version = std::string(buildinfo::build_info().version);
    if (item.version.empty()) {
      // The status stays "not_run" here: a missing build version gives a reason but no failure.
      item.reason = "本地构建版本不可用";
    } else {
      pass("已读取本地构建版本", HealthEvidence::kObservedValue);
    }
  } else if (id == "webview") {
    auto version = call(std::function<Result<std::string>(const Context&)>(
        [detect = hooks.webview_version](const Context&) -> Result<std::string> {
          if (!detect) return fail(kWebviewUnknown);
          return detect();
        }));
    if (!version) {
      failed("无法读取 WebKitGTK 运行时版本");
    } else {
      // Stored before the verdict, so a version that is too old still appears in the report next
      // to the failure.
      item.version = *version;
      item.evidence = kCompare;
      if (!desktopdeps::supported_version(*version)) {
        failed("WebKitGTK 版本低于要求的 2.40");
      } else if (hooks.browser_mode) {
        // Asked before the decoder, because in browser mode the page does not use the linked
        // library's decoder.
        pass("页面在浏览器中运行；此处报告程序链接的 WebKitGTK 库", kCompare);
      } else if (!hooks.decoder_ready || !hooks.decoder_ready()) {
        failed("WebKitGTK 缺少页面所需的视频解码器");
      } else {
        pass("运行时版本满足桌面端最低要求", kCompare);
      }
    }
  } else if (id == "startup") {
    auto access = call(std::function<Result<StartupAccess>(const Context&)>(
        [this](const Context&) -> Result<StartupAccess> { return gate_.probe_startup_access(); }));
    if (!access) {
      failed(health_error_reason(access.error(), "启动权限检查未完成"));
    } else {
      std::vector<std::string> missing;
      std::string why;
      for (const auto& a : access->items) {
        if (!a.ready) missing.push_back(a.id);
        // Only the first reason is shown. With screen and input both failing, the sentence lists
        // both ids and then one reason in brackets.
        if (!a.ready && why.empty()) why = a.reason;
      }
      if (!missing.empty() || !startup_items_ready(access->items)) {
        failed("未通过：" + join_ids(missing) + (why.empty() ? "" : "（" + why + "）"));
        item.evidence = kCompare;
      } else if (access->consented) {
        pass("本机访问探针和已保存的本机确认均通过", kCompare);
      } else {
        pass("本机探针通过；首次使用仍需你确认本地访问", kCompare);
      }
    }
  } else if (id == "terminal") {
    auto check = call(std::function<Result<TerminalCheck>(const Context&)>(
        [this](const Context&) -> Result<TerminalCheck> {
          return check_terminal(settings_, config_.wall, kProbeTerminalOptions);
        }));
    if (!check) {
      // An error means the preflight did not finish; a finished one that is not ready is worded
      // from its code below.
      failed(health_error_reason(check.error(), "终端预检查未完成"));
    } else if (check->ready) {
      pass("默认终端后端可用，未启动终端会话", HealthEvidence::kNone);
    } else {
      failed(terminal_health_reason(check->code));
    }
  } else if (id == "ports") {
    std::function<Result<portcheck::Report>(const Context&)> inventory = hooks.inventory;
    if (!inventory) {
      // Passes the child context on, so the real inventory can heed the limit; the other checks
      // here ignore theirs and are waited for.
      inventory = [this](const Context& c) {
        return portcheck::inventory(c, portcheck::Environment{config_.wall, config_.steady});
      };
    }
    auto report = call(inventory);
    if (!report) {
      failed(health_error_reason(report.error(), "本机端口清单读取失败"));
    } else {
      pass("已读取本机端口清单（" + std::to_string(report->ports.size()) + " 个条目）",
           HealthEvidence::kNone);
    }
  } else if (id == "storage") {
    auto probe = call(std::function<Result<bool>(const Context&)>(
        [base = config_.base](const Context&) -> Result<bool> {
          CADREM_TRY(health_storage(base));
          return true;
        }));
    if (!probe) {
      failed(health_error_reason(probe.error(), "本机临时存储探针失败"));
    } else {
      pass("临时文件写入、同步、读取和清理均通过；未修改用户数据", HealthEvidence::kNone);
    }
  } else if (id == "component") {
    auto restore = hooks.capture_library ? hooks.capture_library : &desktopdeps::capture_library;
    auto path = call(std::function<Result<std::string>(const Context&)>(
        [restore](const Context&) { return restore(); }));
    if (!path) {
      // The digest is read after the timed call has returned, so this read is not part of the 10 s
      // limit.
      failed("内置采集组件无法恢复或校验");
    } else if (auto digest = file_sha256_hex(*path); !digest) {
      failed("内置采集组件指纹读取失败");
    } else {
      pass("已按内置可信组件字节恢复并校验", kCompare);
      item.fingerprint = *digest;
    }
  }
  return item;
}

}  // namespace cadrem::desktopcontrol
