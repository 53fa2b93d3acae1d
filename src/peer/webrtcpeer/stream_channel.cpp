// Stream channels: options, labels and the stream object (open handling, receiving, sending,
// closing). The peer's side of them is in peer_streams.cpp.
#include "peer/webrtcpeer/stream_channel.h"

#include <limits>
#include <utility>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::webrtcpeer {

using namespace std::chrono_literals;

StreamChannelOptions default_stream_channel_options() {
  return {kMaxStreamsActive, kMaxStreamIncomingFrames, kMaxStreamFrameBytes,
          kDefaultStreamHighWater, kDefaultStreamLowWater};
}

Result<StreamChannelOptions> resolve_stream_channel_options(const StreamChannelOptions& o) {
  StreamChannelOptions r = default_stream_channel_options();
  if (o.max_active != 0) r.max_active = o.max_active;
  if (o.max_incoming_frames != 0) r.max_incoming_frames = o.max_incoming_frames;
  if (o.max_frame_bytes != 0) r.max_frame_bytes = o.max_frame_bytes;
  if (o.high_water_bytes != 0) r.high_water_bytes = o.high_water_bytes;
  if (o.low_water_bytes != 0) r.low_water_bytes = o.low_water_bytes;
  if (r.max_active < 1 || r.max_active > kMaxStreamsActive)
    return fail(kErrStreamActiveLimitInvalid);
  if (r.max_incoming_frames < 1 || r.max_incoming_frames > kMaxStreamIncomingFrames)
    return fail(kErrStreamIncomingQueueInvalid);
  if (r.max_frame_bytes < 1 || r.max_frame_bytes > kMaxStreamFrameBytes)
    return fail(kErrStreamFrameSizeOptionInvalid);
  if (r.high_water_bytes < static_cast<uint64_t>(r.max_frame_bytes) ||
      r.high_water_bytes > kMaxStreamHighWater)
    return fail(kErrStreamHighWaterInvalid);
  if (r.low_water_bytes < 1 || r.low_water_bytes > r.high_water_bytes)
    return fail(kErrStreamLowWaterInvalid);
  return r;
}

std::string stream_channel_label(ByteView id) {
  return std::string(kStreamLabelPrefix) + base64url_encode(id);
}

std::optional<Bytes> parse_stream_channel_label(std::string_view label) {
  if (!label.starts_with(kStreamLabelPrefix)) return std::nullopt;
  auto rest = label.substr(kStreamLabelPrefix.size());
  if (rest.size() != base64url_length(kStreamIdSize)) return std::nullopt;
  auto id = base64url_decode(rest);
  if (!id || id->size() != kStreamIdSize)
    return std::nullopt;  // the decoder takes canonical text only
  return id;
}

// ---- StreamChannel ----

StreamChannel::StreamChannel(Private, std::weak_ptr<Peer> peer,
                             std::shared_ptr<const Event> peer_done,
                             std::shared_ptr<rtc::DataChannel> channel, Bytes id, std::string label,
                             bool accepted, const StreamChannelOptions& options)
    : peer_(std::move(peer)),
      peer_done_(std::move(peer_done)),
      channel_(std::move(channel)),
      id_(std::move(id)),
      label_(std::move(label)),
      accepted_(accepted),
      max_frame_(static_cast<size_t>(options.max_frame_bytes)),
      high_water_(options.high_water_bytes),
      low_water_(options.low_water_bytes),
      incoming_(static_cast<size_t>(options.max_incoming_frames)) {
  // The queue lives and dies with the stream, so the hook never outlives it.
  incoming_.set_on_take([this] { on_frame_taken(); });
}

StreamChannel::~StreamChannel() = default;

void StreamChannel::attach_callbacks() {
  channel_->set_buffered_amount_low_threshold(low_water_);
  std::weak_ptr<StreamChannel> w = weak_from_this();
  rtc::DataChannelCallbacks cbs;
  cbs.on_open = [w] {
    if (auto s = w.lock()) s->handle_open();
  };
  cbs.on_message = [w](rtc::Message m) {
    if (auto s = w.lock()) {
      s->on_message(std::move(m));
    } else {
      secure_wipe(m.data);
    }
  };
  cbs.on_error = [w](Error e) {
    if (auto s = w.lock()) {
      const bool held_too_much = e.is(rtc::kErrHoldLimit);
      ignore_result(
          s->close_with_reason(Error(held_too_much ? kReasonStreamHoldLimit : kReasonStreamError)),
          "always succeeds");
    }
  };
  cbs.on_close = [w] {
    if (auto s = w.lock()) s->on_remote_close();
  };
  cbs.on_buffered_amount_low = [w] {
    if (auto s = w.lock()) s->notify_buffered_low();
  };
  channel_->set_paused_hold_limit(kStreamPausedHold);
  channel_->set_callbacks(std::move(cbs));
  // An open that came before the callbacks is handled now (the stack delivers it late as well;
  // it is handled once). A close that came first is left to the stack, which delivers it after
  // the messages that preceded it: closing here would drop them.
  if (channel_->state() == rtc::DataChannelState::kOpen) handle_open();
}

bool StreamChannel::is_direct() const {
  auto p = peer_.lock();
  return p && p->carries_stream(this);
}

void StreamChannel::handle_open() {
  // The open may be reported by the stack and found by the opener's own check: handle it once.
  if (open_handled_.exchange(true)) return;
  if (!is_direct()) {
    ignore_result(close_with_reason(Error(kReasonStreamBeforeDirect)), "always succeeds");
    return;
  }
  {
    MutexLock lock(state_mu_);
    if (closed_) return;
  }
  signal_open(std::nullopt);
  if (!accepted_) return;
  {
    MutexLock lock(state_mu_);
    if (closed_) return;
  }
  auto p = peer_.lock();
  if (!p || !p->enqueue_incoming_stream(shared_from_this()))
    ignore_result(close_with_reason(Error(kReasonStreamAcceptQueueLimit)), "always succeeds");
}

void StreamChannel::on_message(rtc::Message m) {
  if (m.text || m.data.empty() || m.data.size() > max_frame_) {
    secure_wipe(m.data);
    ignore_result(close_with_reason(Error(kReasonStreamFrameInvalid)), "always succeeds");
    return;
  }
  SecretBytes copy(m.data);
  secure_wipe(m.data);
  bool overflow = false;
  {
    MutexLock lock(incoming_mu_);
    if (incoming_done_) return;  // the copy is wiped as it goes
    overflow = !incoming_.try_push(std::move(copy));
    // A full queue stops delivery for this stream: the stack holds what follows for it alone,
    // up to kStreamPausedHold, while the other streams go on; past that the stream is closed
    // rather than cut short. Paused under the lock, so that a take cannot slip in between.
    if (!overflow && !delivery_paused_ && incoming_.size() >= incoming_.capacity()) {
      delivery_paused_ = true;
      channel_->pause_delivery();
    }
  }
  // A frame beyond a full queue (from a stack that cannot pause) ends the stream rather than
  // being lost from an open one.
  if (overflow) ignore_result(close_with_reason(Error(kReasonStreamQueueLimit)), "always succeeds");
}

void StreamChannel::on_frame_taken() {
  {
    MutexLock lock(incoming_mu_);
    if (!delivery_paused_ || incoming_.size() > incoming_.capacity() / 2) return;
    delivery_paused_ = false;
  }
  // Nothing is delivered before this resume, so no pause can come between.
  channel_->resume_delivery();
}

void StreamChannel::on_remote_close() {
  if (!mark_closed(Error(kErrStreamClosed))) return;
  // The data channel is closed already: nothing is left to finish.
  if (finish_begun_.exchange(true)) return;
  {
    MutexLock lock(state_mu_);
    close_err_ = ok();
  }
  close_ready_.set();
}

void StreamChannel::notify_buffered_low() {
  std::shared_ptr<Event> old;
  {
    MutexLock lock(buffered_mu_);
    old = std::move(buffered_sign_);
    buffered_sign_ = std::make_shared<Event>();
  }
  old->set();
}

void StreamChannel::signal_open(std::optional<Error> e) {
  std::call_once(open_once_, [&] {
    {
      MutexLock lock(state_mu_);
      if (!e && closed_) e = Error(kErrStreamClosed);
      if (e) {
        open_err_ = e;
      } else {
        open_ = true;
      }
    }
    open_ready_.set();
  });
}

Status StreamChannel::wait_open(const Context& ctx) {
  auto which = wait_any({&open_ready_, peer_done_.get(), &ctx});
  if (which && *which == 0) {
    MutexLock lock(state_mu_);
    if (open_err_) return fail(*open_err_);
    if (open_) return ok();
    return fail(kErrStreamClosed);
  }
  if (which && *which == 1) return fail(kErrClosed);
  return std::unexpected(ctx.err().value_or(Error(kContextCanceled)));
}

bool StreamChannel::mark_closed(const Error& reason) {
  if (close_begun_.exchange(true)) return false;
  {
    MutexLock lock(state_mu_);
    closed_ = true;
    terminal_err_ = reason;
  }
  done_.set();
  signal_open(reason);
  bool resume = false;
  {
    MutexLock lock(incoming_mu_);
    if (!incoming_done_) {
      incoming_done_ = true;
      incoming_.close();  // what is queued stays readable
    }
    resume = std::exchange(delivery_paused_, false);
  }
  // What the stack still holds for the stream is delivered and dropped, so that it stops
  // counting against the connection and the close event can follow it.
  if (resume) channel_->resume_delivery();
  if (auto p = peer_.lock()) p->unregister_stream(this);
  return true;
}

Status StreamChannel::finish_close() {
  ignore_result(mark_closed(Error(kErrStreamClosed)), "a close before this one keeps its reason");
  if (finish_begun_.exchange(true)) {
    close_ready_.wait();
    MutexLock lock(state_mu_);
    return close_err_;
  }
  {
    // A hand-over in progress (and the caller's guard around it) completes first.
    MutexLock send_lock(send_mu_);
    channel_->close();
  }
  {
    MutexLock lock(state_mu_);
    close_err_ = ok();
  }
  close_ready_.set();
  return ok();
}

Status StreamChannel::close_with_reason(const Error& reason) {
  ignore_result(mark_closed(reason), "a later caller gets the first reason and the first result");
  return finish_close();
}

Status StreamChannel::close() { return close_with_reason(Error(kErrStreamClosed)); }

std::optional<Error> StreamChannel::err() const {
  MutexLock lock(state_mu_);
  return terminal_err_;
}

Status StreamChannel::send_state() const {
  {
    MutexLock lock(state_mu_);
    if (closed_) return fail(kErrStreamClosed);
    if (!open_) return fail(kErrStreamNotOpen);
  }
  if (channel_->state() != rtc::DataChannelState::kOpen) return fail(kErrStreamNotOpen);
  if (!is_direct()) return fail(kErrStreamPathNotDirect);
  if (peer_done_->is_set()) return fail(kErrClosed);
  return ok();
}

Error StreamChannel::closed_under_send(Error refused) const {
  // The data channel can close between the last check and the hand-over (the other side, or
  // the connection, closing it): the caller learns of the stream's close, not the stack's.
  {
    MutexLock lock(state_mu_);
    if (closed_) return Error(kErrStreamClosed);
  }
  if (peer_done_->is_set()) return Error(kErrClosed);
  if (channel_->state() != rtc::DataChannelState::kOpen) return Error(kErrStreamClosed);
  return refused;
}

bool StreamChannel::fits(size_t n) const {
  // Compared without a sum, so nothing can overflow.
  const uint64_t buffered = channel_->buffered_amount();
  return buffered <= high_water_ && high_water_ - buffered >= n;
}

Status StreamChannel::send(const Context& ctx, ByteView frame, const SendGate* gate) {
  const Authorize* authorize = gate ? &gate->authorize : nullptr;
  const Guard* guard = gate && gate->guard ? &gate->guard : nullptr;
  const Authorize* charge = gate && gate->charge ? &gate->charge : nullptr;
  if (frame.empty() || frame.size() > max_frame_) return fail(kErrStreamFrameSizeInvalid);
  // The low-water event wakes a sender only when the marks leave room for a frame below the
  // high mark; otherwise a waiting sender also looks again now and then.
  const bool event_suffices = high_water_ - low_water_ >= max_frame_;
  for (;;) {
    CADREM_TRY(ctx.check());
    if (authorize) CADREM_TRY((*authorize)());
    CADREM_TRY(send_state());
    if (!fits(frame.size())) {
      std::shared_ptr<Event> sign;
      {
        MutexLock lock(buffered_mu_);
        sign = buffered_sign_;
      }
      if (fits(frame.size())) continue;
      std::optional<std::chrono::nanoseconds> recheck;
      if (!event_suffices) recheck = 5ms;
      auto which = wait_any({sign.get(), peer_done_.get(), &done_, &ctx}, recheck);
      if (!which || *which == 0) continue;
      if (*which == 1) return fail(kErrClosed);
      if (*which == 2) return fail(kErrStreamClosed);
      return std::unexpected(ctx.err().value_or(Error(kContextCanceled)));
    }
    MutexLock send_lock(send_mu_);
    CADREM_TRY(ctx.check());
    if (authorize) CADREM_TRY((*authorize)());
    CADREM_TRY(send_state());
    if (!fits(frame.size())) continue;  // the lock goes with this round
    SendAction action = [&]() -> Status {
      CADREM_TRY(ctx.check());
      CADREM_TRY(send_state());
      if (charge) CADREM_TRY((*charge)());
      Status sent = channel_->send(frame);
      if (!sent) return fail(closed_under_send(sent.error()));
      return sent;
    };
    if (guard) return (*guard)(action);
    return action();
  }
}

Status StreamChannel::send_frame(const Context& ctx, ByteView frame) {
  return send(ctx, frame, nullptr);
}

Status StreamChannel::send_frame(const Context& ctx, ByteView frame, const SendGate& gate) {
  if (!gate.authorize || (gate.charge && !gate.guard)) return fail(kErrStreamAuthorityRequired);
  return send(ctx, frame, &gate);
}

}  // namespace cadrem::webrtcpeer
