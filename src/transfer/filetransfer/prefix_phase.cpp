/*
 * Sends control records under a time limit and reports progress from a separate task. publish()
 * leaves an offset in a queue, run() sends it through send_phase_control, and the first failure is
 * kept for err() and close(). A slow link therefore does not hold up the caller of publish().
 */
#include "transfer/filetransfer/prefix_phase.h"

#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "transfer/filetransfer/errors.h"

namespace cadrem::filetransfer {
namespace {

bool context_end(const Error& e) {
  return e.is(kContextCanceled) || e.is(kContextDeadlineExceeded);
}

}  // namespace

Status send_phase_control(const Context& ctx, ChannelTransport* transport,
                          const ControlEnvelope& record, const SteadyClock& clock) {
  if (!transport) return fail(kErrTransportClosed);
  auto [limited, stop] = Context::with_timeout(ctx, kPhaseSendLimit, clock);
  CancelOnExit end(stop);
  auto r = transport->send_control(limited, record);
  // The caller's context is still live, so it was the send's own limit that ran out; this is
  // reported as a closed transport. If the caller's context ended, its error passes through
  // unchanged.
  if (!r && !ctx.done() && context_end(r.error())) return fail(kErrTransportClosed);
  return r;
}

PhaseProgressPublisher::PhaseProgressPublisher(const Context& ctx, ChannelTransport* transport,
                                               std::string transfer_id, std::string kind,
                                               std::function<void()> on_error,
                                               const SteadyClock& clock)
    : ctx_(ctx),
      transport_(transport),
      transfer_id_(std::move(transfer_id)),
      kind_(std::move(kind)),
      on_error_(std::move(on_error)),
      clock_(clock) {
  task_.spawn([this] { run(); });
}

PhaseProgressPublisher::~PhaseProgressPublisher() {
  ignore_result(close(), "the owner read err()");
}

void PhaseProgressPublisher::run() {
  while (true) {
    auto offset = updates_.pop(ctx_);
    if (!offset) return;  // closed and drained, or the transfer ended
    ControlEnvelope record;
    record.offset = *offset;
    record.kind = kind_;
    record.transfer_id = transfer_id_;
    auto r = send_phase_control(ctx_, transport_, record, clock_);
    if (r) continue;
    Error e = r.error();
    bool alive = !ctx_.done();
    {
      MutexLock lock(mu_);
      if (!err_ && alive) err_ = e;
    }
    // Called without the lock, so the callback may use err(). It must not call close(), which
    // would join the task it runs on.
    if (alive && on_error_) on_error_();
    return;
  }
}

void PhaseProgressPublisher::publish(uint64_t offset) {
  MutexLock lock(mu_);
  if (closed_ || err_ || ctx_.done()) return;
  if (!updates_.try_push(offset)) {
    ignore_result(updates_.try_pop(), "only the newest offset waits");
    ignore_result(updates_.try_push(offset), "the queue was just emptied, so there is room");
  }
}

std::optional<Error> PhaseProgressPublisher::err() const {
  MutexLock lock(mu_);
  return err_;
}

Status PhaseProgressPublisher::close() {
  {
    MutexLock lock(mu_);
    if (!closed_) {
      closed_ = true;
      updates_.close();
    }
  }
  // Joined after the lock is released, since run() needs the lock to record a failure. Offsets
  // still queued are sent first.
  task_.join();
  if (auto e = err()) return std::unexpected(*e);
  return ok();
}

}  // namespace cadrem::filetransfer
