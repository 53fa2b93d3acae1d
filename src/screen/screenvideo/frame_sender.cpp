/*
 * Sends frames on its own task, with a one-place queue in each direction: start puts a frame in,
 * run sends it and puts the status back, and wait collects that status. Since start collects the
 * previous status first, at most one frame is outstanding. `pending_` is a plain bool, so start
 * and wait belong to one caller thread, while the counters are atomic.
 */
#include "screen/screenvideo/frame_sender.h"

#include "core/ignore.h"

namespace cadrem::screenvideo {

FrameSender::FrameSender(const Context& ctx, Channel& c, TaskGroup& tasks, const SteadyClock& clock)
    : ctx_(ctx), clock_(clock) {
  tasks.spawn([this, &c] { run(c); });
}

FrameSender::~FrameSender() { join(); }

void FrameSender::join() { done_.wait(); }

void FrameSender::run(Channel& c) {
  const Context& ctx = ctx_;
  // Sets the event on every way out of run; without it, join and a blocked wait would never
  // return.
  struct Done {
    Event& e;
    ~Done() { e.set(); }
  } done{done_};
  for (;;) {
    auto f = jobs_.pop(ctx);
    if (!f) return;
    const bool still = f->codec == kCodecRaw || f->codec == kCodecJPEG || f->codec == kCodecPNG;
    auto [limited, cancel] =
        Context::with_timeout(ctx, still ? kStillSendLimit : kEncodedSendLimit, clock_);
    Status st = send_frame(limited, c, *f);
    cancel();
    if (st) {
      ++completed_;
      completed_bytes_ += f->data.size();
    } else {
      ++failed_;
    }
    if (!result_.push(ctx, std::move(st))) return;
  }
}

Status FrameSender::wait() {
  if (!pending_) return ok();
  pending_ = false;
  ignore_result(wait_any({&result_, &done_}, std::nullopt),
                "whichever ended the wait, what follows looks at the state again");
  // The result is looked at first, so a status reported just before the task ended is not lost.
  if (auto r = result_.try_pop()) return std::move(*r);
  // The task ended with its context before it could report.
  if (auto e = ctx_.err()) return std::unexpected(*e);
  return fail(kErrStopped);
}

Status FrameSender::start(const Context& ctx, Frame f) {
  CADREM_TRY(wait());
  CADREM_TRY(jobs_.push(ctx, std::move(f)));
  ++submitted_;
  pending_ = true;
  return ok();
}

VideoDeliveryTelemetry FrameSender::delivery_snapshot(uint32_t acknowledged) const {
  return VideoDeliveryTelemetry{submitted_.load(), completed_.load(), failed_.load(),
                                completed_bytes_.load(), acknowledged};
}

}  // namespace cadrem::screenvideo
