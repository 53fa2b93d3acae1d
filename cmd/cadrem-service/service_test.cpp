/*
 * Tests for the credential issuer, the admission check with its replay cache, the issuer key file,
 * the command line and the running service. The first groups call the functions directly: admit()
 * issues a credential and signs a proof for it, a test bends one part, and check_admission() is
 * compared by error code through code_of(). Time is passed in as a number there, so expiry is
 * tested without waiting. The InProcess tests instead start a Service on a loopback port and drive
 * it with HTTP requests and rendezvous clients, reading its effects from answers, client state and
 * collected log lines. Those log lines arrive through a callback, so they share a mutex with the
 * test.
 */
#include "service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/encoding.h"
#include "core/json.h"
#include "core/random.h"
#include "issuer.h"
#include "options.h"
#include "peer/cbor/cbor.h"
#include "peer/nativepairing/keys.h"
#include "peer/rendezvous/client.h"
#include "peer/rendezvous/testing/test_support.h"
#include "requests.h"
#include "testing/rooms.h"

namespace cadrem::service {
namespace {

namespace na = nativeadmission;
using rendezvous::AdmissionHeaders;
using namespace std::chrono_literals;

// Needs only a truth test and error().code(), so it takes a Result of whatever type as well as a
// Status. Success becomes "ok", which lets one table column hold both passes and refusals.
template <typename R>
std::string code_of(const R& r) {
  return r ? std::string("ok") : r.error().code();
}

// Fixed base time for the tests that hand the time in; the ones that start a service use a running
// clock instead.
constexpr uint32_t kNow = 1'750'000'000;

using testing::fresh_room;

// Checks nothing, so that tests can send a wrong role or a key or nonce of the wrong length and
// have the issuer refuse it.
std::string credential_request(const std::string& room, std::string_view role, ByteView key,
                               ByteView nonce) {
  json::Writer w;
  w.begin_object()
      .member("roomId", room)
      .member("role", role)
      .member("clientPublicKey", base64url_encode(key))
      .member("requestNonce", base64url_encode(nonce))
      .end_object();
  return w.str();
}

// A member's admission as a well-behaved client makes it at `now`.
struct Admitted {
  std::string room;
  // The key pair the credential was issued to; tests sign further proofs with it under the same
  // credential.
  crypto::Ed25519KeyPair client;
  // The decoded credential, the bytes whose SHA-256 a proof must carry.
  Bytes credential;
  AdmissionHeaders headers;
};

// Issues a credential and signs a proof for it, both dated `now`. Each call makes a new client
// key, so two calls never share a credential even when given the same room. An empty `room` picks
// a fresh one.
Admitted admit(const IssuerKey& key, uint32_t role, uint32_t now, std::string room = "",
               uint32_t lifetime = 60) {
  Admitted a{room.empty() ? fresh_room() : room, crypto::ed25519_generate(), {}, {}};
  auto answer =
      issue_credential(key,
                       as_bytes(credential_request(a.room, rendezvous::role_text(role),
                                                   a.client.public_key, random_bytes(16))),
                       now, lifetime);
  EXPECT_TRUE(answer) << answer.error().text();
  a.credential = *base64url_decode(json::parse(*answer)->find("credential")->text);
  // Only the key that issued the credential is listed, so an admission from an impostor or an
  // unknown id can still be made here and is left for check_admission() to refuse.
  rendezvous::IssuerKeys keys{
      {key.key_id(), Bytes(key.public_key().begin(), key.public_key().end())}};
  auto h = rendezvous::signed_admission(a.room, role, a.credential, a.client.private_key, keys,
                                        WallTime(std::chrono::seconds(now)), system_entropy());
  EXPECT_TRUE(h) << h.error().text();
  a.headers = *h;
  return a;
}

// A proof made by hand, so that any of its fields can be wrong.
struct ProofParts {
  // The bytes to digest, which need not be the credential in the headers.
  Bytes credential;
  // Names the public key inside the proof and also signs it, so a stranger's proof is consistent
  // in itself. Not owned; it must outlive the set_proof() call.
  const crypto::Ed25519KeyPair* signer;
  std::string path;
  uint32_t issued_at;
};
// Replaces the proof and its nonce header and leaves the other headers as they were, so a test
// changes the proof without touching the credential. Each call draws a new nonce, so calling it
// again for the same credential gives a proof the replay cache has not seen.
void set_proof(AdmissionHeaders& h, const ProofParts& p) {
  const auto digest = crypto::sha256(p.credential);
  const auto path = crypto::sha256(as_bytes(p.path));
  // The same nonce goes into the signed preimage and the header, because the admission check
  // refuses a pair that differs.
  Bytes nonce = random_bytes(16);
  na::ProofPreimage pre{
      .credential_digest = Bytes(digest.begin(), digest.end()),
      .client_public_key = Bytes(p.signer->public_key.begin(), p.signer->public_key.end()),
      .method = na::kMethodDefault,
      .path_digest = Bytes(path.begin(), path.end()),
      .request_nonce = nonce,
      .issued_at_sec = p.issued_at};
  // The signature covers exactly these bytes and the envelope carries them unchanged; marshalling
  // a second time for the envelope would make the proof depend on both encodings agreeing.
  Bytes pre_bytes = *na::marshal_proof_preimage(pre);
  auto sig = *crypto::ed25519_sign(p.signer->private_key, pre_bytes);
  h.proof = base64url_encode(*na::marshal_proof_envelope(
      {.preimage_bytes = pre_bytes, .signature = Bytes(sig.begin(), sig.end())}));
  h.proof_nonce = base64url_encode(nonce);
}

// Each case starts from a valid admission, changes one thing and expects the code of the check
// that should catch it. Where a change breaks two rules, the expected code also fixes the order of
// the checks.
TEST(CheckAdmission, EveryCheck) {
  const IssuerKey key = IssuerKey::generate();
  // Same key id but another seed: the lookup by id succeeds and the signature has to fail. The
  // next key has an id the service does not hold, so it fails at the lookup instead.
  const IssuerKey impostor = *IssuerKey::from_seed(key.key_id(), Bytes(32, 9));
  const IssuerKey other_id = *IssuerKey::from_seed(key.key_id() + 1, Bytes(32, 9));
  const crypto::Ed25519KeyPair stranger = crypto::ed25519_generate();

  struct Case {
    std::string name;
    // `now` is passed by reference so that a case can move the time of the check after the
    // admission has been made.
    std::function<void(Admitted&, uint32_t& now)> change;
    std::string code;
  };
  // Three cases fix the proof's window: 30 s old passes, 31 s old is stale, 31 s ahead is too
  // early. At now + 61 the proof is stale as well as the 60 s credential being expired, and the
  // expected code is the credential's, so its window is checked before the proof's. The same holds
  // at now - 31, where both are too early.
  const std::vector<Case> cases = {
      {"as made", [](Admitted&, uint32_t&) {}, "ok"},
      {"no headers", [](Admitted& a, uint32_t&) { a.headers = {}; }, "SERVICE_ADMISSION_REQUIRED"},
      {"room not canonical", [](Admitted& a, uint32_t&) { a.room.back() = 'B'; },
       "SERVICE_ROOM_INVALID"},
      {"malformed headers", [](Admitted& a, uint32_t&) { a.headers.proof_nonce += "A"; },
       "RENDEZVOUS_ADMISSION_HEADERS_INVALID"},
      {"other role header", [](Admitted& a, uint32_t&) { a.headers.role = "joiner"; },
       "NATIVE_ADMISSION_ROLE_MISMATCH"},
      {"other room", [](Admitted& a, uint32_t&) { a.room = fresh_room(); },
       "NATIVE_ADMISSION_ROOM_MISMATCH"},
      {"credential of another issuer",
       [&](Admitted& a, uint32_t& now) {
         // Issued for the same room and role as the original, so that the issuer's signature is
         // the only thing left to refuse.
         Admitted b = admit(impostor, na::kRoleCreator, now, a.room);
         a.headers = b.headers;
       },
       "SERVICE_CREDENTIAL_SIGNATURE_INVALID"},
      {"credential of an unknown key id",
       [&](Admitted& a, uint32_t& now) { a.headers = admit(other_id, 1, now, a.room).headers; },
       "SERVICE_ISSUER_UNKNOWN"},
      {"proof signature broken",
       [](Admitted& a, uint32_t&) {
         Bytes p = *base64url_decode(a.headers.proof);
         // Flips one bit without changing the length. The expected code shows that the record
         // still decodes and is refused at the signature, unlike the next case, which is no record
         // at all.
         p.back() ^= 1;
         a.headers.proof = base64url_encode(p);
       },
       "SERVICE_PROOF_SIGNATURE_INVALID"},
      {"proof not a record", [](Admitted& a, uint32_t&) { a.headers.proof = "AAAA"; },
       "SERVICE_PROOF_INVALID"},
      {"proof by another key",
       [&](Admitted& a, uint32_t& now) {
         // Signed correctly by the key it names; it fails only because the credential was issued
         // to another key.
         set_proof(a.headers, {a.credential, &stranger, "/api/rendezvous/" + a.room, now});
       },
       "NATIVE_ADMISSION_CLIENT_KEY_MISMATCH"},
      {"proof for another path",
       [](Admitted& a, uint32_t& now) {
         set_proof(a.headers, {a.credential, &a.client, "/api/rendezvous/x", now});
       },
       "NATIVE_ADMISSION_PATH_MISMATCH"},
      {"proof for another credential",
       [](Admitted& a, uint32_t& now) {
         Bytes other = a.credential;
         // One added byte changes the digest in the proof while the header keeps the real
         // credential, so the two no longer match.
         other.push_back(0);
         set_proof(a.headers, {other, &a.client, "/api/rendezvous/" + a.room, now});
       },
       "NATIVE_ADMISSION_CREDENTIAL_DIGEST_MISMATCH"},
      {"proof 31 s ahead",
       [](Admitted& a, uint32_t& now) {
         // One second past the 30 s allowed; the credential itself is valid at this moment.
         set_proof(a.headers, {a.credential, &a.client, "/api/rendezvous/" + a.room, now + 31});
       },
       "NATIVE_ADMISSION_PROOF_NOT_YET_VALID"},
      {"proof 31 s old", [](Admitted&, uint32_t& now) { now += 31; },
       "NATIVE_ADMISSION_PROOF_STALE"},
      {"proof 30 s old", [](Admitted&, uint32_t& now) { now += 30; }, "ok"},
      {"credential expired", [](Admitted&, uint32_t& now) { now += 61; },
       "NATIVE_ADMISSION_EXPIRED"},
      {"credential not yet valid", [](Admitted&, uint32_t& now) { now -= 31; },
       "NATIVE_ADMISSION_NOT_YET_VALID"},
      {"nonce header of another proof",
       [](Admitted& a, uint32_t&) { a.headers.proof_nonce = base64url_encode(Bytes(16, 3)); },
       "SERVICE_PROOF_NONCE_MISMATCH"},
  };
  for (const Case& c : cases) {
    uint32_t now = kNow;
    Admitted a = admit(key, na::kRoleCreator, now);
    c.change(a, now);
    // A new cache for each case, so a refusal cannot come from a nonce or a full cache left by an
    // earlier case.
    ReplayCache replay(8);
    EXPECT_EQ(code_of(check_admission(key, a.room, a.headers, now, replay)), c.code) << c.name;
  }
}

TEST(CheckAdmission, ProofsAreSingleUse) {
  const IssuerKey key = IssuerKey::generate();
  // Room for two nonces: the first admission takes one and `b` the other, which leaves none for
  // `c`.
  ReplayCache replay(2);
  Admitted a = admit(key, na::kRoleJoiner, kNow);
  auto first = check_admission(key, a.room, a.headers, kNow, replay);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->role, na::kRoleJoiner);
  // Five seconds later the proof is still within its 30 s, so only the remembered nonce can refuse
  // it.
  EXPECT_EQ(code_of(check_admission(key, a.room, a.headers, kNow + 5, replay)),
            "SERVICE_PROOF_REPLAYED");

  // Full of live nonces: refused rather than forgotten.
  Admitted b = admit(key, na::kRoleJoiner, kNow);
  Admitted c = admit(key, na::kRoleJoiner, kNow);
  EXPECT_TRUE(check_admission(key, b.room, b.headers, kNow, replay));
  EXPECT_EQ(code_of(check_admission(key, c.room, c.headers, kNow, replay)),
            "SERVICE_REPLAY_CACHE_FULL");

  // A nonce is kept only while its proof could still pass the time check.
  bool full = false;
  // The first nonce is kept until kNow + 30 inclusive. At kNow + 30 it still fills the only place
  // and the second is refused; at kNow + 31 it is dropped and the second goes in, leaving the size
  // at one.
  ReplayCache small(1);
  EXPECT_TRUE(small.insert(Bytes(16, 1), kNow + 30, kNow, &full));
  EXPECT_FALSE(small.insert(Bytes(16, 2), kNow + 60, kNow + 30, &full));
  EXPECT_TRUE(full);
  EXPECT_TRUE(small.insert(Bytes(16, 2), kNow + 61, kNow + 31, &full));
  EXPECT_EQ(small.size(), 1u);
}

// Nonces are charged to the credential's client key and room: a flood under one credential
// refuses only that credential, and a dial refused its place spends no nonce.
TEST(CheckAdmission, ReplayEntriesAreChargedToTheirOwner) {
  const IssuerKey key = IssuerKey::generate();
  // 64 places in total but four for one owner, so the fifth proof below is refused while 60 places
  // are still free.
  ReplayCache replay(64, 4);
  Admitted flood = admit(key, na::kRoleCreator, kNow);
  // Signs a new proof under the same credential: the nonce is new but the owner charged for it is
  // the same.
  auto again = [](Admitted& a, uint32_t at) {
    set_proof(a.headers, {a.credential, &a.client, "/api/rendezvous/" + a.room, at});
  };
  for (int i = 0; i < 4; ++i) {
    again(flood, kNow);
    EXPECT_EQ(code_of(check_admission(key, flood.room, flood.headers, kNow, replay)), "ok");
  }
  again(flood, kNow);
  EXPECT_EQ(code_of(check_admission(key, flood.room, flood.headers, kNow, replay)),
            "SERVICE_REPLAY_SHARE_FULL");
  // Same room but another client key, so it counts as another owner and has its own share.
  Admitted other = admit(key, na::kRoleJoiner, kNow, flood.room);
  EXPECT_EQ(code_of(check_admission(key, other.room, other.headers, kNow, replay)), "ok");

  Admitted late = admit(key, na::kRoleCreator, kNow);
  // Stands for a room with no place left. The same headers pass one second later and only then
  // count as replayed, which shows that the refused dial left no nonce behind.
  auto no_place = [](const Admission&) -> Status { return fail("SERVICE_ROOM_FULL"); };
  EXPECT_EQ(code_of(check_admission(key, late.room, late.headers, kNow, replay, no_place)),
            "SERVICE_ROOM_FULL");
  EXPECT_EQ(code_of(check_admission(key, late.room, late.headers, kNow + 1, replay)), "ok");
  EXPECT_EQ(code_of(check_admission(key, late.room, late.headers, kNow + 2, replay)),
            "SERVICE_PROOF_REPLAYED");

  // Kept no longer than the credential passes: a 10-s credential's proof dated at its end is
  // forgotten a second later, not 30 s later.
  ReplayCache one(1);
  // The credential ends at kNow + 10 and the proof is dated at that same second, so by the skew
  // alone it would be kept until kNow + 40. The cache has one place, so `next` can enter at kNow +
  // 11 only if the entry ended with the credential.
  Admitted brief = admit(key, na::kRoleCreator, kNow, "", 10);
  again(brief, kNow + 10);
  EXPECT_EQ(code_of(check_admission(key, brief.room, brief.headers, kNow + 10, one)), "ok");
  Admitted next = admit(key, na::kRoleCreator, kNow + 11);
  EXPECT_EQ(code_of(check_admission(key, next.room, next.headers, kNow + 11, one)), "ok");
}

// Entries are charged to the client's source as well: fresh credentials from one source stop at
// its share, others go on, and the share comes back as its entries expire.
TEST(CheckAdmission, ReplayEntriesAreChargedToTheirSource) {
  const IssuerKey key = IssuerKey::generate();
  // Three places for one source out of 64. The owner share of 16 never matters here, because each
  // dial brings a new credential and so a new owner.
  ReplayCache replay(64, 16, 3);
  const Bytes flood{127, 0, 0, 2}, other{127, 0, 0, 1};
  auto dial = [&](const Bytes& source, uint32_t at) {
    Admitted a = admit(key, na::kRoleCreator, at);
    return code_of(check_admission(key, a.room, a.headers, at, replay, {}, source));
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dial(flood, kNow), "ok") << i;
  EXPECT_EQ(dial(flood, kNow), "SERVICE_REPLAY_SHARE_FULL");
  EXPECT_EQ(dial(other, kNow), "ok");
  // The first three proofs were dated kNow and can pass until kNow + kClockSkewSec, so one second
  // later their places are free again.
  EXPECT_EQ(dial(flood, kNow + na::kClockSkewSec + 1), "ok");
}

// Many clients share one address (loopback, a LAN behind NAT): with the service's own defaults,
// an address admitted steadily below its rate never fills its share, even with every proof dated
// as far ahead as the skew allows; one admitted faster is slowed by the rate alone, and another
// address goes on meanwhile.
TEST(ReplayCacheSource, ShareFollowsTheRate) {
  // Uses the service's own defaults, so changing one of them in a way that breaks the balance
  // between rate, share and capacity fails here.
  const ServiceOptions o;
  const SourceRate rate{o.admission_rate_per_address, o.admission_burst_per_address};
  ReplayCache replay(o.replay_capacity, o.replay_share, o.replay_address_share, rate);
  // The share must be the one the rate implies, or a steady address could fill it before its older
  // entries expire. Staying under a quarter of the capacity keeps one address from crowding out
  // the rest.
  ASSERT_EQ(replay.source_share(), rate.share());
  ASSERT_LT(replay.source_share(), o.replay_capacity / 4);
  const Bytes busy{127, 0, 0, 1}, flood{127, 0, 0, 2}, other{127, 0, 0, 3};
  // A random owner and nonce on each call leave the source as the only thing that can run out. The
  // expiry is the longest possible: a proof dated one skew ahead can pass until one skew after its
  // own date, so 2 * kClockSkewSec from now.
  auto dial = [&](const Bytes& source, uint32_t at) {
    return replay.insert(random_bytes(64), random_bytes(16), at + 2 * na::kClockSkewSec, at,
                         source);
  };
  using V = ReplayCache::Verdict;
  std::map<V, int> busy_seen, flood_seen;
  // Nine tenths of the allowed rate, rounded down; the flood dials twice that, about 1.8 times the
  // rate.
  const int steady = static_cast<int>(rate.rate * 0.9);
  for (uint32_t t = kNow; t < kNow + 3 * kReplayKeepSec; ++t) {
    for (int i = 0; i < steady; ++i) ++busy_seen[dial(busy, t)];
    for (int i = 0; i < 2 * steady; ++i) ++flood_seen[dial(flood, t)];
    ASSERT_EQ(dial(other, t), V::kFresh) << t - kNow;
  }
  // Every dial from the busy address was fresh, and the map holding a single verdict says nothing
  // else was ever returned. Reading another verdict from this map with [] first would add an entry
  // and break the size check.
  EXPECT_EQ(busy_seen[V::kFresh], steady * 3 * int(kReplayKeepSec));
  EXPECT_EQ(busy_seen.size(), 1u);
  EXPECT_EQ(flood_seen[V::kShareFull] + flood_seen[V::kFull], 0);
  // The count below is the full burst in the first second plus one second's rate for each later
  // second. With a rate of 10 and a burst of 20 over 180 seconds that would be 20 + 10 * 179 =
  // 1810.
  EXPECT_GT(flood_seen[V::kRateLimited], 0);
  // What the flood got is its burst and its rate, no more and no less.
  EXPECT_EQ(flood_seen[V::kFresh],
            int(rate.burst) + int(rate.rate) * (3 * int(kReplayKeepSec) - 1));
}

// A source is what a client cannot mint for free: an IPv6 client's /64, and an IPv4 client
// the same whether it reached an IPv4 or a dual-stack listener.
TEST(ReplaySource, AddressOrItsSlash64) {
  const Bytes v4{192, 0, 2, 7};
  // The IPv4 address above in its IPv4-mapped IPv6 form: ten zero bytes, two of 0xff, then the
  // four address bytes.
  const Bytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  const Bytes a{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes same_64 = a, other_64 = a;
  // Bytes 8 to 15 lie outside the /64, so changing the first and last of them keeps the source;
  // byte 7 is the last one inside it, so changing that makes another source.
  same_64[15] = 9;
  same_64[8] = 0xff;
  other_64[7] = 3;
  EXPECT_EQ(replay_source(v4), v4);
  EXPECT_EQ(replay_source(mapped), v4);
  EXPECT_EQ(replay_source(a), Bytes(a.begin(), a.begin() + 8));
  EXPECT_EQ(replay_source(same_64), replay_source(a));
  EXPECT_NE(replay_source(other_64), replay_source(a));
}

// The rate's refusal has its own code and spends no nonce.
TEST(CheckAdmission, AFloodFromOneSourceIsRateLimited) {
  const IssuerKey key = IssuerKey::generate();
  // One admission a second with a burst of two: two pass at once, the third is refused, and a
  // second later exactly one more passes.
  ReplayCache replay(64, 16, 0, SourceRate{1, 2});
  const Bytes flood{127, 0, 0, 2}, other{127, 0, 0, 1};
  auto dial = [&](const Bytes& source, uint32_t at) {
    Admitted a = admit(key, na::kRoleCreator, at);
    return code_of(check_admission(key, a.room, a.headers, at, replay, {}, source));
  };
  EXPECT_EQ(dial(flood, kNow), "ok");
  EXPECT_EQ(dial(flood, kNow), "ok");
  EXPECT_EQ(dial(flood, kNow), "SERVICE_ADMISSION_RATE_LIMITED");
  EXPECT_EQ(dial(other, kNow), "ok");
  EXPECT_EQ(dial(flood, kNow + 1), "ok");
  EXPECT_EQ(dial(flood, kNow + 1), "SERVICE_ADMISSION_RATE_LIMITED");
  // Three admitted from the flooding source and one from the other; the two refused dials took no
  // place.
  EXPECT_EQ(replay.size(), 4u);
}

TEST(IssueCredential, AnswersAndRefusals) {
  const IssuerKey key = IssuerKey::generate();
  const std::string room = fresh_room();
  const Bytes client(32, 5), nonce(16, 6);
  // Asks for 500 s, which is more than the issuer grants; the expiry below must come out at 120 s.
  auto answer =
      issue_credential(key, as_bytes(credential_request(room, "joiner", client, nonce)), kNow, 500);
  ASSERT_TRUE(answer);
  auto doc = json::parse(*answer);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->members.size(), 2u);
  EXPECT_EQ(doc->find("expiresAtSec")->as_uint64(), uint64_t{kNow + 120});  // capped
  auto envelope =
      na::unmarshal_credential_envelope(*base64url_decode(doc->find("credential")->text));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->key_id, key.key_id());
  // The signature is checked over the key id together with the payload bytes as they arrived, not
  // over a payload encoded again.
  EXPECT_TRUE(crypto::ed25519_verify(
      key.public_key(), *na::build_issuer_signature_input(key.key_id(), envelope->payload_bytes),
      envelope->signature));
  auto payload = na::unmarshal_credential_payload(envelope->payload_bytes);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->role, na::kRoleJoiner);
  EXPECT_EQ(payload->request_nonce, nonce);
  EXPECT_EQ(payload->room_id, *base64url_decode(room));
  // The credential carries the SHA-256 of the client key, not the key itself.
  const auto hash = crypto::sha256(client);
  EXPECT_EQ(payload->client_key_hash, Bytes(hash.begin(), hash.end()));
  EXPECT_EQ(payload->issued_at_sec, kNow);

  // Each body breaks one rule. The unknown member is inserted just after the opening brace. The
  // overlong one only adds 4096 spaces, which JSON allows after a value, so it is the length that
  // has to refuse it.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"unknown member", credential_request(room, "joiner", client, nonce).insert(1, "\"x\":1,")},
      {"role", credential_request(room, "host", client, nonce)},
      {"short key", credential_request(room, "joiner", Bytes(31, 5), nonce)},
      {"short nonce", credential_request(room, "joiner", client, Bytes(15, 6))},
      {"room", credential_request(room.substr(1), "joiner", client, nonce)},
      {"trailing", credential_request(room, "joiner", client, nonce) + "{}"},
      {"too long", credential_request(room, "joiner", client, nonce) + std::string(4096, ' ')},
      {"empty", ""},
  };
  for (const auto& [name, body] : bad) {
    EXPECT_EQ(code_of(issue_credential(key, as_bytes(body), kNow, 60)), "SERVICE_REQUEST_INVALID")
        << name;
  }
}

TEST(IssuerKeyFile, CreatedOwnerOnlyAndReused) {
  rendezvous::testing::TempDir dir;
  // Neither folder exists yet, so creating the key has to create both, and the inner one must come
  // out as 0700.
  const std::string path = dir.path() + "/state/service/issuer-key.json";
  auto first = IssuerKey::load_or_create(path);
  ASSERT_TRUE(first) << first.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() + "/state/service").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = IssuerKey::load_or_create(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key_id(), first->key_id());
  EXPECT_TRUE(equal_bytes(again->public_key(), first->public_key()));
  // Reads the published document with the parser from nativepairing, so the two sides must agree
  // on its format.
  auto doc = nativepairing::parse_key_document(as_bytes(key_document(*again)));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(equal_bytes(doc->at(first->key_id()), first->public_key()));

  // No seed, a seed of only three bytes ("AAAA" decoded), text that is not JSON, and a file of
  // 5000 spaces.
  for (const std::string& contents :
       {std::string("{\"keyId\":1}"), std::string("{\"keyId\":1,\"seed\":\"AAAA\"}"),
        std::string("not json"), std::string(5000, ' ')}) {
    const std::string bad = dir.path() + "/bad.json";
    // The stream is a temporary, so it is closed and the text written before the file is loaded.
    // The mode is then set to 0600, because otherwise the file could be refused for its mode
    // before its contents were read.
    std::ofstream(bad, std::ios::trunc) << contents;
    ::chmod(bad.c_str(), 0600);
    EXPECT_EQ(code_of(IssuerKey::load_or_create(bad)), "SERVICE_ISSUER_KEY_FILE_INVALID")
        << contents.substr(0, 20);
  }
  const std::string link = dir.path() + "/link.json";
  // The link points to a valid key with the right mode, so being a link is the only reason to
  // refuse it.
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(code_of(IssuerKey::load_or_create(link)), "SERVICE_ISSUER_KEY_FILE_UNSAFE");
}

// What others could read, replace or block on is refused by name, and the service does not start.
TEST(IssuerKeyFile, UnsafeFilesAndFoldersAreRefused) {
  rendezvous::testing::TempDir dir;
  const std::string good = dir.path() + "/good.json";
  ASSERT_TRUE(IssuerKey::load_or_create(good));
  std::ifstream in(good);
  // Contents of a valid key, so that in the mode cases below nothing but the mode is wrong.
  const std::string contents((std::istreambuf_iterator<char>(in)), {});

  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string detail;  // part of the error text
  };
  auto with_mode = [&](mode_t mode) {
    // `mode` is captured by value because the returned function outlives the call to with_mode();
    // the contents are captured by reference and live as long as the test.
    return [&, mode](const std::string& path) {
      std::ofstream(path) << contents;
      // Set explicitly, since the mode of a newly created file also depends on the process's
      // umask.
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
  };
  // The fifo has the right mode but no writer. An ordinary blocking open for reading would wait
  // there for ever, so the file type has to be found out without such an open.
  const std::vector<Case> cases = {
      {"0644", with_mode(0644), "has mode 0644"},
      {"0640", with_mode(0640), "has mode 0640"},
      {"0666", with_mode(0666), "has mode 0666"},
      {"0602", with_mode(0602), "has mode 0602"},
      {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "is not a regular file"},
      {"folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       "is not a regular file"},
      {"symlink",
       [&](const std::string& path) { ASSERT_EQ(::symlink(good.c_str(), path.c_str()), 0); },
       "is a symlink"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/" + c.name + ".json";
    c.make(path);
    auto r = IssuerKey::load_or_create(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), "SERVICE_ISSUER_KEY_FILE_UNSAFE") << c.name;
    // The message must name the file as well as what is wrong with it, so that whoever starts the
    // service knows what to change.
    EXPECT_NE(r.error().text().find(path + " " + c.detail), std::string::npos) << r.error().text();
  }

  // A folder that others may write to, even when the file itself is fine.
  const std::string open_dir = dir.path() + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  // The key is created while the folder is still 0700, so the later refusal comes from the
  // folder's mode alone.
  ASSERT_TRUE(IssuerKey::load_or_create(open_dir + "/key.json"));
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  auto r = IssuerKey::load_or_create(open_dir + "/key.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "SERVICE_ISSUER_KEY_FILE_UNSAFE: " + open_dir + " has mode 0777: writable by others");

  ServiceOptions o;
  o.port = 0;
  // The file left behind by the first case of the loop above, to show that Service::start() passes
  // the refusal on.
  o.issuer_key_file = dir.path() + "/0644.json";
  EXPECT_EQ(code_of(Service::start(o)), "SERVICE_ISSUER_KEY_FILE_UNSAFE");

  // Skipping returns from the test, so this part has to stay last; everything above has already
  // run for an ordinary user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  const std::string foreign = dir.path() + "/foreign.json";
  // Mode 0600 is correct, which leaves the owner as the only reason to refuse the file.
  with_mode(0600)(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  auto f = IssuerKey::load_or_create(foreign);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().text().find(foreign + " belongs to uid 65534"), std::string::npos)
      << f.error().text();
}

// A key is only ever seen whole, and services started at once agree on one.
TEST(IssuerKeyFile, CreationIsWholeAndAgreed) {
  // Several rounds, each in a new folder, because one round may not make the threads collide.
  for (int round = 0; round < 5; ++round) {
    rendezvous::testing::TempDir dir;
    const std::string path = dir.path() + "/keys/issuer-key.json";
    constexpr int kStarts = 6;
    // Sized before the threads start and never resized, so each thread can fill its own slot
    // without a lock. The optional keeps a slot empty until its thread has a result.
    std::vector<std::optional<Result<IssuerKey>>> found(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] { found[i].emplace(IssuerKey::load_or_create(path)); });
    }
    // The slots may be read only after every thread has been joined.
    for (auto& t : starts) t.join();
    for (const auto& k : found) {
      ASSERT_TRUE(*k) << k->error().text();
      EXPECT_EQ((*k)->key_id(), (*found[0])->key_id());
      EXPECT_TRUE(equal_bytes((*k)->public_key(), (*found[0])->public_key()));
    }
    // Nothing but the key is left in its folder.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/keys")) {
      names.push_back(e.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"issuer-key.json"});
  }
}

// A crash during creation leaves the seed in a temporary file, alone or as a second link to the
// key; the next start removes both and keeps the key. Other names are left alone.
TEST(IssuerKeyFile, StaleTemporaryFilesAreRemoved) {
  rendezvous::testing::TempDir dir;
  const std::string path = dir.path() + "/issuer-key.json";
  auto first = IssuerKey::load_or_create(path);
  ASSERT_TRUE(first);
  const std::string lost = dir.path() + "/.issuer-key-123.tmp";
  // A second hard link to the key file itself, which raises its link count to two. Both names to
  // be removed have digits between the prefix and the suffix; the one to be kept has letters.
  const std::string linked = dir.path() + "/.issuer-key-456.tmp";
  const std::string other = dir.path() + "/.issuer-key-notes.tmp";
  std::ofstream(lost) << "{\"keyId\":1,\"seed\":\"...\"}\n";
  ASSERT_EQ(::link(path.c_str(), linked.c_str()), 0);
  std::ofstream(other) << "mine";

  auto again = IssuerKey::load_or_create(path);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->key_id(), first->key_id());
  EXPECT_FALSE(std::filesystem::exists(lost));
  EXPECT_FALSE(std::filesystem::exists(linked));
  EXPECT_TRUE(std::filesystem::exists(other));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The link count back at one shows that the key kept its file and lost only the extra name.
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST(CommandLine, Options) {
  auto d = parse_command_line({"--issuer-key", "/k"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->options.listen_address, "127.0.0.1");
  EXPECT_EQ(d->options.port, kDefaultPort);
  EXPECT_EQ(d->options.issuer_key_file, "/k");

  // Values that differ from the defaults checked above, so an option that was read but not stored
  // would show up.
  auto all = parse_command_line({"--listen",
                                 "::1",
                                 "--port",
                                 "0",
                                 "--tls-cert",
                                 "c",
                                 "--tls-key",
                                 "k",
                                 "--issuer-key",
                                 "/k",
                                 "--max-rooms",
                                 "3",
                                 "--max-message-bytes",
                                 "100",
                                 "--member-queue",
                                 "4",
                                 "--idle-timeout",
                                 "9",
                                 "--credential-lifetime",
                                 "120"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->options.listen_address, "::1");
  EXPECT_EQ(all->options.port, 0);
  EXPECT_EQ(all->options.max_rooms, 3u);
  EXPECT_EQ(all->options.max_message_bytes, 100u);
  EXPECT_EQ(all->options.member_queue, 4u);
  EXPECT_EQ(all->options.idle_timeout, 9s);
  EXPECT_EQ(all->options.credential_lifetime_sec, 120u);
  EXPECT_TRUE(parse_command_line({"--help"})->help);

  // A member's queue holds four of the largest messages, however large they are.
  auto large = parse_command_line({"--issuer-key", "/k", "--max-message-bytes", "1048576"});
  ASSERT_TRUE(large);
  // Four times 1048576 bytes is 4194304. Without the option the queue holds 256 KiB, which is four
  // messages of 64 KiB.
  EXPECT_EQ(large->options.member_queue_bytes, 4u << 20);
  EXPECT_EQ(d->options.member_queue_bytes, 256u * 1024);

  // 65536 is one more than a 16-bit port can hold, and 121 is one second more than the lifetime
  // accepted above.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--port", "65536"},
                                             {"--port", "-1"},
                                             {"--port"},
                                             {"--credential-lifetime", "121"},
                                             {"--max-rooms", "0"},
                                             {"--verbose", "1"}}) {
    EXPECT_EQ(code_of(parse_command_line(bad)), "SERVICE_USAGE_INVALID") << bad[0];
  }
}

// The service in this process, with its log lines at hand.
class InProcess : public ::testing::Test {
 protected:
  // Overrides the caller's port, key file and log. Port 0 lets the system choose a free port,
  // which origin() reads back, and every start within one test uses the same key file. The log
  // callback keeps a pointer to the fixture, so a service must be gone before the fixture is; the
  // tests ensure that by holding it in a local variable.
  Result<std::unique_ptr<Service>> start(ServiceOptions o) {
    o.port = 0;
    o.issuer_key_file = dir_.path() + "/key.json";
    o.log = [this](const std::string& line) {
      std::lock_guard lock(m_);
      log_ += line + "\n";
    };
    return Service::start(std::move(o));
  }
  // Returns a copy made under the lock, because the service may add lines while the test is
  // searching.
  std::string log() {
    std::lock_guard lock(m_);
    return log_;
  }
  // Polls for about three seconds, since the service logs on its own time. It searches the whole
  // log so far, so a line written before the call counts too.
  bool wait_for_log(std::string_view needle) {
    for (int i = 0; i < 300; ++i) {
      if (log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static std::string origin(const Service& s) {
    return "http://127.0.0.1:" + std::to_string(s.port());
  }
  // A failed exchange is reported and gives an empty response, so the caller's status check fails
  // instead of reading a missing value. Not for tests that expect the exchange to fail.
  rendezvous::HttpResponse request(const Service& s, std::string method, std::string path,
                                   std::string body = "") {
    rendezvous::HttpRequest r;
    r.method = std::move(method);
    r.url = *rendezvous::parse_url(origin(s) + path);
    r.body = std::move(body);
    auto resp = rendezvous::http_exchange(Context(), nullptr, r, 8192, "REDIRECT");
    EXPECT_TRUE(resp) << resp.error().text();
    return resp ? *resp : rendezvous::HttpResponse{};
  }
  // Gets a real admission from the service over HTTP, then builds a client with it; nothing joins
  // the room until connect() is called. Role 1 uses the codec as "initiator" and anything else as
  // "joiner". The admission is made on the system clock, so the service's clock has to agree with
  // it.
  std::unique_ptr<rendezvous::Client> client(const Service& s, const std::string& room,
                                             uint32_t role, Bytes secret) {
    rendezvous::IssuerKeys keys{
        {s.issuer_key().key_id(),
         Bytes(s.issuer_key().public_key().begin(), s.issuer_key().public_key().end())}};
    auto h = rendezvous::acquire_admission(Context(), origin(s), room, role, keys, system_clock(),
                                           system_entropy());
    EXPECT_TRUE(h) << h.error().text();
    auto codec = signaling::new_codec(secret, role == 1 ? "initiator" : "joiner");
    auto c = rendezvous::new_client(origin(s), room,
                                    std::shared_ptr<signaling::Codec>(std::move(*codec)), *h);
    return std::move(*c);
  }

  rendezvous::testing::TempDir dir_;
  std::mutex m_;
  std::string log_;
};

TEST_F(InProcess, StartRules) {
  // The options carry over from one case to the next, so the loopback address is restored before
  // the certificate case; otherwise the bad host name would still be in place.
  ServiceOptions o;
  o.listen_address = "0.0.0.0";
  // Listening on every interface without TLS is refused, while the other tests use plain HTTP on
  // loopback. "localhost" fails because the listener takes an address, not a name.
  EXPECT_EQ(code_of(start(o)), "SERVICE_TLS_REQUIRED");
  o.listen_address = "localhost";
  EXPECT_EQ(code_of(start(o)), "SERVICE_LISTEN_FAILED");
  o.listen_address = "127.0.0.1";
  o.tls_cert_file = dir_.path() + "/missing.pem";
  EXPECT_EQ(code_of(start(o)), "SERVICE_TLS_FAILED");
}

TEST_F(InProcess, HttpRoutes) {
  auto s = start({});
  ASSERT_TRUE(s) << s.error().text();
  const Service& svc = **s;
  EXPECT_EQ(request(svc, "GET", "/api/native-admission").status, 405);
  // A body that is short enough but lacks the members gives 400; 5000 spaces give 413 for their
  // size alone. A plain GET on a room gives 426 because it asks for no upgrade.
  EXPECT_EQ(request(svc, "POST", "/api/native-admission", "{}").status, 400);
  EXPECT_EQ(request(svc, "POST", "/api/native-admission", std::string(5000, ' ')).status, 413);
  EXPECT_EQ(request(svc, "GET", "/nothing").status, 404);
  EXPECT_EQ(request(svc, "GET", "/api/rendezvous/" + fresh_room()).status, 426);
  auto keys = request(svc, "GET", "/.well-known/cadrem-native-keys.json");
  EXPECT_EQ(keys.status, 200);
  EXPECT_EQ(keys.body, key_document(svc.issuer_key()));
  EXPECT_EQ(keys.header("Content-Type"), "application/json");
}

TEST_F(InProcess, BoundsMessagesAndRooms) {
  ServiceOptions o;
  o.max_message_bytes = 1000;
  o.max_rooms = 1;
  auto s = start(o);
  ASSERT_TRUE(s) << s.error().text();
  const Bytes secret = random_bytes(32);
  // The room id is derived from the secret, so both members reach the same room by sharing the
  // secret.
  const std::string room = *signaling::derive_room_id(secret);
  auto creator = client(**s, room, 1, secret);
  auto joiner = client(**s, room, 2, secret);
  ASSERT_TRUE(creator->connect(Context()));
  ASSERT_TRUE(joiner->connect(Context()));
  ASSERT_TRUE(wait_for_log(": ready"));

  // One room is all this service holds.
  const Bytes other = random_bytes(32);
  // The credential is still issued, as client() expects; the limit shows only at connect, as
  // status 503, because that is when a room is needed.
  auto outsider = client(**s, *signaling::derive_room_id(other), 1, other);
  auto refused = outsider->connect(Context());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("status 503"), std::string::npos);
  EXPECT_TRUE(wait_for_log("refused (SERVICE_ROOM_LIMIT)"));

  // A message over the bound drops its sender; the other member waits again.
  ASSERT_TRUE(creator->send_signal(Context(), {"offer", std::string(2000, 'v'), {}}));
  EXPECT_TRUE(wait_for_log("creator left, message too large"));
  bool waiting = false;
  for (int i = 0; i < 300 && !waiting; ++i) {
    waiting = joiner->state() == "waiting";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(waiting);
  // Waits up to three seconds; if no error comes, the "NONE" placeholder makes the comparison fail
  // instead of the test reading an empty value.
  EXPECT_EQ(creator->errors().pop_for(3s).value_or(Error("NONE")).code(),
            "RENDEZVOUS_SOCKET_ERROR");

  // No secret, room identifier or credential in the log.
  const std::string text = log();
  EXPECT_EQ(text.find(room), std::string::npos);
  EXPECT_EQ(text.find(base64url_encode(secret)), std::string::npos);
  // A line that must be present, so the absence checks above cannot pass merely because the log is
  // empty.
  EXPECT_NE(text.find("joiner joined (2 of 2)"), std::string::npos);
}

// An exception out of one connection's handler ends that connection, is logged, and leaves every
// other connection and the service as they were.
TEST_F(InProcess, HandlerThatThrowsEndsOnlyItsConnection) {
  struct ThrowingClock final : Clock {
    WallTime now() const override {
      if (armed) throw std::runtime_error("clock broke");
      return system_clock().now();
    }
    // Atomic because the test sets it while the service's I/O thread may be reading the clock.
    std::atomic<bool> armed{false};
  } clock;
  ServiceOptions o;
  // The service is given a pointer, so the clock is declared before the service and is destroyed
  // after it.
  o.clock = &clock;
  auto s = start(o);
  ASSERT_TRUE(s) << s.error().text();
  const Bytes secret = random_bytes(32);
  const std::string room = *signaling::derive_room_id(secret);
  auto creator = client(**s, room, 1, secret);
  // Joined before the clock starts to throw, so there is a bystander whose connection must
  // survive.
  ASSERT_TRUE(creator->connect(Context()));
  ASSERT_TRUE(wait_for_log("creator joined"));

  clock.armed = true;
  const std::string body = credential_request(room, "joiner", Bytes(32, 1), Bytes(16, 2));
  rendezvous::HttpRequest r;
  r.method = "POST";
  r.url = *rendezvous::parse_url(origin(**s) + "/api/native-admission");
  r.body = body;
  // The connection ends without a usable answer, so the exchange itself fails; request() would
  // report that as a test failure.
  EXPECT_FALSE(rendezvous::http_exchange(Context(), nullptr, r, 8192, "REDIRECT"));
  EXPECT_TRUE(wait_for_log("connection: internal error (clock broke)"));

  clock.armed = false;
  // The same body now gets 200, so the earlier failure came from the clock and not from the
  // request.
  EXPECT_EQ(request(**s, "POST", "/api/native-admission", body).status, 200);
  auto joiner = client(**s, room, 2, secret);
  ASSERT_TRUE(joiner->connect(Context()));
  EXPECT_TRUE(wait_for_log(": ready"));
  // The joiner has reached the creator's room, and the creator's own connection was never closed
  // along the way.
  EXPECT_EQ(creator->state() == "closed", false);
}

}  // namespace
}  // namespace cadrem::service
