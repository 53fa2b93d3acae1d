/*
 * Decides at start-up whether the program may run and records the outcome. prepare drives it: it
 * writes a "checking" report, runs ensure_runtime, lays down the capture module only if that
 * succeeded, then writes the final report over the first. ensure_runtime checks the platform
 * before it hands a time-limited context to RuntimeOwner, which detects, installs and detects
 * again. Report errors are dropped, while the status of the checks goes back to the caller.
 */
#include "screen/desktopdeps/prerequisites.h"

#include <sys/utsname.h>

#include <charconv>

#include "core/ignore.h"
#include "core/json.h"
#include "core/rfc3339.h"
#include "platform/files/app_data.h"
#include "platform/files/directory.h"
#include "screen/desktopdeps/capture_library.h"
#include "screen/desktopdeps/errors.h"

namespace cadrem::desktopdeps {
namespace {

constexpr uint64_t kMinKernel = 5'010'000;  // 5.10

// Leading decimal digits of `s` from `pos`; nothing when there are none.
std::optional<uint64_t> number(std::string_view s, size_t& pos) {
  uint64_t v = 0;
  const char* b = s.data() + pos;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  // A number too large for 64 bits also counts as none, and pos stays where it was.
  if (ec != std::errc() || p == b) return std::nullopt;
  pos += size_t(p - b);
  return v;
}

// A failed query becomes an empty string, so the report cannot tell it from an empty version.
std::string detected(const Detect& detect) {
  auto v = detect();
  return v ? *v : std::string();
}

}  // namespace

// Stops at the first character that is neither a digit nor a dot: "6.1.76-1" gives 6,001,076.
// Missing later parts count as 0, so "5.10" gives 5,010,000.
uint64_t kernel_build(std::string_view release) {
  size_t pos = 0;
  uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto v = number(release, pos);
    if (!v) {
      if (i == 0) return 0;
      break;
    }
    // The cap keeps a large part from spilling into the one above: 4.19.1200 gives 4,019,999, not
    // 4,020,200.
    parts[i] = std::min<uint64_t>(*v, 999);
    if (pos >= release.size() || release[pos] != '.') break;
    ++pos;
  }
  return parts[0] * 1'000'000 + parts[1] * 1'000 + parts[2];
}

uint64_t kernel_build() {
  utsname u{};
  if (::uname(&u) != 0) return 0;
  return kernel_build(u.release);
}

Status check_platform(std::string_view machine, std::string_view release) {
  // An unreadable release counts as 0 and fails here, before the machine is looked at.
  if (kernel_build(release) < kMinKernel) return fail(kVersionUnsupported);
  if (machine.empty()) return fail(kArchitectureUnverified);
  if (machine != "x86_64") return fail(kArchitectureUnsupported, std::string(machine));
  return ok();
}

Status check_platform() {
  utsname u{};
  if (::uname(&u) != 0) return fail(kArchitectureUnverified);
  return check_platform(u.machine, u.release);
}

bool supported_version(std::string_view version) {
  size_t pos = 0;
  auto major = number(version, pos);
  if (!major || (pos < version.size() && version[pos] != '.')) return false;
  // A major above 2 needs no minor, so "3" passes while a bare "2" does not. Text after the second
  // dot is never read.
  if (*major > 2) return true;
  if (*major < 2 || pos >= version.size()) return false;
  ++pos;
  auto minor = number(version, pos);
  if (!minor || (pos < version.size() && version[pos] != '.')) return false;
  return *minor >= 40;
}

// Detects once, installs, then detects up to kRechecks more times with a wait after each miss. A
// failed detection counts as a miss and does not end the loop; an ended context or a failed
// install or wait does.
Status RuntimeOwner::ensure(const Context& ctx) const {
  CADREM_TRY(ctx.check());
  auto good = [&] {
    auto v = detect();
    return v && supported_version(*v);
  };
  if (good()) return ok();
  CADREM_TRY(install(ctx));
  for (int i = 0; i < kRechecks; ++i) {
    CADREM_TRY(ctx.check());
    if (good()) return ok();
    CADREM_TRY(wait(ctx));
  }
  return fail(kRecheckFailed);
}

Status install_runtime(const Context& ctx) {
  // Checked first so that a cancelled start reports the cancellation and not a missing package.
  CADREM_TRY(ctx.check());
  return fail(kInstallFailed, "install the Debian package " + std::string(kRuntimePackage));
}

Status runtime_wait(const Context& ctx) {
  if (ctx.wait_for(kRecheckInterval)) return std::unexpected(*ctx.err());
  return ok();
}

Status ensure_runtime(const Context& ctx, const Detect& detect, const SteadyClock& steady) {
  // Calling an empty std::function throws, so it is turned away before the first use.
  if (!detect) return fail(kDetectorUnavailable);
  CADREM_TRY(check_platform());
  auto [step, cancel] = Context::with_timeout(ctx, kRuntimeStepLimit, steady);
  CancelOnExit done(cancel);
  RuntimeOwner owner{detect, install_runtime, runtime_wait};
  return owner.ensure(step);
}

// Keys are written in alphabetical order, so a new member belongs at its sorted place.
std::string report_json(const Report& r) {
  json::Writer w(2);
  w.begin_object();
  if (r.capture_component) w.member("captureComponent", *r.capture_component);
  w.member("checkedAt", r.checked_at);
  if (r.error) w.member("error", *r.error);
  w.member("status", r.status);
  if (r.webview_after) w.member("webviewAfter", *r.webview_after);
  w.member("webviewBefore", r.webview_before);
  w.member("windowsBuild", r.windows_build);
  w.end_object();
  return w.str();
}

void write_report(const Report& r) {
  auto base = platform::app_data_dir();
  if (!base || base->empty() || base->front() != '/') return;
  if (!platform::create_private_dirs(*base)) return;
  auto dir = platform::Directory::open(*base);
  if (!dir) return;
  const std::string text = report_json(r);
  // A report that cannot be written never stops the start-up.
  ignore_result(
      dir->replace_file("compatibility.json",
                        ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                        ".compatibility-", ""),
      "a report that cannot be written never stops the start-up");
}

Status prepare(const Context& ctx, const Detect& detect, const Clock& wall,
               const SteadyClock& steady) {
  if (!detect) return fail(kDetectorUnavailable);
  Report report;
  report.webview_before = detected(detect);
  report.windows_build = kernel_build();
  report.checked_at = format_rfc3339(wall.now());
  report.status = "checking";
  // Written before the slow steps, so a start that dies midway leaves "checking" on disk.
  write_report(report);

  Status result = ensure_runtime(ctx, detect, steady);
  if (result) {
    if (auto lib = capture_library(); !lib) {
      // The store's own error is replaced by this one code.
      result = fail(kRepairFailed);
    } else {
      report.capture_component = "verified";
    }
  }
  // Asked again even after a failure, so the report shows what was found at the end.
  report.webview_after = detected(detect);
  if (result) {
    report.status = "ready";
  } else {
    report.status = "failed";
    report.error = result.error().text();
  }
  write_report(report);
  return result;
}

}  // namespace cadrem::desktopdeps
