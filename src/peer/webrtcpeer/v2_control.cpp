// The second control channel: its callbacks, the hold of messages while a direct peer re-checks
// a new pair, sending, and closing.
#include "peer/webrtcpeer/v2_control.h"

#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::webrtcpeer {

V2Control::V2Control(Private, std::weak_ptr<Peer> peer, std::shared_ptr<const Event> peer_done,
                     std::shared_ptr<rtc::DataChannel> channel, const SteadyClock& clock)
    : clock_(clock),
      peer_(std::move(peer)),
      peer_done_(std::move(peer_done)),
      channel_(std::move(channel)),
      peer_kind_(StateKind::kDirect) {}

void V2Control::attach_callbacks() {
  std::weak_ptr<V2Control> w = weak_from_this();
  rtc::DataChannelCallbacks cbs;
  cbs.on_open = [w] {
    if (auto c = w.lock()) c->ready_.set();
  };
  cbs.on_message = [w](rtc::Message m) {
    if (auto c = w.lock()) {
      c->on_message(std::move(m));
    } else {
      secure_wipe(m.data);
    }
  };
  cbs.on_error = [w](Error) {
    if (auto c = w.lock()) c->mark_closed();
  };
  cbs.on_close = [w] {
    if (auto c = w.lock()) c->mark_closed();
  };
  channel_->set_callbacks(std::move(cbs));
  const auto st = channel_->state();
  if (st == rtc::DataChannelState::kOpen) {
    ready_.set();
  } else if (st == rtc::DataChannelState::kClosed) {
    ignore_result(close(), "always succeeds");
  }
}

bool V2Control::peer_direct() const {
  auto p = peer_.lock();
  return p && p->is_direct();
}

void V2Control::mark_closed_locked() {
  if (closed_) return;
  closed_ = true;
  held_.clear();
  while (incoming_.try_pop()) {
  }
  incoming_.close();
  done_.set();  // last: whoever wakes on it finds the queue already ended
}

void V2Control::mark_closed() {
  MutexLock lock(mu_);
  mark_closed_locked();
}

Status V2Control::close() {
  std::call_once(close_once_, [this] {
    mark_closed();
    channel_->close();
    MutexLock lock(mu_);
    close_err_ = ok();
  });
  MutexLock lock(mu_);
  return close_err_;
}

void V2Control::watch() {
  ignore_result(wait_any({peer_done_.get(), &done_}), "both are looked at below");
  if (peer_done_->is_set()) mark_closed();
  bool pending;
  {
    MutexLock lock(mu_);
    pending = close_pending_;
  }
  if (pending) ignore_result(close(), "always succeeds");
}

void V2Control::on_message(rtc::Message m) {
  const bool valid = !m.text && !m.data.empty() && m.data.size() <= kMaxV2Frame;
  // The peer's state is the one it last reported: a change made meanwhile waits for this lock
  // and then finds the message where this call left it (queued or held).
  bool close_now = peer_done_->is_set() || peer_.expired();
  if (!close_now) {
    MutexLock lock(mu_);
    if (closed_) {
      // dropped
    } else if (!valid) {
      close_now = true;
    } else if (peer_kind_ == StateKind::kDirect) {
      if (!incoming_.try_push(SecretBytes(m.data))) close_now = true;
    } else if (peer_kind_ == StateKind::kValidating && peer_revalidating_) {
      // A direct peer re-checking a new pair: the path has not been found wanting, so the
      // message waits for the verdict instead of ending the channel.
      if (held_.size() + incoming_.size() >= kV2IncomingCapacity) {
        close_now = true;
      } else {
        held_.emplace_back(m.data);
      }
    } else {
      close_now = true;
    }
  }
  secure_wipe(m.data);
  if (close_now) ignore_result(close(), "always succeeds");
}

void V2Control::on_peer_state(StateKind kind, bool revalidating_direct) {
  MutexLock lock(mu_);
  peer_kind_ = kind;
  peer_revalidating_ = revalidating_direct;
  if (held_.empty() || closed_) return;
  if (kind == StateKind::kDirect) {
    while (!held_.empty()) {
      if (!incoming_.try_push(std::move(held_.front()))) {
        mark_closed_locked();
        close_pending_ = true;
        return;
      }
      held_.pop_front();
    }
    return;
  }
  if (kind == StateKind::kValidating && revalidating_direct) return;
  // The new pair was not confirmed: the held messages arrived off a direct path after all.
  mark_closed_locked();
  close_pending_ = true;
}

Status V2Control::wait_ready(const Context& ctx) {
  auto which = wait_any({peer_done_.get(), &done_, &ready_, &ctx});
  if (!which || *which == 3) return std::unexpected(ctx.err().value_or(Error(kContextCanceled)));
  if (*which == 0) return fail(kErrClosed);
  if (*which == 1) return fail(kErrV2Closed);
  {
    MutexLock lock(mu_);
    if (closed_) return fail(kErrV2Closed);
  }
  if (!peer_direct()) return fail(kErrV2PathUnavailable);
  return ok();
}

Status V2Control::send_frame(const Context& ctx, ByteView frame) {
  if (frame.empty() || frame.size() > kMaxV2Frame) return fail(kErrV2FrameInvalid);
  std::unique_lock send_lock(send_mu_, std::try_to_lock);
  if (!send_lock.owns_lock()) return fail(kErrV2SendBusy);
  auto [bounded, cancel] = Context::with_timeout(ctx, kV2SendBudget, clock_);
  CancelOnExit end(cancel);
  CADREM_TRY(wait_ready(bounded));
  for (;;) {
    if (peer_done_->is_set()) return fail(kErrClosed);
    if (done_.is_set()) return fail(kErrV2Closed);
    if (auto e = bounded.err()) return std::unexpected(*e);
    if (!peer_direct()) return fail(kErrV2PathUnavailable);
    if (frame.size() + channel_->buffered_amount() <= kV2BufferLimit) {
      MutexLock lock(mu_);
      if (closed_) return fail(kErrV2Closed);
      return channel_->send(frame);
    }
    ignore_result(wait_any({peer_done_.get(), &done_, &bounded}, kV2Poll),
                  "the loop looks at each again, and at the buffer");
  }
}

}  // namespace cadrem::webrtcpeer
