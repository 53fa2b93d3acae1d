// The peer's side of its datagram channels: open, attach, accept, and closing them all.
#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::webrtcpeer {

namespace {

// A retransmit count must be present and zero. Presence is tested before the dereference, so a
// channel that states no count is refused rather than read as zero. open_datagram_channel sets the
// same two fields in its init, and attach_datagram applies this check to both directions.
bool valid_datagram_channel(const rtc::DataChannel& ch) {
  return !ch.ordered() && !ch.max_packet_lifetime() && ch.max_retransmits() &&
         *ch.max_retransmits() == 0 && ch.protocol().empty() && !ch.negotiated();
}

}  // namespace

bool Peer::datagram_channels_enabled() const { return datagrams_enabled_; }

std::pair<StateKind, bool> Peer::path_state() const {
  MutexLock lock(mu_);
  return {state_.kind, revalidating_direct_};
}

Queue<std::shared_ptr<DatagramChannel>>* Peer::incoming_datagram_channels() {
  MutexLock lock(mu_);
  return incoming_datagrams_.get();
}

void Peer::unregister_datagram(const DatagramChannel* d) {
  MutexLock lock(mu_);
  datagrams_.unregister(d);
}

Result<std::shared_ptr<DatagramChannel>> Peer::open_datagram_channel(const Context& ctx,
                                                                     ByteView id) {
  CADREM_TRY(ctx.check());
  if (id.size() != kDatagramIdSize) return fail(kErrDatagramIdInvalid);
  const std::string label = datagram_label(id);
  {
    MutexLock lock(mu_);
    // The checks and the reservation share one hold of mu_, so no other open can take the same
    // label or the last place between them. The lock is dropped before the channel is created.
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
    MutexLock lock(mu_);
    datagrams_.release(label);  // the identifier stays spent
    return std::unexpected(made.error());
  }
  CADREM_ASSIGN(auto d, attach_datagram(std::move(*made), id, true));
  // The wait ends at the caller's own deadline or at kDatagramOpenBudget, whichever comes first. A
  // channel that does not get ready is closed here, and a failure of that close is joined to the
  // first error.
  auto [bounded, cancel] = Context::with_timeout(ctx, kDatagramOpenBudget, clock_);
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
      MutexLock lock(mu_);
      datagrams_.release(label);
    }
    ch->close();
    return fail(kErrDatagramPolicyInvalid);
  }
  std::shared_ptr<DatagramChannel> d;
  {
    MutexLock lock(mu_);
    // A reservation made by open_datagram_channel has already spent the label and passed the
    // limits, so neither is held against it again. The option and the direct path are checked
    // anew, because the peer may have left direct while the channel was being created.
    const bool reserved = outbound && datagrams_.reserved(label);
    bool refuse = !datagrams_enabled_ || state_.kind != StateKind::kDirect ||
                  (datagrams_.spent(label) && !reserved);
    if (!refuse && !reserved) {
      refuse = datagrams_.spent_count() >= kMaxDatagramLabels ||
               datagrams_.active() >= kMaxDatagramsActive;
    }
    // The reservation ends here whether the channel is admitted or refused; otherwise a refused
    // open would keep its reservation.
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
  CADREM_TRY(d->attach_callbacks());
  if (outbound) return d;
  bool queued = false;
  {
    MutexLock lock(mu_);
    // mu_ was free while the callbacks were attached, so path and admission are checked again
    // before the owner can see the channel. A failure of either one is also reported as a full
    // queue.
    queued = state_.kind == StateKind::kDirect && datagrams_.admitted(d.get()) &&
             incoming_datagrams_->try_push(d);
  }
  if (!queued) {
    ignore_result(d->close(), "always succeeds; the full queue is the error reported");
    return fail(kErrDatagramIncomingQueueFull);
  }
  return d;
}

Result<std::shared_ptr<DatagramChannel>> Peer::accept_datagram_channel(const Context& ctx) {
  if (!datagrams_enabled_) return fail(kErrDatagramDisabled);
  Queue<std::shared_ptr<DatagramChannel>>* q = incoming_datagram_channels();
  for (;;) {
    // The result is an index into this list: 0 is the queue, 1 the peer's end, 2 the context. An
    // empty pop after index 0 means the item is already gone or the queue has closed, and just the
    // closed queue ends the loop.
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
    MutexLock lock(mu_);
    // The list is copied and the channels are closed with mu_ free, since unregister_datagram
    // takes the same lock. A failed close does not stop the rest; the errors are joined, kept in
    // the peer and returned.
    open = datagrams_.channels();
  }
  std::vector<Error> errors;
  for (auto& d : open) {
    if (auto r = d->close(); !r) errors.push_back(r.error());
  }
  if (errors.empty()) return ok();
  Error joined = Error::join(std::move(errors));
  {
    MutexLock lock(mu_);
    datagram_cleanup_errors_.push_back(joined);
  }
  return fail(std::move(joined));
}

}  // namespace cadrem::webrtcpeer
