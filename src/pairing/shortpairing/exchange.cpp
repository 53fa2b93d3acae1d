/*
 * Runs both roles of a short pairing as one locked state machine, with the phase in view_ deciding
 * which operations and frames are accepted. The joiner's request leads to the creator's approve,
 * whose challenge lets the joiner confirm a code. Each code opens an Attempt, and handle carries
 * it through the key agreement to a reject or a delivery. The joiner then acknowledges, reports
 * that frame through sent, and can take the secret. Repeated frames are met with stored answers
 * instead of being worked out again, and retry_ holds the frame to send again. Passing the
 * deadline or closing wipes what is held.
 */
#include "pairing/shortpairing/exchange.h"

#include <algorithm>

#include "core/ignore.h"

namespace cadrem::shortpairing {
namespace {

using Reply = Result<std::optional<Bytes>>;
// A success with no frame to send, which callers must keep apart from an error: the frame was
// absorbed or ignored.
constexpr auto kNothing = std::nullopt;

// Each tag is the first field under its proof, so a proof made for one kind of frame does not
// match another kind.
constexpr std::string_view kChallengeTag = "challenge";
constexpr std::string_view kRejectTag = "reject";
constexpr std::string_view kAckTag = "delivery-ack";

int64_t unix_ms(WallTime t) {
  // Rounds down, so the result is never later than the instant given: 1000.7 ms becomes 1000.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void wipe_clear(Bytes& b) {
  // The wipe has to come first, because clear only sets the size to zero and leaves the old bytes
  // in the buffer.
  secure_wipe(b);
  b.clear();
}

void wipe_clear(std::string& s) {
  secure_wipe(s);
  s.clear();
}

// Both sides build this from their own transcript, so the count and the outcome are bound to one
// attempt. Three attempts left gives the fields "3" and "retry", and the last failure gives "0"
// and "invalidated".
Bytes reject_proof(ByteView key, ByteView transcript, ByteView confirmation, int remaining,
                   bool invalidated) {
  std::string digit = std::to_string(remaining);
  std::string_view word = invalidated ? "invalidated" : "retry";
  return auth(key,
              {as_bytes(kRejectTag), transcript, confirmation, as_bytes(digit), as_bytes(word)});
}

// The key is the second half of the application keys. The creator computes this when it seals the
// delivery and the joiner only after opening it, so a match shows that the same iv and ciphertext
// arrived.
Bytes ack_proof(ByteView key, ByteView transcript, ByteView confirmation, ByteView iv,
                ByteView ciphertext) {
  return auth(key, {as_bytes(kAckTag), transcript, confirmation, iv, ciphertext});
}

}  // namespace

void Exchange::Attempt::destroy() {
  // May run twice, from destroy_attempts_locked and again from the destructor: the second run
  // finds null pointers and empty buffers.
  if (participant) participant->destroy();
  if (result) result->destroy();
  participant.reset();
  result.reset();
  for (Bytes* b :
       {&public_a, &public_b, &transcript, &confirmation, &response, &terminal, &received, &ack}) {
    wipe_clear(*b);
  }
}

Result<std::unique_ptr<Exchange>> Exchange::new_with_intent(bool creator, std::string_view words,
                                                            const PersistenceIntent& intent,
                                                            const Clock& clock) {
  CADREM_ASSIGN(std::string canonical, normalize_words(words));
  // Covers every way out from here, including a refused intent on the next line.
  WipeOnExit wipe(canonical);
  CADREM_TRY(validate_persistence_intent(intent));
  // The constructor is private, so make_unique cannot reach it. The clock is kept by reference and
  // has to outlive the exchange.
  std::unique_ptr<Exchange> e(new Exchange(creator, exchange_key(canonical), intent, clock));
  return e;
}

Exchange::Exchange(bool creator, SecretBytes key, const PersistenceIntent& intent,
                   const Clock& clock)
    : creator_(creator), clock_(clock), key_(std::move(key)), local_intent_(intent) {
  view_.phase = Phase::kIdle;
  view_.attempts_remaining = kInitialAttempts;
  // Must be set before the call below, which caps the deadline at expires_.
  expires_ = clock_.now() + kExchangeLife;
  std::lock_guard lock(mu_);
  set_deadline_locked(kExchangeLife);
}

Exchange::~Exchange() {
  std::lock_guard lock(mu_);
  close_locked();
}

// ---- deadlines and ending ----

void Exchange::set_deadline_locked(std::chrono::nanoseconds d) {
  set_deadline_at_locked(clock_.now() + d);
}

// No deadline passes expires_. With an end at 300 s, a step of 180 s begun at 200 s asks for 380 s
// and gets 300 s. As with the other _locked methods, the caller holds mu_.
void Exchange::set_deadline_at_locked(WallTime end) { deadline_ = std::min(end, expires_); }

std::optional<WallTime> Exchange::expire_due(WallTime now) {
  std::lock_guard lock(mu_);
  // Uses the caller's time, not clock_, and closes when the two are equal.
  if (!closed_ && now >= deadline_) close_locked();
  if (closed_) return std::nullopt;
  return deadline_;
}

void Exchange::limit_deadline(std::optional<WallTime> instant) {
  std::lock_guard lock(mu_);
  if (!instant || *instant >= expires_) return;
  // Lowering expires_ also caps later steps: after a limit of 60 s, an approval asking for 180 s
  // still ends at 60 s. A step deadline that is already earlier stays as it is.
  expires_ = *instant;
  if (deadline_ > *instant) set_deadline_at_locked(*instant);
}

// Closes lazily: the first operation at or after the deadline wipes the exchange and then fails.
// Operations call it before they look at the phase, so an expired exchange reports its end and not
// a wrong state.
Status Exchange::ready_locked() {
  if (!closed_ && clock_.now() >= deadline_) close_locked();
  if (closed_) return fail(kExchangeEnded);
  return ok();
}

// Leaves key_ and aad_ alone, because the creator still has to authenticate the final reject after
// calling this. Emptying retry_ also makes retry return nothing.
void Exchange::clear_secrets_locked() {
  wipe_clear(view_.verification_code);
  scalar_.clear();
  secret_.clear();
  wipe_clear(retry_);
}

void Exchange::destroy_attempts_locked() {
  for (auto& [id, a] : attempts_) a->destroy();
  attempts_.clear();
}

void Exchange::close_locked() {
  // Makes closing repeatable, so an explicit close, an expiry and the destructor can follow one
  // another.
  if (closed_) return;
  closed_ = true;
  view_.phase = Phase::kClosed;
  clear_secrets_locked();
  key_.clear();
  nonce_.clear();
  wipe_clear(aad_);
  wipe_clear(delivery_);
  destroy_attempts_locked();
}

void Exchange::close() {
  std::lock_guard lock(mu_);
  close_locked();
}

// ---- user operations ----

Result<Bytes> Exchange::request() {
  std::lock_guard lock(mu_);
  CADREM_TRY(ready_locked());
  if (creator_ || view_.phase != Phase::kIdle) return fail(kRequestState);
  // Both random values are drawn into locals first, so a failure leaves the exchange idle and
  // request can be called again.
  CADREM_ASSIGN(std::string id, random_id());
  CADREM_ASSIGN(SecretBytes nonce, random_secret_bytes(16));
  request_id_ = std::move(id);
  nonce_ = std::move(nonce);
  view_.phase = Phase::kWaiting;
  retry_ = frame(MessageType::kHello, request_id_, {{"nonce", encode(nonce_)}});
  return retry_;
}

Result<Bytes> Exchange::approve(ByteView secret, std::string_view mode) {
  std::lock_guard lock(mu_);
  CADREM_TRY(ready_locked());
  if (!creator_ || view_.phase != Phase::kApproval || secret.size() != 32 || !mode_valid(mode)) {
    return fail(kApprovalState);
  }
  CADREM_ASSIGN(Bytes creator_nonce, random(16));
  CADREM_ASSIGN(std::string code, random_code());
  // Wipes only the local copy; view_ keeps the code so that the creator's user can read it out.
  WipeOnExit wipe_code(code);

  set_deadline_locked(kStepLife);
  // The challenge carries whole milliseconds, so the creator cuts its own deadline to the same
  // value before it enters the aad. A deadline of 180000.6 ms becomes 180000 on both sides.
  const int64_t deadline_ms = unix_ms(deadline_);
  set_deadline_at_locked(WallTime(std::chrono::milliseconds(deadline_ms)));

  Bytes aad = round_aad(request_id_, nonce_, creator_nonce, mode, deadline_ms);
  CADREM_ASSIGN(SecretBytes scalar, password_scalar(key_, code, aad));

  aad_ = std::move(aad);
  scalar_ = std::move(scalar);
  secret_ = SecretBytes(secret);
  view_.mode = std::string(mode);
  view_.verification_code = code;
  view_.phase = Phase::kVerification;
  // Keyed from the words, so a joiner holding other words refuses the challenge. The code itself
  // is not among the frame's members: the user has to carry it across.
  Bytes proof = auth(key_, {as_bytes(kChallengeTag), aad_});
  retry_ = frame(MessageType::kChallenge, request_id_,
                 {{"creatorNonce", encode(creator_nonce)},
                  {"mode", std::string(mode)},
                  {"deadline", deadline_ms},
                  {"proof", encode(proof)}});
  return retry_;
}

Result<Bytes> Exchange::confirm(std::string_view code) {
  std::lock_guard lock(mu_);
  CADREM_TRY(ready_locked());
  // Two counts bound the guesses: attempts_remaining follows the creator's rejects, while
  // confirmations_ counts the attempts started here. The phase check keeps a second attempt from
  // starting while one is under way.
  if (creator_ || view_.phase != Phase::kVerification || !code_valid(code) ||
      view_.attempts_remaining == 0 || confirmations_ >= kMaxConfirmations) {
    return fail(kConfirmState);
  }
  CADREM_ASSIGN(std::string id, random_id());
  CADREM_ASSIGN(SecretBytes scalar, password_scalar(key_, code, aad_));
  CADREM_ASSIGN(auto participant,
                pairingcrypto::start(pairingcrypto::Role::kA, scalar, pake_context(aad_)));

  // Everything that can fail is done by now, so a failure above leaves the phase and the attempts
  // unchanged. The joiner holds one attempt at a time.
  destroy_attempts_locked();
  auto a = std::make_unique<Attempt>();
  a->id = id;
  a->public_a = participant->public_message();
  a->participant = std::move(participant);
  a->intent = local_intent_;
  Members members{{"attemptId", id}, {"publicMessage", encode(a->public_a)}};
  // Sent only when requested; otherwise the creator falls back to a default intent. Both sides put
  // the intent into the transcript, so they have to arrive at the same one.
  if (local_intent_.requested) {
    members["durable"] = true;
    members["expiresAt"] = local_intent_.expires_at;
  }
  attempts_.emplace(id, std::move(a));
  ++confirmations_;
  view_.phase = Phase::kConfirming;
  retry_ = frame(MessageType::kPakeInit, request_id_, std::move(members));
  return retry_;
}

// ---- frames ----

Result<std::optional<Bytes>> Exchange::handle(ByteView f) {
  std::lock_guard lock(mu_);
  CADREM_TRY(ready_locked());
  // Counted before parsing, so malformed frames use up the allowance too. Frame 256 still passes
  // and frame 257 closes the exchange.
  ++frames_;
  byte_count_ += f.size();
  if (frames_ > kMaxInboundFrames || byte_count_ > kMaxInboundBytes) {
    close_locked();
    return fail(kInboundLimit);
  }
  CADREM_ASSIGN(Message m, parse(f));
  // Checked before the request id, so either type ends the exchange whatever id it carries.
  if (m.type == MessageType::kRefresh || m.type == MessageType::kRestart) {
    close_locked();
    return fail(kRefreshRequiresNewSession);
  }
  // Handled before the id comparison because the creator learns its request id from the first
  // hello. A repeat gets the challenge once there is one; while approval is pending it gets
  // nothing.
  if (creator_ && m.type == MessageType::kHello) {
    if (m.request_id == request_id_ && view_.phase == Phase::kVerification) return retry_;
    if (view_.phase == Phase::kIdle) {
      CADREM_ASSIGN(Bytes nonce, decode(m.nonce, 16));
      request_id_ = m.request_id;
      nonce_ = SecretBytes(ByteView(nonce));
      view_.phase = Phase::kApproval;
    }
    return kNothing;
  }
  if (m.request_id != request_id_) return kNothing;
  return creator_ ? receive_creator(m) : receive_joiner(m, f);
}

Reply Exchange::receive_creator(const Message& m) {
  if (m.type == MessageType::kPakeInit) return creator_pake_init(m);
  if (m.type == MessageType::kPakeConfirm) return creator_pake_confirm(m);
  if (m.type == MessageType::kDeliveryAck) return creator_delivery_ack(m);
  // Types meant for the joiner, such as a challenge, end up here unanswered.
  return kNothing;
}

Reply Exchange::receive_joiner(const Message& m, ByteView raw) {
  if (m.type == MessageType::kChallenge) return joiner_challenge(m);
  if (m.type == MessageType::kPakeResponse) return joiner_pake_response(m);
  if (m.type == MessageType::kReject) return joiner_reject(m);
  if (m.type == MessageType::kDelivery) return joiner_delivery(m, raw);
  return kNothing;
}

Reply Exchange::creator_pake_init(const Message& m) {
  CADREM_ASSIGN(Bytes public_a, decode(m.public_message, 65));
  CADREM_TRY(pairingcrypto::validate_public_message(public_a));
  // A repeated init costs no attempt and gets the stored response. The same id with a different
  // public message is ignored, so an attempt cannot change its key midway.
  if (auto it = attempts_.find(m.attempt_id); it != attempts_.end()) {
    if (equal_bytes(it->second->public_a, public_a)) return it->second->response;
    return kNothing;
  }
  if (!winner_.empty() || view_.phase != Phase::kVerification || view_.attempts_remaining <= 0 ||
      attempts_.size() >= kMaxHeldAttempts) {
    return kNothing;
  }
  std::unique_ptr<pairingcrypto::Result> result;
  Bytes public_b;
  {
    CADREM_ASSIGN(auto participant,
                  pairingcrypto::start(pairingcrypto::Role::kB, scalar_, pake_context(aad_)));
    public_b = participant->public_message();
    auto finished = participant->finish(public_a);
    participant->destroy();
    if (!finished) return std::unexpected(std::move(finished).error());
    result = std::move(*finished);
  }
  // Counted at the init and not at the failed confirmation, so an attempt abandoned after the
  // response is spent as well. The first init takes the count from 4 to 3 even when its code is
  // right.
  --view_.attempts_remaining;
  PersistenceIntent intent;
  if (m.durable) intent = PersistenceIntent{true, m.expires_at};

  auto a = std::make_unique<Attempt>();
  a->id = m.attempt_id;
  // Has to read both public messages before the moves below empty them.
  a->transcript = transcript_with_intent(aad_, a->id, public_a, public_b, intent);
  a->public_a = std::move(public_a);
  a->public_b = std::move(public_b);
  a->confirmation = result->confirmation();
  a->result = std::move(result);
  // A copy for this attempt, since further inits may lower the shared count before its
  // confirmation arrives.
  a->remaining = view_.attempts_remaining;
  a->intent = intent;
  a->response = frame(MessageType::kPakeResponse, request_id_,
                      {{"attemptId", a->id}, {"publicMessage", encode(a->public_b)}});
  Bytes out = a->response;
  attempts_.emplace(a->id, std::move(a));
  return out;
}

Reply Exchange::creator_pake_confirm(const Message& m) {
  auto it = attempts_.find(m.attempt_id);
  if (it == attempts_.end()) return kNothing;
  Attempt& a = *it->second;
  CADREM_ASSIGN(Bytes confirmation, decode(m.confirmation, 32));
  // This attempt has been judged already: the same confirmation gets the stored answer and a
  // different one gets nothing, so each attempt allows one guess.
  if (!a.received.empty()) {
    if (proof_equal(a.received, confirmation)) return a.terminal;
    return kNothing;
  }
  // Only a round still open may answer: once exhausted the secret is gone, and a delivery of
  // it would carry nothing.
  if (!winner_.empty() || view_.phase != Phase::kVerification || !a.result) return kNothing;
  a.received = confirmation;
  auto key = a.result->verify(a.received);
  a.result.reset();

  if (!key) {
    // Uses the attempt's own count, so the attempt that took the last place is the one that
    // exhausts the exchange.
    const bool invalidated = a.remaining == 0;
    if (invalidated) {
      view_.phase = Phase::kExhausted;
      clear_secrets_locked();
    }
    Bytes proof = reject_proof(key_, a.transcript, a.received, a.remaining, invalidated);
    a.terminal = frame(MessageType::kReject, request_id_,
                       {{"attemptId", a.id},
                        {"attemptsRemaining", static_cast<int64_t>(a.remaining)},
                        {"invalidated", invalidated},
                        {"proof", encode(proof)}});
    return a.terminal;
  }

  remote_intent_ = a.intent;
  // The first 32 bytes seal the delivery and the next 32 key the acknowledgement proof.
  CADREM_ASSIGN(SecretBytes keys, application_keys(*key, a.transcript));
  CADREM_ASSIGN(crypto::AesGcm cipher, gcm(keys.view().subspan(0, 32)));
  CADREM_ASSIGN(Bytes iv, random(crypto::kGcmNonceSize));
  // The creator's intent travels only when both sides asked for persistence; otherwise the joiner
  // learns of none.
  const bool both = local_intent_.requested && a.intent.requested;
  SecretBytes plaintext = encode_delivery_payload(secret_, both ? &local_intent_ : nullptr);
  CADREM_ASSIGN(Bytes ciphertext, cipher.seal(iv, plaintext, a.transcript));
  plaintext.clear();
  // Computed now because the keys are gone once this method returns; the acknowledgement is later
  // compared with this stored value.
  a.ack = ack_proof(keys.view().subspan(32, 32), a.transcript, a.confirmation, iv, ciphertext);
  a.terminal = frame(MessageType::kDelivery, request_id_,
                     {{"attemptId", a.id},
                      {"confirmation", encode(a.confirmation)},
                      {"iv", encode(iv)},
                      {"ciphertext", encode(ciphertext)}});
  retry_ = a.terminal;
  // From here on no other attempt can start or be answered with a delivery.
  winner_ = a.id;
  view_.phase = Phase::kDelivering;
  return a.terminal;
}

Reply Exchange::creator_delivery_ack(const Message& m) {
  auto it = attempts_.find(m.attempt_id);
  if (it == attempts_.end() || winner_ != m.attempt_id || view_.phase != Phase::kDelivering) {
    return kNothing;
  }
  CADREM_ASSIGN(Bytes proof, decode(m.proof, 32));
  // A wrong proof changes nothing, so the real acknowledgement can still complete the exchange. A
  // repeat after completion finds no attempt and is ignored.
  if (!proof_equal(proof, it->second->ack)) return fail(kAckInvalid);
  view_.phase = Phase::kCompleted;
  clear_secrets_locked();
  destroy_attempts_locked();
  return kNothing;
}

Reply Exchange::joiner_challenge(const Message& m) {
  if (view_.phase != Phase::kWaiting) return kNothing;
  CADREM_ASSIGN(Bytes creator_nonce, decode(m.creator_nonce, 16));
  CADREM_ASSIGN(Bytes proof, decode(m.proof, 32));
  // Rebuilt from the received fields, so a changed nonce, mode or deadline gives a different
  // proof. The deadline is acted on only after that proof matches.
  Bytes aad = round_aad(request_id_, nonce_, creator_nonce, m.mode, m.deadline);
  Bytes expected = auth(key_, {as_bytes(kChallengeTag), aad});
  if (!proof_equal(proof, expected)) return fail(kChallengeInvalid);
  const WallTime announced{std::chrono::milliseconds(m.deadline)};
  if (announced <= clock_.now()) return fail(kInvitationExpired);
  if (announced < expires_) expires_ = announced;
  aad_ = std::move(aad);
  view_.mode = m.mode;
  view_.phase = Phase::kVerification;
  wipe_clear(retry_);
  // Capped by the announced deadline: a challenge read 2 s after approval asks for 182 s on the
  // creator's scale and gets 180 s, so both sides end together.
  set_deadline_locked(kStepLife);
  return kNothing;
}

Reply Exchange::joiner_pake_response(const Message& m) {
  auto it = attempts_.find(m.attempt_id);
  if (it == attempts_.end()) return kNothing;
  Attempt& a = *it->second;
  CADREM_ASSIGN(Bytes public_b, decode(m.public_message, 65));
  if (!a.public_b.empty()) {
    if (equal_bytes(a.public_b, public_b)) return a.response;
    return kNothing;
  }
  if (!a.participant) return kNothing;
  auto finished = a.participant->finish(public_b);
  // The participant serves for one response, even when finish fails; a repeat is answered from
  // public_b and response above.
  a.participant.reset();
  if (!finished) return std::unexpected(std::move(finished).error());
  a.result = std::move(*finished);
  a.public_b = std::move(public_b);
  a.confirmation = a.result->confirmation();
  a.transcript = transcript_with_intent(aad_, a.id, a.public_a, a.public_b, a.intent);
  a.response = frame(MessageType::kPakeConfirm, request_id_,
                     {{"attemptId", a.id}, {"confirmation", encode(a.confirmation)}});
  retry_ = a.response;
  return a.response;
}

Reply Exchange::joiner_reject(const Message& m) {
  auto it = attempts_.find(m.attempt_id);
  if (it == attempts_.end()) return kNothing;
  Attempt& a = *it->second;
  // Without a confirmation there is no transcript to check the proof against. The count must fall:
  // with 4 left a reject saying 3 is looked at, and with 3 left it is ignored.
  if (a.confirmation.empty() || m.attempts_remaining >= view_.attempts_remaining) return kNothing;
  CADREM_ASSIGN(Bytes proof, decode(m.proof, 32));
  Bytes expected = reject_proof(key_, a.transcript, a.confirmation,
                                static_cast<int>(m.attempts_remaining), m.invalidated);
  if (!proof_equal(proof, expected)) return fail(kRejectionInvalid);
  view_.attempts_remaining = static_cast<int>(m.attempts_remaining);
  view_.phase = m.invalidated ? Phase::kExhausted : Phase::kVerification;
  // Destroys the attempt that a refers to, so nothing below may use a.
  attempts_.erase(it);
  wipe_clear(retry_);
  return kNothing;
}

Reply Exchange::joiner_delivery(const Message& m, ByteView raw) {
  // Compares the whole frame because the attempt is erased once a delivery is accepted. retry_
  // still holds the acknowledgement, also after completion.
  if (!delivery_.empty() && equal_bytes(delivery_, raw)) return retry_;
  auto it = attempts_.find(m.attempt_id);
  if (it == attempts_.end() || !it->second->result) return kNothing;
  Attempt& a = *it->second;
  CADREM_ASSIGN(Bytes confirmation, decode(m.confirmation, 32));
  CADREM_ASSIGN(Bytes iv, decode(m.iv, 12));
  // A decoding failure is kept until the confirmation has been checked, so a frame wrong in both
  // respects reports the confirmation.
  auto ciphertext = decode(m.ciphertext, -1);
  auto key = a.result->verify(confirmation);
  a.result.reset();
  if (!key) {
    close_locked();
    return std::unexpected(std::move(key).error());
  }
  CADREM_ASSIGN(SecretBytes keys, application_keys(*key, a.transcript));
  CADREM_ASSIGN(crypto::AesGcm cipher, gcm(keys.view().subspan(0, 32)));
  if (!ciphertext || ciphertext->size() < 16 || ciphertext->size() > 2048) {
    close_locked();
    return fail(kDeliveryInvalid);
  }
  auto plaintext = cipher.open(iv, *ciphertext, a.transcript);
  if (!plaintext) {
    close_locked();
    return fail(kDeliveryInvalid);
  }
  auto payload = decode_delivery_payload(*plaintext);
  if (!payload) {
    close_locked();
    return std::unexpected(std::move(payload).error());
  }
  Bytes proof = ack_proof(keys.view().subspan(32, 32), a.transcript, confirmation, iv, *ciphertext);
  secret_ = std::move(payload->secret);
  remote_intent_ = payload->intent;
  // Keeps its own copy for recognising repeats, since raw is only a view of the caller's buffer.
  delivery_ = copy_frame(raw);
  // Not completed yet: the secret stays out of reach until sent reports this acknowledgement.
  view_.phase = Phase::kAcknowledging;
  retry_ = frame(MessageType::kDeliveryAck, request_id_,
                 {{"attemptId", a.id}, {"proof", encode(proof)}});
  attempts_.erase(it);
  return retry_;
}

void Exchange::sent(ByteView f) {
  std::lock_guard lock(mu_);
  if (closed_ || creator_ || view_.phase != Phase::kAcknowledging) return;
  // Only the exact acknowledgement counts, so reporting some earlier frame leaves the phase alone.
  if (equal_bytes(f, retry_)) view_.phase = Phase::kCompleted;
}

std::optional<Bytes> Exchange::retry() {
  std::lock_guard lock(mu_);
  if (!ready_locked() || retry_.empty()) return std::nullopt;
  return retry_;
}

Snapshot Exchange::state() {
  std::lock_guard lock(mu_);
  ignore_result(ready_locked(), "run for its effect on the phase, which the snapshot shows");
  Snapshot s = view_;
  // The deadline is kept outside view_, so it is filled in on the copy.
  s.deadline = deadline_;
  return s;
}

Result<Delivered> Exchange::take_secret_with_intent() {
  std::lock_guard lock(mu_);
  CADREM_TRY(ready_locked());
  if (creator_ || view_.phase != Phase::kCompleted || secret_.size() != 32) {
    return fail(kInvitationNotReady);
  }
  Delivered d{std::move(secret_), view_.mode, remote_intent_};
  // Makes the size check refuse a second call, whatever the move left behind.
  secret_.clear();
  return d;
}

Result<Delivered> Exchange::take_secret() {
  // The lock is taken inside this call; taking it here as well would deadlock, because mu_ is not
  // recursive.
  CADREM_ASSIGN(Delivered d, take_secret_with_intent());
  d.intent = PersistenceIntent{};
  return d;
}

PersistenceIntent Exchange::remote_intent() {
  std::lock_guard lock(mu_);
  // The creator stores the intent before its delivery is acknowledged, so it is held back until
  // completion. After closing, the result is empty again.
  if (view_.phase != Phase::kCompleted) return {};
  return remote_intent_;
}

}  // namespace cadrem::shortpairing
