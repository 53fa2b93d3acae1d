/*
 * Carries a session between two peers from claimed keying to cleared keys. open_with_options makes
 * one control owner per direction, starts the worker tasks and returns once the peer's
 * advertisement has been accepted. Control records then pass from control_loop through dispatch to
 * a handler, which changes the maps of requests, grants and streams under mu_, while a periodic
 * sweep expires their entries. An error from a record or a sweep goes to fail_with, which cancels
 * ctx_; that wakes cleanup, which tears the session down in a fixed order and sets done_ last.
 */
#include "session/peersession/session.h"

#include <algorithm>
#include <string>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/random.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "crypto/crypto.h"
#include "diagnostics/devicehealth/collector.h"
#include "diagnostics/devicehealth/devicehealth.h"
#include "diagnostics/diagnosticbundle/records.h"
#include "diagnostics/logtail/logtail.h"
#include "diagnostics/networkdiagnostics/collector.h"
#include "diagnostics/networkdiagnostics/networkdiagnostics.h"
#include "diagnostics/servicestatus/collector.h"
#include "diagnostics/servicestatus/servicestatus.h"
#include "peer/cbor/cbor.h"
#include "records/annotation/annotation.h"
#include "records/document/document.h"
#include "records/keycontext/keycontext.h"
#include "records/peerdatagram/peerdatagram.h"
#include "records/playback/playback.h"
#include "records/sharedcursor/sharedcursor.h"
#include "records/whiteboard/whiteboard.h"
#include "session/peersession/session_helpers.h"

namespace cadrem::peersession {

using namespace helpers;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxControlRecord = 4096;
constexpr std::string_view kErrControlPayloadInvalid = "CONTROL_PAYLOAD_INVALID";
constexpr std::string_view kErrControlKindInvalid = "CONTROL_KIND_INVALID";

}  // namespace

// Identifiers are quoted as they stand, without escaping, so they must hold no quotes or
// backslashes. An empty list still gets its key, as in "issued":[].
std::string AuthoritySnapshot::to_json() const {
  std::string out = "{";
  auto list = [&](std::string_view key, const std::vector<std::string>& ids, bool last) {
    out += '"';
    out += key;
    out += "\":[";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i) out += ',';
      out += '"' + ids[i] + '"';
    }
    out += last ? "]" : "],";
  };
  list("pending", pending, false);
  list("received", received, false);
  list("issued", issued, false);
  list("streams", streams, true);
  return out + "}";
}

// ---- opening ----

Session::Session(Private, const SteadyClock& clock, EntropySource& entropy,
                 std::shared_ptr<webrtcpeer::Peer> peer,
                 std::shared_ptr<webrtcpeer::V2Control> control,
                 std::unique_ptr<controlcrypto::Owner> sender,
                 std::unique_ptr<controlcrypto::Owner> receiver, uint32_t direction,
                 std::optional<logtail::Catalog> catalog)
    : clock_(clock),
      entropy_(entropy),
      peer_(std::move(peer)),
      control_(std::move(control)),
      sender_(std::move(sender)),
      receiver_(std::move(receiver)),
      direction_(direction),
      log_catalog_(std::move(catalog)),
      send_rate_(kRateBytesPerSecond, kRateBurst, clock),
      receive_rate_(kRateBytesPerSecond, kReceiveBurst, clock) {}

Result<std::shared_ptr<Session>> Session::open_with_options(
    const Context& ctx, std::shared_ptr<webrtcpeer::Peer> peer,
    std::shared_ptr<payload::Channel> secure, std::string_view role, Options options) {
  if (!peer || !secure) return state_invalid();
  CADREM_ASSIGN(payload::PeerSessionV2Keying keying, secure->claim_peer_session_v2_keying(role));
  // Clears the claimed keying on whichever return is taken; start is handed clones, so the
  // session's own copies outlast this function.
  struct Clear {
    payload::PeerSessionV2Keying& k;
    ~Clear() { k.clear(); }
  } clear{keying};
  // The two sides must seal under opposite directions: the joiner seals with 2 and opens with 3 -
  // 2 = 1, the initiator the reverse.
  const uint32_t direction = role == webrtcpeer::kRoleJoiner ? 2 : 1;
  CADREM_ASSIGN(auto sender, controlcrypto::new_owner(keying.root_key, keying.attempt_id,
                                                      keying.generation, direction));
  auto receiver = controlcrypto::new_owner(keying.root_key, keying.attempt_id, keying.generation,
                                           3 - direction);
  if (!receiver) {
    sender->close();
    return fail(receiver.error());
  }
  // Refused once the role was checked against the export, which the claim above does.
  if (!options.clock || !options.entropy) return state_invalid();
  const SteadyClock& clock = *options.clock;
  auto [bounded, cancel_bounded] = Context::with_timeout(ctx, kOpeningBudget, clock);
  CancelOnExit end_bounded(cancel_bounded);
  // One side opens the control channel and the other waits for it, both within the opening budget.
  auto control = role == webrtcpeer::kRoleInitiator ? peer->open_v2_control(bounded)
                                                    : peer->wait_v2_control(bounded);
  if (!control) {
    // No Session owns the two owners yet, so its cleanup cannot close them.
    sender->close();
    (*receiver)->close();
    return fail(control.error());
  }
  auto s = std::make_shared<Session>(Private{}, clock, *options.entropy, std::move(peer),
                                     std::move(*control), std::move(sender), std::move(*receiver),
                                     direction, std::move(options.log_catalog));
  // Takes the caller's ctx rather than bounded, because bounded is cancelled when this function
  // returns and the session has to live on.
  s->start(ctx, keying.root_key.clone(), keying.attempt_id.clone());

  auto advertisement = s->encode_advertisement();
  Status sent = advertisement ? s->send_control(std::move(*advertisement))
                              : Status(fail(advertisement.error()));
  if (!sent) {
    s->fail_with(sent.error());
    ignore_result(s->close(), "the send error is what the caller learns");
    return fail(sent.error());
  }
  // The wait ends when the peer's advertisement is accepted, when the budget or the caller's
  // context runs out, or when teardown has finished.
  ignore_result(clock.wait_until({&s->ready_, &bounded, &s->done_}, clock.now() + 24h),
                "whichever ended the wait, what follows looks at the state again");
  // Readiness is looked at first, so an advertisement accepted just as the budget runs out still
  // opens the session.
  if (s->ready_.is_set()) return s;
  if (bounded.done() && !s->done_.is_set()) {
    const Error e = *bounded.err();
    s->fail_with(e);
    ignore_result(s->close(), "the deadline is the error reported");
    return fail(e);
  }
  // Here the session ended before it was ready, for instance on a refused advertisement. If it was
  // cancelled with no failure recorded, kErrState stands in.
  ignore_result(s->close(), "the session's recorded error is the one reported");
  auto e = s->err();
  return fail(e ? *e : Error(std::string(kErrState)));
}

// The keys and ctx_ are set before the first spawn, since the tasks use them as soon as they run.
// cleanup sits in a group of its own because it joins workers_ and could not join itself.
void Session::start(const Context& parent, SecretBytes root, SecretBytes attempt) {
  root_ = std::move(root);
  attempt_ = std::move(attempt);
  auto [ctx, cancel] = Context::with_timeout(parent, kLifetime, clock_);
  ctx_ = ctx;
  cancel_ = cancel;
  workers_.spawn([this] { control_loop(); });
  // Sweeps are counted from the start, not from whenever the task first runs.
  workers_.spawn([this, first = clock_.now() + kSweepInterval] { stream_loop(first); });
  workers_.spawn([this] { datagram_loop(); });
  cleanup_.spawn([this] { cleanup(); });
}

// close returns once done_ is set, which is cleanup's last step; the join then waits for that task
// to leave before the members it uses are destroyed.
Session::~Session() {
  ignore_result(close(), "a destructor has nobody to tell");
  cleanup_.join();
}

std::vector<uint32_t> Session::local_features() const {
  std::vector<uint32_t> f;
  for (const FeatureRow& row : feature_table()) {
    if (offers(row.feature)) f.push_back(row.feature);
  }
  return f;
}

// A feature that needs datagrams is offered only if the peer connection has them enabled. The same
// test fills our advertisement and screens incoming requests, so the two agree.
bool Session::offers(featurecap::Feature feature) const {
  const FeatureRow* row = feature_row(feature);
  return row && (!row->datagrams || peer_->datagram_channels_enabled());
}

Result<Bytes> Session::encode_advertisement() const {
  return featurecap::marshal_advertisement(
      {.generation = kGeneration, .features = local_features()});
}

// ---- lifecycle ----

bool Session::available() const {
  return !ctx_.done() && peer_->state().kind == webrtcpeer::StateKind::kDirect;
}

// The first failure is kept. An error that arrives after ctx_ is done is dropped, as it is likely
// a consequence of the ending; cancelling again is harmless.
void Session::fail_with(Error e) {
  MutexLock lock(mu_);
  if (!failure_ && !ctx_.done()) failure_ = std::move(e);
  cancel_();
}

std::optional<Error> Session::err() const {
  MutexLock lock(mu_);
  return failure_;
}

// The lock is released before the wait because cleanup needs mu_ to finish. A worker task must not
// call this: cleanup joins the workers before it sets done_, so both would wait forever.
std::optional<Error> Session::close() {
  {
    MutexLock lock(mu_);
    cancel_();
  }
  done_.wait();
  return err();
}

std::set<uint32_t> Session::remote_features() const {
  MutexLock lock(mu_);
  return remote_features_;
}

Status Session::send_control(Bytes plaintext) {
  // Held across sealing and sending, so that records leave in the order they were sealed even with
  // several callers.
  MutexLock lock(send_mu_);
  WipeOnExit wipe(plaintext);
  if (!available()) return state_invalid();
  CADREM_ASSIGN(Bytes sealed, sender_->seal(plaintext));
  WipeOnExit wipe_sealed(sealed);
  // The path may have changed or the session ended while sealing, so the state is looked at again
  // before anything leaves.
  if (!available()) return state_invalid();
  return control_->send_frame(ctx_, sealed);
}

void Session::control_loop() {
  for (;;) {
    auto frame = control_->incoming_frames().pop(ctx_);
    if (!frame) {
      if (!ctx_.done()) fail_with(Error(std::string(kErrControlClosed)));
      return;
    }
    // receiver_ is used here without a lock; cleanup may close it only after this task has been
    // joined.
    auto opened = receiver_->open(*frame);
    frame->clear();
    Status result = !opened       ? Status(cadrem::fail(opened.error()))
                    : available() ? dispatch(*opened)
                                  : Status(state_invalid());
    // Runs after dispatch has released mu_, and also when the record was refused, so closes begun
    // by a handler are finished before the loop ends.
    finish_closes();
    if (!result) {
      if (!ctx_.done()) fail_with(result.error());
      return;
    }
  }
}

// Every 250 ms: replay windows, expired streams, dead requests, expired grants, and the rule
// that the session lives only on a direct path; between sweeps, the stream channels the peer
// opens for streams it opened.
void Session::stream_loop(SteadyTime next) {
  auto* offered = peer_->incoming_stream_channels();
  while (!ctx_.done()) {
    // With a channel queue, index 0 means the queue woke us and index 1 that ctx_ ended; no index
    // means the sweep is due.
    auto woke =
        offered ? clock_.wait_until({offered, &ctx_}, next) : clock_.wait_until({&ctx_}, next);
    if (ctx_.done()) return;
    if (woke && offered && *woke == 0) {
      if (auto channel = offered->try_pop()) {
        adopt(std::move(*channel));
        // next stays as it was, so adopting a channel does not push the sweep back.
        continue;
      }
      if (offered->closed()) {
        fail_with(Error(kErrState));
        return;
      }
      continue;
    }
    sweep();
    // Counted from the planned time, not from now, so the time a sweep takes does not add up into
    // drift.
    next += kSweepInterval;
  }
}

void Session::sweep() {
  const SteadyTime now = clock_.now();
  bool lost_path = false;
  std::vector<Error> errors;
  {
    MutexLock lock(mu_);
    for (SeenIds* set : {&seen_streams_, &seen_incoming_, &seen_outgoing_, &expired_outgoing_}) {
      set->prune(now);
    }
    if (prepared_bundle_ && !prepared_bundle_live_locked(now)) clear_prepared_bundle_locked();
    // Collected first and closed afterwards, so that streams_ is not being walked while
    // close_stream_locked runs.
    std::vector<std::shared_ptr<Stream>> due;
    for (const auto& [id, st] : streams_) {
      const bool idle = st->row && st->row->idle && st->row->idle(*st, now);
      if (now >= st->expires || idle) due.push_back(st);
    }
    for (const auto& st : due) add_error(errors, close_stream_locked(*st));
    if (!available()) {
      lost_path = true;
    } else {
      std::erase_if(incoming_, [&](const auto& e) { return e.second.deadline <= now; });
      std::erase_if(outgoing_, [&](const auto& e) REQUIRES(mu_) {
        if (e.second.deadline > now) return false;
        // Remembered for one more deadline, so apply_grant can tell a late approval from a grant
        // nobody asked for.
        expired_outgoing_.remember(e.first, now + kRequestDeadline, now);
        return true;
      });
      // An expired grant's ledger is closed before the entry goes, since others may share the
      // ledger.
      for (auto* grants : {&issued_, &received_}) {
        std::erase_if(*grants, [&](auto& e) {
          if (e.second.expires > now) return false;
          e.second.ledger->close();
          return true;
        });
      }
    }
  }
  finish_closes();
  // Close errors take precedence over a lost path, and both are reported after mu_ is released
  // because fail_with locks it.
  if (!errors.empty()) {
    fail_with(Error::join(std::move(errors)));
  } else if (lost_path && !ctx_.done()) {
    fail_with(Error(kErrState));
  }
}

// The order matters. Closing the control channel, streams and ledgers comes first, then the
// workers are joined, and only then are the owners they use closed. Setting done_ last means that
// whoever returns from close() finds the final error in place.
void Session::cleanup() {
  ctx_.wait();
  std::vector<Error> errors;
  if (auto closed = control_->close(); !closed) errors.push_back(closed.error());
  {
    MutexLock lock(mu_);
    clear_prepared_bundle_locked();
    std::vector<std::shared_ptr<Stream>> all;
    for (const auto& [id, st] : streams_) all.push_back(st);
    for (const auto& st : all) add_error(errors, close_stream_locked(*st));
    for (auto* grants : {&issued_, &received_}) {
      for (auto& [id, g] : *grants) g.ledger->close();
    }
    root_.clear();
    attempt_.clear();
  }
  finish_closes();
  workers_.join();
  {
    // A caller outside the worker tasks may still be inside send_control, which uses sender_ under
    // this lock.
    MutexLock lock(send_mu_);
    sender_->close();
  }
  receiver_->close();
  {
    MutexLock lock(mu_);
    if (!errors.empty()) {
      // The failure that ended the session stays at the front, with the teardown errors joined
      // behind it.
      if (failure_) errors.insert(errors.begin(), *failure_);
      failure_ = Error::join(std::move(errors));
    }
  }
  events_.drain_and_close();
  done_.set();
}

// ---- control records ----

Status Session::dispatch(ByteView data) {
  // Accepts 1 to 4096 bytes; an empty record or one of 4097 ends the session through control_loop.
  if (data.empty() || data.size() > kMaxControlRecord) {
    return cadrem::fail(cbor::kTruncatedOrOversized);
  }
  // This decoder reads no further than the kind; the handler chosen gets the whole record and
  // decodes it from the start.
  CADREM_ASSIGN(cbor::Decoder peek, cbor::new_decoder(data));
  CADREM_TRY(peek.array_length(kErrControlPayloadInvalid));
  CADREM_ASSIGN(const uint32_t kind, peek.uint32(kErrControlKindInvalid));
  // Held until the handler returns, so the handlers may touch the shared maps without locking.
  // They must not call fail_with, which takes mu_ itself.
  MutexLock lock(mu_);
  if (!available()) return state_invalid();
  switch (kind) {
    case featurecap::kKindAdvertisement:
      return apply_advertisement(data);
    case featurecap::kKindRequest:
      return apply_request(data);
    case featurecap::kKindGrant:
      return apply_grant(data);
    case featurecap::kKindRevoke:
      return apply_revoke(data);
    case peerdatagram::kKindOpen:
    case peerdatagram::kKindAccept:
    case peerdatagram::kKindRefuse:
    case peerdatagram::kKindEnd:
      return dispatch_datagram_locked(data);
    default:
      return dispatch_stream_locked(data);
  }
}

Status Session::apply_advertisement(ByteView data) {
  CADREM_ASSIGN(featurecap::Advertisement a, featurecap::unmarshal_advertisement(data));
  // One advertisement is accepted per session; a second finds negotiated_ set and is refused.
  if (negotiated_ || a.generation != kGeneration) return state_invalid();
  remote_features_.insert(a.features.begin(), a.features.end());
  if (!remote_features_.contains(kMessageFeature)) return state_invalid();
  negotiated_ = true;
  // Wakes open_with_options, which is waiting for this.
  ready_.set();
  return ok();
}

Status Session::apply_request(ByteView data) {
  CADREM_ASSIGN(featurecap::Request r, featurecap::unmarshal_request(data));
  if (!negotiated_ || r.generation != kGeneration || !valid_feature_request(r) ||
      !offers(r.feature)) {
    return state_invalid();
  }
  if (incoming_.size() >= kMaxPending) return state_invalid();
  const SteadyTime now = clock_.now();
  // Looked up apart from incoming_, so a repeated identifier is refused within its window even
  // after the request has left that map.
  if (seen_incoming_.has(r.request_id, now)) return state_invalid();
  seen_incoming_.remember(r.request_id, now + kRequestDeadline, now);
  // Copied before the move: the right side of the assignment is evaluated first, so r.request_id
  // would already be moved from when used as the key.
  const Bytes id = r.request_id;
  incoming_[id] = Pending{std::move(r), now + kRequestDeadline};
  return ok();
}

// A grant that comes after its request ran out here is dropped: the request is not held any
// more, but it was sent, and the approval may simply have been slow to travel. Any other grant
// for a request that is not outstanding ends the session.
Status Session::apply_grant(ByteView data) {
  CADREM_ASSIGN(featurecap::Grant g, featurecap::unmarshal_grant(data));
  const SteadyTime now = clock_.now();
  auto it = outgoing_.find(g.request_id);
  // The sweep comes every 250 ms, so a request that ran out 100 ms ago can still be in outgoing_;
  // it is treated here as the sweep would treat it.
  if (it != outgoing_.end() && it->second.deadline <= now) {
    expired_outgoing_.remember(it->first, now + kRequestDeadline, now);
    outgoing_.erase(it);
    return ok();
  }
  if (it == outgoing_.end()) {
    return expired_outgoing_.has(g.request_id, now) ? ok() : state_invalid();
  }
  if (received_.size() >= kMaxGrants || received_.contains(g.grant_id)) return state_invalid();
  CADREM_ASSIGN(auto ledger, featureledger::Ledger::create(it->second.request, g, now));
  // Validity counts from arrival on our own clock: a grant with valid_for_ms of 5000 handled at
  // time t ends at t + 5 s, whatever the peer's clock shows.
  const SteadyTime expires = now + std::chrono::milliseconds(g.valid_for_ms);
  const Bytes grant_id = g.grant_id;
  received_[grant_id] = Grant{std::move(g), std::move(ledger), expires};
  outgoing_.erase(it);
  return ok();
}

Status Session::apply_revoke(ByteView data) {
  auto r = featurecap::unmarshal_revoke(data);
  if (!r || r->generation != kGeneration) return state_invalid();
  auto it = received_.find(r->grant_id);
  if (it == received_.end()) return state_invalid();
  // The ledger is closed before the grant's streams, and the entry is erased once they closed
  // without error. On an error it stays, and cleanup closes what is left.
  it->second.ledger->close();
  CADREM_TRY(close_grant_streams_locked(r->grant_id, true));
  received_.erase(it);
  return ok();
}

}  // namespace cadrem::peersession
