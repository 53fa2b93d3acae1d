// Datagram channels: the channel object, and the peer's side of them (open, attach, accept,
// closing them all).
#include "peer/webrtcpeer/datagram_channel.h"

#include <limits>

#include "core/encoding.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::webrtcpeer {

namespace {

bool valid_datagram_channel(const rtc::DataChannel& ch) {
  return !ch.ordered() && !ch.max_packet_lifetime() && ch.max_retransmits() &&
         *ch.max_retransmits() == 0 && ch.protocol().empty() && !ch.negotiated();
}

}  // namespace

std::string datagram_label(ByteView id) {
  return std::string(kDatagramLabelPrefix) + base64url_encode(id);
}

std::optional<Bytes> parse_datagram_label(std::string_view label) {
  if (label.size() <= 18 || !label.starts_with(kDatagramLabelPrefix)) return std::nullopt;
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
    std::lock_guard lock(mu_);
    if (closed_) return;
    const uint64_t n = m.data.size();
    if (received_bytes_ > std::numeric_limits<uint64_t>::max() - n) {
      overflow = true;
    } else {
      received_bytes_ += n;
      ++received_frames_;
      DatagramFrame f{SecretBytes(m.data), received_bytes_, received_frames_};
      (void)incoming_.try_pop();  // the unread one is wiped as it goes
      (void)incoming_.try_push(std::move(f));
    }
  }
  if (bad || overflow) (void)close();
}

void DatagramChannel::mark_closed() {
  {
    std::lock_guard lock(mu_);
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
      std::lock_guard lock(mu_);
      close_err_ = ok();
    }
    mark_closed();
  });
  std::lock_guard lock(mu_);
  return close_err_;
}

Status DatagramChannel::wait_ready(const Context& ctx) {
  auto which = wait_any({&ready_, peer_done_.get(), &done_, &ctx});
  if (which && *which == 0) {
    {
      std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    if (closed_ || channel_->state() != rtc::DataChannelState::kOpen)
      return fail(kErrDatagramClosed);
    const uint64_t buffered = channel_->buffered_amount();
    if (buffered > kDatagramBufferLimit || kDatagramBufferLimit - buffered < frame.size())
      return fail(kErrDatagramBackpressure);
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
  return send(ctx, frame, guard, admit ? &admit : nullptr);
}

// ---- the peer's side ----

bool Peer::datagram_channels_enabled() const { return datagrams_enabled_; }

std::pair<StateKind, bool> Peer::path_state() const {
  std::lock_guard lock(mu_);
  return {state_.kind, revalidating_direct_};
}

Queue<std::shared_ptr<DatagramChannel>>* Peer::incoming_datagram_channels() {
  std::lock_guard lock(mu_);
  return incoming_datagrams_.get();
}

void Peer::unregister_datagram(const DatagramChannel* d) {
  std::lock_guard lock(mu_);
  datagrams_.unregister(d);
}

Result<std::shared_ptr<DatagramChannel>> Peer::open_datagram_channel(const Context& ctx,
                                                                     ByteView id) {
  CADREM_TRY(ctx.check());
  if (id.size() != kDatagramIdSize) return fail(kErrDatagramIdInvalid);
  const std::string label = datagram_label(id);
  {
    std::lock_guard lock(mu_);
    const bool allowed =
        datagrams_enabled_ && state_.kind == StateKind::kDirect && !datagrams_.spent(label) &&
        datagrams_.spent_count() < kMaxDatagramLabels && datagrams_.active() < kMaxDatagramsActive;
    if (!allowed) return fail(kErrDatagramOpenRejected);
    datagrams_.reserve(label);
  }
  rtc::DataChannelInit init;
  init.ordered = false;
  init.max_retransmits = 0;
  auto made = pc_->create_data_channel(label, init);
  if (!made) {
    std::lock_guard lock(mu_);
    datagrams_.release(label);  // the identifier stays spent
    return std::unexpected(made.error());
  }
  CADREM_ASSIGN(auto d, attach_datagram(std::move(*made), id, true));
  auto [bounded, cancel] = Context::with_timeout(ctx, kDatagramOpenBudget);
  CancelOnExit end(cancel);
  if (auto r = d->wait_ready(bounded); !r) {
    auto c = d->close();
    if (!c) return fail(Error::join({r.error(), c.error()}));
    return std::unexpected(r.error());
  }
  return d;
}

Result<std::shared_ptr<DatagramChannel>> Peer::attach_datagram(std::shared_ptr<rtc::DataChannel> ch,
                                                               ByteView id, bool outbound) {
  const std::string label = datagram_label(id);
  if (ch->label() != label || !valid_datagram_channel(*ch)) {
    if (outbound) {
      std::lock_guard lock(mu_);
      datagrams_.release(label);
    }
    ch->close();
    return fail(kErrDatagramPolicyInvalid);
  }
  std::shared_ptr<DatagramChannel> d;
  {
    std::lock_guard lock(mu_);
    const bool reserved = outbound && datagrams_.reserved(label);
    bool refuse = !datagrams_enabled_ || state_.kind != StateKind::kDirect ||
                  (datagrams_.spent(label) && !reserved);
    if (!refuse && !reserved) {
      refuse = datagrams_.spent_count() >= kMaxDatagramLabels ||
               datagrams_.active() >= kMaxDatagramsActive;
    }
    if (reserved) datagrams_.release(label);
    if (!refuse) {
      d = std::make_shared<DatagramChannel>(DatagramChannel::Private{}, weak_from_this(), done_, ch,
                                            Bytes(id.begin(), id.end()), label);
      datagrams_.admit(label, d);
    }
  }
  if (!d) {
    ch->close();
    return fail(kErrDatagramAttachRejected);
  }
  std::weak_ptr<DatagramChannel> w = d;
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
  cbs.on_close = [w] {
    if (auto c = w.lock()) c->mark_closed();
  };
  cbs.on_error = [w](Error) {
    if (auto c = w.lock()) (void)c->close();
  };
  ch->set_callbacks(std::move(cbs));
  const auto st = ch->state();
  if (st == rtc::DataChannelState::kOpen) {
    d->ready_.set();
  } else if (st == rtc::DataChannelState::kClosed) {
    (void)d->close();
    return fail(kErrDatagramClosed);
  }
  if (outbound) return d;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    queued = state_.kind == StateKind::kDirect && datagrams_.admitted(d.get()) &&
             incoming_datagrams_->try_push(d);
  }
  if (!queued) {
    (void)d->close();
    return fail(kErrDatagramIncomingQueueFull);
  }
  return d;
}

Result<std::shared_ptr<DatagramChannel>> Peer::accept_datagram_channel(const Context& ctx) {
  if (!datagrams_enabled_) return fail(kErrDatagramDisabled);
  Queue<std::shared_ptr<DatagramChannel>>* q = incoming_datagram_channels();
  for (;;) {
    auto which = wait_any({q, done_.get(), &ctx});
    if (which && *which == 0) {
      auto d = q->try_pop();
      if (!d) {
        if (q->closed()) return fail(kErrClosed);
        continue;
      }
      CADREM_TRY((*d)->wait_ready(ctx));
      return std::move(*d);
    }
    if (which && *which == 1) return fail(kErrClosed);
    return std::unexpected(ctx.err().value_or(Error(kContextCanceled)));
  }
}

Status Peer::close_datagram_channels() {
  std::vector<std::shared_ptr<DatagramChannel>> open;
  {
    std::lock_guard lock(mu_);
    open = datagrams_.channels();
  }
  std::vector<Error> errors;
  for (auto& d : open) {
    if (auto r = d->close(); !r) errors.push_back(r.error());
  }
  if (errors.empty()) return ok();
  Error joined = Error::join(std::move(errors));
  {
    std::lock_guard lock(mu_);
    datagram_cleanup_errors_.push_back(joined);
  }
  return fail(std::move(joined));
}

}  // namespace cadrem::webrtcpeer
