// The Receiver of the snapshot families (device health, network diagnostics, service status):
// one lock, any refusal closes it, and the latest accepted snapshot is kept until it closes. The
// family orders its own checks of a frame; this is the shell around them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "diagnostics/diagrecord/diagrecord.h"
#include "records/collabrecord/collabrecord.h"

namespace cadrem::diagrecord {

// What a Receiver holds between frames; the family's receive step reads it and, for a frame it
// accepts, calls accept().
template <typename F>
struct ReceiverState {
  SecretBytes root;
  typename F::ReceiverContext context;
  uint32_t next = 1;
  Meter meter;
  const SteadyClock* clock;

  void accept(SteadyTime now, size_t frame) {
    meter.commit(now, frame);
    ++next;
  }
};

// F gives: ReceiverContext, Record, kCodes (receiver_closed), and validate_receiver_context,
// receive(ReceiverState<F>&, ByteView frame), wipe_id and wipe_context.
template <typename F>
class SnapshotReceiver {
 public:
  using ReceiverContext = typename F::ReceiverContext;
  using Snapshot = typename F::Record;

  static Result<std::unique_ptr<SnapshotReceiver>> create(ByteView root, const ReceiverContext& c,
                                                          const SteadyClock& clock) {
    CADREM_TRY(F::validate_receiver_context(c));
    CADREM_TRY(collabrecord::Protection<F>::check_root(root));
    return std::unique_ptr<SnapshotReceiver>(new SnapshotReceiver(root, c, clock));
  }

  SnapshotReceiver(const SnapshotReceiver&) = delete;
  SnapshotReceiver& operator=(const SnapshotReceiver&) = delete;

  Result<Snapshot> receive(ByteView frame) {
    std::lock_guard lock(mu_);
    if (closed_) return fail(F::kCodes.receiver_closed);
    Result<Snapshot> snapshot = F::receive(state_, frame);
    if (!snapshot) {
      close_locked();
      return snapshot;
    }
    if (latest_) F::wipe_id(*latest_);
    latest_ = *snapshot;
    return snapshot;
  }

  // The latest accepted snapshot; none before the first or once closed.
  std::optional<Snapshot> snapshot() const {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    return latest_;
  }

  void close() {
    std::lock_guard lock(mu_);
    close_locked();
  }

 private:
  SnapshotReceiver(ByteView root, const ReceiverContext& c, const SteadyClock& clock)
      : state_{.root = SecretBytes(root),
               .context = c,
               .next = 1,
               .meter = Meter::starting(clock.now()),
               .clock = &clock} {}

  void close_locked() {
    if (closed_) return;
    closed_ = true;
    state_.root.clear();
    F::wipe_context(state_.context.context);
    state_.context = ReceiverContext{};
    state_.next = 0;
    state_.meter = Meter{};
    if (latest_) F::wipe_id(*latest_);
    latest_.reset();
  }

  mutable std::mutex mu_;
  ReceiverState<F> state_;
  std::optional<Snapshot> latest_;
  bool closed_ = false;
};

}  // namespace cadrem::diagrecord
