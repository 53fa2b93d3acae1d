#include "peer/rtc/detail/delivery.h"

#include "core/thread_annotations.h"
namespace cadrem::rtc::detail {

void Delivery::set_callbacks(DataChannelCallbacks callbacks) {
  bool post_open = false, post_drain = false, post_close = false;
  {
    MutexLock lock(mu_);
    cbs_ = std::move(callbacks);
    post_open = opened_ && !open_fired_ && !close_fired_ && cbs_.on_open;
    post_drain = cbs_.on_message && open_ && !held_.empty() && !drain_posted_ && !paused_;
    if (post_drain) drain_posted_ = true;
    post_close = closed_ && !close_fired_ && cbs_.on_close;
  }
  auto self = shared_from_this();
  if (post_open) post([self] { self->fire_open(); });
  if (post_drain) post([self] { self->drain(); });
  if (post_close) post([self] { self->fire_close(); });
}

void Delivery::clear_callbacks() {
  MutexLock lock(mu_);
  cbs_ = {};
}

void Delivery::pause() {
  MutexLock lock(mu_);
  paused_ = true;
}

void Delivery::set_hold_limit(uint64_t bytes) {
  MutexLock lock(mu_);
  hold_limit_ = bytes;
}

uint64_t Delivery::counted_locked(const std::deque<Held>& gone) {
  uint64_t n = 0;
  for (const auto& h : gone) {
    if (h.apart) {
      held_apart_ -= h.m.data.size();
    } else {
      n += h.m.data.size();
    }
  }
  return n;
}

void Delivery::resume() {
  bool post_drain = false;
  {
    MutexLock lock(mu_);
    if (!paused_) return;
    paused_ = false;
    if (!drain_posted_ && cbs_.on_message && open_ && (!held_.empty() || closed_))
      drain_posted_ = post_drain = true;
  }
  auto self = shared_from_this();
  if (post_drain) post([self] { self->drain(); });
}

void Delivery::mark_open() {
  MutexLock lock(mu_);
  if (!close_posted_) open_ = true;
}

void Delivery::post_open() {
  auto self = shared_from_this();
  // Posted under the lock, so that a message arriving meanwhile is delivered after the open.
  MutexLock lock(mu_);
  if (!open_) return;
  post([self] { self->fire_open(); });
  if (held_.empty() || !cbs_.on_message || drain_posted_ || paused_) return;
  drain_posted_ = true;
  post([self] { self->drain(); });
}

void Delivery::message(Message m) {
  const uint64_t size = m.data.size();
  bool post_drain = false, released = false, exceeded = false;
  {
    MutexLock lock(mu_);
    if (close_posted_ || hold_exceeded_) {
      released = true;
    } else if (paused_ && hold_limit_ != 0) {
      // The connection reads on for the other channels: this one's own hold takes it, or the
      // channel has had more than it may hold and goes.
      released = true;
      if (held_apart_ + size > hold_limit_) {
        hold_exceeded_ = exceeded = true;
      } else {
        held_apart_ += size;
        held_.push_back(Held{std::move(m), true});
      }
    } else {
      held_.push_back(Held{std::move(m), false});
      if (open_ && cbs_.on_message && !drain_posted_ && !paused_) drain_posted_ = post_drain = true;
    }
  }
  if (released) release(size);
  if (exceeded) post_error(Error(kErrHoldLimit));
  auto self = shared_from_this();
  if (post_drain) post([self] { self->drain(); });
}

void Delivery::post_error(Error e) {
  auto self = shared_from_this();
  post([self, e = std::move(e)] {
    std::function<void(Error)> cb;
    {
      MutexLock lock(self->mu_);
      cb = self->cbs_.on_error;
    }
    if (cb) cb(e);
  });
}

void Delivery::post_buffered_low() {
  {
    // No task for an event nobody listens to: it would wake the executor for nothing.
    MutexLock lock(mu_);
    if (close_posted_ || !cbs_.on_buffered_amount_low) return;
  }
  auto self = shared_from_this();
  post([self] {
    std::function<void()> cb;
    {
      MutexLock lock(self->mu_);
      if (self->close_posted_) return;
      cb = self->cbs_.on_buffered_amount_low;
    }
    if (cb) cb();
  });
}

void Delivery::post_close() {
  uint64_t dropped = 0;
  {
    MutexLock lock(mu_);
    if (close_posted_) return;
    close_posted_ = true;
    if (!open_) {
      dropped = counted_locked(held_);
      held_.clear();
    }
  }
  release(dropped);
  auto self = shared_from_this();
  post([self] { self->fire_close(); });
}

void Delivery::fire_open() {
  std::function<void()> cb;
  {
    MutexLock lock(mu_);
    opened_ = true;
    if (open_fired_ || close_fired_ || !cbs_.on_open) return;
    open_fired_ = true;
    cb = cbs_.on_open;
  }
  cb();
}

void Delivery::fire_close() {
  for (;;) {
    bool open_pending = false;
    {
      MutexLock lock(mu_);
      closed_ = true;
      open_pending = opened_ && !open_fired_ && !close_fired_ && cbs_.on_open;
    }
    // What was to come before the close comes first, even when its callbacks came late.
    if (open_pending) fire_open();
    while (deliver_one()) {
    }
    std::function<void()> cb;
    uint64_t dropped = 0;
    {
      MutexLock lock(mu_);
      // Messages held by a pause come first; the drain that delivers them fires the close.
      if (paused_ && !held_.empty()) return;
      if (close_fired_ || !cbs_.on_close) return;
      // Callbacks installed or a pause lifted while the above ran: their events come first.
      if ((opened_ && !open_fired_ && cbs_.on_open) || deliverable_locked()) continue;
      close_fired_ = true;
      cb = cbs_.on_close;
      // Nothing is delivered after the close: what is still held goes.
      dropped = counted_locked(held_);
      held_.clear();
    }
    release(dropped);
    cb();
    return;
  }
}

bool Delivery::deliverable_locked() const {
  return !held_.empty() && cbs_.on_message && open_ && !paused_ && !close_fired_;
}

bool Delivery::deliver_one() {
  Message m;
  std::function<void(Message)> cb;
  uint64_t counted = 0;
  {
    MutexLock lock(mu_);
    if (!deliverable_locked()) return false;
    m = std::move(held_.front().m);
    if (held_.front().apart) {
      held_apart_ -= m.data.size();
    } else {
      counted = m.data.size();
    }
    held_.pop_front();
    cb = cbs_.on_message;
  }
  cb(std::move(m));
  release(counted);
  return true;
}

void Delivery::drain() {
  for (;;) {
    while (deliver_one()) {
    }
    bool close_now = false;
    {
      MutexLock lock(mu_);
      if (deliverable_locked()) continue;  // arrived as the last one went
      drain_posted_ = false;
      close_now = closed_ && held_.empty() && !paused_ && !close_fired_;
    }
    if (close_now) fire_close();
    return;
  }
}

}  // namespace cadrem::rtc::detail
