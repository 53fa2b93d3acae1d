// The control channel (the peer as a frame transport) and the router of the data channels that
// the other side opens.
#include "core/encoding.h"
#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/v2_control.h"

namespace cadrem::webrtcpeer {

namespace {

bool valid_control_channel(const rtc::DataChannel& ch) {
  return ch.label() == kControlLabel && ch.ordered() && !ch.max_packet_lifetime() &&
         !ch.max_retransmits() && ch.protocol().empty();
}

bool valid_stream_channel(const rtc::DataChannel& ch) {
  return ch.ordered() && !ch.max_packet_lifetime() && !ch.max_retransmits() &&
         ch.protocol().empty() && !ch.negotiated();
}

}  // namespace

void Peer::attach_channel(std::shared_ptr<rtc::DataChannel> ch) {
  {
    MutexLock lock(mu_);
    channel_ = ch;
  }
  attach_channel_callbacks(ch);
}

void Peer::attach_channel_callbacks(const std::shared_ptr<rtc::DataChannel>& ch) {
  ch->set_buffered_amount_low_threshold(control_low_water_);
  std::weak_ptr<Peer> w = weak_from_this();
  rtc::DataChannel* raw = ch.get();
  rtc::DataChannelCallbacks cbs;
  cbs.on_open = [w, raw] {
    if (auto p = w.lock()) p->on_control_open(raw);
  };
  cbs.on_message = [w](rtc::Message m) {
    if (auto p = w.lock()) p->on_control_message(std::move(m));
  };
  cbs.on_error = [w](Error) {
    if (auto p = w.lock()) p->fail_peer(kReasonControlError);
  };
  cbs.on_close = [w] {
    if (auto p = w.lock()) p->fail_peer(kReasonControlClosed);  // nothing once the peer is closed
  };
  cbs.on_buffered_amount_low = [w] {
    if (auto p = w.lock()) p->buffered_low_.try_push(true);
  };
  ch->set_callbacks(std::move(cbs));
}

void Peer::on_control_open(rtc::DataChannel* ch) {
  {
    MutexLock lock(mu_);
    if (channel_.get() == ch) {
      if (control_opened_) return;
      control_opened_ = true;
      // The stack reports a channel open before its open event runs, so a connection or pair
      // event may already have validated this channel: stepping back from "direct" to
      // "channel-open" would make a peer that was just reported usable refuse to send, and an
      // open event that comes after a restart began would cut the restart short.
      if (validation_serial_ > 0 || state_.kind == StateKind::kValidating ||
          state_.kind == StateKind::kDirect)
        return;
      if (!ended_locked())
        set_state_locked(State{StateKind::kChannelOpen, generation_, {}, {}, {}, {}});
    }
  }
  start_validation();
}

void Peer::on_control_message(rtc::Message m) {
  if (m.text || m.data.empty() || m.data.size() > kMaxControlFrame) {
    secure_wipe(m.data);
    fail_peer(kReasonFrameInvalid);
    return;
  }
  SecretBytes frame(m.data);
  secure_wipe(m.data);
  std::shared_ptr<rtc::DataChannel> ch;
  {
    MutexLock lock(mu_);
    ch = channel_;
  }
  MutexLock lock(incoming_mu_);
  if (incoming_closed_ || !ch) return;
  // Producers push only with incoming_mu_ held, so room seen here is room for this frame.
  if (incoming_frames_.size() < incoming_frames_.capacity()) {
    ignore_result(incoming_frames_.try_push(std::move(frame)), "room was seen under the lock");
    return;
  }
  // Full: the connection's events share one executor, so waiting here would stall every other
  // channel. Hold back this channel's later messages in the stack instead and wait for room on a
  // task; the end of the peer's life ends the wait, and a frame dropped then is wiped.
  ch->pause_delivery();
  auto held = std::make_shared<SecretBytes>(std::move(frame));
  tasks_.spawn([this, ch, held] {
    {
      MutexLock lock(incoming_mu_);
      if (!incoming_closed_) {
        ignore_result(incoming_frames_.push(life_, std::move(*held)),
                      "it fails only as the peer ends, and the frame is wiped then");
      }
    }
    ch->resume_delivery();
  });
}

Status Peer::send_frame(const Context& ctx, ByteView frame) {
  CADREM_TRY(ctx.check());
  if (frame.empty() || frame.size() > kMaxControlFrame) return fail(kErrFrameSizeInvalid);
  for (;;) {
    std::shared_ptr<rtc::DataChannel> ch;
    {
      MutexLock lock(mu_);
      if (!channel_ || state_.kind != StateKind::kDirect) return fail(kErrPathNotReady);
      ch = channel_;
    }
    // The frame itself is not counted: the buffer may pass the mark by one frame.
    if (ch->buffered_amount() <= control_high_water_) return ch->send(frame);
    auto which = wait_any({&buffered_low_, done_.get(), &ctx});
    if (which && *which == 0) {
      ignore_result(buffered_low_.try_pop(), "the event only wakes the wait");
      continue;
    }
    if (which && *which == 1) return fail(kErrClosed);
    return std::unexpected(ctx.err().value_or(Error(kContextCanceled)));
  }
}

void Peer::handle_incoming_data_channel(std::shared_ptr<rtc::DataChannel> ch) {
  if (!ch) return;
  const std::string label = ch->label();
  if (label.size() > 18 && label.starts_with(kDatagramLabelPrefix)) {
    // The attachment admits it or closes it; the opener learns only from the close.
    if (auto id = parse_datagram_label(label)) {
      ignore_result(attach_datagram(std::move(ch), *id, false),
                    "a refused channel is closed, which is all its opener hears");
    } else {
      ch->close();
    }
    return;
  }
  if (label == kV2ControlLabel) {
    // Only the initiator opens it.
    if (initiator_) {
      ch->close();
    } else {
      ignore_result(attach_v2_control(std::move(ch)),
                    "a refused channel is closed, which is all its opener hears");
    }
    return;
  }
  if (valid_control_channel(*ch)) {
    handle_incoming_control_channel(std::move(ch));
    return;
  }
  if (auto id = parse_stream_channel_label(label); id && valid_stream_channel(*ch)) {
    admit_incoming_stream(std::move(ch), std::move(*id));
    return;
  }
  ch->close();
}

void Peer::handle_incoming_control_channel(std::shared_ptr<rtc::DataChannel> ch) {
  bool adopt = false;
  {
    MutexLock lock(mu_);
    if (!channel_ && !channels_closed_ && !ended_locked()) {
      channel_ = ch;
      adopt = true;
    }
  }
  if (!adopt) {
    ch->close();
    return;
  }
  attach_channel_callbacks(ch);
  // Opened before its callbacks were in place: the open event is not coming again.
  if (ch->state() == rtc::DataChannelState::kOpen) on_control_open(ch.get());
}

// ---- second control channel ----

Result<std::shared_ptr<V2Control>> Peer::open_v2_control(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (!v2_enabled_ || state_.kind != StateKind::kDirect) return fail(kErrV2NotAvailable);
    if (v2_control_) return fail(kErrV2AlreadyOwned);
    if (!initiator_) return fail(kErrV2InitiatorRequired);
    if (v2_reserved_) return fail(kErrV2AlreadyOwned);
    v2_reserved_ = true;
  }
  rtc::DataChannelInit init;
  init.ordered = true;
  CADREM_ASSIGN(auto ch, pc_->create_data_channel(std::string(kV2ControlLabel), init));
  CADREM_ASSIGN(auto v2, attach_v2_control(std::move(ch)));
  if (auto r = v2->wait_ready(ctx); !r) {
    ignore_result(v2->close(), "always succeeds; the wait's error is the one reported");
    return std::unexpected(r.error());
  }
  return v2;
}

Result<std::shared_ptr<V2Control>> Peer::wait_v2_control(const Context& ctx) {
  for (;;) {
    std::shared_ptr<V2Control> v2;
    {
      MutexLock lock(mu_);
      if (!v2_enabled_) return fail(kErrV2NotAvailable);
      v2 = v2_control_;
    }
    if (v2) {
      CADREM_TRY(v2->wait_ready(ctx));
      return v2;
    }
    auto which = wait_any({done_.get(), &ctx}, kV2Poll);
    if (which && *which == 0) return fail(kErrClosed);
    if (which && *which == 1) return std::unexpected(ctx.err().value_or(Error(kContextCanceled)));
  }
}

Result<std::shared_ptr<V2Control>> Peer::attach_v2_control(std::shared_ptr<rtc::DataChannel> ch) {
  std::shared_ptr<V2Control> v2;
  {
    MutexLock lock(mu_);
    const bool acceptable = v2_enabled_ && !v2_control_ && state_.kind == StateKind::kDirect &&
                            ch->label() == kV2ControlLabel && ch->ordered() &&
                            !ch->max_packet_lifetime() && !ch->max_retransmits() &&
                            ch->protocol().empty();
    if (acceptable) {
      v2 = std::make_shared<V2Control>(V2Control::Private{}, weak_from_this(), done_, ch, clock_);
      v2_control_ = v2;
      v2_reserved_ = true;
    }
  }
  if (!v2) {
    ch->close();
    return fail(kErrV2Rejected);
  }
  tasks_.spawn([v2] { v2->watch(); });
  v2->attach_callbacks();
  return v2;
}

}  // namespace cadrem::webrtcpeer
