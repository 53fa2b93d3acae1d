// The ports tool: the inventory, one probe of a row, and the registered long-running probes
// (connectivity of every listener, availability of chosen ports, the full availability scan), of
// which one runs at a time, named by the page, cancellable and, for the full scan, with progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"
#include "terminal/portcheck/portcheck.h"

namespace cadrem::desktopcontrol {

inline constexpr std::string_view kPortCheckIdInvalid = "INVALID_PORT_CHECK_ID";
inline constexpr std::string_view kPortCandidatesInvalid = "INVALID_PORT_CANDIDATES";
inline constexpr size_t kMaxPortCheckId = 128;
inline constexpr auto kPortProbeLimit = std::chrono::seconds(20);
inline constexpr auto kPortScanLimit = std::chrono::seconds(120);
inline constexpr auto kPortAvailabilityLimit = std::chrono::seconds(2);

enum class PortProbeMode { kConnectivity, kCandidates, kFullScan };

// 1 to 64 numbers, each in 1..65535.
Status check_port_candidates(const std::vector<int64_t>& ports);

// The record of the running probe. Only its three fields are guarded; nothing waits under the
// lock but the previous probe's cancel.
class PortProbes {
 public:
  PortProbes(const Clock& wall, const SteadyClock& clock) : wall_(wall), clock_(clock) {}

  // Checks the id, cancels whatever runs, registers this probe and runs it under `parent` with
  // the mode's time limit; the record is cleared at the end when it is still this probe's.
  Result<portcheck::Report> run(const Context& parent, std::string_view id, PortProbeMode mode,
                                const std::vector<int>& candidates = {});
  // Cancels the running probe when it has this id.
  void cancel(std::string_view id);
  // The running full scan's decided ports when it has this id, else 0.
  int64_t progress(std::string_view id);
  // Cancels whatever runs (access was revoked).
  void cancel_any();

 private:
  const Clock& wall_;
  const SteadyClock& clock_;
  Mutex mu_;
  Canceler cancel_ GUARDED_BY(mu_);
  std::string id_ GUARDED_BY(mu_);
  int64_t completed_ GUARDED_BY(mu_) = 0;
  // The running probe's own, so that a reused id is not confused.
  std::shared_ptr<int> token_ GUARDED_BY(mu_);
};

}  // namespace cadrem::desktopcontrol
