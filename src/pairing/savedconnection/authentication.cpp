/*
 * Proves two holders of matching grants to each other, with the same code serving both roles. Each
 * side sends a signed challenge with its own nonce, reads the peer's, then sends a signed response
 * carrying both nonces and reads the peer's. Both rounds send before they read, so neither side
 * waits for the other to begin. Received fields must agree with the local grant, and the signature
 * must verify under the key that grant names. The first failure ends the run.
 */
#include "pairing/savedconnection/authentication.h"

#include "crypto/crypto.h"
#include "pairing/savedconnection/errors.h"
#include "pairing/savedconnection/messages.h"
#include "pairing/savedconnection/transport.h"

namespace cadrem::savedconnection {
namespace {

using crypto::constant_time_equal;

// The views own nothing, so what they point into must outlive them; own_nonce, for one, points
// into a buffer local to authenticate().
struct Roles {
  bool provider;
  ByteView own_public;
  ByteView peer_public;
  ByteView own_nonce;
};

// A message of the wrong type ends here with kErrProtocol, before its fields or signature are
// looked at.
Result<AuthMessage> receive_auth(const Context& ctx, Channel& channel, std::string_view kind) {
  auto text = receive_message(ctx, channel);
  if (!text) return std::unexpected(auth_error(text.error()));
  AuthMessage m;
  if (!decode(text->view(), m) || m.type != kind) return fail(kErrProtocol);
  return m;
}

Status send_auth(const Context& ctx, Channel& channel, const AuthMessage& m) {
  auto r = send_message(ctx, channel, encode(m).view(), kMaxMessageSize);
  if (!r) return std::unexpected(auth_error(r.error()));
  return {};
}

// Checks the signature over input rebuilt from the decoded fields, not over the text as received.
bool verifies(const AuthMessage& m, ByteView public_key) {
  return crypto::ed25519_verify(public_key, auth_sign_input(m).view(), m.signature.view());
}

bool names_grant(const AuthMessage& m, const Grant& g) {
  return m.version == 1 && m.operation == kAuthOperation && m.id == g.id && m.feature == g.feature;
}

Status validate_peer_challenge(const AuthMessage& c, const Grant& g, ByteView digest,
                               const Roles& r) {
  bool ok = names_grant(c, g) && same(c.secret_digest, digest) && c.signature.size() == 64 &&
            c.type == "challenge" && c.provider_action == "provide" && c.joiner_action == "join" &&
            c.provider_public_key.size() == 32 && c.joiner_public_key.size() == 32;
  if (ok && r.provider) {
    // The peer is the joiner here, so only the joiner nonce may be present. Comparing it with our
    // own nonce refuses a peer that sends ours back.
    ok = c.provider_nonce.empty() && c.joiner_nonce.size() == 32 &&
         same(c.joiner_public_key, r.peer_public) && same(c.provider_public_key, r.own_public) &&
         !same(c.joiner_nonce, r.own_nonce);
  } else if (ok) {
    ok = c.provider_nonce.size() == 32 && c.joiner_nonce.empty() &&
         same(c.provider_public_key, r.peer_public) && same(c.joiner_public_key, r.own_public) &&
         !same(c.provider_nonce, r.own_nonce);
  }
  return ok && verifies(c, r.peer_public) ? Status{} : fail(kErrAuthentication);
}

// `own` is the response this side has just sent. It already holds both keys and both nonces, so
// the peer's must match it field by field.
Status validate_peer_response(const AuthMessage& p, const AuthMessage& own, const Grant& g,
                              ByteView digest, const Roles& r) {
  bool ok = p.type == "response" && names_grant(p, g) && same(p.secret_digest, digest) &&
            same(p.provider_public_key, own.provider_public_key) &&
            same(p.joiner_public_key, own.joiner_public_key) &&
            same(p.provider_nonce, own.provider_nonce) && same(p.joiner_nonce, own.joiner_nonce) &&
            p.signature.size() == 64;
  if (ok && r.provider) {
    ok = same(p.joiner_public_key, r.peer_public) && same(p.provider_nonce, r.own_nonce);
  } else if (ok) {
    ok = same(p.provider_public_key, r.peer_public) && same(p.joiner_nonce, r.own_nonce);
  }
  return ok && verifies(p, r.peer_public) ? Status{} : fail(kErrAuthentication);
}

}  // namespace

Status grant_usable(const Grant& grant, int64_t now) {
  // The order decides the code: a grant both revoked and paused reports kErrRevoked.
  if (grant.revoked) return fail(kErrRevoked);
  if (grant.paused) return fail(kErrPaused);
  if (grant_expired(grant, now)) return fail(kErrExpired);
  return {};
}

Status authenticate(const Context& ctx, Channel& channel, ByteView identity, const Grant& grant,
                    const Environment& env) {
  CADREM_TRY(validate_identity(identity));
  CADREM_TRY(validate_grant(grant));
  CADREM_TRY(grant_usable(grant, env.wall.unix_seconds()));
  auto [op, cancel] = Context::with_timeout(ctx, kOperationTimeout, env.steady);
  CancelOnExit end(cancel);

  Roles roles{
      grant.action == "provide", own_public_key(identity), grant.peer_public_key.view(), {}};
  // With equal keys, this device's own signatures would pass as the peer's.
  if (constant_time_equal(roles.peer_public, roles.own_public)) return fail(kErrAuthentication);
  // The peer's response must repeat this nonce, which ties that response to this run.
  CADREM_ASSIGN(SecretBytes nonce, draw(env.random, 32));
  roles.own_nonce = nonce.view();
  auto digest = crypto::sha256(grant.secret.view());

  AuthMessage challenge;
  challenge.type = "challenge";
  challenge.version = 1;
  challenge.operation = std::string(kAuthOperation);
  challenge.id = grant.id;
  challenge.feature = grant.feature;
  challenge.provider_action = "provide";
  challenge.joiner_action = "join";
  // Keys are placed by role, not by sender, so both devices fill these fields alike and can
  // compare them directly. The nonce of the other role stays empty.
  challenge.provider_public_key = Blob(roles.provider ? roles.own_public : roles.peer_public);
  challenge.joiner_public_key = Blob(roles.provider ? roles.peer_public : roles.own_public);
  (roles.provider ? challenge.provider_nonce : challenge.joiner_nonce) = Blob(nonce.view());
  challenge.secret_digest = Blob(digest);
  CADREM_ASSIGN(challenge.signature, sign(identity, auth_sign_input(challenge).view()));
  CADREM_TRY(send_auth(op, channel, challenge));

  CADREM_ASSIGN(AuthMessage peer_challenge, receive_auth(op, channel, "challenge"));
  CADREM_TRY(validate_peer_challenge(peer_challenge, grant, digest, roles));

  // The copy still holds the challenge's signature when its sign input is built, so
  // auth_sign_input() must not depend on that field.
  AuthMessage response = challenge;
  response.type = "response";
  if (roles.provider)
    response.joiner_nonce = peer_challenge.joiner_nonce;
  else
    response.provider_nonce = peer_challenge.provider_nonce;
  CADREM_ASSIGN(response.signature, sign(identity, auth_sign_input(response).view()));
  CADREM_TRY(send_auth(op, channel, response));

  CADREM_ASSIGN(AuthMessage peer_response, receive_auth(op, channel, "response"));
  return validate_peer_response(peer_response, response, grant, digest, roles);
}

}  // namespace cadrem::savedconnection
