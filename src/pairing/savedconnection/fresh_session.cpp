/*
 * Derives a 32-byte key with a peer in two rounds: signed hellos first, then signed confirmations
 * that also prove knowledge of the key. In both rounds this side sends before it reads, so either
 * device may start first. Identity and grant are checked before the first frame leaves, and the
 * grant is checked again before the key is returned.
 */
#include "pairing/savedconnection/fresh_session.h"

#include "core/json.h"
#include "crypto/crypto.h"
#include "pairing/savedconnection/authentication.h"
#include "pairing/savedconnection/errors.h"
#include "pairing/savedconnection/messages.h"
#include "pairing/savedconnection/transport.h"

namespace cadrem::savedconnection {
namespace {

using crypto::constant_time_equal;

// The size limit is the one read_fresh applies, so an oversized message fails here instead of
// being refused by the peer.
template <typename M>
Status send_fresh(const Context& ctx, FreshTransport& transport, const M& m) {
  SecretBytes text = encode(m);
  if (text.size() > kMaxFreshMessageSize) return fail(kErrProtocol);
  return transport.send_frame(ctx, text.view());
}

// Sorts bad frames into two codes: an empty, oversized or undecodable frame means the peer speaks
// something else (kVersionRequired), while a complete message with more text behind it is
// kErrProtocol.
template <typename M>
Result<M> read_fresh(const Context& ctx, FreshTransport& transport) {
  auto frame = pop_message(ctx, transport.incoming_frames());
  if (!frame) return std::unexpected(frame.error());
  if (frame->empty() || frame->size() > kMaxFreshMessageSize) return fail(kVersionRequired);
  M m;
  if (auto r = decode(*frame, m); !r) {
    if (r.error().is(json::kTrailing)) return fail(kErrProtocol);
    return fail(kVersionRequired);
  }
  return m;
}

}  // namespace

Result<SecretBytes> fresh_session_key(const Context& ctx, FreshTransport& transport,
                                      ByteView identity, const Grant& grant,
                                      const Environment& env) {
  CADREM_TRY(validate_identity(identity));
  CADREM_TRY(validate_grant(grant));
  CADREM_TRY(grant_usable(grant, env.wall.unix_seconds()));
  ByteView own_public = own_public_key(identity);
  ByteView peer_public = grant.peer_public_key.view();
  if (constant_time_equal(peer_public, own_public)) return fail(kErrAuthentication);
  // One timeout covers both rounds, not each read. It derives from ctx, so an earlier deadline of
  // the caller still ends the exchange.
  auto [op, cancel] = Context::with_timeout(ctx, kOperationTimeout, env.steady);
  CancelOnExit end(cancel);

  crypto::X25519KeyPair ephemeral = crypto::x25519_generate();
  CADREM_ASSIGN(SecretBytes nonce, draw(env.random, 32));
  const bool provider = grant.action == "provide";
  // validate_grant admits only "provide" and "join", so a grant that is not the provider's is the
  // joiner's.
  const std::string counterpart = provider ? "join" : "provide";

  FreshHello hello;
  hello.protocol = std::string(kFreshProtocol);
  hello.grant_id = grant.id;
  hello.feature = grant.feature;
  hello.action = grant.action;
  hello.identity = Blob(own_public);
  hello.peer_identity = Blob(peer_public);
  hello.ephemeral = Blob(ephemeral.public_key);
  hello.nonce = Blob(nonce.view());
  // The signed input leaves the signature out but covers the fields set above, so they must be
  // final by this line.
  CADREM_ASSIGN(hello.signature, sign(identity, hello_input(hello).view()));
  CADREM_TRY(send_fresh(op, transport, hello));

  CADREM_ASSIGN(FreshHello peer, read_fresh<FreshHello>(op, transport));
  // The signature is verified with the key from the grant, not one the peer supplies. A nonce or
  // ephemeral equal to our own is refused as a reflection even when correctly signed.
  bool ok = peer.protocol == kFreshProtocol && peer.grant_id == grant.id &&
            peer.feature == grant.feature && peer.action == counterpart &&
            same(peer.identity, peer_public) && peer.peer_identity.size() == 32 &&
            same(peer.peer_identity, own_public) && peer.ephemeral.size() == 32 &&
            peer.nonce.size() == 32 && !same(peer.nonce, nonce.view()) &&
            !same(peer.ephemeral, ephemeral.public_key) && peer.signature.size() == 64 &&
            crypto::ed25519_verify(peer_public, hello_input(peer).view(), peer.signature.view());
  if (!ok) return fail(kErrAuthentication);

  auto shared = crypto::x25519(ephemeral.private_key.view(), peer.ephemeral.view());
  if (!shared) return fail(kErrAuthentication);
  SecretBytes ikm = std::move(*shared);
  // The order matters on both sides: exchange result first, then the grant's secret. The
  // transcript likewise puts the provider's hello first, whichever side runs this.
  ikm.append(grant.secret.view());
  const FreshHello& first = provider ? hello : peer;
  const FreshHello& second = provider ? peer : hello;
  auto transcript = crypto::sha256(transcript_input(first, second).view());
  auto key = crypto::hkdf_sha256(ikm.view(), transcript, as_bytes(kFreshKeyInfo), 32);
  ikm.clear();
  if (!key) return std::unexpected(key.error());

  FreshConfirmation confirmation;
  confirmation.protocol = std::string(kFreshProtocol);
  confirmation.action = grant.action;
  confirmation.transcript = Blob(transcript);
  {
    SecretBytes input = confirmation_input(grant.action, transcript);
    CADREM_ASSIGN(confirmation.signature, sign(identity, input.view()));
    auto proof = crypto::hmac_sha256(key->view(), input.view());
    confirmation.proof = Blob(proof);
    secure_wipe(proof.data(), proof.size());
  }
  CADREM_TRY(send_fresh(op, transport, confirmation));

  CADREM_ASSIGN(FreshConfirmation theirs, read_fresh<FreshConfirmation>(op, transport));
  // Built from our own transcript and the other role, so the peer's signature and proof must match
  // what this side saw.
  SecretBytes their_input = confirmation_input(counterpart, transcript);
  auto expected_proof = crypto::hmac_sha256(key->view(), their_input.view());
  WipeOnExit wipe_proof(expected_proof);
  ok = theirs.protocol == kFreshProtocol && theirs.action == counterpart &&
       theirs.transcript.size() == 32 && same(theirs.transcript, transcript) &&
       theirs.signature.size() == 64 &&
       crypto::ed25519_verify(peer_public, their_input.view(), theirs.signature.view()) &&
       same(theirs.proof, expected_proof);
  if (!ok) return fail(kErrAuthentication);

  // A grant whose expiry fell during the exchange yields no key.
  CADREM_TRY(grant_usable(grant, env.wall.unix_seconds()));
  // The deadline may pass after the last frame was read; the key is then withheld too.
  if (auto e = op.err()) return std::unexpected(*e);
  return std::move(*key);
}

}  // namespace cadrem::savedconnection
