// An input owner turns one session's remote input events into driver calls: it validates each
// event, limits the rate, tracks the keys and buttons it holds, checks held input every 100 ms,
// and on every close releases what it holds and records why it closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "screen/remoteinput/event.h"

namespace cadrem::remoteinput {

class CustodySlot;

inline constexpr std::string_view kCloseExplicit = "explicit";
inline constexpr std::string_view kCloseLeaseEnded = "lease_ended";
inline constexpr std::string_view kCloseGuardFailure = "guard_failure";

struct CloseNotice {
  std::string reason;
  std::optional<Error> cause;
  std::optional<Error> release_error;
};

class Owner {
 public:
  static constexpr uint32_t kEventsPerWindow = 480;
  static constexpr auto kRateWindow = std::chrono::seconds(1);
  static constexpr auto kGuardInterval = std::chrono::milliseconds(100);
  static constexpr int32_t kMaxWheelDelta = 1200;

  // An unbound owner for the session `ctx`, which must be able to end. `clock` times the rate
  // window and the held-input guard and must outlive the owner.
  static Result<std::shared_ptr<Owner>> new_for_session(const Context& ctx,
                                                        std::shared_ptr<Driver> driver,
                                                        const SteadyClock& clock);
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner();

  // An error means the event was not carried out; the owner is then closed (a failed explicit
  // release of a bound owner ends it without a second pass).
  Status apply(const Event& e);
  Status close();
  // Closes if still open and seals: nothing is released any more. Call it on every way out.
  Status finalize();
  // Room for one: at most one notice is ever sent, for the first close that is not explicit.
  Queue<CloseNotice>& close_notices() { return notices_; }
  std::optional<CloseNotice> latest_close_notice();

 private:
  friend class CustodySlot;
  Owner(const Context& ctx, std::shared_ptr<Driver> driver, const SteadyClock& clock);

  Status apply_locked(const Event& e);
  Status event_locked(const Event& e, bool& drove);
  std::optional<Error> close_with_reason_locked(std::string_view reason,
                                                std::optional<Error> cause);
  void close_if_open(std::string_view reason, Error cause);
  void end_locked();
  std::optional<Error> release_locked();
  void watch_held_input_locked();
  void check_held_input(uint64_t epoch);
  void publish_locked(bool releasing);
  bool holds_locked() const { return !keys_.empty() || !buttons_.empty(); }
  void run_worker();
  void stop_worker();

  std::mutex mu_;
  std::shared_ptr<Driver> driver_;
  Wheel* wheel_ = nullptr;
  const SteadyClock& clock_;
  std::set<std::string> keys_;
  std::set<uint8_t> buttons_;
  bool closed_ = false;
  bool sealed_ = false;
  std::optional<Error> release_err_;
  std::shared_ptr<CustodySlot> custody_;
  uint32_t release_attempts_ = 0;
  std::optional<SteadyTime> period_;
  uint32_t count_ = 0;
  bool guard_armed_ = false;
  SteadyTime guard_at_{};
  uint64_t guard_epoch_ = 0;
  Context session_;
  bool watch_session_ = true;  // cleared when the owner ends: the session's end no longer counts
  Queue<CloseNotice> notices_{1};
  std::optional<CloseNotice> latest_;

  // The owner's own task waits for the session's end and for the guard's time, so that neither
  // runs inside a context's end or a clock's callback (both may be waited on under our lock).
  bool worker_stop_ = false;
  Queue<int> wake_{1};
  TaskGroup worker_;
};

}  // namespace cadrem::remoteinput
