// The start-up prerequisites: a supported machine and kernel, a supported web view runtime, and
// the verified capture module, with the outcome of each start recorded in compatibility.json.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"

namespace cadrem::desktopdeps {

// The installed runtime's version text ("2.40.5"), or the query's error.
using Detect = std::function<Result<std::string>()>;

inline constexpr int kRechecks = 15;
inline constexpr auto kRecheckInterval = std::chrono::seconds(2);
inline constexpr auto kRuntimeStepLimit = std::chrono::seconds(300);
inline constexpr std::string_view kRuntimePackage = "libwebkit2gtk-4.1-0";

// Runs before the window opens; its error ends the start-up. The report is stamped on `wall`;
// the runtime step is bounded on `steady`.
Status prepare(const Context& ctx, const Detect& detect, const Clock& wall,
               const SteadyClock& steady);
Status ensure_runtime(const Context& ctx, const Detect& detect, const SteadyClock& steady);
Status check_platform();
// The same checks on given uname fields.
Status check_platform(std::string_view machine, std::string_view release);
// The kernel as major·1,000,000 + minor·1,000 + patch; 0 when it cannot be read.
uint64_t kernel_build(std::string_view release);
uint64_t kernel_build();

// WebKitGTK 2.40 or later.
bool supported_version(std::string_view version);

struct RuntimeOwner {
  Detect detect;
  std::function<Status(const Context&)> install;
  std::function<Status(const Context&)> wait;
  Status ensure(const Context& ctx) const;
};

// The production owner's steps: the runtime is a distribution package, so there is nothing to
// fetch; install names it. wait sleeps 2 s (or until the context ends).
Status install_runtime(const Context& ctx);
Status runtime_wait(const Context& ctx);

// compatibility.json; members left empty are not written.
struct Report {
  std::optional<std::string> capture_component;
  std::string checked_at;
  std::optional<std::string> error;
  std::string status;
  std::optional<std::string> webview_after;
  std::string webview_before;
  uint64_t windows_build = 0;
};
std::string report_json(const Report& r);
// Never fails the start-up: every error is ignored.
void write_report(const Report& r);

}  // namespace cadrem::desktopdeps
