/*
 * Runs both ends of a signed three-message exchange over a Channel and turns the result into a
 * Grant on each side. The provider sends an offer, the joiner answers with an accept that repeats
 * its terms, and the provider sends the accept back as an ack under its own signature. Each
 * received message passes its validate function before its contents are used, and expiry is tested
 * again after waiting on the peer. A refusal takes a shorter path: an unsigned decline goes out
 * and returns as a decline-ack. The helpers keep no state between calls; clocks and randomness
 * come in through Environment.
 */
#include "pairing/savedconnection/enrollment.h"

#include "core/encoding.h"
#include "crypto/crypto.h"
#include "pairing/savedconnection/errors.h"
#include "pairing/savedconnection/messages.h"
#include "pairing/savedconnection/transport.h"

namespace cadrem::savedconnection {
namespace {

// Zero means no expiry, and the expiry second itself already counts as expired: with expires_at
// 1000, a now of 999 passes and 1000 does not.
bool expired(int64_t expires_at, int64_t now) { return expires_at != 0 && now >= expires_at; }

// A failed draw surfaces as kErrProtocol, with the original error passed along as its cause.
Result<SecretBytes> draw_or_protocol(EntropySource& random, size_t n) {
  auto r = draw(random, n);
  if (!r) return fail_wrap(kErrProtocol, r.error());
  return r;
}

// Call this after the other fields are final. The receiver rebuilds the signed input from the
// message it decoded, so a signed field changed afterwards makes verification fail.
Status sign_message(EnrollmentMessage& m, ByteView identity) {
  CADREM_ASSIGN(m.signature, sign(identity, enrollment_sign_input(m).view()));
  return {};
}

bool verifies(const EnrollmentMessage& m, ByteView public_key) {
  return crypto::ed25519_verify(public_key, enrollment_sign_input(m).view(), m.signature.view());
}

Status send_enrollment(const Context& ctx, Channel& channel, const EnrollmentMessage& m) {
  return send_message(ctx, channel, encode(m).view(), kMaxMessageSize);
}

// `kind` empty takes any type (the provider's answer may be an accept or a decline).
Result<EnrollmentMessage> receive_enrollment(const Context& ctx, Channel& channel,
                                             std::string_view kind) {
  auto text = receive_message(ctx, channel);
  // Transport failures go through auth_error, while text that does not decode or has the wrong
  // type becomes kErrProtocol.
  if (!text) return std::unexpected(auth_error(text.error()));
  EnrollmentMessage m;
  if (!decode(text->view(), m)) return fail(kErrProtocol);
  if (!kind.empty() && m.type != kind) return fail(kErrProtocol);
  return m;
}

// Checks that need no identity, shared by accepting and declining. Sizes are tested before the
// signature, so verification gets a 32-byte key. That key comes from the offer itself, so a good
// signature shows only that the sender holds the matching private key.
Status validate_offer_common(const EnrollmentMessage& offer, std::string_view feature,
                             int64_t now) {
  if (offer.version != 1 || offer.type != "offer" || offer.provider_action != "provide" ||
      !offer.joiner_action.empty())
    return fail(kErrProtocol);
  if (!valid_grant_id(offer.id)) return fail(kErrProtocol);
  if (offer.feature != feature || !valid_feature(offer.feature) ||
      offer.provider_endpoint_digest.size() != 32)
    return fail(kErrAuthentication);
  if (offer.secret.size() != 32 || offer.provider_public_key.size() != 32 ||
      offer.provider_nonce.size() != 32)
    return fail(kErrProtocol);
  // With created_at 100 and expires_at 200, the offer passes at 199 and fails at 200. With both at
  // 100 it fails at whatever time it is read, since a bounded offer must have a lifetime above
  // zero.
  if (offer.created_at <= 0 || offer.expires_at < 0 ||
      (offer.expires_at != 0 && (offer.created_at >= offer.expires_at || now >= offer.expires_at)))
    return fail(kErrExpired);
  if (!verifies(offer, offer.provider_public_key)) return fail(kErrAuthentication);
  return {};
}

// Adds the one check that needs the joiner's identity: an offer bearing the joiner's own key is
// refused, so a device cannot enrol with itself.
Status validate_offer(const EnrollmentMessage& offer, std::string_view feature, int64_t now,
                      ByteView own_public) {
  CADREM_TRY(validate_offer_common(offer, feature, now));
  if (same(offer.provider_public_key, own_public)) return fail(kErrAuthentication);
  return {};
}

Status validate_accept(const EnrollmentMessage& a, const EnrollmentMessage& offer,
                       std::string_view feature, ByteView own_public) {
  if (a.version != 1 || a.type != "accept" || a.provider_action != "provide" ||
      a.joiner_action != "join")
    return fail(kErrProtocol);
  // The accept must repeat the offer's id, times, secret and provider digest, and name this device
  // as provider. The && chain stops at the first mismatch, so the signature check comes last and
  // runs only once the joiner key is known to be 32 bytes and not our own.
  bool ok = a.id == offer.id && a.feature == feature && a.created_at == offer.created_at &&
            a.expires_at == offer.expires_at && a.joiner_expires_at == 0 &&
            same(a.secret, offer.secret) && same(a.provider_public_key, own_public) &&
            same(a.provider_endpoint_digest, offer.provider_endpoint_digest) &&
            a.joiner_endpoint_digest.size() == 32 && a.joiner_public_key.size() == 32 &&
            a.provider_nonce.size() == 32 && a.joiner_nonce.size() == 32 &&
            !same(a.joiner_public_key, own_public) && verifies(a, a.joiner_public_key);
  return ok ? Status{} : fail(kErrAuthentication);
}

// Compares the agreed terms and leaves out type, version and signature, because an ack differs
// from its accept in type and signature. A new field in the terms must be added here too, or a
// change to it in the ack goes unnoticed.
bool same_enrollment(const EnrollmentMessage& a, const EnrollmentMessage& b) {
  return a.id == b.id && a.feature == b.feature && a.provider_action == b.provider_action &&
         a.joiner_action == b.joiner_action &&
         same(a.provider_endpoint_digest, b.provider_endpoint_digest) &&
         same(a.joiner_endpoint_digest, b.joiner_endpoint_digest) && a.created_at == b.created_at &&
         a.expires_at == b.expires_at && a.joiner_expires_at == b.joiner_expires_at &&
         same(a.secret, b.secret) && same(a.provider_public_key, b.provider_public_key) &&
         same(a.joiner_public_key, b.joiner_public_key) &&
         same(a.provider_nonce, b.provider_nonce) && same(a.joiner_nonce, b.joiner_nonce);
}

// The ack must carry the accept's terms unchanged and verify under the key from the offer, which
// ties it to the party that made the offer.
Status validate_ack(const EnrollmentMessage& ack, const EnrollmentMessage& accept,
                    const EnrollmentMessage& offer) {
  bool ok = ack.type == "ack" && ack.version == 1 && same_enrollment(ack, accept) &&
            same(ack.provider_public_key, offer.provider_public_key) &&
            verifies(ack, offer.provider_public_key);
  return ok ? Status{} : fail(kErrAuthentication);
}

// A decline has no signature; it is tied to the offer by id, feature and the offer's nonce. Every
// other field must be empty or zero, so no secret, key or digest travels back in a refusal.
Status validate_decline(const EnrollmentMessage& d, const EnrollmentMessage& offer) {
  bool ok = d.type == "decline" && d.version == 1 && d.id == offer.id &&
            d.feature == offer.feature && d.provider_action == "provide" &&
            d.joiner_action == "join" && same(d.provider_nonce, offer.provider_nonce) &&
            d.secret.empty() && d.provider_endpoint_digest.empty() &&
            d.joiner_endpoint_digest.empty() && d.provider_public_key.empty() &&
            d.joiner_public_key.empty() && d.joiner_nonce.empty() && d.signature.empty() &&
            d.created_at == 0 && d.expires_at == 0 && d.joiner_expires_at == 0;
  return ok ? Status{} : fail(kErrProtocol);
}

Result<Grant> enroll_provider(const Context& ctx, Channel& channel, ByteView identity,
                              std::string_view feature, std::string_view endpoint,
                              int64_t expires_at, int64_t now, const Clock& clock,
                              EntropySource& random) {
  // Sixteen random bytes become an id of 32 hex characters.
  CADREM_ASSIGN(SecretBytes id, draw_or_protocol(random, 16));
  // From here on the secret lives only in wiping buffers, so every failure leaves none behind.
  CADREM_ASSIGN(SecretBytes secret, draw_or_protocol(random, 32));
  CADREM_ASSIGN(SecretBytes nonce, draw_or_protocol(random, 32));

  EnrollmentMessage offer;
  offer.type = "offer";
  offer.version = 1;
  offer.id = hex_encode(id.view());
  offer.secret = Blob(secret.view());
  offer.feature = std::string(feature);
  offer.provider_action = "provide";
  offer.provider_endpoint_digest = Blob(endpoint_digest(endpoint));
  // This is the time enroll tested against expires_at, so a bounded offer has created_at below
  // expires_at, as the joiner requires. Both grants end up with this value.
  offer.created_at = now;
  offer.expires_at = expires_at;
  offer.provider_public_key = Blob(own_public_key(identity));
  offer.provider_nonce = Blob(nonce.view());
  CADREM_TRY(sign_message(offer, identity));
  CADREM_TRY(send_enrollment(ctx, channel, offer));

  CADREM_ASSIGN(EnrollmentMessage answer, receive_enrollment(ctx, channel, ""));
  if (answer.type == "decline") {
    CADREM_TRY(validate_decline(answer, offer));
    // Only the type changes in the echo, so the joiner can run the same decline checks on it. This
    // side then ends with kErrDeclined.
    EnrollmentMessage echo = answer;
    echo.type = "decline-ack";
    CADREM_TRY(send_enrollment(ctx, channel, echo));
    return fail(kErrDeclined);
  }
  CADREM_TRY(validate_accept(answer, offer, feature, own_public_key(identity)));
  // The clock is read anew because the wait for the answer may have outlasted the grant; an
  // expired one gets no ack.
  if (expired(expires_at, clock.unix_seconds())) return fail(kErrExpired);

  // Starting from the joiner's answer keeps all terms identical for validate_ack. The copied
  // signature is the joiner's, so signing must follow the type change and replace it.
  EnrollmentMessage ack = answer;
  ack.type = "ack";
  CADREM_TRY(sign_message(ack, identity));
  CADREM_TRY(send_enrollment(ctx, channel, ack));
  if (expired(expires_at, clock.unix_seconds())) return fail(kErrExpired);

  Grant g;
  g.id = offer.id;
  g.feature = std::string(feature);
  g.action = "provide";
  g.endpoint = std::string(endpoint);
  g.peer_public_key = SecretBytes(answer.joiner_public_key.view());
  g.secret = std::move(secret);
  g.created_at = now;
  g.expires_at = expires_at;
  g.pending = true;
  return g;
}

// Takes id, secret and both times from the offer, so the two grants agree on them; only the nonce,
// key and endpoint digest are the joiner's own.
Result<Grant> enroll_joiner(const Context& ctx, Channel& channel, ByteView identity,
                            std::string_view feature, std::string_view endpoint, const Clock& clock,
                            EntropySource& random) {
  CADREM_ASSIGN(EnrollmentMessage offer, receive_enrollment(ctx, channel, "offer"));
  CADREM_TRY(validate_offer(offer, feature, clock.unix_seconds(), own_public_key(identity)));
  CADREM_ASSIGN(SecretBytes nonce, draw_or_protocol(random, 32));

  EnrollmentMessage accept;
  accept.type = "accept";
  accept.version = 1;
  accept.id = offer.id;
  accept.secret = offer.secret;
  accept.feature = std::string(feature);
  accept.provider_action = offer.provider_action;
  accept.joiner_action = "join";
  accept.provider_endpoint_digest = offer.provider_endpoint_digest;
  accept.joiner_endpoint_digest = Blob(endpoint_digest(endpoint));
  accept.created_at = offer.created_at;
  accept.expires_at = offer.expires_at;
  accept.provider_public_key = offer.provider_public_key;
  accept.joiner_public_key = Blob(own_public_key(identity));
  accept.provider_nonce = offer.provider_nonce;
  accept.joiner_nonce = Blob(nonce.view());
  CADREM_TRY(sign_message(accept, identity));
  CADREM_TRY(send_enrollment(ctx, channel, accept));

  CADREM_ASSIGN(EnrollmentMessage ack, receive_enrollment(ctx, channel, "ack"));
  CADREM_TRY(validate_ack(ack, accept, offer));
  // Tested again after the wait for the ack, this time on the joiner's clock; an offer with expiry
  // 0 passes.
  if (expired(offer.expires_at, clock.unix_seconds())) return fail(kErrExpired);

  Grant g;
  g.id = offer.id;
  g.feature = std::string(feature);
  g.action = "join";
  g.endpoint = std::string(endpoint);
  g.peer_public_key = SecretBytes(offer.provider_public_key.view());
  g.secret = SecretBytes(offer.secret.view());
  g.created_at = offer.created_at;
  g.expires_at = offer.expires_at;
  return g;
}

}  // namespace

Result<Grant> enroll(const Context& ctx, Channel& channel, ByteView identity,
                     std::string_view feature, std::string_view action, std::string_view endpoint,
                     int64_t expires_at, const Environment& env) {
  const Clock& clock = env.wall;
  EntropySource& random = env.random;
  CADREM_TRY(validate_identity(identity));
  if (!valid_feature(feature) || (action != "provide" && action != "join") ||
      !valid_endpoint(endpoint))
    return fail(kErrInvalidGrant);
  // Branches off before the expiry check, so expires_at has no effect on a joiner, even when
  // negative.
  if (action == "join")
    return enroll_joiner(ctx, channel, identity, feature, endpoint, clock, random);
  // One reading serves both the expiry check and the offer's creation time, so the two cannot
  // disagree.
  int64_t now = clock.unix_seconds();
  if (expires_at < 0 || expired(expires_at, now)) return fail(kErrExpired);
  return enroll_provider(ctx, channel, identity, feature, endpoint, expires_at, now, clock, random);
}

Status decline_enrollment(const Context& ctx, Channel& channel, std::string_view feature,
                          const Environment& env) {
  if (!valid_feature(feature)) return fail(kErrInvalidGrant);
  // One time limit covers all three messages, so a slow offer leaves less time for the echo.
  auto [op, cancel] = Context::with_timeout(ctx, kOperationTimeout, env.steady);
  CancelOnExit end(cancel);

  CADREM_ASSIGN(EnrollmentMessage offer, receive_enrollment(op, channel, "offer"));
  // The common checks are used because no identity is passed in to compare keys with.
  CADREM_TRY(validate_offer_common(offer, feature, env.wall.unix_seconds()));

  // Fields not set here must stay empty or zero, or validate_decline rejects the message on the
  // provider's side.
  EnrollmentMessage decline;
  decline.type = "decline";
  decline.version = 1;
  decline.id = offer.id;
  decline.feature = offer.feature;
  decline.provider_action = "provide";
  decline.joiner_action = "join";
  decline.provider_nonce = offer.provider_nonce;
  CADREM_TRY(send_enrollment(op, channel, decline));

  CADREM_ASSIGN(EnrollmentMessage echo, receive_enrollment(op, channel, "decline-ack"));
  // Restoring the type lets validate_decline check the echo too. Success therefore means the
  // provider received the refusal and sent it back intact.
  echo.type = "decline";
  return validate_decline(echo, offer);
}

}  // namespace cadrem::savedconnection
