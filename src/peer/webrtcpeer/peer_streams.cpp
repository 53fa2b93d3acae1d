// The peer's side of its stream channels: open, accept, admission of the other side's streams,
// receive bounds, and closing them all.
#include <utility>

#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::webrtcpeer {

// Runs a stream from request or arrival to close, with mu_ guarding the registry streams_, the
// one-shot limits and the peer state. Opening checks and reserves a label, creates the channel
// without mu_, then checks again and admits the stream; an arriving channel is checked and
// admitted in one locked step. Both attach callbacks only after admission, and
// enqueue_incoming_stream feeds the queue that accept_stream_channel empties. A receive limit has
// to be set before its stream is admitted.
bool Peer::carries_stream(const StreamChannel* s) const {
  MutexLock lock(mu_);
  return !channels_closed_ && state_.kind == StateKind::kDirect && streams_.admitted(s);
}

void Peer::unregister_stream(const StreamChannel* s) {
  MutexLock lock(mu_);
  streams_.unregister(s);
}

// The caller holds mu_ and has found stream_config_ set. A limit is used up here: with a general
// frame bound of 65536 and a limit of 1024, this channel gets 1024, and a later one under the same
// label gets 65536 again.
StreamChannelOptions Peer::stream_options_locked(const std::string& label) {
  StreamChannelOptions o = *stream_config_;
  if (auto it = stream_frame_limits_.find(label); it != stream_frame_limits_.end()) {
    o.max_frame_bytes = it->second.max_frame_bytes;
    o.max_incoming_frames = it->second.max_incoming_frames;
    stream_frame_limits_.erase(it);
  }
  return o;
}

bool Peer::enqueue_incoming_stream(const std::shared_ptr<StreamChannel>& s) {
  MutexLock lock(mu_);
  // Admission may be long past by now, so everything is asked again; a stream unregistered in
  // between is not queued.
  if (!stream_config_ || channels_closed_ || state_.kind != StateKind::kDirect ||
      !streams_.admitted(s.get()))
    return false;
  return incoming_streams_->try_push(s);
}

Result<std::shared_ptr<StreamChannel>> Peer::open_stream_channel(const Context& ctx, ByteView id) {
  if (id.size() != kStreamIdSize) return fail(kErrStreamIdInvalid);
  Bytes own_id(id.begin(), id.end());
  const std::string label = stream_channel_label(own_id);
  CADREM_TRY(ctx.check());
  {
    MutexLock lock(mu_);
    if (!stream_config_) return fail(kErrStreamChannelsDisabled);
    if (channels_closed_ || ended_locked()) return fail(kErrClosed);
    if (state_.kind != StateKind::kDirect) return fail(kErrStreamPathNotDirect);
    if (streams_.holds(label)) return fail(kErrStreamDuplicate);
    // With max_active at 4, three active streams let this one through and four refuse it.
    if (streams_.active() >= static_cast<size_t>(stream_config_->max_active))
      return fail(kErrStreamActiveLimit);
    // Reserved before mu_ is let go for the creation; failure and success both release it below.
    streams_.reserve(label);
  }
  Result<std::shared_ptr<rtc::DataChannel>> made = fail(kErrClosed);
  {
    // Creation has its own mutex, so openers take turns at it while mu_ stays free for the other
    // methods.
    MutexLock create_lock(stream_create_mu_);
    rtc::DataChannelInit init;
    init.ordered = true;
    made = pc_->create_data_channel(label, init);
  }
  if (!made) {
    MutexLock lock(mu_);
    streams_.release(label);
    return fail_wrap(kErrStreamCreateFailed, made.error());
  }
  std::shared_ptr<rtc::DataChannel> ch = std::move(*made);
  std::shared_ptr<StreamChannel> s;
  std::string_view refusal;
  {
    MutexLock lock(mu_);
    streams_.release(label);
    // The peer may have closed, or left the direct path, while mu_ was free, so the first checks
    // no longer count.
    if (channels_closed_ || state_.kind != StateKind::kDirect) {
      refusal = kErrStreamPathNotDirect;
    } else if (streams_.holds(label)) {
      refusal = kErrStreamDuplicate;
    } else {
      s = std::make_shared<StreamChannel>(StreamChannel::Private{}, weak_from_this(), done_, ch,
                                          std::move(own_id), label, false,
                                          stream_options_locked(label));
      streams_.admit(label, s);
    }
  }
  if (!s) {
    // No StreamChannel took this channel over, so it is closed here.
    ch->close();
    return fail(refusal);
  }
  // carries_stream and enqueue_incoming_stream lock mu_ and answer false for a stream not
  // admitted, so callbacks wait until both steps are done.
  s->attach_callbacks();
  if (auto r = s->wait_open(ctx); !r) {
    ignore_result(s->close_with_reason(Error(kReasonStreamOpenAborted)),
                  "always succeeds; the wait's error is the one reported");
    return std::unexpected(r.error());
  }
  return s;
}

// A refusal reaches no caller: the channel is just closed. No reservation is needed, because mu_
// is held from the checks to the admission.
void Peer::admit_incoming_stream(std::shared_ptr<rtc::DataChannel> ch, Bytes id) {
  const std::string label = ch->label();
  std::shared_ptr<StreamChannel> s;
  {
    MutexLock lock(mu_);
    const bool admit = stream_config_ && !channels_closed_ && state_.kind == StateKind::kDirect &&
                       streams_.active() < static_cast<size_t>(stream_config_->max_active) &&
                       !streams_.holds(label);
    if (admit) {
      s = std::make_shared<StreamChannel>(StreamChannel::Private{}, weak_from_this(), done_, ch,
                                          std::move(id), label, true, stream_options_locked(label));
      streams_.admit(label, s);
    }
  }
  if (!s) {
    ch->close();
    return;
  }
  s->attach_callbacks();
}

Result<std::shared_ptr<StreamChannel>> Peer::accept_stream_channel(const Context& ctx) {
  Queue<std::shared_ptr<StreamChannel>>* q = incoming_stream_channels();
  if (!q) return fail(kErrStreamChannelsDisabled);
  for (;;) {
    // The index follows the list: 0 is the queue, 1 the peer's end, and anything else is treated
    // as the context's.
    auto which = wait_any({q, done_.get(), &ctx});
    if (which && *which == 0) {
      auto s = q->try_pop();
      // Another accepting caller may have taken the stream first; only a closed queue ends the
      // loop here.
      if (!s) {
        if (q->closed()) return fail(kErrClosed);
        continue;
      }
      if ((*s)->err()) continue;  // closed while it waited
      return std::move(*s);
    }
    if (which && *which == 1) return fail(kErrClosed);
    return std::unexpected(ctx.err().value_or(Error(kContextCanceled)));
  }
}

Queue<std::shared_ptr<StreamChannel>>* Peer::incoming_stream_channels() {
  MutexLock lock(mu_);
  return incoming_streams_.get();
}

Status Peer::limit_stream_receive(ByteView id, int maximum, int queued_frames) {
  if (id.size() != kStreamIdSize) return fail(kErrStreamIdInvalid);
  const std::string label = stream_channel_label(id);
  MutexLock lock(mu_);
  // Limits can only narrow the general options: with max_frame_bytes at 65536, a maximum of 65536
  // passes, while 0 and 65537 fail.
  if (!stream_config_ || channels_closed_ || maximum < 1 ||
      maximum > stream_config_->max_frame_bytes || queued_frames < 1 ||
      queued_frames > stream_config_->max_incoming_frames)
    return fail(kErrStreamBoundInvalid);
  if (streams_.holds(label)) return fail(kErrStreamBoundTooLate);
  if (stream_frame_limits_.contains(label)) return fail(kErrStreamBoundDuplicate);
  // Limits whose stream has not come yet count here until they are used or forgotten.
  if (stream_frame_limits_.size() >= static_cast<size_t>(stream_config_->max_active))
    return fail(kErrStreamBoundLimit);
  stream_frame_limits_[label] = StreamFrameLimit{maximum, queued_frames};
  return ok();
}

void Peer::forget_stream_frame_limit(ByteView id) {
  if (id.size() != kStreamIdSize) return;
  const std::string label = stream_channel_label(id);
  MutexLock lock(mu_);
  stream_frame_limits_.erase(label);
}

void Peer::close_stream_channels(const Error& reason) {
  std::vector<std::shared_ptr<StreamChannel>> open;
  {
    MutexLock lock(mu_);
    // Closing works on a copy, without mu_, and the copied handles keep the streams alive
    // meanwhile. A stream admitted after the copy is not among those closed.
    open = streams_.channels();
  }
  for (auto& s : open) ignore_result(s->close_with_reason(reason), "always succeeds");
}

}  // namespace cadrem::webrtcpeer
