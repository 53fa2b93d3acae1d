// The Sender of the snapshot families (device health, network diagnostics, service status). Its
// order: closed, count, lifetime, spacing, revisions used up, then binding and sealing, then the
// byte budget (exceeded: the frame is wiped and the Sender closes). A refused binding or seal
// leaves it unchanged, unless the family says kRefusalCloses.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "diagnostics/diagrecord/diagrecord.h"
#include "records/collabrecord/collabrecord.h"

namespace cadrem::diagrecord {

// The accepted counters repeat the sealed ones.
struct SnapshotSenderState {
  uint32_t next_revision = 0;
  uint32_t snapshot_count = 0;
  uint32_t accepted_snapshots = 0;
  uint64_t feature_bytes = 0;
  uint64_t accepted_bytes = 0;
  bool closed = false;
  friend bool operator==(const SnapshotSenderState&, const SnapshotSenderState&) = default;
};

struct SenderCodes {
  std::string_view closed;
  std::string_view snapshot_limit;
  std::string_view interval_not_elapsed;
  std::string_view revision_exhausted;
  std::string_view revision_invalid;
  std::string_view feature_bytes_exceeded;
  LifetimeCodes lifetime;
};

// F gives: Context, Record, kLifetime, kSenderCodes, kRefusalCloses, and validate_context,
// prepare (fills and checks a caller's snapshot), budget, wipe_id and wipe_context; Values (the
// record's `values`) for seal_values; sender_state where its state is reported in a form of its
// own.
template <typename F>
class SnapshotSender {
 public:
  using Context = typename F::Context;
  using Snapshot = typename F::Record;

  static Result<std::unique_ptr<SnapshotSender>> create(ByteView root, const Context& c,
                                                        const SteadyClock& clock,
                                                        uint32_t first_revision) {
    CADREM_TRY(F::validate_context(c));
    CADREM_TRY(collabrecord::Protection<F>::check_root(root));
    if (first_revision == 0) return fail(F::kSenderCodes.revision_invalid);
    return std::unique_ptr<SnapshotSender>(new SnapshotSender(root, c, clock, first_revision));
  }

  SnapshotSender(const SnapshotSender&) = delete;
  SnapshotSender& operator=(const SnapshotSender&) = delete;

  // The snapshot may leave its identity and revision empty; the Sender fills them.
  Result<Bytes> seal(Snapshot snapshot) {
    std::lock_guard lock(mu_);
    const SenderCodes& codes = F::kSenderCodes;
    if (closed_) return fail(codes.closed);
    auto closing = [this](std::string_view code) {
      close_locked();
      return fail(code);
    };
    if (meter_.count >= context_.maximum_snapshots) return closing(codes.snapshot_limit);
    const SteadyTime now = clock_->now();
    if (auto alive =
            check_lifetime(now, meter_.started, meter_.last_activity, F::kLifetime, codes.lifetime);
        !alive) {
      return closing(alive.error().code());
    }
    if (!meter_.spaced(now, context_.minimum_interval_ms)) {
      return fail(codes.interval_not_elapsed);
    }
    if (next_ == 0) return closing(codes.revision_exhausted);
    struct Wipe {
      Snapshot& s;
      ~Wipe() { F::wipe_id(s); }
    } wipe{snapshot};
    auto refused = [&](const Error& e) {
      if constexpr (F::kRefusalCloses) close_locked();
      return std::unexpected(e);
    };
    if (auto prepared = F::prepare(snapshot, context_, next_); !prepared) {
      return refused(prepared.error());
    }
    auto sealed = collabrecord::Protection<F>::seal(root_, context_, snapshot);
    if (!sealed) return refused(sealed.error());
    Bytes frame = std::move(*sealed);
    if (meter_.over_budget(frame.size(), F::budget(context_))) {
      secure_wipe(frame);
      return closing(codes.feature_bytes_exceeded);
    }
    meter_.commit(now, frame.size());
    ++next_;  // the successor of the largest revision is 0: used up
    return frame;
  }
  Result<Bytes> seal_snapshot(Snapshot snapshot) { return seal(std::move(snapshot)); }
  template <typename G = F>  // only for families whose records hold `values`
  Result<Bytes> seal_values(const typename G::Values& values) {
    Snapshot s{};
    s.values = values;
    return seal(std::move(s));
  }

  auto state() const {
    std::lock_guard lock(mu_);
    const SnapshotSenderState s{.next_revision = next_,
                                .snapshot_count = meter_.count,
                                .accepted_snapshots = meter_.count,
                                .feature_bytes = meter_.bytes,
                                .accepted_bytes = meter_.bytes,
                                .closed = closed_};
    if constexpr (requires { F::sender_state(s); }) {
      return F::sender_state(s);
    } else {
      return s;
    }
  }

  void close() {
    std::lock_guard lock(mu_);
    close_locked();
  }

 private:
  SnapshotSender(ByteView root, const Context& c, const SteadyClock& clock, uint32_t first)
      : root_(root),
        context_(c),
        next_(first),
        meter_(Meter::starting(clock.now())),
        clock_(&clock) {}

  void close_locked() {
    if (closed_) return;
    closed_ = true;
    root_.clear();
    F::wipe_context(context_);
    next_ = 0;
    meter_ = Meter{};
  }

  mutable std::mutex mu_;
  SecretBytes root_;
  Context context_;
  uint32_t next_;
  Meter meter_;
  const SteadyClock* clock_;
  bool closed_ = false;
};

}  // namespace cadrem::diagrecord
