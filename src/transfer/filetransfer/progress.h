// Progress records, the per-session store of the latest record of each transfer, the throttle
// running reports pass through, and the reduction of every shown error to a public code.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"
#include "transfer/filetransfer/offer.h"

namespace cadrem::filetransfer {

inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhaseOffering = "offering";
inline constexpr std::string_view kPhaseVerifying = "verifying";
inline constexpr std::string_view kPhaseSending = "sending";
inline constexpr std::string_view kPhaseReceiving = "receiving";
inline constexpr std::string_view kPhaseComplete = "complete";
inline constexpr std::string_view kPhaseFailed = "failed";
inline constexpr std::string_view kPhaseCancelled = "cancelled";
inline constexpr std::string_view kPhaseClosed = "closed";
// Reported by the sender's prefix check to its phase function only.
inline constexpr std::string_view kPhaseSourceReady = "source-ready";

bool terminal_phase(std::string_view phase);

struct Progress {
  uint64_t resumed_bytes = 0;
  std::string transfer_id;
  std::string name;
  std::string phase;
  uint64_t bytes = 0;
  uint64_t total = 0;
  // A public code; two of them may stand together, separated by a line feed.
  std::string error;
  bool can_discard = false;

  friend bool operator==(const Progress&, const Progress&) = default;
};

using ProgressFn = std::function<void(const Progress&)>;

// {"resumedBytes" (non-zero), "transferId", "name", "phase", "bytes", "total", "error"
// (non-empty), "canDiscard" (true)}.
// A transfer's record before any byte moved: the offer's identity and size at `phase`.
Progress offer_progress(const Offer& offer, std::string_view phase);
void write_progress(json::Writer& w, const Progress& p);

// The progress store of one transfer session: the latest record of each of at most 8 transfers.
class Session {
 public:
  static constexpr size_t kCapacity = 8;

  // "FILE_TRANSFER_STATE_INVALID" for an empty id or a ninth transfer. A terminal record is only
  // replaced by one of the same phase, with no fewer bytes and no other error text; any other
  // update of it is ignored (and succeeds).
  Status update(const Progress& p);
  std::vector<Progress> list() const;
  void remove(std::string_view transfer_id);
  // Changes the record in place when it exists (the discardable mark).
  void modify(std::string_view transfer_id, const std::function<void(Progress&)>& fn);

 private:
  mutable Mutex mu_;
  std::map<std::string, Progress, std::less<>> transfers_ GUARDED_BY(mu_);
};

// Lets a record through at once when it is the first, changes phase, carries an error or is
// terminal; else only when its count went back, grew by 4 MiB, or 100 ms have passed since the
// last one let through. One per reporting path, not shared between tasks.
class ProgressNotifier {
 public:
  using Now = std::function<SteadyTime()>;
  ProgressNotifier(ProgressFn report, Now now);
  void report(const Progress& p);

 private:
  ProgressFn report_;
  Now now_;
  SteadyTime last_at_{};
  uint64_t last_byte_ = 0;
  std::string last_phase_;
  bool sent_ = false;
};

// A report function behind a fresh throttle on `clock`.
ProgressFn throttle_progress(ProgressFn report, const SteadyClock& clock);

// The public code of an error (see errors.h): cancellations and deadlines first, then the first
// public code the error includes in a fixed order, else "FILE_TRANSFER_INVALID". A committed file
// that was neither confirmed nor cleaned up keeps both codes.
Error safe_transfer_error(const std::optional<Error>& err);

}  // namespace cadrem::filetransfer
