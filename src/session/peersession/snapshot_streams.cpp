// The snapshot features (device health, network diagnostics, service status): what tells them
// apart, and the steps they share, from the request to the collection on the producing side.
#include <algorithm>

#include "core/random.h"
#include "core/thread_annotations.h"
#include "diagnostics/devicehealth/collector.h"
#include "diagnostics/networkdiagnostics/collector.h"
#include "diagnostics/servicestatus/collector.h"
#include "records/keycontext/keycontext.h"
#include "session/peersession/session.h"
#include "session/peersession/session_helpers.h"

namespace cadrem::peersession {

using namespace helpers;
using namespace std::chrono_literals;

// ---- device health and network diagnostics ----

// What tells the two snapshot features apart; everything else they share.
struct Session::HealthFeature {
  static constexpr uint32_t kFeature = kHealthFeature;
  static constexpr std::string_view kIntervalNotElapsed = devicehealth::kErrIntervalNotElapsed;
  static constexpr std::string_view kConsumerTimeout = kErrHealthConsumerTimeout;
  // This amount is used twice: request_snapshots() asks for it, and snapshot_row() gives it as the
  // row's max_budget, so a request made here sits exactly at the row's limit.
  static constexpr uint32_t kBudget = 65'536;
  static constexpr bool kLongLived = false;
  // The byte amount plays no part here: only a descriptor that fails to decode is turned down.
  // ServiceFeature ties the two together.
  static bool descriptor_fits(ByteView d, uint32_t) {
    return devicehealth::unmarshal_resource_descriptor(d).has_value();
  }
  using Event = HealthEvent;
  using Ends = HealthEnds;
  // Callers that meet streams of other features (the collectible scan, the close step, the idle
  // test) check this pointer for null. The receive and publish steps dereference it directly,
  // since they run only for streams built from this feature's own row.
  static Ends* ends(Stream& st) { return st.get<Ends>(); }
  static const Ends* ends(const Stream& st) { return st.get<Ends>(); }
  // `producer` names the side that will collect. With 5000 ms between snapshots and at most 12 of
  // them, the terms put the last one no earlier than 11 × 5 s = 55 s after the first.
  static Result<Bytes> descriptor(ByteView id, uint32_t producer) {
    return devicehealth::marshal_resource_descriptor({.health_id = Bytes(id.begin(), id.end()),
                                                      .health_generation = 1,
                                                      .producer_direction = producer,
                                                      .field_set = 1,
                                                      .minimum_interval_ms = 5000,
                                                      .maximum_snapshots = 12});
  }
  // The stream id goes in as the lane, which keeps streams of one grant apart although they share
  // a root. The producer's direction is filled in twice: inside the context, which Sender and
  // Receiver share, and beside it, where build_snapshot_locked() compares it with this side's
  // direction.
  static Result<devicehealth::ReceiverContext> context(ByteView descriptor, ByteView grant,
                                                       ByteView lane) {
    CADREM_ASSIGN(auto d, devicehealth::unmarshal_resource_descriptor(descriptor));
    return devicehealth::ReceiverContext{.context = {.generation = kGeneration,
                                                     .grant_id = Bytes(grant.begin(), grant.end()),
                                                     .lane_id = Bytes(lane.begin(), lane.end()),
                                                     .direction = d.producer_direction,
                                                     .health_id = d.health_id,
                                                     .health_generation = d.health_generation,
                                                     .field_set = d.field_set,
                                                     .minimum_interval_ms = d.minimum_interval_ms,
                                                     .maximum_snapshots = d.maximum_snapshots},
                                         .producer_direction = d.producer_direction};
  }
  static auto new_receiver(ByteView root, const devicehealth::ReceiverContext& c,
                           const SteadyClock& clock) {
    return devicehealth::new_receiver_with_clock(root, c, clock);
  }
  static auto new_sender(ByteView root, const devicehealth::Context& c, const SteadyClock& clock) {
    return devicehealth::new_sender_with_clock(root, c, clock);
  }
  // A failed collection is only reported to the caller of collect_health(); the session goes on.
  static bool ends_session(const Error&) { return false; }
  static Result<Bytes> collect(Session&, const Context& ctx, devicehealth::Sender& sender) {
    return devicehealth::Adapter().collect_and_seal(ctx, sender);
  }
  // The id is wiped whether or not marshalling worked, so the snapshot passed in is spent
  // afterwards. That is why it comes by non-const reference.
  static Result<Bytes> encode(devicehealth::Snapshot& s) {
    auto out = devicehealth::marshal_snapshot(s);
    secure_wipe(s.health_id);
    return out;
  }
};

// The templates below look these names up on F at compile time, so each feature struct has to
// offer the same static members with matching signatures. Leaving one out breaks the build of the
// instantiations at the end.
struct Session::NetworkFeature {
  static constexpr uint32_t kFeature = networkdiagnostics::kFeature;
  static constexpr std::string_view kIntervalNotElapsed =
      networkdiagnostics::kErrIntervalNotElapsed;
  static constexpr std::string_view kConsumerTimeout = kErrNetworkConsumerTimeout;
  static constexpr uint32_t kBudget = 524'288;
  static constexpr bool kLongLived = true;
  static bool descriptor_fits(ByteView d, uint32_t) {
    return networkdiagnostics::unmarshal_resource_descriptor(d).has_value();
  }
  using Event = NetworkEvent;
  using Ends = NetworkEnds;
  static Ends* ends(Stream& st) { return st.get<Ends>(); }
  static const Ends* ends(const Stream& st) { return st.get<Ends>(); }
  // 120 snapshots at 1000 ms apart: from the first to the last the terms span at least 119 s.
  static Result<Bytes> descriptor(ByteView id, uint32_t producer) {
    return networkdiagnostics::marshal_resource_descriptor(
        {.diagnostics_id = Bytes(id.begin(), id.end()),
         .diagnostics_generation = 1,
         .producer_direction = producer,
         .operation_set = 1,
         .minimum_interval_ms = 1000,
         .maximum_snapshots = 120});
  }
  static Result<networkdiagnostics::ReceiverContext> context(ByteView descriptor, ByteView grant,
                                                             ByteView lane) {
    CADREM_ASSIGN(auto d, networkdiagnostics::unmarshal_resource_descriptor(descriptor));
    return networkdiagnostics::ReceiverContext{
        .context = {.generation = kGeneration,
                    .grant_id = Bytes(grant.begin(), grant.end()),
                    .lane_id = Bytes(lane.begin(), lane.end()),
                    .direction = d.producer_direction,
                    .diagnostics_id = d.diagnostics_id,
                    .diagnostics_generation = d.diagnostics_generation,
                    .operation_set = d.operation_set,
                    .minimum_interval_ms = d.minimum_interval_ms,
                    .maximum_snapshots = d.maximum_snapshots},
        .producer_direction = d.producer_direction};
  }
  static auto new_receiver(ByteView root, const networkdiagnostics::ReceiverContext& c,
                           const SteadyClock& clock) {
    return networkdiagnostics::new_receiver_with_clock(root, c, clock);
  }
  static auto new_sender(ByteView root, const networkdiagnostics::Context& c,
                         const SteadyClock& clock) {
    return networkdiagnostics::new_sender_with_clock(root, c, clock);
  }
  static bool ends_session(const Error&) { return false; }
  // Reads only the session's own peer.
  static Result<Bytes> collect(Session& s, const Context& ctx, networkdiagnostics::Sender& sender) {
    // The adapter is handed the reader's address, so the reader has to be a named local that
    // outlives the collect call in the next statement.
    const networkdiagnostics::PeerReader<webrtcpeer::Peer> reader(*s.peer_);
    return networkdiagnostics::Adapter(&reader).collect_and_seal(ctx, sender);
  }
  static Result<Bytes> encode(networkdiagnostics::Snapshot& s) {
    auto out = networkdiagnostics::marshal_snapshot(s);
    secure_wipe(s.diagnostics_id);
    return out;
  }
};

struct Session::ServiceFeature {
  static constexpr uint32_t kFeature = servicestatus::kFeature;
  static constexpr std::string_view kIntervalNotElapsed = servicestatus::kErrIntervalNotElapsed;
  static constexpr std::string_view kConsumerTimeout = kErrServiceConsumerTimeout;
  // The budget equals the descriptor's sealed maximum.
  static constexpr uint32_t kBudget = 262'144;
  static constexpr bool kLongLived = true;
  // The granted bytes must match the descriptor exactly, not merely stay below it. As descriptor()
  // writes kBudget, 262'144 passes and 262'143 does not.
  static bool descriptor_fits(ByteView d, uint32_t max_bytes) {
    auto decoded = servicestatus::unmarshal_resource_descriptor(d);
    return decoded && max_bytes == decoded->maximum_sealed_bytes;
  }
  using Event = ServiceEvent;
  using Ends = ServiceEnds;
  static Ends* ends(Stream& st) { return st.get<Ends>(); }
  static const Ends* ends(const Stream& st) { return st.get<Ends>(); }
  // kBudget goes into the descriptor here and into the request in request_snapshots(). Changing
  // only one of the two would make descriptor_fits() turn the request down.
  static Result<Bytes> descriptor(ByteView id, uint32_t producer) {
    return servicestatus::marshal_resource_descriptor({.status_id = Bytes(id.begin(), id.end()),
                                                       .status_generation = 1,
                                                       .producer_direction = producer,
                                                       .service_identifier = 1,
                                                       .field_set = 1,
                                                       .minimum_interval_ms = 1000,
                                                       .maximum_snapshots = 300,
                                                       .maximum_sealed_bytes = kBudget});
  }
  static Result<servicestatus::ReceiverContext> context(ByteView descriptor, ByteView grant,
                                                        ByteView lane) {
    CADREM_ASSIGN(auto d, servicestatus::unmarshal_resource_descriptor(descriptor));
    return servicestatus::ReceiverContext{
        .context = {.generation = kGeneration,
                    .grant_id = Bytes(grant.begin(), grant.end()),
                    .lane_id = Bytes(lane.begin(), lane.end()),
                    .direction = d.producer_direction,
                    .status_id = d.status_id,
                    .status_generation = d.status_generation,
                    .service_identifier = d.service_identifier,
                    .field_set = d.field_set,
                    .minimum_interval_ms = d.minimum_interval_ms,
                    .maximum_snapshots = d.maximum_snapshots,
                    .maximum_sealed_bytes = d.maximum_sealed_bytes},
        .producer_direction = d.producer_direction};
  }
  static auto new_receiver(ByteView root, const servicestatus::ReceiverContext& c,
                           const SteadyClock& clock) {
    return servicestatus::new_receiver_with_clock(root, c, clock);
  }
  // This factory also takes a revision, and each new Sender is given 1. The other two features
  // have no such argument.
  static auto new_sender(ByteView root, const servicestatus::Context& c, const SteadyClock& clock) {
    return servicestatus::new_sender_with_clock_and_revision(root, c, clock, 1);
  }
  // A unit handle that could not be released leaves the machine in doubt: the session ends.
  static bool ends_session(const Error& e) { return e.is(servicestatus::kErrCleanupFailed); }
  static Result<Bytes> collect(Session&, const Context& ctx, servicestatus::Sender& sender) {
    return servicestatus::Adapter().collect_and_seal(ctx, sender);
  }
  static Result<Bytes> encode(servicestatus::Snapshot& s) {
    auto out = servicestatus::marshal_snapshot(s);
    secure_wipe(s.status_id);
    return out;
  }
};

// The 64-byte root of a feature's streams under one grant; every stream of the grant shares it.
Result<SecretBytes> Session::feature_root_locked(uint32_t feature, ByteView grant_id) const {
  // The stream id is left empty and the direction 0 on purpose: anything specific to one stream or
  // side would give its two ends, or two streams of the grant, different roots. Feature and grant
  // id are what make one root differ from another.
  CADREM_ASSIGN(Bytes info, keycontext::marshal({.scope = keycontext::kScopeGrant,
                                                 .generation = kGeneration,
                                                 .feature = feature,
                                                 .grant_id = copy(grant_id),
                                                 .stream_id = {},
                                                 .track_id = {},
                                                 .direction = 0,
                                                 .key_epoch = 0}));
  WipeOnExit wipe(info);
  return crypto::hkdf_sha512(root_, attempt_, info, 64);
}

// Fills in the stream's ends under `mu_`. Both sides get a Receiver, but only the producer gets a
// Sender as well. A failure returns before new_stream_locked() has put the stream in the table, so
// whatever was opened by then has to be closed here.
template <typename F>
Status Session::build_snapshot_locked(Stream& st, const Grant& g) {
  auto& ends = st.ends.emplace<typename F::Ends>();
  CADREM_ASSIGN(auto rc, F::context(g.grant.resource_descriptor, g.grant.grant_id, st.id));
  CADREM_ASSIGN(SecretBytes root, feature_root_locked(F::kFeature, g.grant.grant_id));
  CADREM_ASSIGN(ends.receiver, F::new_receiver(root, rc, clock_));
  // Suppose the descriptor names direction 2 as producer. The side whose direction_ is 2 builds a
  // Sender here, and side 1 stays a pure consumer. The producer keeps its Receiver too, because
  // capture_snapshot_locked() opens the sent frames with it.
  if (rc.producer_direction == direction_) {
    auto sender = F::new_sender(root, rc.context, clock_);
    if (!sender) {
      ends.receiver->close();
      return fail(sender.error());
    }
    ends.sender = std::move(*sender);
  }
  // Caps frame size and queue length for this stream id at the peer connection. The cap is set
  // last among the steps that can fail, so both ends exist by now and must be closed on error.
  // close_stream_locked() removes it again with forget_stream_frame_limit().
  if (auto bound =
          peer_->limit_stream_receive(st.id, int(kMaxDiagnosticFrame), kDiagnosticQueuedFrames);
      !bound) {
    ends.receiver->close();
    if (ends.sender) ends.sender->close();
    return bound;
  }
  const uint32_t interval_ms = rc.context.minimum_interval_ms;
  const std::chrono::milliseconds interval(interval_ms);
  // Kept as a separate flag beside the Sender itself; only a producer needs a pacer for sending,
  // so on a consumer producer_pacer stays null and code that walks both pacers has to check for
  // that.
  ends.produces = bool(ends.sender);
  if (ends.produces)
    ends.producer_pacer = std::make_unique<DiagnosticPacer>(ctx_, clock_, interval);
  ends.receive_pacer = std::make_unique<DiagnosticPacer>(ctx_, clock_, interval);
  // One token per interval with a burst of 1: 5000 ms gives 1000.0 / 5000 = 0.2 tokens a second,
  // so a second collection has to wait 5 s. An interval of 0 would divide by zero and is mapped to
  // no limit.
  ends.rate = std::make_unique<TokenBucket>(
      interval_ms ? 1000.0 / interval_ms : TokenBucket::kUnlimited, 1, clock_);
  // Idle time counts from the opening of the stream, so one that never carries a snapshot also
  // becomes idle.
  ends.activity = clock_.now();
  return ok();
}

// Asks the peer to be the producer: directions are 1 and 2, so 3 - direction_ turns 1 into 2 and 2
// into 1. The id is drawn afresh for each request, and if the entropy source fails nothing is
// requested.
template <typename F>
Result<Bytes> Session::request_snapshots() {
  Bytes id(kIdSize);
  CADREM_TRY(entropy_.read(id));
  CADREM_ASSIGN(Bytes descriptor, F::descriptor(id, 3 - direction_));
  return request_feature(F::kFeature, descriptor, F::kBudget);
}

Result<Bytes> Session::request_health() { return request_snapshots<HealthFeature>(); }
Result<Bytes> Session::request_network() { return request_snapshots<NetworkFeature>(); }
Result<Bytes> Session::request_service() { return request_snapshots<ServiceFeature>(); }

// Compares the pointer as well as the id, so a stream that was closed and taken out of the table
// counts as dead even for a task that still holds it. It takes `mu_` itself and is therefore
// called without it, as from the pacers' callbacks.
bool Session::diagnostic_live(const std::shared_ptr<Stream>& st, SteadyTime at) const {
  MutexLock lock(mu_);
  auto it = streams_.find(st->id);
  return available() && it != streams_.end() && it->second == st && st->ledger->active(st->id, at);
}

// A producer never accepts frames; a consumer hands them over one interval apart.
template <typename F>
Status Session::receive_snapshot(const std::shared_ptr<Stream>& st, ByteView frame) {
  // A Sender marks this side as producer, and a frame arriving there is a protocol error. The
  // pacer is given the liveness check together with the work, so the stream can be looked at again
  // at the time the pacer passes in.
  auto& ends = *F::ends(*st);
  if (ends.sender || frame.size() > kMaxDiagnosticFrame) return state_invalid();
  return ends.receive_pacer->receive([this, st](SteadyTime at) { return diagnostic_live(st, at); },
                                     [&]() -> Status {
                                       CADREM_TRY(ends.receiver->receive(frame));
                                       return ok();
                                     });
}

// The snapshot travels inside the Receiver, not through the row's Received argument:
// receive_snapshot() leaves it there and this step fetches it. The two must therefore run in that
// order for each frame, as receive_frames() does.
template <typename F>
Status Session::publish_snapshot(const std::shared_ptr<Stream>& st) {
  auto& ends = *F::ends(*st);
  decltype(ends.receiver->snapshot()) latest;
  {
    // `mu_` covers only the activity stamp and the read. It must be free again before publish(),
    // which takes it on every try and may wait in between.
    MutexLock lock(mu_);
    ends.activity = clock_.now();
    latest = ends.receiver->snapshot();
  }
  if (!latest) return state_invalid();
  return publish(st, typename F::Event{st->id, std::move(*latest)}, F::kConsumerTimeout);
}

// The frame just sent, opened again by the stream's own Receiver: only what was sent is kept.
template <typename F>
Status Session::capture_snapshot_locked(Stream& st, ByteView frame) {
  // Runs inside the guarded send, after send() has succeeded. An error here is therefore passed up
  // through the channel to send_diagnostic() and ends the session although the frame is already on
  // its way.
  auto& ends = *F::ends(st);
  CADREM_ASSIGN(auto snapshot, ends.receiver->receive(frame));
  CADREM_ASSIGN(Bytes encoded, F::encode(snapshot));
  // The encoded snapshot is readable content, so the plain buffer is wiped as soon as the
  // SecretBytes has been built from it.
  SecretBytes entry(encoded);
  secure_wipe(encoded);
  if (entry.size() > kMaxDiagnosticFrame) return state_invalid();
  // The cache holds one entry at most, the latest. The size check comes first, so an oversized
  // entry never displaces the old one, and the old bytes are cleared before the vector lets go of
  // them.
  for (auto& old : ends.cache) old.clear();
  ends.cache.clear();
  ends.cache.push_back(std::move(entry));
  ends.cached_at = clock_.now();
  return ok();
}

// Takes one snapshot on the producing side and sends it. The stream is looked up under `mu_`, the
// collection runs without it, and the result goes through send_diagnostic(), which checks again
// that the stream is still there.
template <typename F>
Status Session::collect_snapshot(ByteView stream_id) {
  // A second operation is turned away at once instead of queueing. Holding operation_ until the
  // end also keeps two collections from using one Sender at the same time.
  if (!operation_.try_lock()) return state_invalid();
  MutexLock op(operation_, kAdoptLock);
  if (stream_id.size() != kIdSize) return state_invalid();
  std::shared_ptr<Stream> st;
  std::shared_ptr<webrtcpeer::StreamChannel> channel;
  {
    MutexLock lock(mu_);
    st = producing_stream_locked(stream_id, [](const Stream& s) {
      const auto* ends = F::ends(s);
      return ends && ends->sender;
    });
    if (!st) return state_invalid();
    channel = st->channel;
    // The token is spent before the collection starts, so a failed attempt uses up the interval
    // too: at 1000 ms, a retry 300 ms later gets the interval error.
    if (!F::ends(*st)->rate->allow()) return fail(F::kIntervalNotElapsed);
  }
  const SteadyTime now = clock_.now();
  // One deadline covers both collecting and sending, and it never reaches past the expiry of the
  // grant, whichever comes first.
  auto [collect_ctx, cancel] =
      Context::with_deadline(ctx_, std::min(now + kMessageSendBudget, st->expires), clock_);
  CancelOnExit end(cancel);
  auto collected = F::collect(*this, collect_ctx, *F::ends(*st)->sender);
  if (!collected) {
    // By default the caller just gets the error and may try again later. Only an error that the
    // feature marks as fatal also brings the session down.
    if (F::ends_session(collected.error())) fail_with(collected.error());
    return fail(collected.error());
  }
  Bytes frame = std::move(*collected);
  WipeOnExit wipe(frame);
  // The lambda runs with `mu_` held, from the send step in send_diagnostic(). Activity is stamped
  // only once the frame was sent and captured, so failed tries do not keep a stream from going
  // idle.
  return send_diagnostic(st, channel, collect_ctx, frame, [&]() REQUIRES(mu_) -> Status {
    CADREM_TRY(capture_snapshot_locked<F>(*st, frame));
    F::ends(*st)->activity = clock_.now();
    return ok();
  });
}

// Every failure here ends the session: the Sender's revision or sequence is spent.
Status Session::send_diagnostic(const std::shared_ptr<Stream>& st,
                                const std::shared_ptr<webrtcpeer::StreamChannel>& channel,
                                const Context& ctx, ByteView frame,
                                const std::function<Status()>& captured_locked) {
  auto failed = [&](const Error& e) -> Status {
    fail_with(e);
    return std::unexpected(e);
  };
  // The bytes are reserved against this side's share of the grant before any waiting, and the
  // commit is handed to the channel as its last callback. A frame too big for what is left fails
  // here, before anything is sent.
  auto reservation = st->ledger->reserve(st->id, direction_, int64_t(frame.size()), clock_.now());
  if (!reservation) return failed(reservation.error());
  if (auto waited = send_rate_.wait(ctx, frame.size()); !waited) return failed(waited.error());
  const Status sent = st->diagnostic()->producer_pacer->send(
      ctx, [this, st](SteadyTime at) { return diagnostic_live(st, at); },
      [&]() -> Status {
        return channel->send_frame(
            ctx, frame,
            {[&] { return sendable(*st); },
             [&](const webrtcpeer::StreamChannel::SendAction& send) -> Status {
               // The waits above leave time for the stream to be closed. Checking and sending
               // under one hold of `mu_` means close_stream_locked() cannot slip in between, and
               // the capture sees the same state as the send.
               MutexLock lock(mu_);
               auto it = streams_.find(st->id);
               if (!available() || it == streams_.end() || it->second != st) return state_invalid();
               CADREM_TRY(send());
               return captured_locked();
             },
             [&]() -> Status { return reservation->commit(clock_.now()); }});
      });
  if (!sent) return failed(sent.error());
  return ok();
}

Status Session::collect_health(ByteView id) { return collect_snapshot<HealthFeature>(id); }
Status Session::collect_network(ByteView id) { return collect_snapshot<NetworkFeature>(id); }
Status Session::collect_service(ByteView id) { return collect_snapshot<ServiceFeature>(id); }

template <typename F>
std::vector<Bytes> Session::collectible() const {
  return producing_streams([](const Stream& s) {
    const auto* ends = F::ends(s);
    return ends && ends->sender;
  });
}

// Returns null for an id of the wrong size, an unknown id, or a stream that cannot send yet: one
// without a channel, not accepted, or no longer active in the ledger. The feature's own condition
// comes in as `produces`.
std::shared_ptr<Session::Stream> Session::producing_stream_locked(ByteView id,
                                                                  Produces produces) const {
  auto it = id.size() == kIdSize ? streams_.find(copy(id)) : streams_.end();
  if (it == streams_.end() || !available()) return nullptr;
  const auto& st = it->second;
  if (!produces(*st) || !st->channel || !st->accepted ||
      !st->ledger->active(it->first, clock_.now())) {
    return nullptr;
  }
  return st;
}

// Holds `mu_` for the whole scan, so the list is consistent when made but may be out of date once
// returned. collect_snapshot() therefore applies the same test again.
std::vector<Bytes> Session::producing_streams(Produces produces) const {
  MutexLock lock(mu_);
  std::vector<Bytes> out;
  for (const auto& [id, st] : streams_) {
    if (producing_stream_locked(id, produces)) out.push_back(id);
  }
  return out;
}

std::vector<Bytes> Session::collectible_health_streams() const {
  return collectible<HealthFeature>();
}
std::vector<Bytes> Session::collectible_network_streams() const {
  return collectible<NetworkFeature>();
}
std::vector<Bytes> Session::collectible_service_streams() const {
  return collectible<ServiceFeature>();
}

// Queued snapshots of a closed stream are dropped; the keys of both ends are wiped.
template <typename F>
void Session::close_snapshot_locked(Stream& st) {
  // Null ends mean another feature's stream, and a null Receiver means the build stopped before
  // there was anything to queue. Both cases leave nothing to purge.
  auto* ends = F::ends(st);
  if (!ends) return;
  if (ends->receiver) {
    events_.purge<typename F::Event>(st.id);
    ends->receiver->close();
  }
  if (ends->sender) ends->sender->close();
}

// Binds the shared stream code in streams.cpp to one feature: build, receive, publish and close
// are called through this row. The lambdas capture nothing and get the session as an argument, so
// a row is not tied to any one session.
template <typename F>
Session::FeatureRow Session::snapshot_row() {
  using St = std::shared_ptr<Stream>;
  return {.feature = F::kFeature,
          .max_budget = F::kBudget,
          .long_lived = F::kLongLived,
          .datagrams = false,
          .descriptor_valid = [](ByteView d, uint32_t n) { return F::descriptor_fits(d, n); },
          .approvable = nullptr,
          .build = [](Session& s, Stream& st, const Grant& g)
                       REQUIRES(s.mu_) { return s.build_snapshot_locked<F>(st, g); },
          .receive = [](Session& s, const St& st, ByteView frame,
                        Received&) { return s.receive_snapshot<F>(st, frame); },
          .publish = [](Session& s, const St& st, Received&) { return s.publish_snapshot<F>(st); },
          .close = [](Session& s, Stream& st) REQUIRES(s.mu_) -> Status {
            s.close_snapshot_locked<F>(st);
            return ok();
          },
          .idle =
              [](const Stream& st, SteadyTime now) {
                // Without a Receiver the stream is never reported idle. Exactly kDiagnosticIdle
                // since the last activity already counts.
                const auto* ends = F::ends(st);
                return ends && ends->receiver && now - ends->activity >= kDiagnosticIdle;
              }};
}

// The template's body is in this .cpp, so other translation units can link only to the
// instantiations named here. A new snapshot feature needs its own line.
template Session::FeatureRow Session::snapshot_row<Session::HealthFeature>();
template Session::FeatureRow Session::snapshot_row<Session::NetworkFeature>();
template Session::FeatureRow Session::snapshot_row<Session::ServiceFeature>();

}  // namespace cadrem::peersession
