// The process-wide custody of remote input: every source of remote input reserves a slot and
// binds its owner to it, so that one session's held keys and buttons cannot leak into another.
// While any slot is ending, releasing, or failed to release, no new slot is reserved and no other
// owner injects anything; a failed release blocks remote input for the rest of the process.
//
// Lock order: an owner's lock before the registry's, never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "screen/remoteinput/event.h"

namespace cadrem::remoteinput {

class Owner;
class CustodySlot;

inline constexpr std::string_view kStatusReserved = "reserved";
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusReleased = "released";
inline constexpr std::string_view kStatusUnresolved = "unresolved";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// What a connection snapshot or the service shows of a slot.
struct CustodySnapshot {
  uint64_t epoch = 0;
  std::string status;
  int64_t held_keys = 0;
  int64_t held_buttons = 0;
  uint32_t attempts = 0;  // the owner's release passes that found input held
  bool operation_pending = false;
  std::string error;  // left out of the JSON when empty

  friend bool operator==(const CustodySnapshot&, const CustodySnapshot&) = default;
};

std::string marshal_custody_snapshot(const CustodySnapshot& s);
// A JSON array; "[]" for none.
std::string marshal_custody_snapshots(const std::vector<CustodySnapshot>& s);
// A copy fit to be stored or shown, or nothing for a view that cannot be a real one.
std::optional<CustodySnapshot> redact_custody_snapshot(const std::optional<CustodySnapshot>& s);

class Custody : public std::enable_shared_from_this<Custody> {
 public:
  static constexpr size_t kMaxSlots = 16;

  // A further empty registry; the process's own is process_custody().
  static std::shared_ptr<Custody> create();
  Custody(const Custody&) = delete;
  Custody& operator=(const Custody&) = delete;
  ~Custody();

  // A context that can never end cannot hold a slot: nothing would ever end it.
  Result<std::shared_ptr<CustodySlot>> reserve(const Context& ctx);
  // One view per live slot, by epoch.
  std::vector<CustodySnapshot> snapshots();

 private:
  friend class CustodySlot;
  Custody() = default;
  bool barrier_locked(const CustodySlot* except) const;

  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<CustodySlot>> slots_;
};

// The one registry of the process.
const std::shared_ptr<Custody>& process_custody();

class CustodySlot {
 public:
  ~CustodySlot();
  // Builds the owner for the session `ctx` and binds it; on any failure the slot is cancelled.
  // `clock` is the owner's (see Owner::new_for_session).
  Result<std::shared_ptr<Owner>> new_for_session(const Context& ctx, std::shared_ptr<Driver> d,
                                                 const SteadyClock& clock);
  CustodySnapshot snapshot();
  // Withdraws a reservation that has no owner; nothing otherwise.
  void cancel();
  uint64_t epoch() const { return epoch_; }

 private:
  friend class Custody;
  friend class Owner;
  struct OwnerState {
    int64_t held_keys = 0;
    int64_t held_buttons = 0;
    uint32_t attempts = 0;
    bool closed = false;
  };
  CustodySlot(std::weak_ptr<Custody> registry, uint64_t epoch, Context ctx)
      : registry_(std::move(registry)), epoch_(epoch), ctx_(std::move(ctx)) {}

  Status attach(const std::shared_ptr<Owner>& owner);
  // With the owner's lock held:
  Status begin_input(const Owner* o);
  bool blocked(const Owner* o);
  void publish(const Owner* o, const OwnerState& s, bool releasing);

  // With the registry's lock held:
  bool registered_locked(const Custody& c) const;
  bool ending_locked() const;
  void refresh_pending_locked();
  void stop_signals_locked();
  void set_status_locked(std::string_view status, std::string_view error);

  std::weak_ptr<Custody> registry_;
  const uint64_t epoch_;
  Context ctx_;
  std::optional<Context> owner_ctx_;
  const Owner* owner_ = nullptr;  // identity only; the owner keeps the slot alive, not back
  CustodySnapshot view_;
  // Set by the end-of-context callbacks, which take no lock: a withdrawal made under the
  // registry's lock waits for a running one.
  std::shared_ptr<std::atomic<bool>> ending_ = std::make_shared<std::atomic<bool>>(false);
  AfterFunc stop_outer_, stop_owner_;
};

}  // namespace cadrem::remoteinput
