// Diagnostic bundles: a document of what this side already sent on its own diagnostic streams,
// prepared here, granted by the peer and sent chunk by chunk on one bundle stream; on the other
// side reassembled, verified and published.
#include <algorithm>

#include "core/random.h"
#include "core/thread_annotations.h"
#include "crypto/crypto.h"
#include "diagnostics/diagnosticbundle/errors.h"
#include "diagnostics/diagnosticbundle/records.h"
#include "records/keycontext/keycontext.h"
#include "session/peersession/session.h"
#include "session/peersession/session_helpers.h"

namespace cadrem::peersession {

using namespace helpers;

namespace {

using namespace std::chrono_literals;

// A bundle passes through three stages held in the session: prepare_bundle assembles cached
// diagnostic records into the single prepared_bundle_, request_bundle asks the peer for it, and
// build_bundle_locked turns the matching grant into a Sender on a stream. After that
// send_bundle_chunk moves one chunk per call, while the consuming side feeds frames to its
// Receiver and publishes the finished document. A bundle depends throughout on the streams its
// sections came from: once one of them ends, the prepared bundle is dropped or the running bundle
// stream is closed. mu_ guards the shared state and is released for slow work, so conditions are
// checked again after each such gap.
constexpr uint32_t kBundleGeneration = 1;
// The feature whose stream caches section s (1 to 4) of a bundle, at s - 1.
constexpr std::array<featurecap::Feature, diagnosticbundle::kSectionCount> kSectionFeature = {
    kHealthFeature, networkdiagnostics::kFeature, logtail::kFeature, servicestatus::kFeature};

// What an assembly reads, wiped however it ends.
struct BundleInputs {
  // Indexed by section minus 1, like kSectionFeature; an empty vector means that nothing was
  // cached for that section.
  std::array<std::vector<SecretBytes>, diagnosticbundle::kSectionCount> copies;
  diagnosticbundle::Fixtures fixtures;
  // The optional parts are wiped only if they were filled, because an assembly can return early
  // after any of the unmarshal steps.
  ~BundleInputs() {
    auto& f = fixtures;
    secure_wipe(f.bundle_id);
    if (f.health) secure_wipe(f.health->health_id);
    if (f.network) secure_wipe(f.network->diagnostics_id);
    if (f.service) secure_wipe(f.service->status_id);
    if (f.logs) {
      for (auto& e : *f.logs) secure_wipe(e.tail_id);
    }
  }
};

}  // namespace

// Comparing the pointer as well as the id keeps a caller that still holds an old stream from
// passing when another one is registered under the same id. The caller holds mu_.
bool Session::registered_and_active_locked(const std::shared_ptr<Stream>& st,
                                           SteadyTime now) const {
  auto it = streams_.find(st->id);
  return it != streams_.end() && it->second == st && st->ledger->active(st->id, now);
}

// The deadline itself already counts as expired. A null source stands for a section without cached
// data and cannot make the bundle stale, but one ended source is enough to do so.
bool Session::prepared_bundle_live_locked(SteadyTime now) const {
  if (!prepared_bundle_ || !available() || now >= prepared_bundle_->deadline) return false;
  return std::ranges::all_of(prepared_bundle_->sources, [&](const auto& source) REQUIRES(mu_) {
    return !source || registered_and_active_locked(source, now);
  });
}

// The request id and the result are wiped before the object is released. With nothing prepared
// this does nothing, so callers need not check first.
void Session::clear_prepared_bundle_locked() {
  if (!prepared_bundle_) return;
  secure_wipe(prepared_bundle_->request_id);
  prepared_bundle_->result.zero();
  prepared_bundle_.reset();
}

// On a consumer the source list is empty, so only the stream itself counts; on a producer every
// source must still be active too. send_bundle_chunk asks this before its waits, after them and
// again at the moment of sending.
bool Session::bundle_source_live_locked(const std::shared_ptr<Stream>& st) const {
  const SteadyTime now = clock_.now();
  if (!available() || !registered_and_active_locked(st, now)) return false;
  const BundleEnds* bundle = st->bundle();
  return !bundle || std::ranges::all_of(bundle->sources, [&](const auto& source) REQUIRES(mu_) {
    return registered_and_active_locked(source, now);
  });
}

// Section s comes from the accepted, active streams of the section's feature on which this side
// produces: of those with a cache, the one that cached last.
Result<Session::Assembled> Session::assemble_bundle(uint32_t mask) {
  if (mask == 0 || mask > diagnosticbundle::kAllSections) return state_invalid();
  // A command already in progress makes this one fail at once instead of queueing; the adopting
  // lock below then releases operation_ on every return.
  if (!operation_.try_lock()) return state_invalid();
  MutexLock op(operation_, kAdoptLock);
  BundleInputs in;
  std::array<std::shared_ptr<Stream>, 4> sources;
  std::array<bool, 4> present{};
  {
    MutexLock lock(mu_);
    if (!available()) return state_invalid();
    const SteadyTime now = clock_.now();
    for (uint32_t s = 1; s <= diagnosticbundle::kSectionCount; ++s) {
      // Bit s - 1 selects section s. A mask of 5 (binary 101) takes sections 1 and 3: shifted by 0
      // the low bit is 1, by 1 it is 0, by 2 it is 1.
      if ((mask >> (s - 1) & 1) == 0) continue;
      for (const auto& [id, st] : streams_) {
        const DiagnosticEnds* d = st->diagnostic();
        if (st->feature != kSectionFeature[s - 1] || !st->accepted || !d || !d->produces ||
            !st->ledger->active(id, now)) {
          continue;
        }
        // Set even when the cache is empty, so that the reason given below can tell a silent
        // stream from a missing one.
        present[s - 1] = true;
        auto& chosen = sources[s - 1];
        // Strictly later wins; on equal times the stream met first in streams_ stays chosen.
        if (!d->cache.empty() && (!chosen || d->cached_at > chosen->diagnostic()->cached_at)) {
          chosen = st;
        }
      }
      if (sources[s - 1]) {
        // The entries are cloned while mu_ is held, so parsing and assembling can run without the
        // lock even if the stream closes or caches something new.
        for (const auto& entry : sources[s - 1]->diagnostic()->cache) {
          in.copies[s - 1].push_back(entry.clone());
        }
      }
    }
  }
  // Reason 2 means that a matching stream exists, 3 that none was found. A section left out of the
  // mask is never searched and so also gets 3.
  auto reason = [&](uint32_t s) { return present[s - 1] ? 2u : 3u; };
  diagnosticbundle::Fixtures& f = in.fixtures;
  f = {.bundle_id = Bytes(diagnosticbundle::kIdSize),
       .bundle_generation = kBundleGeneration,
       .direction = direction_,
       .section_mask = mask,
       .chunk_bytes = kBundleChunkBytes,
       .maximum_sealed_bytes = kBundleBudget,
       .health_unavailable_reason = reason(diagnosticbundle::kSectionHealth),
       .network_unavailable_reason = reason(diagnosticbundle::kSectionNetwork),
       .log_unavailable_reason = reason(diagnosticbundle::kSectionLog),
       .service_unavailable_reason = reason(diagnosticbundle::kSectionService)};
  CADREM_TRY(entropy_.read(f.bundle_id));
  const auto& copies = in.copies;
  // Health, network and service take only the first cached entry, while the log section takes all
  // of them in order. A section without copies stays unset, and its reason from above applies.
  if (!copies[0].empty()) {
    CADREM_ASSIGN(f.health, devicehealth::unmarshal_snapshot(copies[0].front()));
  }
  if (!copies[1].empty()) {
    CADREM_ASSIGN(f.network, networkdiagnostics::unmarshal_snapshot(copies[1].front()));
  }
  if (!copies[2].empty()) {
    f.logs.emplace();
    for (const auto& entry : copies[2]) {
      CADREM_ASSIGN(logtail::Event event, logtail::unmarshal_event(entry));
      f.logs->push_back(std::move(event));
    }
  }
  if (!copies[3].empty()) {
    CADREM_ASSIGN(f.service, servicestatus::unmarshal_snapshot(copies[3].front()));
  }
  // Derived from ctx_, so the end of the session stops the assembly as well as the deadline does.
  auto [assembly_ctx, cancel] =
      Context::with_timeout(ctx_, diagnosticbundle::kAssemblyDeadline, clock_);
  CancelOnExit end(cancel);
  CADREM_ASSIGN(diagnosticbundle::AssemblyResult result,
                diagnosticbundle::assemble(&assembly_ctx, f, clock_));
  // mu_ was free during the assembly, so the session or a chosen source may have ended meanwhile.
  // The finished document is then zeroed rather than handed out.
  MutexLock lock(mu_);
  const SteadyTime now = clock_.now();
  const bool sources_live = std::ranges::all_of(sources, [&](const auto& source) REQUIRES(mu_) {
    return !source || registered_and_active_locked(source, now);
  });
  if (!available() || !sources_live) {
    result.zero();
    return state_invalid();
  }
  return Assembled{std::move(result), std::move(sources)};
}

Result<diagnosticbundle::ResourceDescriptor> Session::prepare_bundle(uint32_t mask) {
  {
    MutexLock lock(mu_);
    // An early refusal that saves the assembly when a bundle is already held; it does not reserve
    // the place, so the same test follows below.
    if (prepared_bundle_ || !available()) return state_invalid();
  }
  CADREM_ASSIGN(Assembled assembled, assemble_bundle(mask));
  MutexLock lock(mu_);
  // Both locks were free for a moment after assemble_bundle returned, so another call may have
  // stored its bundle first. That one stays and this result is zeroed.
  if (prepared_bundle_ || !available()) {
    assembled.result.zero();
    return state_invalid();
  }
  const SteadyTime now = clock_.now();
  prepared_bundle_ = std::make_unique<PreparedBundle>();
  // The serial lets request_bundle recognise its own bundle after waiting without mu_, even if
  // this one was cleared and another prepared in between.
  prepared_bundle_->serial = ++prepared_serial_;
  prepared_bundle_->result = std::move(assembled.result);
  prepared_bundle_->sources = std::move(assembled.sources);
  prepared_bundle_->deadline = now + kPreparedBundleLife;
  // The sources were last checked before assemble_bundle released mu_, so they are checked once
  // more now that the bundle is stored.
  if (!prepared_bundle_live_locked(now)) {
    clear_prepared_bundle_locked();
    return state_invalid();
  }
  return prepared_bundle_->result.descriptor_value();
}

// A prepared bundle is requested at most once: a denied or unanswered request leaves it
// unusable until it is cleared.
Result<Bytes> Session::request_bundle() {
  Bytes encoded;
  WipeOnExit wipe(encoded);
  uint64_t serial = 0;
  {
    MutexLock lock(mu_);
    if (!prepared_bundle_live_locked(clock_.now()) || prepared_bundle_->requesting ||
        !prepared_bundle_->request_id.empty()) {
      return state_invalid();
    }
    CADREM_ASSIGN(encoded, diagnosticbundle::marshal_resource_descriptor(
                               prepared_bundle_->result.descriptor));
    // Claims the bundle before mu_ is released, so a second call is refused while the first is
    // still waiting in request_feature.
    prepared_bundle_->requesting = true;
    serial = prepared_bundle_->serial;
  }
  // The pointer alone is not enough: a different bundle may have taken the place during the
  // request, and its flags must not be touched.
  auto still_held = [&]() REQUIRES(mu_) {
    return prepared_bundle_ && prepared_bundle_->serial == serial;
  };
  auto id = request_feature(diagnosticbundle::kFeature, encoded, kBundleBudget);
  MutexLock lock(mu_);
  if (!id) {
    // A request that failed here leaves no request id, so the same bundle may be requested again
    // while it lives.
    if (still_held()) prepared_bundle_->requesting = false;
    return fail(id.error());
  }
  // If the bundle was cleared, replaced or ran out during the request, the id is not recorded, and
  // a later grant for it finds no match in build_bundle_locked.
  if (!still_held() || !prepared_bundle_live_locked(clock_.now())) {
    secure_wipe(*id);
    return state_invalid();
  }
  prepared_bundle_->request_id = *id;
  return id;
}

// The producer builds its stream only under the grant of its own prepared bundle, unchanged;
// the consumer under any valid bundle grant naming the peer as producer.
Status Session::build_bundle_locked(Stream& st, const Grant& g) {
  CADREM_ASSIGN(diagnosticbundle::ResourceDescriptor d,
                diagnosticbundle::unmarshal_resource_descriptor(g.grant.resource_descriptor));
  struct WipeDescriptor {
    diagnosticbundle::ResourceDescriptor& d;
    ~WipeDescriptor() { diagnosticbundle::zero_descriptor(d); }
  } wipe_descriptor{d};
  // The descriptor carries the producer's direction, so comparing it with this side's own decides
  // which end is built.
  const bool producer = d.direction == direction_;
  const SteadyTime now = clock_.now();
  if (producer) {
    if (!prepared_bundle_live_locked(now) ||
        !equal_bytes(prepared_bundle_->request_id, g.grant.request_id)) {
      return state_invalid();
    }
    // The descriptor is encoded again and compared as bytes, so a grant that differs from what was
    // prepared in any field is refused. The copy is wiped before the result is acted on.
    CADREM_ASSIGN(Bytes again, diagnosticbundle::marshal_resource_descriptor(
                                   prepared_bundle_->result.descriptor));
    const bool same = equal_bytes(again, g.grant.resource_descriptor);
    secure_wipe(again);
    if (!same) return state_invalid();
  }
  // Both sides enter the producer's direction from the descriptor, not their own, and therefore
  // derive the same root. Grant and stream ids tie that root to this one stream.
  CADREM_ASSIGN(Bytes info, keycontext::marshal({.scope = keycontext::kScopeStream,
                                                 .generation = kGeneration,
                                                 .feature = diagnosticbundle::kFeature,
                                                 .grant_id = g.grant.grant_id,
                                                 .stream_id = st.id,
                                                 .track_id = {},
                                                 .direction = d.direction,
                                                 .key_epoch = 0}));
  WipeOnExit wipe_info(info);
  CADREM_ASSIGN(SecretBytes root, crypto::hkdf_sha512(root_, attempt_, info, 64));
  const diagnosticbundle::Context c = diagnosticbundle::context_for_grant(
      d, kGeneration, g.grant.grant_id, st.id, g.grant.max_bytes);
  BundleEnds& bundle = st.ends.emplace<BundleEnds>();
  if (producer) {
    CADREM_ASSIGN(bundle.sender, diagnosticbundle::new_sender_with_clock(
                                     root, c, prepared_bundle_->result.document, clock_));
    // Only a producer has a pacer; send_bundle_chunk checks for a Sender before it uses one.
    bundle.pacer = std::make_unique<TokenBucket>(kBundlePacerRate, kBundlePacerBurst, clock_);
  } else {
    CADREM_ASSIGN(bundle.receiver,
                  diagnosticbundle::new_receiver_with_clock(
                      root, {.context = c, .producer_direction = d.direction}, clock_));
  }
  // Bounds the size and number of frames that can queue for this stream. If the limit cannot be
  // set, the end just built is closed before the error is returned.
  if (auto bound = peer_->limit_stream_receive(st.id, int(kMaxBundleFrame), kBundleQueuedFrames);
      !bound) {
    if (bundle.sender) bundle.sender->close();
    if (bundle.receiver) bundle.receiver->close();
    return bound;
  }
  bundle.activity = now;
  // A child of the session's context: closing the bundle stream cancels it alone, while the end of
  // the session cancels it too.
  std::tie(bundle.ctx, bundle.cancel) = Context::with_cancel(ctx_);
  if (producer) {
    // The sources must move to the stream before the prepared bundle is cleared, since they later
    // decide whether chunks may still be sent. Sections without a source are left out.
    for (const auto& source : prepared_bundle_->sources) {
      if (source) bundle.sources.push_back(source);
    }
    clear_prepared_bundle_locked();  // the Sender holds its own copy of the document
  }
  return ok();
}

// The pacer and the session's send rate are waited for before the chunk is taken: a wait that
// fails leaves the chunk with the Sender for the next call.
Result<bool> Session::send_bundle_chunk(ByteView stream_id) {
  if (!operation_.try_lock()) return state_invalid();
  MutexLock op(operation_, kAdoptLock);
  if (stream_id.size() != diagnosticbundle::kIdSize) return state_invalid();
  std::shared_ptr<Stream> st;
  std::shared_ptr<webrtcpeer::StreamChannel> channel;
  SteadyTime deadline;
  {
    MutexLock lock(mu_);
    auto it = streams_.find(copy(stream_id));
    if (it == streams_.end()) return state_invalid();
    st = it->second;
    if (!st->bundle() || !st->bundle()->sender || !st->channel || !st->accepted ||
        !bundle_source_live_locked(st)) {
      return state_invalid();
    }
    // A finished Sender answers at once, without waiting for a pacer it will never use.
    if (const auto state = st->bundle()->sender->state(); state.complete || state.closed) {
      return fail(state.complete ? diagnosticbundle::kErrSenderComplete
                                 : diagnosticbundle::kErrSenderClosed);
    }
    channel = st->channel;
    // One deadline covers both waits and the send, and it never runs past the stream's own expiry.
    deadline = std::min(clock_.now() + kBundleStepBudget, st->expires);
  }
  auto [send_ctx, cancel] = Context::with_deadline(st->bundle()->ctx, deadline, clock_);
  CancelOnExit end(cancel);
  // Each chunk asks for a whole burst, so the bucket has to be full again before the next chunk
  // can go.
  CADREM_TRY(st->bundle()->pacer->wait(send_ctx, kBundlePacerBurst));
  // A chunk frame is never larger than this; its exact length is known only once it is taken.
  CADREM_TRY(send_rate_.wait(send_ctx, kMaxBundleFrame));
  {
    MutexLock lock(mu_);
    // The waits ran without mu_, so the stream or one of its sources may have closed. The chunk
    // has not been taken yet, and refusing here costs nothing.
    if (!bundle_source_live_locked(st)) return state_invalid();
  }
  CADREM_ASSIGN(Bytes frame, st->bundle()->sender->next_with_context(&send_ctx));
  WipeOnExit wipe(frame);
  // From here on the chunk has left the Sender and cannot be offered again, so a failure ends the
  // session instead of only failing the call.
  auto failed = [&](const Error& e) -> Result<bool> {
    fail_with(e);
    return std::unexpected(e);
  };
  // The ledger is charged the frame's exact size, unlike the send rate above, which was charged
  // the maximum.
  auto reservation = st->ledger->reserve(st->id, direction_, int64_t(frame.size()), clock_.now());
  if (!reservation) return failed(reservation.error());
  const Status sent =
      channel->send_frame(send_ctx, frame,
                          {[&] { return sendable(*st); },
                           [&](const webrtcpeer::StreamChannel::SendAction& send) -> Status {
                             // mu_ is held over both the check and the send, so no source can be
                             // closed between them.
                             MutexLock lock(mu_);
                             if (!bundle_source_live_locked(st)) return state_invalid();
                             CADREM_TRY(send());
                             st->bundle()->activity = clock_.now();
                             return ok();
                           },
                           [&]() -> Status { return reservation->commit(clock_.now()); }});
  if (!sent) return failed(sent.error());
  // True with the last chunk; a further call is then answered with kErrSenderComplete.
  return st->bundle()->sender->state().complete;
}

// A producer never accepts a frame; a consumer's Receiver gives the document after the last
// chunk.
Result<std::optional<SecretBytes>> Session::receive_bundle_chunk(const std::shared_ptr<Stream>& st,
                                                                 ByteView frame) {
  const BundleEnds* bundle = st->bundle();
  if (!bundle || bundle->sender || !bundle->receiver) return state_invalid();
  return bundle->receiver->receive(frame);
}

Status Session::publish_bundle(const std::shared_ptr<Stream>& st,
                               std::optional<SecretBytes> document) {
  {
    // Every accepted chunk counts as activity, with or without a document. The lock ends with this
    // block because publish can wait for a reader.
    MutexLock lock(mu_);
    st->bundle()->activity = clock_.now();
  }
  if (!document) return ok();
  // A reader that does not keep up is reported as kErrState here; bundles have no timeout code of
  // their own.
  return publish(st, BundleEvent{st->id, std::move(*document)}, kErrState);
}

Status Session::cancel_bundles() {
  std::vector<Error> errors;
  {
    MutexLock lock(mu_);
    clear_prepared_bundle_locked();
    // The streams are collected first, so that closing them cannot disturb the walk through
    // streams_. Bundles in both directions are closed.
    std::vector<std::shared_ptr<Stream>> bundle_streams;
    for (const auto& [id, st] : streams_) {
      const BundleEnds* bundle = st->bundle();
      if (bundle && (bundle->sender || bundle->receiver)) bundle_streams.push_back(st);
    }
    for (const auto& st : bundle_streams) {
      // An error does not stop the loop: the remaining streams are still closed, and the errors
      // are joined afterwards.
      if (auto closed = close_stream_locked(*st); !closed) errors.push_back(closed.error());
    }
  }
  // Runs after mu_ has been released, and also when some of the closes failed.
  finish_closes();
  if (errors.empty()) return ok();
  const Error e = Error::join(std::move(errors));
  fail_with(e);
  return std::unexpected(e);
}

// The stream being closed may be a source of the prepared bundle, a source of running bundles or a
// bundle itself, and each case is handled in turn.
Status Session::close_bundle_parts_locked(Stream& st) {
  if (prepared_bundle_ && std::ranges::any_of(prepared_bundle_->sources, [&](const auto& source) {
        return source.get() == &st;
      })) {
    clear_prepared_bundle_locked();
  }
  // Running bundles that draw on this stream are closed with it. Sources are diagnostic streams,
  // so a bundle is never the source of another bundle.
  std::vector<std::shared_ptr<Stream>> dependents;
  for (const auto& [id, other] : streams_) {
    const BundleEnds* bundle = other->bundle();
    if (other.get() != &st && bundle &&
        std::ranges::any_of(bundle->sources,
                            [&](const auto& source) { return source.get() == &st; })) {
      dependents.push_back(other);
    }
  }
  std::vector<Error> errors;
  for (const auto& other : dependents) {
    if (auto closed = close_stream_locked(*other); !closed) errors.push_back(closed.error());
  }
  if (BundleEnds* bundle = st.bundle()) {
    // Cancelling comes first, so a chunk send still waiting on this context gives up. Clearing the
    // sources at the end drops the references that keep those streams in memory.
    bundle->cancel();
    if (bundle->sender) bundle->sender->close();
    if (bundle->receiver) bundle->receiver->close();
    bundle->sources.clear();
  }
  if (errors.empty()) return ok();
  return std::unexpected(Error::join(std::move(errors)));
}

}  // namespace cadrem::peersession
