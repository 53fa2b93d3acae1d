/*
 * These tests drive the client side of room admission: it asks an issuer for a credential, checks
 * the answer and signs a proof to go with it. One test uses the real service and its own admission
 * check; most others use a local responder that builds a correct credential from the request and
 * then spoils one detail of it. Each spoiled detail maps to one error code, so the tables also pin
 * down which check reports it. The scripted issuer and the now_sec() helper read a shared clock
 * pointer, which one test freezes and must reset. The last two tests need no issuer at all and
 * check signing and header validation directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/encoding.h"
#include "core/json.h"
#include "core/random.h"
#include "core/testing.h"
#include "crypto/crypto.h"
#include "issuer.h"
#include "peer/cbor/cbor.h"
#include "peer/nativeadmission/nativeadmission.h"
#include "peer/nativepairing/keys.h"
#include "peer/rendezvous/admission.h"
#include "peer/rendezvous/testing/test_support.h"
#include "peer/signaling/signaling.h"
#include "testing/raw_client.h"

namespace cadrem::rendezvous {
namespace {

namespace na = nativeadmission;
using service::testing::ServiceChild;
using test_support::code_of;
using testing::http_response;
using testing::HttpResponder;
using testing::RawRequest;

// The id under which test_keys() lists the scripted issuer; the "unknown key id" case signs under
// 8 instead.
constexpr uint32_t kKeyId = 7;

// A new random room for each call, so tests never meet in the same room.
std::string fresh_room() { return *signaling::derive_room_id(random_bytes(32)); }

// The issuer's clock; a test of second-exact bounds stands it still for both ends, since a
// second ticking between the answer and its check would move the bound.
const FakeClock* frozen_clock = nullptr;
const Clock& admission_clock() { return frozen_clock ? *frozen_clock : system_clock(); }
// Scripted issue times and the service's admission check both use this, so freezing the clock
// moves them together.
uint32_t now_sec() { return static_cast<uint32_t>(admission_clock().unix_seconds()); }

// The issuer key of the scripted answers below.
const crypto::Ed25519KeyPair& test_issuer() {
  // The fixed seed gives the same key pair in every run, and the function-local static builds it
  // once, on first use.
  static const crypto::Ed25519KeyPair pair = *crypto::ed25519_from_seed(Bytes(32, 0x42));
  return pair;
}
// The key set a client would trust: one entry, matching the private key that scripted_credential()
// signs with.
IssuerKeys test_keys() {
  const auto& pk = test_issuer().public_key;
  return {{kKeyId, Bytes(pk.begin(), pk.end())}};
}

// What a scripted issuer changes about an otherwise correct answer.
struct Twist {
  // Used both in the envelope and in the signed input, so a changed id still has a matching
  // signature and fails only because it is unknown.
  uint32_t key_id = kKeyId;
  // Left empty, the credential carries the role that was requested.
  std::optional<uint32_t> role;
  bool other_room = false;
  bool other_client_key = false;
  bool other_nonce = false;
  // Seconds added to the issue time; the expiry moves along with it. With -200 and a lifetime of
  // 60 the credential expired 140 seconds ago.
  int64_t issued_offset = 0;
  uint32_t lifetime = 60;
  // Signs the bare payload without the key id that the proper signature input includes.
  bool sign_payload_only = false;
  // Shifts only the JSON member next to the credential, so it disagrees with the expiry inside the
  // signed payload.
  int64_t expires_member_delta = 0;
};

// The credential with its unshifted times, from which the handlers write their JSON body.
struct Answer {
  std::string credential;  // base64url
  uint32_t expires_at = 0;
  uint32_t issued_at = 0;
};

// Builds the credential a real issuer would give for `request`, then applies the twist.
Answer scripted_credential(const RawRequest& request, const Twist& t) {
  // A body that does not parse fails the test here, but the code goes on to dereference it, so
  // callers must pass a request with all four members.
  auto body = json::parse(request.body);
  EXPECT_TRUE(body);
  auto text = [&](std::string_view name) { return body->find(name)->text; };
  // Any text other than "joiner" counts as creator.
  const uint32_t role = text("role") == "joiner" ? na::kRoleJoiner : na::kRoleCreator;
  Bytes room = *base64url_decode(text("roomId"));
  Bytes key = *base64url_decode(text("clientPublicKey"));
  Bytes nonce = *base64url_decode(text("requestNonce"));
  // Flipping one bit keeps the length valid, so the answer fails for its binding to the request
  // and not for its form.
  if (t.other_room) room[0] ^= 1;
  if (t.other_client_key) key[0] ^= 1;
  if (t.other_nonce) nonce[0] ^= 1;
  // The hash is taken after the possible flip, which is how a credential for another client key
  // comes about.
  const auto hash = crypto::sha256(key);
  // The sum is done in 64 bits because the offset may be negative, and only the result is
  // narrowed.
  const uint32_t issued = static_cast<uint32_t>(int64_t{now_sec()} + t.issued_offset);
  na::CredentialPayload payload{.room_id = room,
                                .role = t.role.value_or(role),
                                .client_key_hash = Bytes(hash.begin(), hash.end()),
                                .request_nonce = nonce,
                                .issued_at_sec = issued,
                                .expires_at_sec = issued + t.lifetime,
                                .policy = na::kPolicyDefault};
  Bytes payload_bytes = *na::marshal_credential_payload(payload);
  // The issuer signs the key id together with the payload, so a signature cannot be carried over
  // to another key id.
  Bytes signed_input = t.sign_payload_only
                           ? payload_bytes
                           : *na::build_issuer_signature_input(t.key_id, payload_bytes);
  auto sig = *crypto::ed25519_sign(test_issuer().private_key, signed_input);
  // The key id travels outside the payload, so a reader can pick the issuer key before it trusts
  // anything inside.
  Bytes envelope = *na::marshal_credential_envelope({.key_id = t.key_id,
                                                     .payload_bytes = payload_bytes,
                                                     .signature = Bytes(sig.begin(), sig.end())});
  return {base64url_encode(envelope), payload.expires_at_sec, issued};
}

std::string answer_json(std::string_view credential, int64_t expires_at) {
  json::Writer w;
  w.begin_object().member("credential", credential).member("expiresAtSec", expires_at).end_object();
  return w.str();
}

// Declared ahead because twisted() calls it before its definition.
HttpResponder::Handler issuer_with(Twist t);
// Starts from an untouched Twist, so each table row names only the one thing it changes.
HttpResponder::Handler twisted(const std::function<void(Twist&)>& change) {
  Twist t;
  change(t);
  return issuer_with(t);
}
HttpResponder::Handler issuer_with(Twist t) {
  // The twist is captured by value because the handler outlives this call.
  return [t](const RawRequest& req) {
    Answer a = scripted_credential(req, t);
    return http_response(200, answer_json(a.credential, a.expires_at + t.expires_member_delta));
  };
}

// The proof preimage inside a Proof header.
na::ProofPreimage read_proof(std::string_view header) {
  Bytes proof = *base64url_decode(header);
  auto d = *cbor::new_decoder(proof);
  // The envelope is an array of four items. Kind, version 1 and the preimage are read here; the
  // fourth item is left alone, so this helper verifies no signature.
  EXPECT_TRUE(d.array(4, "X"));
  EXPECT_TRUE(d.exact_uint(na::kKindProofEnvelope, "X"));
  EXPECT_TRUE(d.exact_uint(1, "X"));
  Bytes preimage = *d.bytes_bounded(1, 512, "X");
  return *na::unmarshal_proof_preimage(preimage);
}

TEST(AcquireAdmission, EndToEndWithTheService) {
  ServiceChild service;
  ASSERT_TRUE(service.running());
  auto keys = nativepairing::load_keys(Context(), service.origin());
  ASSERT_TRUE(keys) << keys.error().text();
  // The service's own key file supplies the key that check_admission() needs further down.
  auto issuer_key = service::IssuerKey::load_or_create(service.key_file());
  ASSERT_TRUE(issuer_key);

  const std::string room = fresh_room();
  auto a = acquire_admission(Context(), service.origin(), room, na::kRoleCreator, *keys,
                             system_clock(), system_entropy());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->role, "creator");
  // 22 characters hold a 16-byte nonce, and 268 characters hold exactly 201 bytes.
  EXPECT_EQ(a->proof_nonce.size(), 22u);
  EXPECT_EQ(a->proof.size(), 268u);
  // This range corresponds to 174 to 178 bytes. Four bytes are just the spread of a uint32_t such
  // as the key id in CBOR, which takes one to five bytes.
  EXPECT_GE(a->credential.size(), 232u);
  EXPECT_LE(a->credential.size(), 238u);

  const na::ProofPreimage proof = read_proof(a->proof);
  // The proof is tied to the rendezvous path of this room, so it must contain the hash of exactly
  // this text.
  const auto path_digest = crypto::sha256(as_bytes("/api/rendezvous/" + room));
  EXPECT_EQ(proof.path_digest, Bytes(path_digest.begin(), path_digest.end()));
  // The nonce is sent twice, as a header of its own and inside the proof, and both must agree.
  EXPECT_EQ(base64url_encode(proof.request_nonce), a->proof_nonce);

  // What the client presents is what the service admits, once.
  service::ReplayCache replay(16);
  auto admitted = service::check_admission(*issuer_key, room, *a, now_sec(), replay);
  ASSERT_TRUE(admitted) << admitted.error().text();
  EXPECT_EQ(admitted->role, na::kRoleCreator);

  // A second call for the same room must share nothing with the first: nonce, credential and
  // client key are all new, so two admissions cannot be linked by key.
  auto b = acquire_admission(Context(), service.origin(), room, na::kRoleJoiner, *keys,
                             system_clock(), system_entropy());
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->role, "joiner");
  EXPECT_NE(b->proof_nonce, a->proof_nonce);
  EXPECT_NE(b->credential, a->credential);
  EXPECT_NE(read_proof(b->proof).client_public_key, proof.client_public_key);
}

TEST(AcquireAdmission, OriginAndArgumentRules) {
  const std::string room = fresh_room();
  const IssuerKeys keys = test_keys();
  struct Case {
    std::string origin;
    std::string room;
    uint32_t role;
    std::string code;
  };
  // Two groups: an http origin that is not an accepted loopback name, or another scheme, asks for
  // https, while a malformed origin, role or room is a configuration error. "localhost.example"
  // catches a prefix comparison, and [::1] shows that the IPv6 loopback is not accepted for plain
  // http.
  const std::vector<Case> cases = {
      {"http://10.0.0.1:8080", room, 1, "NATIVE_ISSUER_HTTPS_REQUIRED"},
      {"http://192.168.1.20", room, 1, "NATIVE_ISSUER_HTTPS_REQUIRED"},
      {"http://localhost.example", room, 1, "NATIVE_ISSUER_HTTPS_REQUIRED"},
      {"http://[::1]:8080", room, 1, "NATIVE_ISSUER_HTTPS_REQUIRED"},
      {"ftp://127.0.0.1", room, 1, "NATIVE_ISSUER_HTTPS_REQUIRED"},
      {"https://user@issuer.example", room, 1, "NATIVE_ISSUER_CONFIGURATION_INVALID"},
      {"https://issuer.example/?q=1", room, 1, "NATIVE_ISSUER_CONFIGURATION_INVALID"},
      {"https://issuer.example/#part", room, 1, "NATIVE_ISSUER_CONFIGURATION_INVALID"},
      {"", room, 1, "NATIVE_ISSUER_CONFIGURATION_INVALID"},
      {"not a url", room, 1, "NATIVE_ISSUER_CONFIGURATION_INVALID"},
      {"https://issuer.example", room, 3, "NATIVE_ISSUER_CONFIGURATION_INVALID"},
      {"https://issuer.example", room.substr(0, 42), 1, "NATIVE_ISSUER_CONFIGURATION_INVALID"},
  };
  for (const Case& c : cases) {
    auto r = acquire_admission(Context(), c.origin, c.room, c.role, keys, system_clock(),
                               system_entropy());
    EXPECT_EQ(code_of(r), c.code) << c.origin;
  }

  // Loopback names may use plain http; an origin's own path is replaced.
  HttpResponder issuer(issuer_with({}));
  const std::string port = std::to_string(issuer.port());
  // The "/x" on the first origin must vanish from the request, which the target check below
  // confirms for that same request.
  for (const std::string& origin :
       {"http://127.0.0.1:" + port + "/x", "http://localhost:" + port}) {
    auto r = acquire_admission(Context(), origin, room, na::kRoleJoiner, keys, system_clock(),
                               system_entropy());
    EXPECT_EQ(code_of(r), "ok") << origin << " " << (r ? "" : r.error().text());
  }
  // Stops here if a request is missing, since the next line indexes the first one.
  ASSERT_EQ(issuer.hits(), 2u);
  const RawRequest sent = issuer.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/native-admission");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  // The request members, in this order and nothing else.
  std::vector<std::string> names;
  // Reads the body as a stream because a parsed object looked up by name would not show the order
  // of the members. next_key() yields an empty value at the end of the object, and skip() steps
  // over each value to reach the next key.
  ASSERT_TRUE(json::decode_strict(as_bytes(sent.body), [&](json::Reader& r) -> Status {
    CADREM_TRY(r.begin_object());
    for (;;) {
      CADREM_ASSIGN(auto k, r.next_key());
      if (!k) return {};
      names.push_back(*k);
      CADREM_TRY(r.skip());
    }
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"roomId", "role", "clientPublicKey", "requestNonce"}));
  auto body = json::parse(sent.body);
  EXPECT_EQ(body->find("roomId")->text, room);
  EXPECT_EQ(body->find("role")->text, "joiner");
  // 43 characters are a 32-byte public key and 22 are a 16-byte nonce, both without padding.
  EXPECT_EQ(body->find("clientPublicKey")->text.size(), 43u);
  EXPECT_EQ(body->find("requestNonce")->text.size(), 22u);
}

TEST(AcquireAdmission, RefusesBadAnswers) {
  struct Case {
    std::string name;
    HttpResponder::Handler handler;
    std::string code;
  };
  // Builds a handler that makes a correct credential and lets `body` decide how to write it down,
  // for faults in the JSON or in the encoding. Faults inside the credential use twisted() instead.
  auto raw = [](std::function<std::string(const Answer&)> body, Twist t = {}) {
    return [body, t](const RawRequest& req) {
      return http_response(200, body(scripted_credential(req, t)));
    };
  };
  // The rows run roughly from the outside in: size, status, JSON form, encoding, record, binding
  // to the request, signature, then the credential's contents. On the time bounds, an issue time
  // 20 seconds ahead of the client passes and 31 seconds ahead is refused.
  const std::vector<Case> cases = {
      {"2048 bytes are read", raw([](const Answer& a) {
         std::string s = answer_json(a.credential, a.expires_at);
         // Trailing spaces keep the JSON valid, so 2048 bytes pass and the 2049 of the next row
         // fail on length alone.
         return s + std::string(2048 - s.size(), ' ');
       }),
       "ok"},
      {"2049 bytes are too many", raw([](const Answer& a) {
         std::string s = answer_json(a.credential, a.expires_at);
         return s + std::string(2049 - s.size(), ' ');
       }),
       "NATIVE_ISSUER_RESPONSE_TOO_LARGE"},
      {"403", [](const RawRequest&) { return http_response(403, "{\"error\":\"no\"}"); },
       "NATIVE_ISSUER_REQUEST_REJECTED"},
      {"extra member", raw([](const Answer& a) {
         // Written by hand because answer_json() can only produce the two expected members.
         return "{\"credential\":\"" + a.credential +
                "\",\"expiresAtSec\":" + std::to_string(a.expires_at) + ",\"note\":1}";
       }),
       "NATIVE_ISSUER_RESPONSE_INVALID"},
      {"second value",
       raw([](const Answer& a) { return answer_json(a.credential, a.expires_at) + " {}"; }),
       "NATIVE_ISSUER_RESPONSE_INVALID"},
      {"not an object", raw([](const Answer&) { return std::string("[]"); }),
       "NATIVE_ISSUER_RESPONSE_INVALID"},
      {"padded credential",
       raw([](const Answer& a) { return answer_json(a.credential + "=", a.expires_at); }),
       "INVALID_BASE64URL"},
      {"standard alphabet", raw([](const Answer& a) {
         std::string c = a.credential;
         // '+' belongs to the standard base64 alphabet but not to base64url. The length stays the
         // same, so the character alone causes the refusal.
         c[0] = '+';
         return answer_json(c, a.expires_at);
       }),
       "INVALID_BASE64URL"},
      {"not a record", raw([](const Answer& a) { return answer_json("AAAA", a.expires_at); }),
       "NATIVE_ADMISSION_FRAME_INVALID"},
      {"other request nonce", twisted([](Twist& t) { t.other_nonce = true; }),
       "NATIVE_ISSUER_RESPONSE_BINDING_INVALID"},
      {"expiresAtSec one off", twisted([](Twist& t) { t.expires_member_delta = 1; }),
       "NATIVE_ISSUER_RESPONSE_BINDING_INVALID"},
      {"unknown key id", twisted([](Twist& t) { t.key_id = kKeyId + 1; }),
       "NATIVE_ADMISSION_ISSUER_UNKNOWN"},
      {"signature over the payload only", twisted([](Twist& t) { t.sign_payload_only = true; }),
       "NATIVE_ADMISSION_ISSUER_SIGNATURE_INVALID"},
      {"other role", twisted([](Twist& t) { t.role = na::kRoleJoiner; }),
       "NATIVE_ADMISSION_ROLE_MISMATCH"},
      {"other room", twisted([](Twist& t) { t.other_room = true; }),
       "NATIVE_ADMISSION_ROOM_MISMATCH"},
      {"other client key", twisted([](Twist& t) { t.other_client_key = true; }),
       "NATIVE_ADMISSION_CLIENT_KEY_MISMATCH"},
      {"clock 20 s behind", twisted([](Twist& t) { t.issued_offset = 20; }), "ok"},
      {"clock 31 s behind", twisted([](Twist& t) { t.issued_offset = 31; }),
       "NATIVE_ADMISSION_NOT_YET_VALID"},
      {"expired", twisted([](Twist& t) { t.issued_offset = -200; }), "NATIVE_ADMISSION_EXPIRED"},
  };
  const std::string room = fresh_room();
  // Both ends read this one stopped clock: the client gets it as an argument and the scripted
  // issuer through `frozen_clock`. It is set before the first responder starts.
  const FakeClock still(system_clock().unix_seconds());
  frozen_clock = &still;
  for (const Case& c : cases) {
    // A new responder for each row, so no connection or count carries over from the one before.
    HttpResponder issuer(c.handler);
    auto r = acquire_admission(Context(), issuer.origin(), room, na::kRoleCreator, test_keys(),
                               still, system_entropy());
    EXPECT_EQ(code_of(r), c.code) << c.name << (r ? "" : ": " + r.error().text());
  }
  // `still` is about to go out of scope, and later tests would read through a dangling pointer.
  // The loop uses EXPECT rather than ASSERT, so a failing row does not return before this reset.
  frozen_clock = nullptr;
}

TEST(AcquireAdmission, ProofTimeFollowsAnIssuerAhead) {
  // The issuer runs 20 seconds ahead, which the client still accepts.
  HttpResponder issuer(twisted([](Twist& t) { t.issued_offset = 20; }));
  const std::string room = fresh_room();
  auto r = acquire_admission(Context(), issuer.origin(), room, na::kRoleCreator, test_keys(),
                             system_clock(), system_entropy());
  ASSERT_TRUE(r) << r.error().text();
  // The proof takes the credential's time, so it lies inside the credential's lifetime.
  const uint32_t proof_time = read_proof(r->proof).issued_at_sec;
  // now_sec() is read again after the call, so the lower bound leaves two seconds for slow runs.
  // If the credential says T+20 and the clock now shows T+2, the bound is T+20 and still holds.
  EXPECT_GE(proof_time, now_sec() + 18);
  EXPECT_LE(proof_time, now_sec() + 21);
}

TEST(AcquireAdmission, RefusesRedirectsWithoutFollowing) {
  // The target would give a perfectly good answer, so its zero hits prove that the client stopped
  // at the redirect.
  HttpResponder target(issuer_with({}));
  HttpResponder issuer([&](const RawRequest&) {
    return http_response(302, "", {{"Location", target.origin() + "/api/native-admission"}});
  });
  auto r = acquire_admission(Context(), issuer.origin(), fresh_room(), 1, test_keys(),
                             system_clock(), system_entropy());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("NATIVE_ISSUER_REDIRECT_REJECTED")) << r.error().text();
  EXPECT_EQ(target.hits(), 0u);
}

TEST(AcquireAdmission, EndsWithTheContext) {
  HttpResponder issuer(issuer_with({}));
  // A stalled responder leaves the client waiting, so only the context can end the call.
  issuer.stall();
  const std::string room = fresh_room();

  auto [timed, cancel_timed] =
      Context::with_timeout(Context(), std::chrono::milliseconds(300), real_steady_clock());
  auto start = std::chrono::steady_clock::now();
  auto r = acquire_admission(timed, issuer.origin(), room, 1, test_keys(), system_clock(),
                             system_entropy());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kContextDeadlineExceeded)) << r.error().text();
  // The deadline is 300 ms; the generous limit of three seconds allows for a busy machine and
  // still catches a call that ignores its context.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  auto [ctx, cancel] = Context::with_cancel(Context());
  // Cancels from another thread while the call is waiting, 100 ms in. The lambda owns a copy of
  // the cancel function, and the jthread joins when the test ends.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  r = acquire_admission(ctx, issuer.origin(), room, 1, test_keys(), system_clock(),
                        system_entropy());
  ASSERT_FALSE(r);
  // Cancelling by hand and running out of time must stay distinguishable, so this code differs
  // from the deadline's.
  EXPECT_TRUE(r.error().is(kContextCanceled)) << r.error().text();
  issuer.release();
}

TEST(AcquireAdmission, TlsVerifiesTheServer) {
  testing::TempDir dir;
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  // The certificate names "localhost" only, which the third call below depends on.
  testing::write_self_signed_pem("localhost", cert, key);
  ServiceChild service({.args = {"--tls-cert", cert, "--tls-key", key}});
  ASSERT_TRUE(service.running());
  auto issuer_key = service::IssuerKey::load_or_create(service.key_file());
  ASSERT_TRUE(issuer_key);
  const auto& pk = issuer_key->public_key();
  // The trusted key comes straight from the service's file, so the test needs no key download over
  // the TLS connection it is examining.
  const IssuerKeys keys = {{issuer_key->key_id(), Bytes(pk.begin(), pk.end())}};
  const std::string origin = "https://localhost:" + std::to_string(service.port());
  const std::string room = fresh_room();

  // The system store does not know the certificate.
  auto r = acquire_admission(Context(), origin, room, 1, keys, system_clock(), system_entropy());
  ASSERT_FALSE(r);
  // An untrusted certificate surfaces as an ordinary failed request, with the same code as the
  // wrong host name below.
  EXPECT_TRUE(r.error().is(kHttpRequestFailed)) << r.error().text();

  // Adds the test certificate as a trust anchor for this transport only. The repeated call keeps
  // origin, room and keys, so trust is the only difference between failure and success.
  auto trusting = new_http_transport({.extra_ca_file = cert});
  r = acquire_admission(Context(), origin, room, 1, keys, system_clock(), system_entropy(),
                        trusting.get());
  EXPECT_TRUE(r) << r.error().text();

  // Trusted, but not issued for that name.
  r = acquire_admission(Context(), service.origin("https"), room, 1, keys, system_clock(),
                        system_entropy(), trusting.get());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kHttpRequestFailed)) << r.error().text();
}

TEST(SignedAdmission, LocalChecks) {
  // A credential in hand, made for this client key and room.
  const std::string room = fresh_room();
  const crypto::Ed25519KeyPair client = crypto::ed25519_generate();
  RawRequest req;
  // A request put together by hand lets scripted_credential() act as the issuer without any HTTP
  // in between.
  req.body = "{\"roomId\":\"" + room + "\",\"role\":\"creator\",\"clientPublicKey\":\"" +
             base64url_encode(client.public_key) + "\",\"requestNonce\":\"" +
             base64url_encode(Bytes(16, 1)) + "\"}";
  const Bytes credential = *base64url_decode(scripted_credential(req, {}).credential);
  const WallTime now = system_clock().now();

  auto ok =
      signed_admission(room, 1, credential, client.private_key, test_keys(), now, system_entropy());
  ASSERT_TRUE(ok) << ok.error().text();
  // What signing produces must also pass the header check, which ties this test to the next one.
  EXPECT_TRUE(validate_admission_headers(*ok));

  SecretBytes wrong_half = client.private_key.clone();
  // The 64-byte private key holds the seed and then the public key, so byte 40 lies in the public
  // half. The halves no longer belong together, and that has to be noticed before anything is
  // signed.
  wrong_half[40] ^= 1;
  EXPECT_EQ(code_of(signed_admission(room, 1, credential, wrong_half, test_keys(), now,
                                     system_entropy())),
            "NATIVE_ADMISSION_CLIENT_KEY_INVALID");
  // One byte short of 64 is a wrong argument, not a wrong key, hence the different code. A time
  // before 1970 in the next check counts as a wrong argument too.
  EXPECT_EQ(code_of(signed_admission(room, 1, credential, client.private_key.view().subspan(0, 63),
                                     test_keys(), now, system_entropy())),
            "NATIVE_ADMISSION_CONFIGURATION_INVALID");
  EXPECT_EQ(code_of(signed_admission(room, 1, credential, client.private_key, test_keys(),
                                     WallTime(std::chrono::seconds(-1)), system_entropy())),
            "NATIVE_ADMISSION_CONFIGURATION_INVALID");
  // Dropping the first character and appending "A" keeps the length and leaves no stray bits at
  // the end, so the text is well formed and merely names another room.
  EXPECT_EQ(code_of(signed_admission(room.substr(1) + "A", 1, credential, client.private_key,
                                     test_keys(), now, system_entropy())),
            "NATIVE_ADMISSION_ROOM_MISMATCH");
  // The key id is listed, but with 31 bytes instead of 32; such an entry counts as no key at all.
  IssuerKeys short_key = {{kKeyId, Bytes(31, 1)}};
  EXPECT_EQ(code_of(signed_admission(room, 1, credential, client.private_key, short_key, now,
                                     system_entropy())),
            "NATIVE_ADMISSION_ISSUER_UNKNOWN");
}

TEST(AdmissionHeaders, Validation) {
  // All-"A" texts are canonical at these lengths (no stray bits).
  const std::string cred(232, 'A'), proof(268, 'A'), nonce(22, 'A');
  struct Case {
    AdmissionHeaders h;
    bool ok;
  };
  // All four headers empty is valid and means that no admission is presented; a role with the rest
  // empty is not. In the last row, 22 characters carry 132 bits for a 128-bit nonce, so the final
  // four bits must be zero, and "B" sets one of them.
  const std::vector<Case> cases = {
      {{}, true},
      {{"creator", cred, proof, nonce}, true},
      {{"joiner", cred, proof, nonce}, true},
      {{"creator", "", "", ""}, false},
      {{"host", cred, proof, nonce}, false},
      {{"creator", cred, proof, std::string(21, 'A')}, false},
      {{"creator", cred, proof, std::string(23, 'A')}, false},
      {{"creator", std::string(241, 'A'), proof, nonce}, false},
      {{"creator", cred, std::string(273, 'A'), nonce}, false},
      {{"creator", cred.substr(0, 231) + "=", proof, nonce}, false},
      {{"creator", cred, "+" + proof.substr(1), nonce}, false},
      {{"creator", cred, proof, nonce.substr(0, 21) + "/"}, false},
      // 22 characters with stray bits in the last one.
      {{"creator", cred, proof, std::string(21, 'A') + "B"}, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The rows have no names, so the index identifies the failing one.
    EXPECT_EQ(validate_admission_headers(cases[i].h).has_value(), cases[i].ok) << "case " << i;
  }
}

}  // namespace
}  // namespace cadrem::rendezvous
