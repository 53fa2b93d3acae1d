// The shared cursor lane of the session: the request, the lane record, the 112/113/114
// handshake, the peer's datagram channels, sending and receiving samples.
#include <algorithm>

#include "core/random.h"
#include "core/thread_annotations.h"
#include "records/peerdatagram/peerdatagram.h"
#include "records/sharedcursor/sharedcursor.h"
#include "session/peersession/record_binding.h"
#include "session/peersession/session.h"
#include "session/peersession/session_helpers.h"

namespace cadrem::peersession {

using namespace helpers;

namespace {

using namespace std::chrono_literals;

}  // namespace

// Carries cursor samples between two sessions over one datagram channel per lane. A side requests
// a grant, opens a lane under it with an open and accept exchange, and then opens the channel,
// which the other side matches to the lane by id. Each end runs a receiving worker that meters,
// decrypts and publishes what arrives. Lane state is guarded by mu_, and public operations also
// hold operation_, so one runs at a time. Because mu_ is released around waits and network calls,
// the code looks the lane up again afterwards before it relies on it.
Result<Bytes> Session::request_cursor(uint32_t max_bytes) {
  if (!peer_->datagram_channels_enabled()) return state_invalid();
  // Every request names a new random surface at generation 1, so two requests do not share a
  // surface.
  Bytes surface(kIdSize);
  CADREM_TRY(entropy_.read(surface));
  CADREM_ASSIGN(Bytes descriptor, sharedcursor::marshal_surface_descriptor(
                                      {.surface_id = surface, .surface_generation = 1}));
  return request_feature(sharedcursor::kFeature, descriptor, max_bytes);
}

// What new_stream_locked does for feature streams, for a lane.
Result<std::shared_ptr<Session::Stream>> Session::new_cursor_locked(ByteView id, const Grant& g,
                                                                    bool incoming, SteadyTime now) {
  // A failed check here is a plain state error. The peer's open path tests the id and the stream
  // count first, so that it can answer those two with a refusal.
  if (!peer_->datagram_channels_enabled() || id.size() != kIdSize ||
      g.grant.feature != sharedcursor::kFeature || streams_.size() >= kMaxStreams || !available()) {
    return state_invalid();
  }
  // An id stays unusable after its lane has closed. Under the same grant, a second lane with that
  // id would get the same context with a new sender starting again at 1.
  if (seen_streams_.has(id, now)) return state_invalid();
  CADREM_ASSIGN(sharedcursor::SurfaceDescriptor d,
                sharedcursor::unmarshal_surface_descriptor(g.grant.resource_descriptor));
  // From here the ledger counts the stream as open, so both failure branches below have to close
  // it again.
  CADREM_TRY(g.ledger->open_stream(id, now));
  auto lane = std::make_shared<CursorLane>(clock_);
  lane->context = {.surface_id = d.surface_id, .surface_generation = d.surface_generation};
  bind_lane(lane->context.context, g.grant.grant_id, id, direction_);
  auto sender = sharedcursor::new_sender(root_, lane->context, 1);
  if (!sender) {
    g.ledger->close_stream(id);
    return fail(sender.error());
  }
  // The receiver uses the same binding with the direction turned round: 3 - 1 gives 2 and 3 - 2
  // gives 1. Each side can then open only what the other side sealed.
  sharedcursor::ReceiverContext theirs = lane->context;
  theirs.context.direction = 3 - direction_;
  auto receiver = sharedcursor::new_receiver(root_, theirs);
  if (!receiver) {
    (*sender)->close();
    g.ledger->close_stream(id);
    return fail(receiver.error());
  }
  lane->sender = std::move(*sender);
  lane->receiver = std::move(*receiver);
  lane->activity = now;
  auto st = std::make_shared<Stream>();
  st->id = copy(id);
  st->grant_id = g.grant.grant_id;
  st->feature = sharedcursor::kFeature;
  st->row = feature_row(sharedcursor::kFeature);
  st->ledger = g.ledger;
  st->expires = g.expires;
  st->incoming = incoming;
  // The lane moves into the stream here, so later code reaches it through st->cursor().
  st->ends = std::move(lane);
  // The id is remembered only after every step that can fail, so an attempt that failed does not
  // use it up. The record lasts until the grant expires.
  seen_streams_.remember(id, g.expires, now);
  streams_[st->id] = st;
  return st;
}

// The requesting side's half of the handshake: registers the lane, sends the open, waits for the
// answer, then opens the channel. A refused lane gives an error but leaves the session running,
// while a channel that cannot be opened ends it.
Result<Bytes> Session::open_cursor_lane(ByteView grant_id) {
  // A second operation is turned away at once instead of waiting. The next line adopts the lock
  // already taken, so every return releases it.
  if (!operation_.try_lock()) return state_invalid();
  MutexLock op(operation_, kAdoptLock);
  if (grant_id.size() != kIdSize) return state_invalid();
  Bytes id(kIdSize);
  CADREM_TRY(entropy_.read(id));
  std::shared_ptr<Stream> st;
  {
    MutexLock lock(mu_);
    auto it = received_.find(copy(grant_id));
    if (it == received_.end()) return state_invalid();
    // The lane is registered before the open is sent, so the peer's accept finds it in streams_.
    CADREM_ASSIGN(st, new_cursor_locked(id, it->second, false, clock_.now()));
  }
  // One time budget covers both the wait for the answer and the opening of the channel.
  auto [bounded, cancel] = Context::with_timeout(ctx_, kCursorOpenBudget, clock_);
  CancelOnExit end(cancel);
  CADREM_TRY(send_open_and_wait(peerdatagram::marshal({.kind = peerdatagram::kKindOpen,
                                                       .generation = kGeneration,
                                                       .grant_id = copy(grant_id),
                                                       .lane_id = id,
                                                       .feature = sharedcursor::kFeature,
                                                       .reason_code = 0}),
                                *st, bounded));
  {
    MutexLock lock(mu_);
    auto it = streams_.find(id);
    // The end of the wait does not by itself mean accepted. The lane may also have closed while
    // mu_ was free, so it is looked up again and must be the same object.
    if (!st->accepted || !available() || it == streams_.end() || it->second != st) {
      return state_invalid();  // rejected or closed: the session goes on
    }
  }
  // The channel carries the lane id, which is how the peer's datagram_loop finds the lane it
  // belongs to.
  auto channel = peer_->open_datagram_channel(bounded, id);
  if (!channel) {
    fail_with(channel.error());
    return fail(channel.error());
  }
  {
    MutexLock lock(mu_);
    auto it = streams_.find(id);
    if (available() && it != streams_.end() && it->second == st) {
      // The channel is stored before the id is returned, so a send_cursor call right afterwards
      // finds it.
      st->cursor()->channel = *channel;
      workers_.spawn([this, st, ch = *channel] { receive_cursor(st, ch); });
      return id;
    }
  }
  // The lane went away while the channel was opening. The channel has no owner then, so it is
  // closed here, and a failure to close is joined to the state error.
  std::vector<Error> errors{Error(kErrState)};
  if (auto closed = (*channel)->close(); !closed) errors.push_back(closed.error());
  return std::unexpected(Error::join(std::move(errors)));
}

// Lane control from the peer: opens on the granting side, accepts on the requesting side,
// rejects and closes on either.
Status Session::dispatch_datagram_locked(ByteView data) {
  auto decoded = peerdatagram::unmarshal(data);
  // Lane control counts only after negotiation and with datagram channels enabled, whatever its
  // kind.
  if (!decoded || decoded->generation != kGeneration || !negotiated_ ||
      !peer_->datagram_channels_enabled()) {
    return state_invalid();
  }
  const peerdatagram::Control& c = *decoded;
  const SteadyTime now = clock_.now();
  switch (c.kind) {
    case peerdatagram::kKindOpen: {
      // Only a grant that this side issued lets the peer open a lane, and both the message and the
      // grant must name the cursor feature.
      auto g = issued_.find(c.grant_id);
      if (g == issued_.end() || c.feature != sharedcursor::kFeature ||
          g->second.grant.feature != sharedcursor::kFeature) {
        return state_invalid();
      }
      // A used id or a full table is answered with a refusal and is not an error here, so the peer
      // learns the reason and the control exchange goes on.
      if (seen_streams_.has(c.lane_id, now))
        return reject_cursor_open_locked(c.lane_id, kRejectIdUsed);
      if (streams_.size() >= kMaxStreams) {
        return reject_cursor_open_locked(c.lane_id, kRejectTooManyStreams);
      }
      CADREM_ASSIGN(auto st, new_cursor_locked(c.lane_id, g->second, true, now));
      // The lane must count as accepted before the peer can act on the reply, because
      // datagram_loop takes a channel only for an accepted incoming lane.
      st->accepted = true;
      CADREM_ASSIGN(Bytes accept, peerdatagram::marshal({.kind = peerdatagram::kKindAccept,
                                                         .generation = kGeneration,
                                                         .grant_id = c.grant_id,
                                                         .lane_id = c.lane_id,
                                                         .feature = 0,
                                                         .reason_code = 0}));
      return send_control(std::move(accept));
    }
    case peerdatagram::kKindAccept: {
      auto it = streams_.find(c.lane_id);
      if (it == streams_.end()) return state_invalid();
      Stream& st = *it->second;
      // An accept is valid once, for a lane this side opened and under the same grant. A second
      // accept, or one for the peer's own lane, is an error.
      if (!st.cursor() || st.incoming || st.accepted || !equal_bytes(st.grant_id, c.grant_id)) {
        return state_invalid();
      }
      st.accepted = true;
      // Wakes the opener that is waiting in open_cursor_lane.
      st.ready->set();
      return ok();
    }
    default: {  // reject or close; the reason is not looked at
      if (auto it = streams_.find(c.lane_id); it != streams_.end()) {
        // Holds its own reference, so the stream outlives its entry in the map while it is being
        // closed.
        auto st = it->second;
        if (!st->cursor()) return state_invalid();
        return close_stream_locked(*st);
      }
      // Both sides may close a lane at the same moment. The peer's message then names a lane
      // already gone here, and the remembered id tells that apart from an id never used.
      if (seen_streams_.has(c.lane_id, now)) return ok();  // closed and forgotten already
      return state_invalid();
    }
  }
}

// No lane exists at this point, so there is nothing to undo. The message carries only the lane id
// and the reason, with the grant left empty and the feature 0.
Status Session::reject_cursor_open_locked(ByteView lane_id, uint32_t reason) {
  CADREM_ASSIGN(Bytes reject, peerdatagram::marshal({.kind = peerdatagram::kKindRefuse,
                                                     .generation = kGeneration,
                                                     .grant_id = {},
                                                     .lane_id = copy(lane_id),
                                                     .feature = 0,
                                                     .reason_code = reason}));
  return send_control(std::move(reject));
}

// The datagram channels the peer opens, each for a lane it opened and this side accepted.
void Session::datagram_loop() {
  auto* offered = peer_->incoming_datagram_channels();
  if (!offered) {
    // Without datagram channels there is nothing to accept, so the loop just waits for the session
    // to end.
    ctx_.wait();
    return;
  }
  while (!ctx_.done()) {
    auto woke = wait_any({offered, &ctx_});
    if (ctx_.done()) return;
    // Index 0 is the queue of offered channels and index 1 the session context, so any other
    // result goes round the loop again.
    if (!woke || *woke != 0) continue;
    auto channel = offered->try_pop();
    if (!channel) {
      // An empty queue is a false wake unless it has closed. Closing while the session still runs
      // ends the session.
      if (offered->closed()) {
        fail_with(Error(kErrState));
        return;
      }
      continue;
    }
    {
      MutexLock lock(mu_);
      auto it = streams_.find((*channel)->id());
      if (it != streams_.end() && available()) {
        const auto& st = it->second;
        // A lane takes one channel only. A second channel with the same id, or one for a lane this
        // side opened, falls through to the failure below.
        if (st->cursor() && st->incoming && st->accepted && !st->cursor()->channel && !st->closed) {
          st->cursor()->channel = *channel;
          workers_.spawn([this, st, ch = *channel] { receive_cursor(st, ch); });
          continue;
        }
      }
    }
    // By now mu_ is released. The unmatched channel is closed first and then the whole session
    // fails, with both errors joined.
    std::vector<Error> errors{Error(kErrState)};
    if (auto closed = (*channel)->close(); !closed) errors.push_back(closed.error());
    fail_with(Error::join(std::move(errors)));
    return;
  }
}

// Runs as one worker per lane until the session ends, the channel stops delivering or a frame is
// refused, and then closes the lane. A refused frame also ends the session.
void Session::receive_cursor(std::shared_ptr<Stream> st,
                             std::shared_ptr<webrtcpeer::DatagramChannel> channel) {
  for (;;) {
    auto datagram = channel->incoming_frames().pop(ctx_);
    if (!datagram) break;
    Status applied = apply_cursor_frame(st, datagram->bytes.view(), datagram->received_bytes,
                                        datagram->received_frames);
    // Drops the bytes before the next wait, which may be long, instead of keeping them until
    // another datagram arrives.
    datagram->bytes.clear();
    if (!applied) {
      fail_with(applied.error());
      break;
    }
  }
  Status closed;
  {
    MutexLock lock(mu_);
    // The lane may have been closed elsewhere, for example by the peer's control message. It is
    // closed here only if it is still the registered object.
    if (auto it = streams_.find(st->id); it != streams_.end() && it->second == st) {
      closed = close_stream_locked(*st);
    }
  }
  // Closing the lane only queued its channel, so the real close happens here, after mu_ is
  // released.
  finish_closes();
  if (!closed) fail_with(closed.error());
}

// Meters one datagram by the growth of the channel's totals, so datagrams replaced unread count
// as well, then opens it; only an accepted sample is queued.
Status Session::apply_cursor_frame(const std::shared_ptr<Stream>& st, ByteView datagram,
                                   uint64_t received_bytes, uint64_t received_frames) {
  MutexLock lock(mu_);
  auto it = streams_.find(st->id);
  if (!available() || it == streams_.end() || it->second != st) return state_invalid();
  CursorLane& lane = *st->cursor();
  // Both totals must grow with every datagram. Equal or smaller values would make the subtraction
  // below zero or wrap around.
  if (received_bytes <= lane.received_bytes || received_frames <= lane.received_frames) {
    return state_invalid();
  }
  // With 300 bytes in 3 frames counted so far and new totals of 500 and 5, this step charges 200
  // bytes and 2 frames, though only one datagram is opened.
  const uint64_t bytes = received_bytes - lane.received_bytes;
  const uint64_t frames = received_frames - lane.received_frames;
  if (bytes > kCursorMaxStepBytes || frames > kCursorReceiveBurst ||
      !lane.receive_rate.allow(frames)) {
    return fail(kErrCursorReceiveRate);
  }
  const SteadyTime now = clock_.now();
  // The bytes came from the peer, so they are charged to the other direction's budget.
  CADREM_ASSIGN(featureledger::Reservation charge,
                st->ledger->reserve(st->id, 3 - direction_, static_cast<int64_t>(bytes), now));
  // Committed before decryption, so a datagram that turns out stale or cannot be opened still
  // costs budget.
  CADREM_TRY(charge.commit(now));
  lane.received_bytes = received_bytes;
  lane.received_frames = received_frames;
  CADREM_ASSIGN(sharedcursor::Delivery delivery, lane.receiver->receive(datagram));
  if (delivery.result != sharedcursor::kAccepted) return ok();  // stale: dropped
  // Only an accepted sample counts as activity; stale ones return above and do not refresh the
  // time.
  lane.activity = now;
  events_.offer_latest(CursorEvent{st->id, std::move(delivery.payload)});
  return ok();
}

// Works out the sealed size, reserves budget for it, takes a sequence number, seals and sends.
// Gives true once sent, false when the channel is too full to take the datagram, and an error for
// everything else.
Result<bool> Session::send_cursor(ByteView lane_id, const sharedcursor::Sample& sample) {
  if (!operation_.try_lock()) return state_invalid();
  MutexLock op(operation_, kAdoptLock);
  if (lane_id.size() != kIdSize) return state_invalid();
  std::shared_ptr<Stream> st;
  std::shared_ptr<webrtcpeer::DatagramChannel> channel;
  uint32_t sequence = 0;
  {
    MutexLock lock(mu_);
    auto it = streams_.find(copy(lane_id));
    if (it == streams_.end() || !it->second->cursor() || !it->second->cursor()->channel ||
        !it->second->accepted || !available()) {
      return state_invalid();
    }
    st = it->second;
    channel = st->cursor()->channel;
    // Read here and advanced further down, with mu_ released in between. That works because
    // operation_ keeps a second send from running at the same time.
    sequence = st->cursor()->next_sequence;
  }
  // The counter wraps to 0 after 4294967295. Stopping there keeps a sequence number from being
  // used twice in a lane.
  if (sequence == 0) return state_invalid();  // the 32-bit sequence is used up
  const sharedcursor::ReceiverContext& binding = st->cursor()->context;
  const sharedcursor::Payload payload{.surface_id = binding.surface_id,
                                      .surface_generation = binding.surface_generation,
                                      .sequence = sequence,
                                      .x = sample.x,
                                      .y = sample.y,
                                      .visibility = sample.visibility};
  // This plaintext only serves to measure the datagram, since the sender seals the sample itself
  // later. It is still wiped on every way out.
  CADREM_ASSIGN(Bytes plaintext, sharedcursor::marshal_payload(payload));
  WipeOnExit wipe_plaintext(plaintext);
  // The sealed length, from a datagram of the same header and an empty ciphertext.
  const auto ciphertext_length = static_cast<uint32_t>(plaintext.size() + collabrecord::kTagSize);
  sharedcursor::Header header = sharedcursor::Family::make_header(binding.context, payload);
  header.ciphertext_length = ciphertext_length;
  CADREM_ASSIGN(
      Bytes probe,
      sharedcursor::marshal_datagram(
          {.header = std::move(header), .ciphertext = Bytes(ciphertext_length, 0), .aad = {}}));
  const size_t length = probe.size();
  secure_wipe(probe);
  // The budget is reserved before the rate limit is touched or a number taken, so a refusal by the
  // ledger costs neither.
  CADREM_ASSIGN(
      featureledger::Reservation reservation,
      st->ledger->reserve(st->id, direction_, static_cast<int64_t>(length), clock_.now()));
  {
    MutexLock lock(mu_);
    // Comes before the increment, so a sample over the rate does not use up a sequence number.
    if (!st->cursor()->send_rate.allow()) return fail(kErrCursorEventRate);
    auto it = streams_.find(st->id);
    if (!available() || it == streams_.end() || it->second != st) return state_invalid();
    // The number is spent before sealing, so a failure in sealing or sending cannot lead to its
    // being used again.
    ++st->cursor()->next_sequence;
  }
  CADREM_ASSIGN(Bytes sealed, st->cursor()->sender->seal(sample));
  WipeOnExit wipe_sealed(sealed);
  // The reservation was made for the measured length. A different sealed length would make the
  // charge wrong, so nothing is sent.
  if (sealed.size() != length) return state_invalid();
  const Status sent = channel->send_guarded_admitted(
      ctx_, sealed,
      [&](const webrtcpeer::DatagramChannel::SendAction& send) -> Status {
        // The last check that the lane is still open, made under mu_ just before sending. Holding
        // the lock through send() keeps a close from slipping in between.
        MutexLock lock(mu_);
        auto it = streams_.find(st->id);
        if (!available() || it == streams_.end() || it->second != st ||
            !st->ledger->active(st->id, clock_.now())) {
          return state_invalid();
        }
        CADREM_TRY(send());
        st->cursor()->activity = clock_.now();
        return ok();
      },
      [&]() -> Status { return reservation.commit(clock_.now()); });
  if (!sent) {
    // A full channel is an ordinary result and not a failure: the caller may go on with a newer
    // sample. The skipped sample's sequence number stays used.
    if (sent.error().is(webrtcpeer::kErrDatagramBackpressure)) return false;
    return std::unexpected(sent.error());
  }
  return true;
}

// Wipes both key copies; the channel closes once the session lock is free.
void Session::close_cursor_locked(Stream& st) {
  // Does nothing for streams that are not cursor lanes.
  if (!st.cursor()) return;
  CursorLane& lane = *st.cursor();
  lane.sender->close();
  lane.receiver->close();
  // A lane that closes before its channel was attached has none to queue. Otherwise the channel
  // waits in this list for finish_closes.
  if (lane.channel) closing_datagrams_.push_back(lane.channel);
}

}  // namespace cadrem::peersession
