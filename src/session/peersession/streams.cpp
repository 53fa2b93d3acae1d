// Feature streams: opening, accepting, the metered receive of every frame, publication to the
// reader, the message stream, and closing.
#include <algorithm>

#include "core/ignore.h"
#include "core/random.h"
#include "core/thread_annotations.h"
#include "records/keycontext/keycontext.h"
#include "session/peersession/session.h"
#include "session/peersession/session_helpers.h"

namespace cadrem::peersession {

using namespace helpers;
using namespace std::chrono_literals;

// ---- feature streams ----

Result<std::shared_ptr<Session::Stream>> Session::new_stream_locked(ByteView id, const Grant& g,
                                                                    bool incoming, SteadyTime now) {
  // Shared by both sides: open_feature_stream() calls it for a stream opened here,
  // dispatch_stream_locked() for one the peer opened. An unknown feature, or one whose row has no
  // build step, is refused before the ledger is touched.
  const FeatureRow* row = feature_row(g.grant.feature);
  if (!row || !row->build || id.size() != kIdSize) return state_invalid();
  if (streams_.size() >= kMaxStreams || !available()) return state_invalid();
  if (seen_streams_.has(id, now)) return state_invalid();
  // From here the ledger knows the stream, so a failed build has to take it out again. The id is
  // remembered and the stream entered in the table only after the build, so a half-built stream is
  // never visible to other tasks.
  CADREM_TRY(g.ledger->open_stream(id, now));
  auto st = std::make_shared<Stream>();
  st->id = copy(id);
  st->grant_id = g.grant.grant_id;
  st->feature = row->feature;
  st->row = row;
  st->ledger = g.ledger;
  st->expires = g.expires;
  st->incoming = incoming;
  const Status built = row->build(*this, *st, g);
  if (!built) {
    g.ledger->close_stream(id);
    return fail(built.error());
  }
  // The id stays remembered until the grant expires, also after the stream has closed. That blocks
  // its reuse and lets a late end message for it be recognised.
  seen_streams_.remember(id, g.expires, now);
  streams_[st->id] = st;
  return st;
}

// Opens a stream under a grant this side received. In order: enter it in the table, send the open,
// wait for the accept, open the channel, start the receiving task. `mu_` is dropped for each step
// that waits, so the state is checked again after each one.
Result<Bytes> Session::open_feature_stream(ByteView grant_id, uint32_t feature) {
  if (!operation_.try_lock()) return state_invalid();
  MutexLock op(operation_, kAdoptLock);
  if (grant_id.size() != kIdSize) return state_invalid();
  Bytes id(kIdSize);
  CADREM_TRY(entropy_.read(id));
  std::shared_ptr<Stream> st;
  {
    MutexLock lock(mu_);
    auto it = received_.find(copy(grant_id));
    if (it == received_.end() || it->second.grant.feature != feature) return state_invalid();
    // The stream must be in the table before the open message leaves, since the accept is matched
    // against streams_ when it arrives.
    CADREM_ASSIGN(st, new_stream_locked(id, it->second, false, clock_.now()));
  }
  auto [bounded, cancel] = Context::with_timeout(ctx_, kStreamOpenBudget, clock_);
  CancelOnExit end(cancel);
  CADREM_TRY(send_open_and_wait(peerstream::marshal({.kind = peerstream::kKindOpen,
                                                     .generation = kGeneration,
                                                     .grant_id = copy(grant_id),
                                                     .stream_id = id,
                                                     .feature = feature,
                                                     .reason_code = 0}),
                                *st, bounded));
  {
    MutexLock lock(mu_);
    // `ready` alone does not mean yes: close_stream_locked() sets it too, so that a refusal wakes
    // the waiter. Only accepted together with not closed lets the opening go on.
    if (!st->accepted || st->closed || !available()) return state_invalid();
  }
  auto channel = peer_->open_stream_channel(bounded, id);
  if (!channel) {
    fail_with(channel.error());
    return fail(channel.error());
  }
  {
    MutexLock lock(mu_);
    // The stream may have been closed while the channel was being opened. If it is still open, the
    // channel is attached and its task started under the same lock, so a later close finds the
    // channel on the stream.
    if (available() && !st->closed) {
      st->channel = *channel;
      workers_.spawn([this, st, ch = *channel] { receive_frames(st, ch); });
      return id;
    }
  }
  // The channel was never attached to the stream, so the stream's own teardown could not have
  // closed it. It has to be closed here or it would stay open.
  ignore_result((*channel)->close_with_reason(stream_closed_reason()),
                "the session or stream is gone");
  return state_invalid();
}

// Takes the marshal result as it is, so a failed encoding and a failed send end the same way: with
// the session. A timeout does too, since the peer may still answer an open that this side has
// given up.
Status Session::send_open_and_wait(Result<Bytes> encoded, const Stream& st,
                                   const Context& bounded) {
  Status sent = encoded ? send_control(std::move(*encoded)) : Status(fail(encoded.error()));
  if (!sent) {
    fail_with(sent.error());
    return sent;
  }
  // The 24 h is only an outer bound for the call; `bounded` is what ends the wait in practice.
  ignore_result(clock_.wait_until({st.ready.get(), &bounded}, clock_.now() + 24h),
                "whichever ended the wait, what follows looks at the state again");
  // `ready` is looked at first, so an answer that arrives together with the timeout still counts.
  if (!st.ready->is_set()) {
    const Error e = bounded.err().value_or(Error(kErrState));
    fail_with(e);
    return fail(e);
  }
  return ok();
}

// Handles one control message from the peer with `mu_` held. Errors returned from here are for
// messages that break the protocol, while an open that merely cannot be served is answered with a
// refusal.
Status Session::dispatch_stream_locked(ByteView data) {
  auto decoded = peerstream::unmarshal(data);
  if (!decoded || decoded->generation != kGeneration || !negotiated_) return state_invalid();
  const peerstream::Control& c = *decoded;
  const SteadyTime now = clock_.now();
  switch (c.kind) {
    case peerstream::kKindOpen: {
      auto g = issued_.find(c.grant_id);
      if (g == issued_.end() || g->second.grant.feature != c.feature) return state_invalid();
      // new_stream_locked() makes these two checks as well, but only as plain errors. Testing them
      // here first turns a used id or a full table into a refusal that the peer can read.
      if (seen_streams_.has(c.stream_id, now)) {
        return reject_stream_open_locked(c, kRejectIdUsed);
      }
      if (streams_.size() >= kMaxStreams)
        return reject_stream_open_locked(c, kRejectTooManyStreams);
      CADREM_ASSIGN(auto st, new_stream_locked(c.stream_id, g->second, true, now));
      // The accept is this side's own decision, so the flag is set at once. adopt() needs it when
      // the peer's channel arrives.
      st->accepted = true;
      CADREM_ASSIGN(Bytes accept, peerstream::marshal({.kind = peerstream::kKindAccept,
                                                       .generation = kGeneration,
                                                       .grant_id = c.grant_id,
                                                       .stream_id = c.stream_id,
                                                       .feature = 0,
                                                       .reason_code = 0}));
      return send_control(std::move(accept));
    }
    case peerstream::kKindAccept: {
      auto it = streams_.find(c.stream_id);
      if (it == streams_.end()) return state_invalid();
      Stream& st = *it->second;
      // An accept fits only a stream that this side opened, that has not been accepted before, and
      // whose grant id matches. A second accept for the same stream is an error.
      if (st.cursor() || st.incoming || st.accepted || !equal_bytes(st.grant_id, c.grant_id)) {
        return state_invalid();
      }
      st.accepted = true;
      st.ready->set();
      return ok();
    }
    case peerstream::kKindRefuse:
    case peerstream::kKindEnd:
    case peerstream::kKindEndWithReason:
    case peerstream::kKindEndWithReasonAlt: {
      // Refusal and end share one path: closing sets `ready`, so an opener still waiting wakes and
      // finds the stream closed. The copied pointer keeps the stream alive while
      // close_stream_locked() erases its table entry.
      if (auto it = streams_.find(c.stream_id); it != streams_.end()) {
        auto st = it->second;
        return close_stream_locked(*st);
      }
      // Both sides may close at the same moment, and then the peer's end message finds no stream.
      // The remembered id tells this apart from an id that never existed.
      if (seen_streams_.has(c.stream_id, now)) return ok();  // closed already
      return state_invalid();
    }
    default:
      return state_invalid();
  }
}

// Only the stream id and the reason are filled in, as the peer finds the stream to close by its id
// alone.
Status Session::reject_stream_open_locked(const peerstream::Control& open, uint32_t reason) {
  CADREM_ASSIGN(Bytes reject, peerstream::marshal({.kind = peerstream::kKindRefuse,
                                                   .generation = kGeneration,
                                                   .grant_id = {},
                                                   .stream_id = open.stream_id,
                                                   .feature = 0,
                                                   .reason_code = reason}));
  return send_control(std::move(reject));
}

// A stream channel the peer opened: it must belong to a stream the peer opened and this side
// accepted, and that has no channel yet.
void Session::adopt(std::shared_ptr<webrtcpeer::StreamChannel> channel) {
  {
    // Lookup, checks and attachment happen under one lock, so two channels for the same stream
    // cannot both be taken: the second finds a channel already set.
    MutexLock lock(mu_);
    auto it = streams_.find(channel->stream_id());
    if (it != streams_.end() && available()) {
      const auto& st = it->second;
      if (!st->cursor() && st->incoming && st->accepted && !st->channel && !st->closed) {
        st->channel = channel;
        workers_.spawn([this, st, channel] { receive_frames(st, channel); });
        return;
      }
    }
  }
  // Reached for an unknown stream id or one in the wrong state. The channel is closed first and
  // then the session ends, both without `mu_`.
  ignore_result(channel->close_with_reason(stream_closed_reason()),
                "the session ends with its own");
  fail_with(Error(kErrState));
}

// One stream's frames, each metered against the session's receive rate (taken without waiting:
// a peer that sends too fast ends the session) and the peer's share of the grant, then opened
// and published.
void Session::receive_frames(std::shared_ptr<Stream> st,
                             std::shared_ptr<webrtcpeer::StreamChannel> channel) {
  const uint32_t peer_direction = 3 - direction_;
  for (;;) {
    auto frame = channel->incoming_frames().pop(ctx_);
    // No frame means either that the session is stopping, in which case its own teardown deals
    // with the streams, or that this channel has ended, in which case only this stream is closed.
    // finish_closes() follows once `mu_` is free, because it takes the lock itself.
    if (!frame) {
      if (ctx_.done()) return;
      Status closed;
      {
        MutexLock lock(mu_);
        closed = close_stream_locked(*st);
      }
      finish_closes();
      if (!closed) fail_with(closed.error());
      return;
    }
    if (!available() || !receive_rate_.allow(frame->size())) {
      fail_with(Error(kErrState));
      return;
    }
    // The peer's share is charged under the peer's direction: on side 1 that is 3 - 1 = 2.
    // Reserving before the frame is opened means one beyond the grant is never processed.
    auto reservation = st->ledger->reserve(st->id, peer_direction,
                                           static_cast<int64_t>(frame->size()), clock_.now());
    if (!reservation) {
      fail_with(reservation.error());
      return;
    }
    Received got;
    Status received = st->row->receive(*this, st, frame->view(), got);
    // The raw frame is wiped whether or not it could be opened. The reserved bytes are committed
    // only for a frame that was received properly, and the release follows on both paths.
    frame->wipe();
    if (received) received = reservation->commit(clock_.now());
    reservation->release();
    if (!received) {
      got.wipe();
      // A diagnostics stream that is no longer live only ends its own task.
      if (st->diagnostic() && received.error().is(kErrState) &&
          !diagnostic_live(st, clock_.now())) {
        return;
      }
      fail_with(received.error());
      return;
    }
    // Opening the frame can take a while, for example when a pacer holds it back. Content must not
    // reach the reader once the session has stopped being usable, so it is wiped instead.
    if (!available()) {
      got.wipe();
      fail_with(Error(kErrState));
      return;
    }
    Status published = st->row->publish(*this, st, got);
    if (!published) {
      // A publish that fails because the session is already stopping is expected and does not
      // replace the reason for the stop.
      if (!ctx_.done()) fail_with(published.error());
      return;
    }
  }
}

// A consumer that falls behind gets 2 s to make room, retried every 10 ms.
template <typename E>
Status Session::publish(const std::shared_ptr<Stream>& st, E event, std::string_view timeout_code) {
  const SteadyTime give_up = clock_.now() + kPublishBudget;
  for (;;) {
    {
      MutexLock lock(mu_);
      auto it = streams_.find(st->id);
      // Repeated on every round, because the stream can be closed between two tries. Without it,
      // events could be queued after the close step had purged them.
      if (!available() || it == streams_.end() || it->second != st ||
          !st->ledger->active(st->id, clock_.now())) {
        wipe_event(event);
        return state_invalid();
      }
      // Only publishers push, all under `mu_`: room seen here is still there for the push.
      if (events_.count<E>() < EventQueue::capacity<E>() && events_.try_push(std::move(event))) {
        return ok();
      }
    }
    // Checked after the push attempt, so there is one last try at the deadline itself. If 1995 ms
    // have passed, the next wait is cut to 5 ms, the push is tried at 2000 ms, and only then does
    // the timeout code go back.
    const SteadyTime now = clock_.now();
    if (now >= give_up) {
      wipe_event(event);
      return fail(timeout_code);
    }
    ignore_result(clock_.wait_until({&ctx_}, std::min(give_up, now + kPublishRetry)),
                  "whichever ended the wait, what follows looks at the state again");
    if (ctx_.done()) {
      wipe_event(event);
      return fail(ctx_.err().value_or(Error(kErrState)));
    }
  }
}

// Needed because the template's body is in this file while these event types are published from
// others. Message has no line, since publish_message() below instantiates it here.
template Status Session::publish(const std::shared_ptr<Stream>&, AnnotationEvent, std::string_view);
template Status Session::publish(const std::shared_ptr<Stream>&, DocumentEvent, std::string_view);
template Status Session::publish(const std::shared_ptr<Stream>&, BundleEvent, std::string_view);
template Status Session::publish(const std::shared_ptr<Stream>&, WhiteboardEvent, std::string_view);
template Status Session::publish(const std::shared_ptr<Stream>&, HealthEvent, std::string_view);
template Status Session::publish(const std::shared_ptr<Stream>&, NetworkEvent, std::string_view);
template Status Session::publish(const std::shared_ptr<Stream>&, ServiceEvent, std::string_view);
template Status Session::publish(const std::shared_ptr<Stream>&, LogEvent, std::string_view);

// Both owners take the session root directly: this side's direction, and the peer's.
Status Session::build_message_locked(Stream& st, const Grant&) {
  // The two contexts differ only in direction. Side 1 seals with 1 and opens with 2, side 2 the
  // other way round, so each Sender meets its matching Receiver. The stream id is part of the
  // context, so two message streams of one grant do not share one.
  auto owner = [&](uint32_t direction) {
    return messagerecord::new_owner(root_, attempt_,
                                    {.scope = keycontext::kScopeStream,
                                     .generation = kGeneration,
                                     .feature = kMessageFeature,
                                     .grant_id = st.grant_id,
                                     .stream_id = st.id,
                                     .track_id = {},
                                     .direction = direction,
                                     .key_epoch = 0});
  };
  MessageEnds& ends = st.ends.emplace<MessageEnds>();
  CADREM_ASSIGN(ends.sender, owner(direction_));
  auto receiver = owner(3 - direction_);
  if (!receiver) {
    // The stream is not in the table yet, so no later close would reach this Sender.
    ends.sender->close();
    return fail(receiver.error());
  }
  ends.receiver = std::move(*receiver);
  return ok();
}

Status Session::publish_message(const std::shared_ptr<Stream>& st, std::string text) {
  return publish(st, Message{st->id, std::move(text)}, kErrMessageConsumerTimeout);
}

// Shared send path for features that supply their own sealing. `length` must be the exact sealed
// size, since ledger and rate are charged before sealing. Up to sendable() an error only goes back
// to the caller; from seal() on, each failure ends the session.
Status Session::send_collab_record(const std::shared_ptr<Stream>& st,
                                   const std::shared_ptr<webrtcpeer::StreamChannel>& channel,
                                   size_t length, TokenBucket& rate,
                                   const std::function<Result<Bytes>()>& seal,
                                   const std::function<Status(ByteView)>& apply) {
  const SteadyTime now = clock_.now();
  CADREM_ASSIGN(featureledger::Reservation reservation,
                st->ledger->reserve(st->id, direction_, static_cast<int64_t>(length), now));
  auto [send_ctx, cancel] =
      Context::with_deadline(ctx_, std::min(now + kMessageSendBudget, st->expires), clock_);
  CancelOnExit end(cancel);
  // Two limits apply in turn: the caller's own, by record, and the session's, by bytes. Both waits
  // may take time, hence the sendable() check right after them.
  CADREM_TRY(rate.wait(send_ctx));
  CADREM_TRY(send_rate_.wait(send_ctx, length));
  CADREM_TRY(sendable(*st));

  auto failed = [&](const Error& e) -> Status {
    fail_with(e);
    return std::unexpected(e);
  };
  auto sealed = seal();
  if (!sealed) return failed(sealed.error());
  WipeOnExit wipe_sealed(*sealed);
  if (sealed->size() != length) return failed(Error(kErrState));
  // The record is applied on this side before it is sent. If the send then fails, the two sides
  // would disagree, which ending the session settles.
  if (Status applied = apply(*sealed); !applied) return failed(applied.error());
  const Status sent =
      channel->send_frame(send_ctx, *sealed,
                          {[&] { return sendable(*st); },
                           [&](const webrtcpeer::StreamChannel::SendAction& send) -> Status {
                             MutexLock lock(mu_);
                             auto it = streams_.find(st->id);
                             if (!available() || it == streams_.end() || it->second != st) {
                               return state_invalid();
                             }
                             return send();
                           },
                           [&]() -> Status { return reservation.commit(clock_.now()); }});
  if (!sent) return failed(sent.error());
  return ok();
}

// Sends one text on a message stream. The stream and channel pointers are copied under `mu_`, so
// both stay alive through the waits that follow, and operation_ stays held so that no second call
// seals with the same Sender meanwhile.
Status Session::send_message(ByteView stream_id, std::string_view text) {
  if (!operation_.try_lock()) return state_invalid();
  MutexLock op(operation_, kAdoptLock);
  if (stream_id.size() != kIdSize) return state_invalid();
  std::shared_ptr<Stream> st;
  std::shared_ptr<webrtcpeer::StreamChannel> channel;
  {
    MutexLock lock(mu_);
    auto it = streams_.find(copy(stream_id));
    if (it == streams_.end() || !it->second->message() || !it->second->channel ||
        !it->second->accepted || !available()) {
      return state_invalid();
    }
    st = it->second;
    channel = st->channel;
  }
  MessageEnds& ends = *st->message();
  // The sealed size is worked out beforehand, so a message that does not fit the grant or the rate
  // fails before a sequence number is used.
  CADREM_ASSIGN(const size_t n, ends.sender->encoded_length(text));
  const SteadyTime now = clock_.now();
  CADREM_ASSIGN(featureledger::Reservation reservation,
                st->ledger->reserve(st->id, direction_, static_cast<int64_t>(n), now));
  auto [send_ctx, cancel] =
      Context::with_deadline(ctx_, std::min(now + kMessageSendBudget, st->expires), clock_);
  CancelOnExit end(cancel);
  CADREM_TRY(send_rate_.wait(send_ctx, n));
  if (!available()) return state_invalid();
  // From here the sending owner's sequence number is spent: every failure ends the session.
  auto sealed = ends.sender->seal(text, entropy_);
  if (!sealed) {
    fail_with(sealed.error());
    return fail(sealed.error());
  }
  WipeOnExit wipe(*sealed);
  // Ledger and rate were charged for n bytes, so a sealed message of any other size would make the
  // accounts wrong.
  if (sealed->size() != n || !available()) {
    fail_with(Error(kErrState));
    return state_invalid();
  }
  const Status sent =
      channel->send_frame(send_ctx, *sealed,
                          {[&] { return sendable(*st); },
                           [&](const webrtcpeer::StreamChannel::SendAction& send) -> Status {
                             // This second look at the table is made under the lock that closing
                             // needs, so the stream cannot go away between the check and the send.
                             MutexLock lock(mu_);
                             auto it = streams_.find(st->id);
                             if (!available() || it == streams_.end() || it->second != st)
                               return state_invalid();
                             return send();
                           },
                           [&]() -> Status { return reservation.commit(clock_.now()); }});
  if (!sent) {
    fail_with(sent.error());
    return sent;
  }
  return ok();
}

// The authorize step of every guarded send: the session usable, the stream still active.
Status Session::sendable(const Stream& st) const {
  // Takes no lock and does not look at the table; the send callbacks add the identity check under
  // `mu_`.
  if (!available() || !st.ledger->active(st.id, clock_.now())) return state_invalid();
  return ok();
}

Session::DiagnosticEnds* Session::Stream::diagnostic() {
  // The test is made at compile time for each kind of ends: those derived from DiagnosticEnds give
  // their base part, others null. A new diagnostic feature is picked up through its base class,
  // with no change here.
  return std::visit(
      [](auto& e) -> DiagnosticEnds* {
        if constexpr (std::is_base_of_v<DiagnosticEnds, std::decay_t<decltype(e)>>) {
          return &e;
        } else {
          return nullptr;
        }
      },
      ends);
}

const Session::DiagnosticEnds* Session::Stream::diagnostic() const {
  return const_cast<Stream*>(this)->diagnostic();
}

// Tears one stream down; a stream closed before is left alone. The channel is only marked
// closed here: its data channel closes in finish_closes(), once `mu_` is free.
Status Session::close_stream_locked(Stream& st) {
  if (st.closed) return ok();
  // Set before any other work, so that a close coming back to this stream from the steps below
  // returns at once.
  st.closed = true;
  peer_->forget_stream_frame_limit(st.id);
  st.ledger->close_stream(st.id);
  // Closing the pacers comes before the feature's own close, so work still passing through them is
  // stopped before the keys go. The cached snapshots are cleared first and then dropped.
  if (DiagnosticEnds* d = st.diagnostic()) {
    for (auto* pacer : {d->producer_pacer.get(), d->receive_pacer.get()}) {
      if (pacer) pacer->close();
    }
    for (auto& entry : d->cache) entry.clear();
    d->cache.clear();
  }
  std::vector<Error> errors;
  // The streams that rely on this one go first, then the feature's own ends.
  add_error(errors, close_bundle_parts_locked(st));
  if (st.row) add_error(errors, st.row->close(*this, st));
  // Wakes an opener that still waits in send_open_and_wait(); it then sees `closed` and gives up.
  st.ready->set();
  if (st.channel && st.channel->mark_closed(stream_closed_reason())) {
    closing_.push_back(st.channel);
  }
  // Erases the entry only if it is this very object, since another stream could stand under the
  // id. The table may hold the last reference, so callers keep their own shared_ptr during the
  // call, and `st` is not touched after this point.
  if (auto it = streams_.find(st.id); it != streams_.end() && it->second.get() == &st) {
    streams_.erase(it);
  }
  return joined(std::move(errors));
}

Status Session::close_grant_streams_locked(ByteView grant_id, bool first_error_only) {
  // Collected first, because closing erases from streams_ and would upset a loop running over it.
  // The copied pointers also keep each stream alive while it is closed.
  std::vector<std::shared_ptr<Stream>> of_grant;
  for (const auto& [id, st] : streams_) {
    if (equal_bytes(st->grant_id, grant_id)) of_grant.push_back(st);
  }
  std::vector<Error> errors;
  for (const auto& st : of_grant) {
    add_error(errors, close_stream_locked(*st));
    // With first_error_only the remaining streams of the grant stay open after a failure.
    // Otherwise each one is closed and the errors are joined.
    if (first_error_only && !errors.empty()) break;
  }
  return joined(std::move(errors));
}

// Second half of closing, called without `mu_`. The swap empties both lists under the lock, so two
// tasks calling at once never finish the same channel twice, and the closes themselves run while
// others can use the session.
void Session::finish_closes() {
  std::vector<std::shared_ptr<webrtcpeer::StreamChannel>> channels;
  std::vector<std::shared_ptr<webrtcpeer::DatagramChannel>> lanes;
  {
    MutexLock lock(mu_);
    channels.swap(closing_);
    lanes.swap(closing_datagrams_);
  }
  // The stream's own close reason is what the session reports; the data channel's is not.
  for (const auto& ch : channels)
    ignore_result(ch->finish_close(), "the stream's own close reason is what the session reports");
  for (const auto& ch : lanes)
    ignore_result(ch->close(), "the stream's own close reason is what the session reports");
}

}  // namespace cadrem::peersession
