// Datagram channels: labels and the channel object (its callbacks, receiving, sending, closing).
// The peer's side of them is in peer_datagrams.cpp.
#include "peer/webrtcpeer/datagram_channel.h"

#include <limits>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::webrtcpeer {

std::string datagram_label(ByteView id) {
  return std::string(kDatagramLabelPrefix) + base64url_encode(id);
}

std::optional<Bytes> parse_datagram_label(std::string_view label) {
  if (label.size() <= 18 || !label.starts_with(kDatagramLabelPrefix)) return std::nullopt;
  // The 41-character label is a 19-character prefix and 22 characters of base64url: 132 bits,
  // which hold the 16 bytes and 4 spare bits. A bare prefix leaves an empty text here and falls to
  // the size check.
  auto rest = label.substr(kDatagramLabelPrefix.size());
  auto id = base64url_decode(rest);
  if (!id || id->size() != kDatagramIdSize)
    return std::nullopt;  // the decoder takes canonical text only
  return id;
}

// ---- DatagramChannel ----

DatagramChannel::DatagramChannel(Private, std::weak_ptr<Peer> peer,
                                 std::shared_ptr<const Event> peer_done,
                                 std::shared_ptr<rtc::DataChannel> channel, Bytes id,
                                 std::string label)
    : peer_(std::move(peer)),
      peer_done_(std::move(peer_done)),
      channel_(std::move(channel)),
      id_(std::move(id)),
      label_(std::move(label)) {}

// The callbacks hold weak references because this object owns the data channel that keeps them;
// strong ones would form a cycle. The state is read only after they are installed, so an open or
// close that came earlier is still caught.
Status DatagramChannel::attach_callbacks() {
  std::weak_ptr<DatagramChannel> w = weak_from_this();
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
  // A close event goes to mark_closed() and not to close(), so one raised from inside
  // channel_->close() does not re-enter the call_once there.
  cbs.on_close = [w] {
    if (auto c = w.lock()) c->mark_closed();
  };
  cbs.on_error = [w](Error) {
    if (auto c = w.lock()) ignore_result(c->close(), "always succeeds");
  };
  channel_->set_callbacks(std::move(cbs));
  const auto st = channel_->state();
  if (st == rtc::DataChannelState::kOpen) {
    ready_.set();
  } else if (st == rtc::DataChannelState::kClosed) {
    ignore_result(close(), "always succeeds");
    return fail(kErrDatagramClosed);
  }
  return ok();
}

// Every path out wipes the message. The peer is asked before mu_ is taken, and a peer that is gone
// counts as closed, which ends the channel.
void DatagramChannel::on_message(rtc::Message m) {
  WipeOnExit wipe(m.data);
  bool bad = m.text || m.data.empty() || m.data.size() > kMaxDatagram;
  if (!bad) {
    auto p = peer_.lock();
    auto [kind, revalidating] =
        p ? p->path_state() : std::pair<StateKind, bool>{StateKind::kClosed, false};
    if (kind != StateKind::kDirect) {
      // A direct peer re-checking a new selected pair has not been found wanting: the
      // datagram is dropped (a newer one will follow) instead of ending the channel.
      if (kind == StateKind::kValidating && revalidating) return;
      bad = true;
    }
  }
  bool overflow = false;
  if (!bad) {
    MutexLock lock(mu_);
    if (closed_) return;
    const uint64_t n = m.data.size();
    // Compared by subtraction, because the sum itself could wrap. The counters rise before the
    // frame is built, so a frame counts itself: 10 bytes, then 20, gives the second one 30 bytes
    // and 2 frames.
    if (received_bytes_ > std::numeric_limits<uint64_t>::max() - n) {
      overflow = true;
    } else {
      received_bytes_ += n;
      ++received_frames_;
      DatagramFrame f{SecretBytes(m.data), received_bytes_, received_frames_};
      ignore_result(incoming_.try_pop(), "the unread one is wiped as it goes");
      ignore_result(incoming_.try_push(std::move(f)), "the pop above made room");
    }
  }
  // Done after the lock's scope ends, since closing takes mu_ again.
  if (bad || overflow) ignore_result(close(), "always succeeds");
}

// Reached from close() and from the stack's close event; closed_ lets only the first one through.
// Unread frames are dropped before the queue ends, so a reader gets none after the close. The peer
// is told once mu_ is released.
void DatagramChannel::mark_closed() {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    while (incoming_.try_pop()) {
    }
    incoming_.close();
    done_.set();
  }
  if (auto p = peer_.lock()) p->unregister_datagram(this);
}

Status DatagramChannel::close() {
  std::call_once(close_once_, [this] {
    channel_->close();
    {
      MutexLock lock(mu_);
      close_err_ = ok();
    }
    mark_closed();
  });
  MutexLock lock(mu_);
  return close_err_;
}

Status DatagramChannel::wait_ready(const Context& ctx) {
  // ready_ stays set after a close, so an open seen here still needs the closed_ check, and the
  // path may have stopped being direct during the wait.
  auto which = wait_any({&ready_, peer_done_.get(), &done_, &ctx});
  if (which && *which == 0) {
    {
      MutexLock lock(mu_);
      if (closed_) return fail(kErrDatagramClosed);
    }
    auto p = peer_.lock();
    if (p && p->is_direct()) return ok();
    return fail(kErrDatagramPathUnavailable);
  }
  if (which && *which == 1) return fail(kErrClosed);
  if (which && *which == 2) return fail(kErrDatagramClosed);
  return std::unexpected(ctx.err().value_or(Error(kContextCanceled)));
}

// The state checks sit inside the action, so they hold at the moment `guard` runs it, however
// late. send_mu_ is held across the whole guard, and a second sender is turned away at once.
Status DatagramChannel::send(const Context& ctx, ByteView frame, const Guard& guard,
                             const Admit* admit) {
  if (!guard || frame.empty() || frame.size() > kMaxDatagram) return fail(kErrDatagramSendInvalid);
  std::unique_lock send_lock(send_mu_, std::try_to_lock);
  if (!send_lock.owns_lock()) return fail(kErrDatagramSendBusy);
  SendAction action = [&]() -> Status {
    CADREM_TRY(ctx.check());
    {
      auto p = peer_.lock();
      if (!p || !p->is_direct()) return fail(kErrDatagramPathUnavailable);
    }
    MutexLock lock(mu_);
    if (closed_ || channel_->state() != rtc::DataChannelState::kOpen)
      return fail(kErrDatagramClosed);
    const uint64_t buffered = channel_->buffered_amount();
    // Two tests, so the subtraction cannot wrap below zero. With 4000 bytes buffered, 96 more pass
    // and 97 are refused.
    if (buffered > kDatagramBufferLimit || kDatagramBufferLimit - buffered < frame.size())
      return fail(kErrDatagramBackpressure);
    // Last before the hand-over, so a send refused by the checks above spends no admission. It
    // runs with mu_ held and should not call back into this channel.
    if (admit) CADREM_TRY((*admit)());
    return channel_->send(frame);
  };
  return guard(action);
}

Status DatagramChannel::send_guarded(const Context& ctx, ByteView frame, const Guard& guard) {
  return send(ctx, frame, guard, nullptr);
}

Status DatagramChannel::send_guarded_admitted(const Context& ctx, ByteView frame,
                                              const Guard& guard, const Admit& admit) {
  // An empty function becomes null, which skips admission instead of calling it.
  return send(ctx, frame, guard, admit ? &admit : nullptr);
}

}  // namespace cadrem::webrtcpeer
