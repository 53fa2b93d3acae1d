// The log tail: the peer's diagnostic log as coded events, produced where the log source is.
#include "core/random.h"
#include "core/thread_annotations.h"
#include "session/peersession/session.h"
#include "session/peersession/session_helpers.h"

namespace cadrem::peersession {

using namespace helpers;
using namespace std::chrono_literals;

// ---- log tail ----

Result<Bytes> Session::request_log(uint32_t max_bytes) {
  // Zero and oversized budgets are refused before any entropy is drawn or a request is made.
  if (max_bytes == 0 || max_bytes > logtail::kMaxSealedBytes) return state_invalid();
  Bytes tail_id(kIdSize);
  CADREM_TRY(entropy_.read(tail_id));
  // Directions are 1 and 2, so 3 minus this side's own names the peer: a requester with direction
  // 2 asks for a tail produced by 1. The byte limit goes into the descriptor and again into the
  // request, and the two must agree.
  CADREM_ASSIGN(Bytes descriptor,
                logtail::marshal_resource_descriptor({.tail_id = tail_id,
                                                      .tail_generation = 1,
                                                      .producer_direction = 3 - direction_,
                                                      .source_identifier = 1,
                                                      .field_set = 1,
                                                      .minimum_interval_ms = 50,
                                                      .maximum_events = logtail::kMaxEvents,
                                                      .maximum_sealed_bytes = max_bytes}));
  return request_feature(logtail::kFeature, descriptor, max_bytes);
}

// A tail this side would produce needs a configured log source.
Status Session::approvable_log(const featurecap::Request& r) const {
  // A descriptor that does not parse is refused here too. When the peer is the producer, this side
  // needs no catalog and the request passes.
  CADREM_ASSIGN(logtail::ResourceDescriptor d,
                logtail::unmarshal_resource_descriptor(r.resource_descriptor));
  if (d.producer_direction == direction_ && !log_catalog_) {
    return cadrem::fail(logtail::kErrSourceUnavailable);
  }
  return ok();
}

// Both sides get a receiver: the consumer opens incoming frames with it, and the producer opens
// its own sent frames with it in capture_log_locked. Only the producer adds a source and an
// adapter. The failure paths after the receiver exists close it before returning.
Status Session::build_log_locked(Stream& st, const Grant& g) {
  CADREM_ASSIGN(logtail::ResourceDescriptor d,
                logtail::unmarshal_resource_descriptor(g.grant.resource_descriptor));
  CADREM_ASSIGN(SecretBytes root, feature_root_locked(logtail::kFeature, g.grant.grant_id));
  // The receiver and the adapter are given this same context and the same root. A field that
  // differed between them would keep the producer from reading back its own frames.
  const logtail::ReceiverContext rc{.context = {.generation = kGeneration,
                                                .grant_id = g.grant.grant_id,
                                                .lane_id = st.id,
                                                .direction = d.producer_direction,
                                                .tail_id = d.tail_id,
                                                .tail_generation = d.tail_generation,
                                                .source_identifier = d.source_identifier,
                                                .field_set = d.field_set,
                                                .minimum_interval_ms = d.minimum_interval_ms,
                                                .maximum_events = d.maximum_events,
                                                .maximum_sealed_bytes = d.maximum_sealed_bytes,
                                                .source_generation = 1},
                                    .producer_direction = d.producer_direction};
  LogEnds& log = st.ends.emplace<LogEnds>();
  CADREM_ASSIGN(log.receiver, logtail::new_receiver_with_clock(root, rc, clock_));
  const std::chrono::milliseconds interval(d.minimum_interval_ms);
  if (d.producer_direction == direction_) {
    if (!log_catalog_) {
      log.receiver->close();
      return fail(logtail::kErrSourceUnavailable);
    }
    auto source =
        logtail::new_source_with_options(&*log_catalog_, logtail::kSourceIdentifier,
                                         {.tail_id = d.tail_id,
                                          .tail_generation = d.tail_generation,
                                          .producer_direction = d.producer_direction,
                                          .minimum_event_interval = interval,
                                          .maximum_event_count = d.maximum_events,
                                          .maximum_total_sealed_bytes = d.maximum_sealed_bytes});
    if (!source) {
      log.receiver->close();
      return fail(source.error());
    }
    auto adapter = logtail::new_adapter(std::move(*source), root, rc, clock_);
    if (!adapter) {
      log.receiver->close();
      return fail(adapter.error());
    }
    log.producer = std::move(*adapter);
  }
  // By now a producer may exist as well, so a failure here closes both ends and joins a close
  // error to the one that caused it.
  if (auto bound =
          peer_->limit_stream_receive(st.id, int(kMaxDiagnosticFrame), kDiagnosticQueuedFrames);
      !bound) {
    log.receiver->close();
    std::vector<Error> errors{bound.error()};
    if (log.producer) add_error(errors, log.producer->close());
    return std::unexpected(Error::join(std::move(errors)));
  }
  // Receiving gets a cancellable context of its own, so it can be stopped through receive_cancel
  // while the producer pacer, which hangs directly on the session's context, keeps running.
  auto [receive_ctx, cancel] = Context::with_cancel(ctx_);
  log.receive_cancel = cancel;
  log.receive_pacer = std::make_unique<DiagnosticPacer>(receive_ctx, clock_, interval);
  log.produces = bool(log.producer);
  if (log.produces) log.producer_pacer = std::make_unique<DiagnosticPacer>(ctx_, clock_, interval);
  log.activity = clock_.now();
  return ok();
}

// The newest 256 events this side sent, as plaintext, in the order sent.
Status Session::capture_log_locked(Stream& st, ByteView frame) {
  // The cache is filled by opening the sealed frame again, so an entry is what a receiver would
  // read from it.
  LogEnds& log = *st.log();
  CADREM_ASSIGN(logtail::Event event, log.receiver->receive(frame));
  auto encoded = logtail::marshal_event(event);
  // The wipe comes before the error check so that the identifier is cleared on both paths. The
  // encoded plaintext is likewise wiped as soon as the secret entry holds it.
  secure_wipe(event.tail_id);
  if (!encoded) return fail(encoded.error());
  SecretBytes entry(*encoded);
  secure_wipe(*encoded);
  if (entry.size() > kMaxDiagnosticFrame) return state_invalid();
  // The oldest entry is at the front. It is cleared and dropped before the new one is added, so
  // the cache never grows past its cap: with 256 held, the next event leaves entries 2 to 257.
  if (log.cache.size() >= kMaxCachedLogEvents) {
    log.cache.front().clear();
    log.cache.erase(log.cache.begin());
  }
  log.cache.push_back(std::move(entry));
  log.cached_at = clock_.now();
  return ok();
}

namespace {

// The tail reaching a limit of its own: its record cap, or its Sender's event, byte, lifetime
// or idle limits. That ends the tail, not the session.
bool tail_limit(const Error& e) {
  return e.is(logtail::kErrLimitExceeded) || e.is(logtail::kErrEventLimit) ||
         e.is(logtail::kErrByteLimit) || e.is(logtail::kErrDurationExceeded) ||
         e.is(logtail::kErrIdleTimeout);
}

}  // namespace

// Gives true when an event was sent and false when there was nothing to collect. Errors fall into
// three groups: adapter pressure marks the stream, a limit of the tail closes the stream, and
// anything else fails the whole session.
Result<bool> Session::collect_log(ByteView stream_id) {
  // A call made while another operation holds the lock fails at once instead of queueing. The
  // guard then adopts the lock already taken, so every return releases it.
  if (!operation_.try_lock()) return state_invalid();
  MutexLock op(operation_, kAdoptLock);
  if (stream_id.size() != kIdSize) return state_invalid();
  std::shared_ptr<Stream> st;
  std::shared_ptr<webrtcpeer::StreamChannel> channel;
  {
    MutexLock lock(mu_);
    // The shared pointers taken here keep the stream and its channel alive after mu_ is released,
    // since collecting and sending run without it.
    st = producing_stream_locked(stream_id, [](const Stream& s) {
      const LogEnds* log = s.log();
      return log && log->producer;
    });
    if (!st) return state_invalid();
    channel = st->channel;
    // An earlier call found the adapter under pressure and closed it, so later calls get the same
    // error without touching it.
    if (st->log()->pressure) return fail(logtail::kErrAdapterPressure);
  }
  const SteadyTime now = clock_.now();
  // The earlier of the two limits wins: a stream that expires in 1 s cuts a longer send budget to
  // 1 s.
  auto [collect_ctx, cancel] =
      Context::with_deadline(ctx_, std::min(now + kMessageSendBudget, st->expires), clock_);
  CancelOnExit end(cancel);
  auto next = st->log()->producer->collect_and_seal(collect_ctx);
  if (!next) {
    // The adapter has closed itself; its close gives the source's clean-up error.
    std::vector<Error> errors{next.error()};
    add_error(errors, st->log()->producer->close());
    const Error e = Error::join(std::move(errors));
    if (next.error().is(logtail::kErrAdapterPressure)) {
      MutexLock lock(mu_);
      // mu_ was free during the collection, so the stream may have been removed or its identifier
      // taken by another. Only the same object is marked.
      if (auto it = streams_.find(st->id); it != streams_.end() && it->second == st) {
        st->log()->pressure = true;
      }
      return std::unexpected(e);
    }
    if (tail_limit(next.error())) {
      // The result is carried out of the locked block because finish_closes and fail_with are
      // called after mu_ is released.
      Status closed;
      {
        MutexLock lock(mu_);
        closed = close_stream_locked(*st);
      }
      finish_closes();
      if (!closed) fail_with(closed.error());
      return std::unexpected(e);
    }
    fail_with(e);
    return std::unexpected(e);
  }
  if (!*next) return false;
  Bytes frame = std::move(**next);
  WipeOnExit wipe(frame);
  // The callback touches the cache and the activity time, so it must run with mu_ held. The frame
  // is captured there before the wipe on exit clears it.
  CADREM_TRY(send_diagnostic(st, channel, collect_ctx, frame, [&]() REQUIRES(mu_) -> Status {
    CADREM_TRY(capture_log_locked(*st, frame));
    st->log()->activity = clock_.now();
    return ok();
  }));
  return true;
}

Status Session::publish_log(const std::shared_ptr<Stream>& st, logtail::Event event) {
  {
    // The lock covers only the activity time and is released before publishing, which is given a
    // consumer timeout error and so may have to wait for the consumer.
    MutexLock lock(mu_);
    st->log()->activity = clock_.now();
  }
  return publish(st, LogEvent{st->id, std::move(event)}, kErrLogConsumerTimeout);
}

// Selects by the same condition as collect_log, so tails this side only receives are left out.
std::vector<Bytes> Session::collectible_log_streams() const {
  return producing_streams([](const Stream& s) {
    const LogEnds* log = s.log();
    return log && log->producer;
  });
}

}  // namespace cadrem::peersession
