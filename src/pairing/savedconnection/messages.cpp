/*
 * Turns four message records into canonical JSON and back, and builds from that JSON the labelled
 * byte strings that signatures, transcripts and proofs cover. Encoding writes the members in a
 * fixed order through the put overloads; decoding hands decode_record a table that ties each key
 * to a field of the caller's record. The sign and hello inputs copy the record, clear its
 * signature and encode it again, so signer and verifier agree only while key order, omissions and
 * null form stay the same on both ends. No state is kept between calls.
 */
#include "pairing/savedconnection/messages.h"

#include "core/encoding.h"
#include "core/json.h"
#include "crypto/crypto.h"

namespace cadrem::savedconnection {
namespace {

constexpr bool kOmitEmpty = true;

void put(json::Writer& w, std::string_view key, std::string_view v, bool omit = false) {
  if (omit && v.empty()) return;
  w.key(key).string(v);
}
// Zero counts as empty here: a joinerExpiresAt of 0 is left out, and decoding a message without
// the key leaves the field's default of 0, so the record survives a round trip.
void put(json::Writer& w, std::string_view key, int64_t v, bool omit = false) {
  if (omit && v == 0) return;
  w.key(key).number(v);
}
// Has no omit argument, so a version of 0 is still written, as 0.
void put(json::Writer& w, std::string_view key, uint8_t v) {
  w.key(key).number(static_cast<uint64_t>(v));
}
// With omit set, an absent and a present but empty Blob both vanish. Without it they differ in the
// signed bytes: absent gives null, present but empty gives "".
void put(json::Writer& w, std::string_view key, const Blob& b, bool omit = false) {
  if (omit && b.empty()) return;
  w.key(key);
  if (b.present())
    w.base64(b.view());
  else
    w.null();
}

// Keeps null apart from an empty string: null resets b to absent, while a string makes it present
// even if it decodes to no bytes. If the read fails, b keeps its former value.
Status read_blob(json::Reader& r, Blob& b) {
  if (r.try_null()) {
    b = Blob();
    return {};
  }
  // The bytes pass through a SecretBytes because the field may be the enrolment secret; Blob then
  // takes its own copy.
  SecretBytes raw;
  CADREM_TRY(json::read_base64_secret(r, raw));
  b = Blob(raw.view());
  return {};
}

// The returned reader holds a reference to target, so the record must outlive the decode call that
// uses the table.
template <typename T>
json::Field field(std::string_view name, T& target) {
  return {name, [&target](json::Reader& r) { return json::read(r, target); }};
}
// For a Blob, overload resolution prefers this non-template to the template above, which sends
// byte fields through read_blob.
json::Field field(std::string_view name, Blob& target) {
  return {name, [&target](json::Reader& r) { return read_blob(r, target); }};
}

// A top-level null decodes to the empty record, as an absent object would.
Status decode_record(ByteView text, const std::vector<json::Field>& fields) {
  return json::decode_strict(text, [&](json::Reader& r) -> Status {
    // The record keeps the values it came with, so a caller who expects an empty one has to pass a
    // newly built one.
    if (r.try_null()) return {};
    return json::read_object(r, fields);
  });
}

// Nothing separates label and body, so the label itself must set the uses apart: the enrolment and
// authentication labels differ and neither begins with the other, which keeps a signature for one
// from fitting the other.
SecretBytes labelled(std::string_view label, const SecretBytes& body) {
  SecretBytes out;
  out.reserve(label.size() + body.size());
  out.append(as_bytes(label));
  out.append(body.view());
  return out;
}

// The zero byte ends the domain, so one domain cannot run into the value or pass for the start of
// a longer one. For "hello" the value begins after 24 + 5 + 1 = 30 bytes.
SecretBytes fresh_input(std::string_view domain, ByteView value) {
  SecretBytes out;
  out.reserve(kFreshLabel.size() + domain.size() + 1 + value.size());
  out.append(as_bytes(kFreshLabel));
  out.append(as_bytes(domain));
  out.push_back(0x00);
  out.append(value);
  return out;
}

}  // namespace

// The order of these calls is the order of the signed bytes; moving, renaming or re-flagging a
// member breaks signatures with a peer that keeps the old form. Optional joiner members vanish
// while empty, but an absent signature is written as null.
SecretBytes encode(const EnrollmentMessage& m) {
  json::Writer w;
  w.begin_object();
  put(w, "type", m.type);
  put(w, "version", m.version);
  put(w, "id", m.id);
  put(w, "secret", m.secret, kOmitEmpty);
  put(w, "feature", m.feature);
  put(w, "providerAction", m.provider_action);
  put(w, "joinerAction", m.joiner_action, kOmitEmpty);
  put(w, "providerEndpointDigest", m.provider_endpoint_digest);
  put(w, "joinerEndpointDigest", m.joiner_endpoint_digest, kOmitEmpty);
  put(w, "createdAt", m.created_at);
  put(w, "expiresAt", m.expires_at);
  put(w, "joinerExpiresAt", m.joiner_expires_at, kOmitEmpty);
  put(w, "providerPublicKey", m.provider_public_key);
  put(w, "joinerPublicKey", m.joiner_public_key, kOmitEmpty);
  put(w, "providerNonce", m.provider_nonce);
  put(w, "joinerNonce", m.joiner_nonce, kOmitEmpty);
  put(w, "signature", m.signature);
  w.end_object();
  return w.take_secret();
}

// Unlike in enrolment, joinerAction is written even when empty; here the two nonces are the
// members that may be left out.
SecretBytes encode(const AuthMessage& m) {
  json::Writer w;
  w.begin_object();
  put(w, "type", m.type);
  put(w, "version", m.version);
  put(w, "operation", m.operation);
  put(w, "id", m.id);
  put(w, "feature", m.feature);
  put(w, "providerAction", m.provider_action);
  put(w, "joinerAction", m.joiner_action);
  put(w, "providerPublicKey", m.provider_public_key);
  put(w, "joinerPublicKey", m.joiner_public_key);
  put(w, "providerNonce", m.provider_nonce, kOmitEmpty);
  put(w, "joinerNonce", m.joiner_nonce, kOmitEmpty);
  put(w, "secretDigest", m.secret_digest);
  put(w, "signature", m.signature);
  w.end_object();
  return w.take_secret();
}

// The signature is omitted when empty, so an unsigned hello has no such key at all, where the
// enrolment and authentication records carry null.
SecretBytes encode(const FreshHello& m) {
  json::Writer w;
  w.begin_object();
  put(w, "protocol", m.protocol);
  put(w, "grantId", m.grant_id);
  put(w, "feature", m.feature);
  put(w, "action", m.action);
  put(w, "identity", m.identity);
  put(w, "peerIdentity", m.peer_identity);
  put(w, "ephemeral", m.ephemeral);
  put(w, "nonce", m.nonce);
  put(w, "signature", m.signature, kOmitEmpty);
  w.end_object();
  return w.take_secret();
}

SecretBytes encode(const FreshConfirmation& m) {
  json::Writer w;
  w.begin_object();
  put(w, "protocol", m.protocol);
  put(w, "action", m.action);
  put(w, "transcript", m.transcript);
  put(w, "signature", m.signature);
  put(w, "proof", m.proof);
  w.end_object();
  return w.take_secret();
}

// Checks form, not meaning: type, version, field lengths and signature are left to the caller.
// Values go straight into m as they are read, so after a failure m may be partly filled.
Status decode(ByteView text, EnrollmentMessage& m) {
  return decode_record(text, {
                                 field("type", m.type),
                                 field("version", m.version),
                                 field("id", m.id),
                                 field("secret", m.secret),
                                 field("feature", m.feature),
                                 field("providerAction", m.provider_action),
                                 field("joinerAction", m.joiner_action),
                                 field("providerEndpointDigest", m.provider_endpoint_digest),
                                 field("joinerEndpointDigest", m.joiner_endpoint_digest),
                                 field("createdAt", m.created_at),
                                 field("expiresAt", m.expires_at),
                                 field("joinerExpiresAt", m.joiner_expires_at),
                                 field("providerPublicKey", m.provider_public_key),
                                 field("joinerPublicKey", m.joiner_public_key),
                                 field("providerNonce", m.provider_nonce),
                                 field("joinerNonce", m.joiner_nonce),
                                 field("signature", m.signature),
                             });
}

Status decode(ByteView text, AuthMessage& m) {
  return decode_record(text, {
                                 field("type", m.type),
                                 field("version", m.version),
                                 field("operation", m.operation),
                                 field("id", m.id),
                                 field("feature", m.feature),
                                 field("providerAction", m.provider_action),
                                 field("joinerAction", m.joiner_action),
                                 field("providerPublicKey", m.provider_public_key),
                                 field("joinerPublicKey", m.joiner_public_key),
                                 field("providerNonce", m.provider_nonce),
                                 field("joinerNonce", m.joiner_nonce),
                                 field("secretDigest", m.secret_digest),
                                 field("signature", m.signature),
                             });
}

Status decode(ByteView text, FreshHello& m) {
  return decode_record(text, {
                                 field("protocol", m.protocol),
                                 field("grantId", m.grant_id),
                                 field("feature", m.feature),
                                 field("action", m.action),
                                 field("identity", m.identity),
                                 field("peerIdentity", m.peer_identity),
                                 field("ephemeral", m.ephemeral),
                                 field("nonce", m.nonce),
                                 field("signature", m.signature),
                             });
}

Status decode(ByteView text, FreshConfirmation& m) {
  return decode_record(text, {
                                 field("protocol", m.protocol),
                                 field("action", m.action),
                                 field("transcript", m.transcript),
                                 field("signature", m.signature),
                                 field("proof", m.proof),
                             });
}

// Gives the same bytes before signing and after receipt, since the signature is cleared on a copy
// and the body then ends in "signature":null.
SecretBytes enrollment_sign_input(const EnrollmentMessage& m) {
  EnrollmentMessage unsigned_copy = m;
  unsigned_copy.signature = Blob();
  return labelled(kEnrollLabel, encode(unsigned_copy));
}

SecretBytes auth_sign_input(const AuthMessage& m) {
  AuthMessage unsigned_copy = m;
  unsigned_copy.signature = Blob();
  return labelled(kAuthLabel, encode(unsigned_copy));
}

SecretBytes hello_input(const FreshHello& m) {
  FreshHello unsigned_copy = m;
  unsigned_copy.signature = Blob();
  return fresh_input("hello", encode(unsigned_copy).view());
}

// Both ends must pass the provider's hello first, whichever role they play, or their transcripts
// differ. The two encodings are joined into one JSON array, without their signatures.
SecretBytes transcript_input(const FreshHello& provider, const FreshHello& joiner) {
  FreshHello p = provider, j = joiner;
  p.signature = Blob();
  j.signature = Blob();
  SecretBytes pair;
  pair.push_back('[');
  pair.append(encode(p).view());
  pair.push_back(',');
  pair.append(encode(j).view());
  pair.push_back(']');
  return fresh_input("transcript", pair.view());
}

// The value is the JSON string form of the transcript, quotes included: 32 bytes become 44 base64
// characters and 46 bytes in all. The role sits in the domain, so the two sides' inputs differ
// over the same transcript.
SecretBytes confirmation_input(std::string_view role, ByteView transcript) {
  std::string value = "\"" + base64_encode(transcript) + "\"";
  return fresh_input("confirmation/" + std::string(role), as_bytes(value));
}

// The endpoint is hashed exactly as given, so two spellings of one address give different digests.
Bytes endpoint_digest(std::string_view endpoint) {
  crypto::Sha256 h;
  h.update(as_bytes(kEndpointLabel));
  h.update(as_bytes(endpoint));
  auto d = h.finish();
  return Bytes(d.begin(), d.end());
}

// An absent Blob has an empty view and compares like a present but empty one; where the difference
// matters, ask present() as well.
bool same(const Blob& a, ByteView b) { return crypto::constant_time_equal(a.view(), b); }

}  // namespace cadrem::savedconnection
