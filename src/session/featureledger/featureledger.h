// The authority behind one capability grant: which stream identifiers may be opened under it,
// whether a stream is still live, and how many bytes each direction may still carry. Both ends
// keep one for the same grant. It holds no timer and reads no clock: every test of time takes
// the caller's now. Its lock is the innermost of the session's; it calls nothing that blocks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "records/featurecap/records.h"

namespace cadrem::featureledger {

inline constexpr std::string_view kErrAuthority = "V2_GRANT_AUTHORITY_INVALID";
inline constexpr std::string_view kErrBudget = "V2_GRANT_BYTE_BUDGET";
inline constexpr size_t kMaxSeenStreams = 256;

class Ledger;

// Bytes of one frame held against a direction's share until committed or released. Dropping a
// pending reservation releases it, so every way out gives unsent bytes back.
class Reservation {
 public:
  Reservation() = default;
  Reservation(Reservation&& o) noexcept;
  Reservation& operator=(Reservation&& o) noexcept;
  ~Reservation() { release(); }

  // Moves the bytes to the used counter; refused unless pending on an open, unexpired ledger
  // whose stream is still active (the reservation then stays pending).
  Status commit(SteadyTime now);
  // Gives pending bytes back; nothing for a committed or released reservation.
  void release();

 private:
  friend class Ledger;
  enum class State : uint8_t { kPending, kCommitted, kReleased };
  Reservation(std::shared_ptr<Ledger> ledger, Bytes stream, size_t direction, uint64_t amount)
      : ledger_(std::move(ledger)),
        stream_(std::move(stream)),
        direction_(direction),
        amount_(amount),
        state_(State::kPending) {}

  std::shared_ptr<Ledger> ledger_;
  Bytes stream_;
  size_t direction_ = 0;  // 0 for direction 1, 1 for direction 2
  uint64_t amount_ = 0;
  State state_ = State::kReleased;
};

class Ledger : public std::enable_shared_from_this<Ledger> {
 public:
  // The grant must lie within the request; the ledger keeps its own canonical copy.
  static Result<std::shared_ptr<Ledger>> create(const featurecap::Request& request,
                                                const featurecap::Grant& grant, SteadyTime now);

  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Admits an identifier once per grant, within the stream and identifier limits.
  Status open_stream(ByteView id, SteadyTime now);
  void close_stream(ByteView id);
  // Final; the counters and the seen identifiers stay.
  void close();
  bool active(ByteView id, SteadyTime now) const;
  // `direction` is the session direction (1 or 2) whose share the frame is charged to.
  Result<Reservation> reserve(ByteView stream, uint32_t direction, int64_t amount, SteadyTime now);

  const featurecap::Grant& grant() const { return grant_; }
  SteadyTime expires() const { return expires_; }
  // The bytes direction 1 or 2 may carry under this grant (0 for a descriptor that no longer
  // decodes, where one decides the share).
  std::optional<uint64_t> share(uint32_t direction) const;
  uint64_t used(uint32_t direction) const;

 private:
  friend class Reservation;
  Ledger(featurecap::Grant grant, SteadyTime expires)
      : grant_(std::move(grant)), expires_(expires) {}
  bool live_locked(SteadyTime now) const { return !closed_ && now < expires_; }

  mutable std::mutex mu_;
  const featurecap::Grant grant_;
  const SteadyTime expires_;
  std::array<uint64_t, 2> used_{};
  std::array<uint64_t, 2> reserved_{};
  std::set<Bytes> active_;
  std::set<Bytes> seen_;
  bool closed_ = false;
};

}  // namespace cadrem::featureledger
