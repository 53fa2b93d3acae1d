#include "session/peersession/session.h"

#include <algorithm>
#include <string>

#include "core/encoding.h"
#include "core/random.h"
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

namespace cadrem::peersession {
namespace {

using namespace std::chrono_literals;

constexpr size_t kIdSize = 16;
constexpr size_t kMaxControlRecord = 4096;
constexpr uint32_t kRevokeReason = 3;
constexpr std::string_view kErrControlPayloadInvalid = "CONTROL_PAYLOAD_INVALID";
constexpr std::string_view kErrControlKindInvalid = "CONTROL_KIND_INVALID";

std::unexpected<Error> state_invalid() { return fail(kErrState); }

const Error& stream_closed_reason() {
  static const Error e(webrtcpeer::kErrStreamClosed);
  return e;
}

void add_error(std::vector<Error>& errors, const Status& s) {
  if (!s) errors.push_back(s.error());
}

Status joined(std::vector<Error> errors) {
  if (errors.empty()) return ok();
  return std::unexpected(Error::join(std::move(errors)));
}

Bytes copy(ByteView b) { return Bytes(b.begin(), b.end()); }

// A feature's budget limit for a request, before its descriptor is looked at.
uint32_t budget_limit(uint32_t feature) {
  switch (feature) {
    case 1282:
      return 524'288;
    case 1284:
      return 262'144;
    case 1285:
      return 81'920;
    default:
      return 65'536;
  }
}

// The one-way features: a descriptor of their own decoder, and for some a budget that must be
// exactly the descriptor's sealed maximum.
template <typename Decoded>
bool decodes(const Result<Decoded>& d) {
  return d.has_value();
}

}  // namespace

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

Session::Session(Private, const SteadyClock& clock, std::shared_ptr<webrtcpeer::Peer> peer,
                 std::shared_ptr<webrtcpeer::V2Control> control,
                 std::unique_ptr<controlcrypto::Owner> sender,
                 std::unique_ptr<controlcrypto::Owner> receiver, uint32_t direction,
                 std::optional<logtail::Catalog> catalog)
    : clock_(clock),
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
  struct Clear {
    payload::PeerSessionV2Keying& k;
    ~Clear() { k.clear(); }
  } clear{keying};
  const uint32_t direction = role == webrtcpeer::kRoleJoiner ? 2 : 1;
  CADREM_ASSIGN(auto sender, controlcrypto::new_owner(keying.root_key, keying.attempt_id,
                                                      keying.generation, direction));
  auto receiver = controlcrypto::new_owner(keying.root_key, keying.attempt_id, keying.generation,
                                           3 - direction);
  if (!receiver) {
    sender->close();
    return fail(receiver.error());
  }
  const SteadyClock& clock = options.clock ? *options.clock : real_steady_clock();
  auto [bounded, cancel_bounded] = Context::with_timeout(ctx, kOpeningBudget, clock);
  CancelOnExit end_bounded(cancel_bounded);
  auto control = role == webrtcpeer::kRoleInitiator ? peer->open_v2_control(bounded)
                                                    : peer->wait_v2_control(bounded);
  if (!control) {
    sender->close();
    (*receiver)->close();
    return fail(control.error());
  }
  auto s = std::make_shared<Session>(Private{}, clock, std::move(peer), std::move(*control),
                                     std::move(sender), std::move(*receiver), direction,
                                     std::move(options.log_catalog));
  s->start(ctx, keying.root_key.clone(), keying.attempt_id.clone());

  auto advertisement = s->encode_advertisement();
  Status sent = advertisement ? s->send_control(std::move(*advertisement))
                              : Status(fail(advertisement.error()));
  if (!sent) {
    s->fail_with(sent.error());
    (void)s->close();  // the send error is what the caller learns
    return fail(sent.error());
  }
  (void)clock.wait_until({&s->ready_, &bounded, &s->done_}, clock.now() + 24h);
  if (s->ready_.is_set()) return s;
  if (bounded.done() && !s->done_.is_set()) {
    const Error e = *bounded.err();
    s->fail_with(e);
    (void)s->close();
    return fail(e);
  }
  (void)s->close();
  auto e = s->err();
  return fail(e ? *e : Error(std::string(kErrState)));
}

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
  cleanup_ = std::thread([this] { cleanup(); });
}

Session::~Session() {
  (void)close();
  if (cleanup_.joinable()) cleanup_.join();
}

std::vector<uint32_t> Session::local_features() const {
  std::vector<uint32_t> f{1, 1281, 1282, 1283, 1284, 1285, 1537};
  if (peer_->datagram_channels_enabled()) f.push_back(1538);
  f.insert(f.end(), {1539, 1540, 1541});
  return f;
}

Result<Bytes> Session::encode_advertisement() const {
  return featurecap::marshal_advertisement(
      {.generation = kGeneration, .features = local_features()});
}

// ---- lifecycle ----

bool Session::available() const {
  return !ctx_.done() && peer_->state().kind == webrtcpeer::StateKind::kDirect;
}

void Session::fail_with(Error e) {
  std::lock_guard lock(mu_);
  if (!failure_ && !ctx_.done()) failure_ = std::move(e);
  cancel_();
}

std::optional<Error> Session::err() const {
  std::lock_guard lock(mu_);
  return failure_;
}

std::optional<Error> Session::close() {
  {
    std::lock_guard lock(mu_);
    cancel_();
  }
  done_.wait();
  return err();
}

std::set<uint32_t> Session::remote_features() const {
  std::lock_guard lock(mu_);
  return remote_features_;
}

Status Session::send_control(Bytes plaintext) {
  std::lock_guard lock(send_mu_);
  WipeOnExit wipe(plaintext);
  if (!available()) return state_invalid();
  CADREM_ASSIGN(Bytes sealed, sender_->seal(plaintext));
  WipeOnExit wipe_sealed(sealed);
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
    auto opened = receiver_->open(*frame);
    frame->clear();
    Status result = !opened       ? Status(cadrem::fail(opened.error()))
                    : available() ? dispatch(*opened)
                                  : Status(state_invalid());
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
    auto woke =
        offered ? clock_.wait_until({offered, &ctx_}, next) : clock_.wait_until({&ctx_}, next);
    if (ctx_.done()) return;
    if (woke && offered && *woke == 0) {
      if (auto channel = offered->try_pop()) {
        adopt(std::move(*channel));
        continue;
      }
      if (offered->closed()) {
        fail_with(Error(kErrState));
        return;
      }
      continue;
    }
    sweep();
    next += kSweepInterval;
  }
}

void Session::sweep() {
  const SteadyTime now = clock_.now();
  bool lost_path = false;
  std::vector<Error> errors;
  {
    std::lock_guard lock(mu_);
    for (SeenIds* set : {&seen_streams_, &seen_incoming_, &seen_outgoing_, &expired_outgoing_}) {
      set->prune(now);
    }
    // Message streams have no idle limit: they end with their grant.
    if (prepared_bundle_ && !prepared_bundle_live_locked(now)) clear_prepared_bundle_locked();
    std::vector<std::shared_ptr<Stream>> due;
    for (const auto& [id, st] : streams_) {
      const bool idle = ((st->bundle_sender || st->bundle_receiver) &&
                         now - st->bundle_activity >= kDiagnosticIdle) ||
                        (st->health.receiver && now - st->health.activity >= kDiagnosticIdle) ||
                        (st->network.receiver && now - st->network.activity >= kDiagnosticIdle) ||
                        (st->service.receiver && now - st->service.activity >= kDiagnosticIdle) ||
                        (st->log_receiver && now - st->log_activity >= kDiagnosticIdle) ||
                        (st->playback && now - st->playback->activity >= kPlaybackIdle) ||
                        (st->cursor && now - st->cursor->activity >= kCursorIdle);
      if (now >= st->expires || idle) due.push_back(st);
    }
    for (const auto& st : due) add_error(errors, close_stream_locked(*st));
    if (!available()) {
      lost_path = true;
    } else {
      std::erase_if(incoming_, [&](const auto& e) { return e.second.deadline <= now; });
      std::erase_if(outgoing_, [&](const auto& e) {
        if (e.second.deadline > now) return false;
        expired_outgoing_.remember(e.first, now + kRequestDeadline, now);
        return true;
      });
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
  if (!errors.empty()) {
    fail_with(Error::join(std::move(errors)));
  } else if (lost_path && !ctx_.done()) {
    fail_with(Error(kErrState));
  }
}

void Session::cleanup() {
  ctx_.wait();
  std::vector<Error> errors;
  if (auto closed = control_->close(); !closed) errors.push_back(closed.error());
  {
    std::lock_guard lock(mu_);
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
  sender_->close();
  receiver_->close();
  {
    std::lock_guard lock(mu_);
    if (!errors.empty()) {
      if (failure_) errors.insert(errors.begin(), *failure_);
      failure_ = Error::join(std::move(errors));
    }
  }
  while (boards_.try_pop()) {
  }
  boards_.close();
  while (health_.try_pop()) {
  }
  health_.close();
  while (network_.try_pop()) {
  }
  network_.close();
  while (auto e = service_.try_pop()) {
    secure_wipe(e->stream_id);
    secure_wipe(e->state.status_id);
  }
  service_.close();
  while (auto e = bundles_.try_pop()) secure_wipe(e->stream_id);  // the document wipes itself
  bundles_.close();
  while (auto e = logs_.try_pop()) {
    secure_wipe(e->stream_id);
    secure_wipe(e->event.tail_id);
  }
  logs_.close();
  while (auto m = messages_.try_pop()) secure_wipe(m->text);
  messages_.close();
  while (auto e = cursors_.try_pop()) secure_wipe(e->stream_id);
  cursors_.close();
  while (playbacks_.try_pop()) {
  }
  playbacks_.close();
  while (annotations_.try_pop()) {
  }
  annotations_.close();
  while (auto e = documents_.try_pop()) secure_wipe(e->state.text_bytes);
  documents_.close();
  done_.set();
}

// ---- control records ----

Status Session::dispatch(ByteView data) {
  if (data.empty() || data.size() > kMaxControlRecord) {
    return cadrem::fail(cbor::kTruncatedOrOversized);
  }
  CADREM_ASSIGN(cbor::Decoder peek, cbor::new_decoder(data));
  CADREM_TRY(peek.array_length(kErrControlPayloadInvalid));
  CADREM_ASSIGN(const uint32_t kind, peek.uint32(kErrControlKindInvalid));
  std::lock_guard lock(mu_);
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
  if (negotiated_ || a.generation != kGeneration) return state_invalid();
  remote_features_.insert(a.features.begin(), a.features.end());
  if (!remote_features_.contains(1)) return state_invalid();
  negotiated_ = true;
  ready_.set();
  return ok();
}

Status Session::apply_request(ByteView data) {
  CADREM_ASSIGN(featurecap::Request r, featurecap::unmarshal_request(data));
  if (!negotiated_ || r.generation != kGeneration || !valid_feature_request(r) ||
      (r.feature == 1538 && !peer_->datagram_channels_enabled())) {
    return state_invalid();
  }
  if (incoming_.size() >= kMaxPending) return state_invalid();
  const SteadyTime now = clock_.now();
  if (seen_incoming_.has(r.request_id, now)) return state_invalid();
  seen_incoming_.remember(r.request_id, now + kRequestDeadline, now);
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
  it->second.ledger->close();
  CADREM_TRY(close_grant_streams_locked(r->grant_id, true));
  received_.erase(it);
  return ok();
}

// ---- requests and grants ----

bool Session::valid_feature_request(const featurecap::Request& r) const {
  if (r.requested_duration_ms < 1 || r.requested_duration_ms > 300'000 || r.max_streams != 1 ||
      r.max_bytes == 0) {
    return false;
  }
  const ByteView d = r.resource_descriptor;
  auto sealed_equal = [&](auto decoded, uint32_t limit) {
    return decoded && r.max_bytes <= limit && r.max_bytes == decoded->maximum_sealed_bytes;
  };
  switch (r.feature) {
    case 1:
      return d.empty() && r.max_bytes <= 16'384;
    case 1281:
      return decodes(devicehealth::unmarshal_resource_descriptor(d)) && r.max_bytes <= 65'536;
    case 1282:
      return decodes(networkdiagnostics::unmarshal_resource_descriptor(d)) &&
             r.max_bytes <= 524'288;
    case 1283:
      return sealed_equal(logtail::unmarshal_resource_descriptor(d), 65'536);
    case 1284:
      return sealed_equal(servicestatus::unmarshal_resource_descriptor(d), 262'144);
    case 1285:
      return sealed_equal(diagnosticbundle::unmarshal_resource_descriptor(d), 81'920);
    case 1537:
      return decodes(annotation::unmarshal_surface_descriptor(d)) && r.max_bytes <= 65'536;
    case 1538:
      return decodes(sharedcursor::unmarshal_surface_descriptor(d)) && r.max_bytes <= 65'536;
    case 1539:
      return decodes(whiteboard::unmarshal_resource_descriptor(d)) && r.max_bytes <= 65'536;
    case 1540:
      return decodes(document::unmarshal_resource_descriptor(d)) && r.max_bytes <= 65'536;
    case 1541:
      return decodes(playback::unmarshal_resource_descriptor(d)) && r.max_bytes <= 65'536;
    default:
      return false;
  }
}

Result<Bytes> Session::request_feature(uint32_t feature, ByteView descriptor, uint32_t max_bytes) {
  std::unique_lock op(operation_, std::try_to_lock);
  if (!op.owns_lock()) return state_invalid();
  if (max_bytes == 0 || max_bytes > budget_limit(feature)) return state_invalid();
  Bytes id(kIdSize);
  CADREM_TRY(random_fill(id));
  featurecap::Request r{.generation = kGeneration,
                        .request_id = id,
                        .feature = feature,
                        .resource_descriptor = copy(descriptor),
                        .requested_duration_ms = 60'000,
                        .max_streams = 1,
                        .max_bytes = max_bytes};
  if (!valid_feature_request(r) || (feature == 1538 && !peer_->datagram_channels_enabled())) {
    return state_invalid();
  }
  if (feature >= 1282 && feature <= 1285) r.requested_duration_ms = 300'000;
  CADREM_ASSIGN(Bytes encoded, featurecap::marshal_request(r));
  const SteadyTime now = clock_.now();
  {
    std::lock_guard lock(mu_);
    if (!available() || !negotiated_ || !remote_features_.contains(feature) ||
        outgoing_.size() >= kMaxPending || seen_outgoing_.has(id, now)) {
      return state_invalid();
    }
    seen_outgoing_.remember(id, now + kRequestDeadline, now);
    outgoing_[id] = Pending{std::move(r), now + kRequestDeadline};
  }
  if (auto sent = send_control(std::move(encoded)); !sent) {
    fail_with(sent.error());
    return cadrem::fail(sent.error());
  }
  return id;
}

Result<Bytes> Session::approve_request(ByteView id) {
  std::unique_lock op(operation_, std::try_to_lock);
  if (!op.owns_lock() || id.size() != kIdSize) return state_invalid();
  Bytes encoded;
  Bytes grant_id(kIdSize);
  {
    std::lock_guard lock(mu_);
    const SteadyTime now = clock_.now();
    auto it = incoming_.find(copy(id));
    if (it == incoming_.end() || !available() || it->second.deadline <= now ||
        issued_.size() >= kMaxGrants) {
      return state_invalid();
    }
    const featurecap::Request& r = it->second.request;
    if (r.feature == logtail::kFeature) {
      CADREM_ASSIGN(logtail::ResourceDescriptor d,
                    logtail::unmarshal_resource_descriptor(r.resource_descriptor));
      if (d.producer_direction == direction_ && !log_catalog_) {
        return cadrem::fail(logtail::kErrSourceUnavailable);
      }
    }
    CADREM_TRY(random_fill(grant_id));
    featurecap::Grant g{.generation = kGeneration,
                        .request_id = r.request_id,
                        .grant_id = grant_id,
                        .feature = r.feature,
                        .resource_descriptor = r.resource_descriptor,
                        .valid_for_ms = r.requested_duration_ms,
                        .max_streams = r.max_streams,
                        .max_bytes = r.max_bytes};
    CADREM_ASSIGN(auto ledger, featureledger::Ledger::create(r, g, now));
    CADREM_ASSIGN(encoded, featurecap::marshal_grant(g));
    const SteadyTime expires = now + std::chrono::milliseconds(g.valid_for_ms);
    issued_[grant_id] = Grant{std::move(g), std::move(ledger), expires};
    incoming_.erase(it);
  }
  if (auto sent = send_control(std::move(encoded)); !sent) {
    fail_with(sent.error());
    return cadrem::fail(sent.error());
  }
  return grant_id;
}

Status Session::deny(ByteView id) {
  std::lock_guard lock(mu_);
  if (id.size() != kIdSize || incoming_.erase(copy(id)) == 0) return state_invalid();
  return ok();
}

Status Session::revoke(ByteView grant_id) {
  std::vector<Error> errors;
  {
    std::lock_guard lock(mu_);
    auto it = grant_id.size() == kIdSize ? issued_.find(copy(grant_id)) : issued_.end();
    if (it == issued_.end()) return state_invalid();
    it->second.ledger->close();
    add_error(errors, close_grant_streams_locked(grant_id, false));
    issued_.erase(it);
  }
  finish_closes();
  auto encoded = featurecap::marshal_revoke(
      {.generation = kGeneration, .grant_id = copy(grant_id), .reason_code = kRevokeReason});
  add_error(errors, encoded ? send_control(std::move(*encoded)) : Status(fail(encoded.error())));
  Status result = joined(std::move(errors));
  if (!result) fail_with(result.error());
  return result;
}

std::vector<featurecap::Request> Session::pending_requests() const {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.now();
  std::vector<featurecap::Request> out;
  for (const auto& [id, p] : incoming_) {
    if (p.deadline > now) out.push_back(p.request);
  }
  return out;
}

std::vector<featurecap::Grant> Session::received_grants() const {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.now();
  std::vector<featurecap::Grant> out;
  for (const auto& [id, g] : received_) {
    if (g.expires > now) out.push_back(g.grant);
  }
  return out;
}

AuthoritySnapshot Session::authority() const {
  std::lock_guard lock(mu_);
  AuthoritySnapshot out;
  if (!available()) return out;
  const SteadyTime now = clock_.now();
  for (const auto& [id, p] : incoming_) {
    if (p.deadline > now) out.pending.push_back(hex_encode(id));
  }
  for (const auto& [id, g] : received_) {
    if (g.expires > now) out.received.push_back(hex_encode(id));
  }
  for (const auto& [id, g] : issued_) {
    if (g.expires > now) out.issued.push_back(hex_encode(id));
  }
  for (const auto& [id, st] : streams_) {
    const bool carried = st->channel || (st->cursor && st->cursor->channel);
    if (st->accepted && carried && st->ledger->active(id, now)) {
      out.streams.push_back(hex_encode(id));
    }
  }
  for (auto* list : {&out.pending, &out.received, &out.issued, &out.streams}) {
    std::sort(list->begin(), list->end());
  }
  return out;
}

// ---- feature streams ----

Result<std::shared_ptr<Session::Stream>> Session::new_stream_locked(ByteView id, const Grant& g,
                                                                    bool incoming, SteadyTime now) {
  const uint32_t feature = g.grant.feature;
  if (feature == 1538 || id.size() != kIdSize) return state_invalid();
  if (streams_.size() >= kMaxStreams || !available()) return state_invalid();
  if (seen_streams_.has(id, now)) return state_invalid();
  CADREM_TRY(g.ledger->open_stream(id, now));
  auto st = std::make_shared<Stream>();
  st->id = copy(id);
  st->grant_id = g.grant.grant_id;
  st->feature = feature;
  st->ledger = g.ledger;
  st->expires = g.expires;
  st->incoming = incoming;
  // Message, device-health and network-diagnostics streams are built here; the other
  // features' streams are refused.
  Status built = feature == 1      ? Status(ok())
                 : feature == 1281 ? build_snapshot_locked<HealthFeature>(*st, g)
                 : feature == 1282 ? build_snapshot_locked<NetworkFeature>(*st, g)
                 : feature == 1283 ? build_log_locked(*st, g)
                 : feature == 1284 ? build_snapshot_locked<ServiceFeature>(*st, g)
                 : feature == 1537 ? build_annotation_locked(*st, g)
                 : feature == 1540 ? build_document_locked(*st, g)
                 : feature == 1541 ? build_playback_locked(*st, g)
                 : feature == 1539 ? build_whiteboard_locked(*st, g)
                 : feature == diagnosticbundle::kFeature ? build_bundle_locked(*st, g)
                                                         : Status(state_invalid());
  if (built && feature == 1) {
    auto owner = [&](uint32_t direction) {
      return messagerecord::new_owner(root_, attempt_,
                                      {.scope = keycontext::kScopeStream,
                                       .generation = kGeneration,
                                       .feature = 1,
                                       .grant_id = st->grant_id,
                                       .stream_id = st->id,
                                       .track_id = {},
                                       .direction = direction,
                                       .key_epoch = 0});
    };
    auto sender = owner(direction_);
    if (!sender) {
      built = fail(sender.error());
    } else if (auto receiver = owner(3 - direction_); !receiver) {
      (*sender)->close();
      built = fail(receiver.error());
    } else {
      st->sender = std::move(*sender);
      st->receiver = std::move(*receiver);
    }
  }
  if (!built) {
    g.ledger->close_stream(id);
    return fail(built.error());
  }
  seen_streams_.remember(id, g.expires, now);
  streams_[st->id] = st;
  return st;
}

Result<Bytes> Session::open_feature_stream(ByteView grant_id, uint32_t feature) {
  std::unique_lock op(operation_, std::try_to_lock);
  if (!op.owns_lock() || grant_id.size() != kIdSize) return state_invalid();
  Bytes id(kIdSize);
  CADREM_TRY(random_fill(id));
  std::shared_ptr<Stream> st;
  {
    std::lock_guard lock(mu_);
    auto it = received_.find(copy(grant_id));
    if (it == received_.end() || it->second.grant.feature != feature) return state_invalid();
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
    std::lock_guard lock(mu_);
    if (!st->accepted || st->closed || !available()) return state_invalid();
  }
  auto channel = peer_->open_stream_channel(bounded, id);
  if (!channel) {
    fail_with(channel.error());
    return fail(channel.error());
  }
  {
    std::lock_guard lock(mu_);
    if (available() && !st->closed) {
      st->channel = *channel;
      workers_.spawn([this, st, ch = *channel] { receive_frames(st, ch); });
      return id;
    }
  }
  (void)(*channel)->close_with_reason(stream_closed_reason());  // the session or stream is gone
  return state_invalid();
}

Status Session::send_open_and_wait(Result<Bytes> encoded, const Stream& st,
                                   const Context& bounded) {
  Status sent = encoded ? send_control(std::move(*encoded)) : Status(fail(encoded.error()));
  if (!sent) {
    fail_with(sent.error());
    return sent;
  }
  (void)clock_.wait_until({st.ready.get(), &bounded}, clock_.now() + 24h);
  if (!st.ready->is_set()) {
    const Error e = bounded.err().value_or(Error(kErrState));
    fail_with(e);
    return fail(e);
  }
  return ok();
}

Status Session::dispatch_stream_locked(ByteView data) {
  auto decoded = peerstream::unmarshal(data);
  if (!decoded || decoded->generation != kGeneration || !negotiated_) return state_invalid();
  const peerstream::Control& c = *decoded;
  const SteadyTime now = clock_.now();
  switch (c.kind) {
    case peerstream::kKindOpen: {
      auto g = issued_.find(c.grant_id);
      if (g == issued_.end() || g->second.grant.feature != c.feature) return state_invalid();
      if (seen_streams_.has(c.stream_id, now)) {
        return reject_stream_open_locked(c, kRejectIdUsed);
      }
      if (streams_.size() >= kMaxStreams)
        return reject_stream_open_locked(c, kRejectTooManyStreams);
      CADREM_ASSIGN(auto st, new_stream_locked(c.stream_id, g->second, true, now));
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
      if (st.cursor || st.incoming || st.accepted || !equal_bytes(st.grant_id, c.grant_id)) {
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
      if (auto it = streams_.find(c.stream_id); it != streams_.end()) {
        auto st = it->second;
        return close_stream_locked(*st);
      }
      if (seen_streams_.has(c.stream_id, now)) return ok();  // closed already
      return state_invalid();
    }
    default:
      return state_invalid();
  }
}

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
    std::lock_guard lock(mu_);
    auto it = streams_.find(channel->stream_id());
    if (it != streams_.end() && available()) {
      const auto& st = it->second;
      if (!st->cursor && st->incoming && st->accepted && !st->channel && !st->closed) {
        st->channel = channel;
        workers_.spawn([this, st, channel] { receive_frames(st, channel); });
        return;
      }
    }
  }
  (void)channel->close_with_reason(stream_closed_reason());  // the session ends with its own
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
    if (!frame) {
      if (ctx_.done()) return;
      Status closed;
      {
        std::lock_guard lock(mu_);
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
    auto reservation = st->ledger->reserve(st->id, peer_direction,
                                           static_cast<int64_t>(frame->size()), clock_.now());
    if (!reservation) {
      fail_with(reservation.error());
      return;
    }
    std::optional<std::string> text;
    std::optional<logtail::Event> log_event;
    std::optional<SecretBytes> bundle_document;
    Status received;
    if (st->feature == diagnosticbundle::kFeature) {
      auto chunk = receive_bundle_chunk(st, frame->view());
      if (chunk) {
        bundle_document = std::move(*chunk);
      } else {
        received = fail(chunk.error());
      }
    } else if (st->feature == 1281) {
      received = receive_snapshot<HealthFeature>(st, frame->view());
    } else if (st->feature == 1282) {
      received = receive_snapshot<NetworkFeature>(st, frame->view());
    } else if (st->feature == 1284) {
      received = receive_snapshot<ServiceFeature>(st, frame->view());
    } else if (st->feature == 1283) {
      received = st->log_producer || frame->size() > kMaxDiagnosticFrame
                     ? Status(state_invalid())
                     : st->receive_pacer->receive(
                           [this, st](SteadyTime at) { return diagnostic_live(st, at); },
                           [&]() -> Status {
                             CADREM_ASSIGN(log_event, st->log_receiver->receive(frame->view()));
                             return ok();
                           });
    } else if (st->feature == 1537) {
      received = receive_annotation(st, frame->view());
    } else if (st->feature == 1540) {
      received = receive_document(st, frame->view());
    } else if (st->feature == 1541) {
      received = receive_playback(st, frame->view());
    } else if (st->board) {
      received = receive_whiteboard(st, frame->view());
    } else if (auto opened = st->receiver->open(frame->view())) {
      text = std::move(*opened);
    } else {
      received = fail(opened.error());
    }
    frame->wipe();
    if (received) received = reservation->commit(clock_.now());
    reservation->release();
    if (!received) {
      if (text) secure_wipe(*text);
      if (log_event) secure_wipe(log_event->tail_id);
      // A diagnostics stream that is no longer live only ends its own task.
      if (st->receive_pacer && received.error().is(kErrState) &&
          !diagnostic_live(st, clock_.now())) {
        return;
      }
      fail_with(received.error());
      return;
    }
    if (!available()) {
      if (text) secure_wipe(*text);
      fail_with(Error(kErrState));
      return;
    }
    Status published = text        ? publish_message(st, std::move(*text))
                       : log_event ? publish_log(st, std::move(*log_event))
                       : st->feature == diagnosticbundle::kFeature
                           ? publish_bundle(st, std::move(bundle_document))
                       : st->feature == 1281 ? publish_snapshot<HealthFeature>(st)
                       : st->feature == 1282 ? publish_snapshot<NetworkFeature>(st)
                       : st->feature == 1537 ? publish_annotation(st)
                       : st->feature == 1540 ? publish_document(st)
                       : st->feature == 1541 ? publish_playback(st)
                       : st->board           ? publish_whiteboard(st)
                                             : publish_snapshot<ServiceFeature>(st);
    if (!published) {
      if (!ctx_.done()) fail_with(published.error());
      return;
    }
  }
}

namespace {
void wipe_event(Message& m) { secure_wipe(m.text); }
void wipe_event(HealthEvent& e) { secure_wipe(e.state.health_id); }
void wipe_event(NetworkEvent& e) { secure_wipe(e.state.diagnostics_id); }
void wipe_event(LogEvent& e) {
  secure_wipe(e.stream_id);
  secure_wipe(e.event.tail_id);
}
void wipe_event(ServiceEvent& e) {
  secure_wipe(e.stream_id);
  secure_wipe(e.state.status_id);
}
void wipe_event(CursorEvent& e) {
  secure_wipe(e.stream_id);
  secure_wipe(e.payload.surface_id);
}
void wipe_event(AnnotationEvent&) {}
void wipe_event(DocumentEvent& e) { secure_wipe(e.state.text_bytes); }
void wipe_event(PlaybackEvent&) {}
void wipe_event(WhiteboardEvent&) {}
void wipe_event(BundleEvent& e) {
  secure_wipe(e.stream_id);
  e.document.clear();
}

// Drops the queued events of one stream and keeps the others in their order. Only publishers
// push, under the session lock that the caller holds, so what is put back has room.
template <typename E>
void purge(Queue<E>& queue, ByteView stream_id) {
  std::vector<E> kept;
  while (auto e = queue.try_pop()) {
    if (equal_bytes(e->stream_id, stream_id)) {
      wipe_event(*e);
    } else {
      kept.push_back(std::move(*e));
    }
  }
  for (auto& e : kept) (void)queue.try_push(std::move(e));
}

template <typename E>
void offer_latest(Queue<E>& queue, E event) {
  purge(queue, event.stream_id);
  while (!queue.closed() && !queue.try_push(std::move(event))) {
    if (auto old = queue.try_pop()) wipe_event(*old);
  }
}
}  // namespace

void Session::offer_latest_locked(Queue<CursorEvent>& queue, CursorEvent event) {
  offer_latest(queue, std::move(event));
}
void Session::offer_latest_locked(Queue<PlaybackEvent>& queue, PlaybackEvent event) {
  offer_latest(queue, std::move(event));
}

// A consumer that falls behind gets 2 s to make room, retried every 10 ms.
template <typename E>
Status Session::publish(const std::shared_ptr<Stream>& st, Queue<E>& queue, E event,
                        std::string_view timeout_code) {
  const SteadyTime give_up = clock_.now() + kPublishBudget;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(st->id);
      if (!available() || it == streams_.end() || it->second != st ||
          !st->ledger->active(st->id, clock_.now())) {
        wipe_event(event);
        return state_invalid();
      }
      // Only publishers push, all under `mu_`: room seen here is still there for the push.
      if (queue.size() < queue.capacity() && queue.try_push(std::move(event))) return ok();
    }
    const SteadyTime now = clock_.now();
    if (now >= give_up) {
      wipe_event(event);
      return fail(timeout_code);
    }
    (void)clock_.wait_until({&ctx_}, std::min(give_up, now + kPublishRetry));
    if (ctx_.done()) {
      wipe_event(event);
      return fail(ctx_.err().value_or(Error(kErrState)));
    }
  }
}

template Status Session::publish(const std::shared_ptr<Stream>&, Queue<AnnotationEvent>&,
                                 AnnotationEvent, std::string_view);
template Status Session::publish(const std::shared_ptr<Stream>&, Queue<DocumentEvent>&,
                                 DocumentEvent, std::string_view);
template Status Session::publish(const std::shared_ptr<Stream>&, Queue<BundleEvent>&, BundleEvent,
                                 std::string_view);
template Status Session::publish(const std::shared_ptr<Stream>&, Queue<WhiteboardEvent>&,
                                 WhiteboardEvent, std::string_view);

Status Session::publish_message(const std::shared_ptr<Stream>& st, std::string text) {
  return publish(st, messages_, Message{st->id, std::move(text)}, kErrMessageConsumerTimeout);
}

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
  if (Status applied = apply(*sealed); !applied) return failed(applied.error());
  const Status sent =
      channel->send_frame(send_ctx, *sealed,
                          {[&] { return sendable(*st); },
                           [&](const webrtcpeer::StreamChannel::SendAction& send) -> Status {
                             std::lock_guard lock(mu_);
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

Status Session::send_message(ByteView stream_id, std::string_view text) {
  std::unique_lock op(operation_, std::try_to_lock);
  if (!op.owns_lock() || stream_id.size() != kIdSize) return state_invalid();
  std::shared_ptr<Stream> st;
  std::shared_ptr<webrtcpeer::StreamChannel> channel;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(copy(stream_id));
    if (it == streams_.end() || !it->second->sender || !it->second->channel ||
        !it->second->accepted || !available()) {
      return state_invalid();
    }
    st = it->second;
    channel = st->channel;
  }
  CADREM_ASSIGN(const size_t n, st->sender->encoded_length(text));
  const SteadyTime now = clock_.now();
  CADREM_ASSIGN(featureledger::Reservation reservation,
                st->ledger->reserve(st->id, direction_, static_cast<int64_t>(n), now));
  auto [send_ctx, cancel] =
      Context::with_deadline(ctx_, std::min(now + kMessageSendBudget, st->expires), clock_);
  CancelOnExit end(cancel);
  CADREM_TRY(send_rate_.wait(send_ctx, n));
  if (!available()) return state_invalid();
  // From here the sending owner's sequence number is spent: every failure ends the session.
  auto sealed = st->sender->seal(text);
  if (!sealed) {
    fail_with(sealed.error());
    return fail(sealed.error());
  }
  WipeOnExit wipe(*sealed);
  if (sealed->size() != n || !available()) {
    fail_with(Error(kErrState));
    return state_invalid();
  }
  const Status sent =
      channel->send_frame(send_ctx, *sealed,
                          {[&] { return sendable(*st); },
                           [&](const webrtcpeer::StreamChannel::SendAction& send) -> Status {
                             std::lock_guard lock(mu_);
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
  if (!available() || !st.ledger->active(st.id, clock_.now())) return state_invalid();
  return ok();
}

// Tears one stream down; a stream closed before is left alone. The channel is only marked
// closed here: its data channel closes in finish_closes(), once `mu_` is free.
Status Session::close_stream_locked(Stream& st) {
  if (st.closed) return ok();
  st.closed = true;
  peer_->forget_stream_frame_limit(st.id);
  st.ledger->close_stream(st.id);
  if (st.sender) st.sender->close();
  if (st.receiver) st.receiver->close();
  for (auto* pacer : {st.producer_pacer.get(), st.receive_pacer.get()}) {
    if (pacer) pacer->close();
  }
  for (auto& entry : st.diagnostic_cache) entry.clear();
  st.diagnostic_cache.clear();
  std::vector<Error> errors;
  add_error(errors, close_bundle_parts_locked(st));
  purge(bundles_, st.id);
  close_snapshot_locked<HealthFeature>(st);
  close_snapshot_locked<NetworkFeature>(st);
  close_snapshot_locked<ServiceFeature>(st);
  if (st.playback) purge(playbacks_, st.id);
  if (st.cursor) purge(cursors_, st.id);
  close_whiteboard_locked(st);
  close_playback_locked(st);
  close_cursor_locked(st);
  // Queued document states of a closed stream are still delivered; annotations are not.
  if (st.annotation) purge(annotations_, st.id);
  close_annotation_locked(st);
  close_document_locked(st);
  if (st.log_receiver) {
    st.log_receive_cancel();
    purge(logs_, st.id);
    st.log_receiver->close();
  }
  if (st.log_producer) add_error(errors, st.log_producer->close());
  st.ready->set();
  if (st.channel && st.channel->mark_closed(stream_closed_reason())) {
    closing_.push_back(st.channel);
  }
  if (auto it = streams_.find(st.id); it != streams_.end() && it->second.get() == &st) {
    streams_.erase(it);
  }
  return joined(std::move(errors));
}

Status Session::close_grant_streams_locked(ByteView grant_id, bool first_error_only) {
  std::vector<std::shared_ptr<Stream>> of_grant;
  for (const auto& [id, st] : streams_) {
    if (equal_bytes(st->grant_id, grant_id)) of_grant.push_back(st);
  }
  std::vector<Error> errors;
  for (const auto& st : of_grant) {
    add_error(errors, close_stream_locked(*st));
    if (first_error_only && !errors.empty()) break;
  }
  return joined(std::move(errors));
}

void Session::finish_closes() {
  std::vector<std::shared_ptr<webrtcpeer::StreamChannel>> channels;
  std::vector<std::shared_ptr<webrtcpeer::DatagramChannel>> lanes;
  {
    std::lock_guard lock(mu_);
    channels.swap(closing_);
    lanes.swap(closing_datagrams_);
  }
  // The stream's own close reason is what the session reports; the data channel's is not.
  for (const auto& ch : channels) (void)ch->finish_close();
  for (const auto& ch : lanes) (void)ch->close();
}

// ---- device health and network diagnostics ----

// What tells the two snapshot features apart; everything else they share.
struct Session::HealthFeature {
  static constexpr uint32_t kFeature = 1281;
  static constexpr std::string_view kIntervalNotElapsed = devicehealth::kErrIntervalNotElapsed;
  static constexpr std::string_view kConsumerTimeout = kErrHealthConsumerTimeout;
  static constexpr uint32_t kBudget = 65'536;
  using Event = HealthEvent;
  static auto& ends(Stream& st) { return st.health; }
  static const auto& ends(const Stream& st) { return st.health; }
  static Queue<Event>& queue(Session& s) { return s.health_; }
  static Result<Bytes> descriptor(ByteView id, uint32_t producer) {
    return devicehealth::marshal_resource_descriptor({.health_id = Bytes(id.begin(), id.end()),
                                                      .health_generation = 1,
                                                      .producer_direction = producer,
                                                      .field_set = 1,
                                                      .minimum_interval_ms = 5000,
                                                      .maximum_snapshots = 12});
  }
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
                           const SteadyClock* clock) {
    return devicehealth::new_receiver_with_clock(root, c, clock);
  }
  static auto new_sender(ByteView root, const devicehealth::Context& c, const SteadyClock* clock) {
    return devicehealth::new_sender_with_clock(root, c, clock);
  }
  static bool ends_session(const Error&) { return false; }
  static Result<Bytes> collect(Session&, const Context& ctx, devicehealth::Sender& sender) {
    return devicehealth::Adapter().collect_and_seal(ctx, sender);
  }
  static Result<Bytes> encode(devicehealth::Snapshot& s) {
    auto out = devicehealth::marshal_snapshot(s);
    secure_wipe(s.health_id);
    return out;
  }
};

struct Session::NetworkFeature {
  static constexpr uint32_t kFeature = 1282;
  static constexpr std::string_view kIntervalNotElapsed =
      networkdiagnostics::kErrIntervalNotElapsed;
  static constexpr std::string_view kConsumerTimeout = kErrNetworkConsumerTimeout;
  static constexpr uint32_t kBudget = 524'288;
  using Event = NetworkEvent;
  static auto& ends(Stream& st) { return st.network; }
  static const auto& ends(const Stream& st) { return st.network; }
  static Queue<Event>& queue(Session& s) { return s.network_; }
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
                           const SteadyClock* clock) {
    return networkdiagnostics::new_receiver_with_clock(root, c, clock);
  }
  static auto new_sender(ByteView root, const networkdiagnostics::Context& c,
                         const SteadyClock* clock) {
    return networkdiagnostics::new_sender_with_clock(root, c, clock);
  }
  static bool ends_session(const Error&) { return false; }
  // Reads only the session's own peer.
  static Result<Bytes> collect(Session& s, const Context& ctx, networkdiagnostics::Sender& sender) {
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
  static constexpr uint32_t kFeature = 1284;
  static constexpr std::string_view kIntervalNotElapsed = servicestatus::kErrIntervalNotElapsed;
  static constexpr std::string_view kConsumerTimeout = kErrServiceConsumerTimeout;
  // The budget equals the descriptor's sealed maximum.
  static constexpr uint32_t kBudget = 262'144;
  using Event = ServiceEvent;
  static auto& ends(Stream& st) { return st.service; }
  static const auto& ends(const Stream& st) { return st.service; }
  static Queue<Event>& queue(Session& s) { return s.service_; }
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
                           const SteadyClock* clock) {
    return servicestatus::new_receiver_with_clock(root, c, clock);
  }
  static auto new_sender(ByteView root, const servicestatus::Context& c, const SteadyClock* clock) {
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

template <typename F>
Status Session::build_snapshot_locked(Stream& st, const Grant& g) {
  auto& ends = F::ends(st);
  CADREM_ASSIGN(auto rc, F::context(g.grant.resource_descriptor, g.grant.grant_id, st.id));
  CADREM_ASSIGN(SecretBytes root, feature_root_locked(F::kFeature, g.grant.grant_id));
  CADREM_ASSIGN(ends.receiver, F::new_receiver(root, rc, &clock_));
  if (rc.producer_direction == direction_) {
    auto sender = F::new_sender(root, rc.context, &clock_);
    if (!sender) {
      ends.receiver->close();
      return fail(sender.error());
    }
    ends.sender = std::move(*sender);
  }
  if (auto bound =
          peer_->limit_stream_receive(st.id, int(kMaxDiagnosticFrame), kDiagnosticQueuedFrames);
      !bound) {
    ends.receiver->close();
    if (ends.sender) ends.sender->close();
    return bound;
  }
  const uint32_t interval_ms = rc.context.minimum_interval_ms;
  const std::chrono::milliseconds interval(interval_ms);
  if (ends.sender) st.producer_pacer = std::make_unique<DiagnosticPacer>(ctx_, clock_, interval);
  st.receive_pacer = std::make_unique<DiagnosticPacer>(ctx_, clock_, interval);
  ends.rate = std::make_unique<TokenBucket>(
      interval_ms ? 1000.0 / interval_ms : TokenBucket::kUnlimited, 1, clock_);
  ends.activity = clock_.now();
  return ok();
}

template <typename F>
Result<Bytes> Session::request_snapshots() {
  Bytes id(kIdSize);
  CADREM_TRY(random_fill(id));
  CADREM_ASSIGN(Bytes descriptor, F::descriptor(id, 3 - direction_));
  return request_feature(F::kFeature, descriptor, F::kBudget);
}

Result<Bytes> Session::request_health() { return request_snapshots<HealthFeature>(); }
Result<Bytes> Session::request_network() { return request_snapshots<NetworkFeature>(); }
Result<Bytes> Session::request_service() { return request_snapshots<ServiceFeature>(); }

bool Session::diagnostic_live(const std::shared_ptr<Stream>& st, SteadyTime at) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(st->id);
  return available() && it != streams_.end() && it->second == st && st->ledger->active(st->id, at);
}

// A producer never accepts frames; a consumer hands them over one interval apart.
template <typename F>
Status Session::receive_snapshot(const std::shared_ptr<Stream>& st, ByteView frame) {
  auto& ends = F::ends(*st);
  if (ends.sender || frame.size() > kMaxDiagnosticFrame) return state_invalid();
  return st->receive_pacer->receive([this, st](SteadyTime at) { return diagnostic_live(st, at); },
                                    [&]() -> Status {
                                      CADREM_TRY(ends.receiver->receive(frame));
                                      return ok();
                                    });
}

template <typename F>
Status Session::publish_snapshot(const std::shared_ptr<Stream>& st) {
  auto& ends = F::ends(*st);
  decltype(ends.receiver->snapshot()) latest;
  {
    std::lock_guard lock(mu_);
    ends.activity = clock_.now();
    latest = ends.receiver->snapshot();
  }
  if (!latest) return state_invalid();
  return publish(st, F::queue(*this), typename F::Event{st->id, std::move(*latest)},
                 F::kConsumerTimeout);
}

// The frame just sent, opened again by the stream's own Receiver: only what was sent is kept.
template <typename F>
Status Session::capture_snapshot_locked(Stream& st, ByteView frame) {
  CADREM_ASSIGN(auto snapshot, F::ends(st).receiver->receive(frame));
  CADREM_ASSIGN(Bytes encoded, F::encode(snapshot));
  SecretBytes entry(encoded);
  secure_wipe(encoded);
  if (entry.size() > kMaxDiagnosticFrame) return state_invalid();
  for (auto& old : st.diagnostic_cache) old.clear();
  st.diagnostic_cache.clear();
  st.diagnostic_cache.push_back(std::move(entry));
  st.diagnostic_cached_at = clock_.now();
  return ok();
}

template <typename F>
Status Session::collect_snapshot(ByteView stream_id) {
  std::unique_lock op(operation_, std::try_to_lock);
  if (!op.owns_lock() || stream_id.size() != kIdSize) return state_invalid();
  std::shared_ptr<Stream> st;
  std::shared_ptr<webrtcpeer::StreamChannel> channel;
  {
    std::lock_guard lock(mu_);
    st =
        producing_stream_locked(stream_id, [](const Stream& s) { return bool(F::ends(s).sender); });
    if (!st) return state_invalid();
    channel = st->channel;
    if (!F::ends(*st).rate->allow()) return fail(F::kIntervalNotElapsed);
  }
  const SteadyTime now = clock_.now();
  auto [collect_ctx, cancel] =
      Context::with_deadline(ctx_, std::min(now + kMessageSendBudget, st->expires), clock_);
  CancelOnExit end(cancel);
  auto collected = F::collect(*this, collect_ctx, *F::ends(*st).sender);
  if (!collected) {
    if (F::ends_session(collected.error())) fail_with(collected.error());
    return fail(collected.error());
  }
  Bytes frame = std::move(*collected);
  WipeOnExit wipe(frame);
  return send_diagnostic(st, channel, collect_ctx, frame, [&]() -> Status {
    CADREM_TRY(capture_snapshot_locked<F>(*st, frame));
    F::ends(*st).activity = clock_.now();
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
  auto reservation = st->ledger->reserve(st->id, direction_, int64_t(frame.size()), clock_.now());
  if (!reservation) return failed(reservation.error());
  if (auto waited = send_rate_.wait(ctx, frame.size()); !waited) return failed(waited.error());
  const Status sent = st->producer_pacer->send(
      ctx, [this, st](SteadyTime at) { return diagnostic_live(st, at); },
      [&]() -> Status {
        return channel->send_frame(
            ctx, frame,
            {[&] { return sendable(*st); },
             [&](const webrtcpeer::StreamChannel::SendAction& send) -> Status {
               std::lock_guard lock(mu_);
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
  return producing_streams([](const Stream& s) { return bool(F::ends(s).sender); });
}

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

std::vector<Bytes> Session::producing_streams(Produces produces) const {
  std::lock_guard lock(mu_);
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
  auto& ends = F::ends(st);
  if (ends.receiver) {
    purge(F::queue(*this), st.id);
    ends.receiver->close();
  }
  if (ends.sender) ends.sender->close();
}

// ---- log tail ----

Result<Bytes> Session::request_log(uint32_t max_bytes) {
  if (max_bytes == 0 || max_bytes > logtail::kMaxSealedBytes) return state_invalid();
  Bytes tail_id(kIdSize);
  CADREM_TRY(random_fill(tail_id));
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

Status Session::build_log_locked(Stream& st, const Grant& g) {
  CADREM_ASSIGN(logtail::ResourceDescriptor d,
                logtail::unmarshal_resource_descriptor(g.grant.resource_descriptor));
  CADREM_ASSIGN(SecretBytes root, feature_root_locked(logtail::kFeature, g.grant.grant_id));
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
  CADREM_ASSIGN(st.log_receiver, logtail::new_receiver_with_clock(root, rc, &clock_));
  const std::chrono::milliseconds interval(d.minimum_interval_ms);
  if (d.producer_direction == direction_) {
    if (!log_catalog_) {
      st.log_receiver->close();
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
      st.log_receiver->close();
      return fail(source.error());
    }
    auto adapter = logtail::new_adapter(std::move(*source), root, rc, &clock_);
    if (!adapter) {
      st.log_receiver->close();
      return fail(adapter.error());
    }
    st.log_producer = std::move(*adapter);
  }
  if (auto bound =
          peer_->limit_stream_receive(st.id, int(kMaxDiagnosticFrame), kDiagnosticQueuedFrames);
      !bound) {
    st.log_receiver->close();
    std::vector<Error> errors{bound.error()};
    if (st.log_producer) add_error(errors, st.log_producer->close());
    return std::unexpected(Error::join(std::move(errors)));
  }
  auto [receive_ctx, cancel] = Context::with_cancel(ctx_);
  st.log_receive_cancel = cancel;
  st.receive_pacer = std::make_unique<DiagnosticPacer>(receive_ctx, clock_, interval);
  if (st.log_producer)
    st.producer_pacer = std::make_unique<DiagnosticPacer>(ctx_, clock_, interval);
  st.log_activity = clock_.now();
  return ok();
}

// The newest 256 events this side sent, as plaintext, in the order sent.
Status Session::capture_log_locked(Stream& st, ByteView frame) {
  CADREM_ASSIGN(logtail::Event event, st.log_receiver->receive(frame));
  auto encoded = logtail::marshal_event(event);
  secure_wipe(event.tail_id);
  if (!encoded) return fail(encoded.error());
  SecretBytes entry(*encoded);
  secure_wipe(*encoded);
  if (entry.size() > kMaxDiagnosticFrame) return state_invalid();
  if (st.diagnostic_cache.size() >= kMaxCachedLogEvents) {
    st.diagnostic_cache.front().clear();
    st.diagnostic_cache.erase(st.diagnostic_cache.begin());
  }
  st.diagnostic_cache.push_back(std::move(entry));
  st.diagnostic_cached_at = clock_.now();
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

Result<bool> Session::collect_log(ByteView stream_id) {
  std::unique_lock op(operation_, std::try_to_lock);
  if (!op.owns_lock() || stream_id.size() != kIdSize) return state_invalid();
  std::shared_ptr<Stream> st;
  std::shared_ptr<webrtcpeer::StreamChannel> channel;
  {
    std::lock_guard lock(mu_);
    st = producing_stream_locked(stream_id, [](const Stream& s) { return bool(s.log_producer); });
    if (!st) return state_invalid();
    channel = st->channel;
    if (st->log_pressure) return fail(logtail::kErrAdapterPressure);
  }
  const SteadyTime now = clock_.now();
  auto [collect_ctx, cancel] =
      Context::with_deadline(ctx_, std::min(now + kMessageSendBudget, st->expires), clock_);
  CancelOnExit end(cancel);
  auto next = st->log_producer->collect_and_seal(collect_ctx);
  if (!next) {
    // The adapter has closed itself; its close gives the source's clean-up error.
    std::vector<Error> errors{next.error()};
    add_error(errors, st->log_producer->close());
    const Error e = Error::join(std::move(errors));
    if (next.error().is(logtail::kErrAdapterPressure)) {
      std::lock_guard lock(mu_);
      if (auto it = streams_.find(st->id); it != streams_.end() && it->second == st) {
        st->log_pressure = true;
      }
      return std::unexpected(e);
    }
    if (tail_limit(next.error())) {
      Status closed;
      {
        std::lock_guard lock(mu_);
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
  CADREM_TRY(send_diagnostic(st, channel, collect_ctx, frame, [&]() -> Status {
    CADREM_TRY(capture_log_locked(*st, frame));
    st->log_activity = clock_.now();
    return ok();
  }));
  return true;
}

Status Session::publish_log(const std::shared_ptr<Stream>& st, logtail::Event event) {
  {
    std::lock_guard lock(mu_);
    st->log_activity = clock_.now();
  }
  return publish(st, logs_, LogEvent{st->id, std::move(event)}, kErrLogConsumerTimeout);
}

std::vector<Bytes> Session::collectible_log_streams() const {
  return producing_streams([](const Stream& s) { return bool(s.log_producer); });
}

}  // namespace cadrem::peersession
