/*
 * Checks the admission records byte by byte, rule by rule and finally as one signed exchange.
 * Helpers build valid records, and the tests then spoil one thing at a time and compare the error
 * code, which also pins down the order of the checks. Frames that the real writers would refuse
 * are assembled from loose items, so the readers meet them too. The context tests move the clock
 * to each side of every limit, including times close to the top of the 32-bit range. The last test
 * uses real Ed25519 keys and walks from issuer to client to the rendezvous side.
 */
#include "peer/nativeadmission/nativeadmission.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "crypto/crypto.h"
#include "peer/cbor/cbor.h"
#include "core/testing.h"

namespace cadrem::nativeadmission {
namespace {

using test_support::code_of;
using test_support::hex;
using test_support::cat;

// The largest 32-bit second, used where adding the clock tolerance would overflow 32 bits.
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kT0 = 1'700'000'000;  // times of 65536 or more take the 5-byte form
// Halfway through a 120 s credential. A proof made here is well inside the lifetime, so only the
// clock tolerance can decide the case.
constexpr uint32_t kMid = kT0 + 60;

Bytes fill(size_t n, uint8_t v) { return Bytes(n, v); }

// A valid credential with the longest lifetime allowed by default. Every byte field has its own
// fill value, so two swapped fields would show in the encoding.
CredentialPayload payload_at(uint32_t issued, uint32_t lifetime = 120) {
  return {.room_id = fill(32, 0x11),
          .role = kRoleJoiner,
          .client_key_hash = fill(32, 0x22),
          .request_nonce = fill(16, 0x33),
          .issued_at_sec = issued,
          .expires_at_sec = issued + lifetime,
          .policy = kPolicyDefault};
}

// A valid proof, again with a different fill value for each byte field.
ProofPreimage preimage_at(uint32_t issued) {
  return {.credential_digest = fill(32, 0x44),
          .client_public_key = fill(32, 0x55),
          .method = kMethodDefault,
          .path_digest = fill(32, 0x66),
          .request_nonce = fill(16, 0x77),
          .issued_at_sec = issued};
}

// Frames item by item, so a test can put a wrong item in any position.
struct Item {
  // Both constructors convert implicitly, so a table can mix numbers and byte strings in one
  // braced list.
  Item(uint32_t v) : is_uint(true), uint_value(v) {}
  Item(Bytes v) : bytes_value(std::move(v)) {}
  bool is_uint = false;
  uint32_t uint_value = 0;
  Bytes bytes_value;
};
// Encodes whatever it is given and applies no field rule, unlike the real writers.
Bytes encode_items(const std::vector<Item>& items) {
  cbor::Encoder e;
  // The header is taken from the actual number of items. A list with one item too few is therefore
  // a well-formed shorter array and not a truncated one.
  e.array(static_cast<uint32_t>(items.size()));
  for (const Item& it : items) {
    if (it.is_uint) {
      e.uint(it.uint_value);
    } else {
      e.bytes(it.bytes_value);
    }
  }
  return *e.output();
}

// The items in wire order, so an index into this list is the position in the record: 0 is the
// kind, 1 the version, 2 the room and 8 the policy.
std::vector<Item> payload_items(const CredentialPayload& p) {
  return {113u,
          1u,
          p.room_id,
          p.role,
          p.client_key_hash,
          p.request_nonce,
          p.issued_at_sec,
          p.expires_at_sec,
          p.policy};
}

// Kind and version are written as plain numbers. If the constants in the header changed, these
// frames would no longer be accepted.
std::vector<Item> preimage_items(const ProofPreimage& p) {
  return {115u,
          1u,
          p.credential_digest,
          p.client_public_key,
          p.method,
          p.path_digest,
          p.request_nonce,
          p.issued_at_sec};
}

TEST(CredentialPayload, ByteExactEncodingAndRoundTrip) {
  // This issue time makes the expected bytes easy to read: 120 s later is 0x65000078, as 0x78 is
  // 120.
  const CredentialPayload p = payload_at(0x65000000);
  auto bytes = marshal_credential_payload(p);
  ASSERT_TRUE(bytes);
  // 89 opens an array of 9 and 18 71 is the kind 113. 58 20 announces 32 bytes, 50 announces 16,
  // and 1A a number in four bytes.
  const Bytes want = cat({hex("89 18 71 01 58 20"), fill(32, 0x11), hex("02 58 20"), fill(32, 0x22),
                          hex("50"), fill(16, 0x33), hex("1A 65 00 00 00 1A 65 00 00 78 01")});
  EXPECT_EQ(*bytes, want);
  // 1 for the header, 2 for the kind, 1 for the version, 34 for the room, 1 for the role, 34 for
  // the hash, 17 for the nonce, 5 for each time and 1 for the policy make 101.
  EXPECT_EQ(bytes->size(), 101u);
  auto back = unmarshal_credential_payload(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(CredentialPayload, FieldRulesInOrder) {
  struct Case {
    const char* name;
    void (*mutate)(CredentialPayload&);
    const char* want;
  };
  // Rows with several faults prove the order. "room first" breaks room, role and policy, and only
  // the room is reported; "lifetime before policy" does the same for the last two rules.
  const Case cases[] = {
      {"room 31", [](CredentialPayload& p) { p.room_id.pop_back(); },
       "NATIVE_ADMISSION_ROOM_ID_INVALID"},
      {"room first", [](CredentialPayload& p) { p.room_id.clear(), p.role = 3, p.policy = 9; },
       "NATIVE_ADMISSION_ROOM_ID_INVALID"},
      {"role 0", [](CredentialPayload& p) { p.role = 0; }, "NATIVE_ADMISSION_ROLE_INVALID"},
      {"role 3", [](CredentialPayload& p) { p.role = 3; }, "NATIVE_ADMISSION_ROLE_INVALID"},
      {"role 1", [](CredentialPayload& p) { p.role = 1; }, "ok"},
      {"hash 33", [](CredentialPayload& p) { p.client_key_hash.push_back(0); },
       "NATIVE_ADMISSION_CLIENT_KEY_HASH_INVALID"},
      {"nonce 15", [](CredentialPayload& p) { p.request_nonce.pop_back(); },
       "NATIVE_ADMISSION_REQUEST_NONCE_INVALID"},
      {"lifetime 0", [](CredentialPayload& p) { p.expires_at_sec = p.issued_at_sec; },
       "NATIVE_ADMISSION_LIFETIME_INVALID"},
      {"expires before", [](CredentialPayload& p) { p.expires_at_sec = p.issued_at_sec - 1; },
       "NATIVE_ADMISSION_LIFETIME_INVALID"},
      {"lifetime 1", [](CredentialPayload& p) { p.expires_at_sec = p.issued_at_sec + 1; }, "ok"},
      {"lifetime 121", [](CredentialPayload& p) { p.expires_at_sec = p.issued_at_sec + 121; },
       "NATIVE_ADMISSION_LIFETIME_EXCEEDED"},
      {"lifetime before policy",
       [](CredentialPayload& p) { p.expires_at_sec = p.issued_at_sec, p.policy = 2; },
       "NATIVE_ADMISSION_LIFETIME_INVALID"},
      {"policy 2", [](CredentialPayload& p) { p.policy = 2; },
       "NATIVE_ADMISSION_POLICY_UNSUPPORTED"},
      {"policy 0", [](CredentialPayload& p) { p.policy = 0; },
       "NATIVE_ADMISSION_POLICY_UNSUPPORTED"},
  };
  for (const Case& c : cases) {
    // Every row starts from a fresh valid payload, so no change leaks into the next one.
    CredentialPayload p = payload_at(kT0);  // lifetime 120: valid
    c.mutate(p);
    EXPECT_EQ(code_of(validate_credential_payload(p)), c.want) << c.name;
    // The writer must give the same code as the bare rules, and "ok" where they pass.
    EXPECT_EQ(code_of(marshal_credential_payload(p)), c.want) << c.name;
    // The reader applies the same rules to a frame carrying the same fields.
    const bool fits =
        p.room_id.size() == 32 && p.client_key_hash.size() == 32 && p.request_nonce.size() == 16;
    // Only rows whose byte fields have the right size go on to the reader here. Wrong sizes in a
    // frame are covered by the position test that follows.
    if (fits) {
      EXPECT_EQ(code_of(unmarshal_credential_payload(encode_items(payload_items(p)))), c.want)
          << c.name;
    }
  }
}

TEST(CredentialPayload, ReaderCodesByPosition) {
  const CredentialPayload p = payload_at(kT0);
  const Bytes good = *marshal_credential_payload(p);
  struct Case {
    size_t index;
    Item replacement;
    const char* want;
  };
  // Each row replaces one item. A wrong size and a wrong type in the same position give the same
  // code, as the two rows for the room show.
  const Case cases[] = {
      {0, 114u, "NATIVE_ADMISSION_FRAME_INVALID"},
      {0, Bytes{}, "NATIVE_ADMISSION_FRAME_INVALID"},
      {1, 2u, "NATIVE_ADMISSION_VERSION_MISMATCH"},
      {1, 0u, "NATIVE_ADMISSION_VERSION_MISMATCH"},
      {2, fill(33, 1), "NATIVE_ADMISSION_ROOM_ID_INVALID"},
      {2, 5u, "NATIVE_ADMISSION_ROOM_ID_INVALID"},
      {3, Bytes{1}, "NATIVE_ADMISSION_ROLE_INVALID"},
      {4, fill(31, 1), "NATIVE_ADMISSION_CLIENT_KEY_HASH_INVALID"},
      {5, fill(32, 1), "NATIVE_ADMISSION_REQUEST_NONCE_INVALID"},
      {6, Bytes{}, "NATIVE_ADMISSION_ISSUED_AT_INVALID"},
      {7, Bytes{}, "NATIVE_ADMISSION_EXPIRES_AT_INVALID"},
      {8, Bytes{1}, "NATIVE_ADMISSION_POLICY_UNSUPPORTED"},
  };
  for (const Case& c : cases) {
    // A fresh list each time, so exactly one item is wrong.
    auto items = payload_items(p);
    items[c.index] = c.replacement;
    EXPECT_EQ(code_of(unmarshal_credential_payload(encode_items(items))), c.want) << c.index;
  }

  // A complete record with one byte after it. The decoder reports this itself, so the code has no
  // admission prefix.
  Bytes trailing = good;
  trailing.push_back(0x00);
  auto short_items = payload_items(p);
  // Eight items under a header that says eight, and below ten under a header that says ten. The
  // item count itself is refused, not a broken array.
  short_items.pop_back();
  auto long_items = payload_items(p);
  long_items.push_back(1u);
  // 98 41 is an array header announcing 65 items; the decoder turns it down before it looks at any
  // of them. The truncated frame loses only its last byte, which is the policy, so all earlier
  // fields still read well.
  const std::pair<Bytes, const char*> frames[] = {
      {{}, "NATIVE_ADMISSION_FRAME_INVALID"},
      {fill(4097, 0x89), "NATIVE_ADMISSION_FRAME_INVALID"},
      {trailing, "CBOR_TRAILING_DATA"},
      {encode_items(short_items), "NATIVE_ADMISSION_FRAME_INVALID"},
      {encode_items(long_items), "NATIVE_ADMISSION_FRAME_INVALID"},
      {hex("98 41"), "CBOR_ARRAY_TOO_LARGE"},
      {Bytes(good.begin(), good.end() - 1), "NATIVE_ADMISSION_POLICY_UNSUPPORTED"},  // truncated
  };
  for (const auto& [frame, want] : frames) {
    EXPECT_EQ(code_of(unmarshal_credential_payload(frame)), want) << frame.size();
  }

  // An issue time of 5 in the four-byte form instead of the single byte 0x05.
  const CredentialPayload small = payload_at(5, 100);
  const Bytes canonical = *marshal_credential_payload(small);
  // The issue time begins at offset 90: 1 + 2 + 1 for header, kind and version, then 34, 1, 34 and
  // 17 for the four fields before it.
  ASSERT_EQ(canonical[90], 0x05);
  // The 90 bytes before the time, the time in its long form, then everything after the single byte
  // that was replaced.
  Bytes padded(canonical.begin(), canonical.begin() + 90);
  for (uint8_t b : hex("1A 00 00 00 05")) padded.push_back(b);
  padded.insert(padded.end(), canonical.begin() + 91, canonical.end());
  // Both forms mean 5, but only the shortest is accepted. The refusal comes while that number is
  // read, so it carries the field's code.
  EXPECT_EQ(code_of(unmarshal_credential_payload(padded)), "NATIVE_ADMISSION_ISSUED_AT_INVALID");
  // The untouched frame passes, which shows that the longer form was the only fault.
  EXPECT_TRUE(unmarshal_credential_payload(canonical));
}

// Has the right length but signs nothing. That is enough, because writing and reading an envelope
// only look at its size.
Bytes signature() { return fill(64, 0x99); }

// The size of an envelope depends only on how many bytes the key identifier takes.
TEST(CredentialEnvelope, SizesByKeyIdAndRoundTrip) {
  const Bytes payload = *marshal_credential_payload(payload_at(kT0));
  // All but the identifier takes 173 bytes: 4 for header, kind and version, 103 for the payload
  // and 66 for the signature. Up to 23 the identifier adds 1 byte, up to 255 it adds 2, up to
  // 65535 it adds 3, and above that 5.
  const std::pair<uint32_t, size_t> cases[] = {{0, 174},   {23, 174},    {24, 175},  {255, 175},
                                               {256, 176}, {65536, 178}, {kMax, 178}};
  for (const auto& [key_id, size] : cases) {
    const CredentialEnvelope e{
        .key_id = key_id, .payload_bytes = payload, .signature = signature()};
    auto bytes = marshal_credential_envelope(e);
    ASSERT_TRUE(bytes) << key_id;
    EXPECT_EQ(bytes->size(), size) << key_id;
    // An array of 5, the kind 114 in two bytes, and version 1.
    EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 4), hex("85 18 72 01"));
    auto back = unmarshal_credential_envelope(*bytes);
    ASSERT_TRUE(back) << key_id;
    EXPECT_EQ(*back, e);
    // An envelope is not a payload.
    EXPECT_EQ(code_of(unmarshal_credential_payload(*bytes)), "NATIVE_ADMISSION_FRAME_INVALID");
  }
}

TEST(CredentialEnvelope, Refusals) {
  const Bytes payload = *marshal_credential_payload(payload_at(kT0));
  Bytes trailing = payload;
  trailing.push_back(0);
  CredentialPayload bad_policy = payload_at(kT0);
  bad_policy.policy = 2;
  // The real writer would refuse policy 2, so the frame is put together from items.
  const Bytes bad_policy_frame = encode_items(payload_items(bad_policy));

  struct Case {
    const char* name;
    Bytes payload;
    Bytes signature;
    const char* want;
  };
  // 513 is one byte above the limit. The last three rows have acceptable sizes and fail only when
  // the inner record is parsed, so its own code comes through. "not a payload" is a valid record
  // of the wrong kind.
  const Case cases[] = {
      {"empty payload", {}, signature(), "NATIVE_ADMISSION_PAYLOAD_BYTES_INVALID"},
      {"513 payload", fill(513, 0), signature(), "NATIVE_ADMISSION_PAYLOAD_BYTES_INVALID"},
      {"payload before signature", {}, {}, "NATIVE_ADMISSION_PAYLOAD_BYTES_INVALID"},
      {"signature 63", payload, fill(63, 0), "NATIVE_ADMISSION_ISSUER_SIGNATURE_INVALID"},
      {"signature 65", payload, fill(65, 0), "NATIVE_ADMISSION_ISSUER_SIGNATURE_INVALID"},
      {"trailing payload", trailing, signature(), "CBOR_TRAILING_DATA"},
      {"payload rules", bad_policy_frame, signature(), "NATIVE_ADMISSION_POLICY_UNSUPPORTED"},
      {"not a payload", *marshal_proof_preimage(preimage_at(kT0)), signature(),
       "NATIVE_ADMISSION_FRAME_INVALID"},
  };
  for (const Case& c : cases) {
    const CredentialEnvelope e{.key_id = 7, .payload_bytes = c.payload, .signature = c.signature};
    EXPECT_EQ(code_of(marshal_credential_envelope(e)), c.want) << c.name;
    // The reader refuses the same fields with the same code.
    const Bytes frame = encode_items({114u, 1u, 7u, c.payload, c.signature});
    // Writer and reader reach these refusals by different paths, the one through length checks and
    // the other through bounded reads, and must still agree.
    EXPECT_EQ(code_of(unmarshal_credential_envelope(frame)), c.want) << c.name;
  }

  // Faults the writer cannot be made to produce: wrong types, a wrong kind or version, and a
  // missing signature.
  const std::pair<std::vector<Item>, const char*> frames[] = {
      {{114u, 1u, Bytes{7}, payload, signature()}, "NATIVE_ADMISSION_KEY_ID_INVALID"},
      {{114u, 2u, 7u, payload, signature()}, "NATIVE_ADMISSION_VERSION_MISMATCH"},
      {{113u, 1u, 7u, payload, signature()}, "NATIVE_ADMISSION_FRAME_INVALID"},
      {{114u, 1u, 7u, payload}, "NATIVE_ADMISSION_FRAME_INVALID"},
      {{114u, 1u, 7u, 1u, signature()}, "NATIVE_ADMISSION_PAYLOAD_BYTES_INVALID"},
  };
  for (const auto& [items, want] : frames) {
    EXPECT_EQ(code_of(unmarshal_credential_envelope(encode_items(items))), want);
  }
  Bytes envelope = *marshal_credential_envelope(
      {.key_id = 7, .payload_bytes = payload, .signature = signature()});
  // This extra byte follows the envelope itself; the earlier case had it inside the embedded
  // payload.
  envelope.push_back(0);
  EXPECT_EQ(code_of(unmarshal_credential_envelope(envelope)), "CBOR_TRAILING_DATA");
}

TEST(IssuerSignatureInput, CoversKeyIdAndChecksPayload) {
  const Bytes payload = *marshal_credential_payload(payload_at(kT0));
  auto a = build_issuer_signature_input(1, payload);
  auto b = build_issuer_signature_input(2, payload);
  ASSERT_TRUE(a && b);
  // 84 opens an array of 4 and 18 75 is the kind 117. Version 1 and key 1 follow, then 58 65
  // announces the 101 payload bytes.
  EXPECT_EQ(*a, cat({hex("84 18 75 01 01 58 65"), payload}));
  // The same payload under another key identifier gives other bytes to sign.
  EXPECT_NE(*a, *b);

  Bytes trailing = payload;
  trailing.push_back(0);
  EXPECT_EQ(code_of(build_issuer_signature_input(1, fill(513, 0))),
            "NATIVE_ADMISSION_PAYLOAD_BYTES_INVALID");
  EXPECT_EQ(code_of(build_issuer_signature_input(1, Bytes{})),
            "NATIVE_ADMISSION_PAYLOAD_BYTES_INVALID");
  // The payload must be a complete valid record here as well, so nobody signs something that no
  // reader would accept. The lone byte 01 in the next check is a number and not an array at all.
  EXPECT_EQ(code_of(build_issuer_signature_input(1, trailing)), "CBOR_TRAILING_DATA");
  EXPECT_EQ(code_of(build_issuer_signature_input(1, hex("01"))), "NATIVE_ADMISSION_FRAME_INVALID");
}

TEST(ProofPreimage, EncodingRulesAndReaderCodes) {
  const ProofPreimage p = preimage_at(kT0);
  auto bytes = marshal_proof_preimage(p);
  ASSERT_TRUE(bytes);
  // 4 bytes for header, kind and version, three fields of 34, 1 for the method, 17 for the nonce
  // and 5 for the time make 129.
  EXPECT_EQ(bytes->size(), 129u);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 6), hex("88 18 73 01 58 20"));
  auto back = unmarshal_proof_preimage(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);

  struct Rule {
    void (*mutate)(ProofPreimage&);
    const char* want;
  };
  // The first and third rows break two fields each, and the earlier one is reported.
  const Rule rules[] = {
      {[](ProofPreimage& q) { q.credential_digest.pop_back(), q.method = 2; },
       "NATIVE_ADMISSION_CREDENTIAL_DIGEST_INVALID"},
      {[](ProofPreimage& q) { q.client_public_key.push_back(0); },
       "NATIVE_ADMISSION_CLIENT_PUBLIC_KEY_INVALID"},
      {[](ProofPreimage& q) { q.method = 2, q.path_digest.clear(); },
       "NATIVE_ADMISSION_METHOD_UNSUPPORTED"},
      {[](ProofPreimage& q) { q.path_digest.clear(); }, "NATIVE_ADMISSION_PATH_DIGEST_INVALID"},
      {[](ProofPreimage& q) { q.request_nonce.push_back(0); },
       "NATIVE_ADMISSION_PROOF_NONCE_INVALID"},
      {[](ProofPreimage& q) { q.issued_at_sec = 0; }, "ok"},  // no rule of its own
  };
  for (const Rule& r : rules) {
    ProofPreimage q = p;
    r.mutate(q);
    EXPECT_EQ(code_of(validate_proof_preimage(q)), r.want);
    // The writer stops at the same rule with the same code.
    EXPECT_EQ(code_of(marshal_proof_preimage(q)), r.want);
  }

  struct Case {
    size_t index;
    Item replacement;
    const char* want;
  };
  // Indexes are positions in `preimage_items`, so 2 is the credential digest and 7 the issue time.
  const Case cases[] = {
      {0, 113u, "NATIVE_ADMISSION_FRAME_INVALID"},
      {1, 2u, "NATIVE_ADMISSION_VERSION_MISMATCH"},
      {2, fill(31, 0), "NATIVE_ADMISSION_CREDENTIAL_DIGEST_INVALID"},
      {3, 1u, "NATIVE_ADMISSION_CLIENT_PUBLIC_KEY_INVALID"},
      {4, Bytes{1}, "NATIVE_ADMISSION_METHOD_UNSUPPORTED"},
      {4, 2u, "NATIVE_ADMISSION_METHOD_UNSUPPORTED"},  // read, then refused by the rules
      {5, fill(33, 0), "NATIVE_ADMISSION_PATH_DIGEST_INVALID"},
      {6, fill(32, 0), "NATIVE_ADMISSION_PROOF_NONCE_INVALID"},
      {7, Bytes{}, "NATIVE_ADMISSION_PROOF_ISSUED_AT_INVALID"},
  };
  for (const Case& c : cases) {
    auto items = preimage_items(p);
    items[c.index] = c.replacement;
    EXPECT_EQ(code_of(unmarshal_proof_preimage(encode_items(items))), c.want) << c.index;
  }
  Bytes trailing = *bytes;
  trailing.push_back(0);
  EXPECT_EQ(code_of(unmarshal_proof_preimage(trailing)), "CBOR_TRAILING_DATA");
  // An empty frame has no array header, so it is refused as a frame before any field is
  // considered.
  EXPECT_EQ(code_of(unmarshal_proof_preimage(Bytes{})), "NATIVE_ADMISSION_FRAME_INVALID");
}

TEST(ProofEnvelope, SizeAndRefusals) {
  const Bytes preimage = *marshal_proof_preimage(preimage_at(kT0));
  auto bytes = marshal_proof_envelope({.preimage_bytes = preimage, .signature = signature()});
  ASSERT_TRUE(bytes);
  // 4 bytes for header, kind and version, 2 + 129 for the preimage and 2 + 64 for the signature
  // make 201. In the bytes below, 58 81 announces 129 and 58 40 announces 64.
  EXPECT_EQ(bytes->size(), 201u);
  EXPECT_EQ(*bytes, cat({hex("84 18 74 01 58 81"), preimage, hex("58 40"), signature()}));

  Bytes trailing = preimage;
  trailing.push_back(0);
  // The row with both fields empty shows that the preimage is checked before the signature. The
  // last row embeds a valid credential where a proof belongs.
  const std::tuple<Bytes, Bytes, const char*> cases[] = {
      {{}, signature(), "NATIVE_ADMISSION_PROOF_BYTES_INVALID"},
      {fill(513, 0), signature(), "NATIVE_ADMISSION_PROOF_BYTES_INVALID"},
      {{}, {}, "NATIVE_ADMISSION_PROOF_BYTES_INVALID"},
      {preimage, fill(63, 0), "NATIVE_ADMISSION_CLIENT_SIGNATURE_INVALID"},
      {trailing, signature(), "CBOR_TRAILING_DATA"},
      {*marshal_credential_payload(payload_at(kT0)), signature(), "NATIVE_ADMISSION_FRAME_INVALID"},
  };
  for (const auto& [pre, sig, want] : cases) {
    EXPECT_EQ(code_of(marshal_proof_envelope({.preimage_bytes = pre, .signature = sig})), want);
  }
}

// Expectations copied from the payload itself, so they match until a test changes one of them.
CredentialContext context_for(const CredentialPayload& p, uint32_t now) {
  return {.expected_room_id = p.room_id,
          .expected_role = p.role,
          .expected_client_key_hash = p.client_key_hash,
          .now_sec = now};
}

TEST(CredentialContext, RoomRoleKeyAndTime) {
  const CredentialPayload p = payload_at(kT0);
  const uint32_t exp = p.expires_at_sec;
  struct Case {
    const char* name;
    CredentialPayload payload;
    CredentialContext context;
    const char* want;
  };
  // Builds a matching context, applies one change and returns it. The clock defaults to the issue
  // second, when the credential is already valid.
  auto with = [&](auto mutate, uint32_t now = kT0) {
    CredentialContext c = context_for(p, now);
    mutate(c);
    return c;
  };
  // Changes nothing, for the rows where only the clock differs.
  auto same = [](CredentialContext&) {};
  CredentialPayload bad = p;
  bad.policy = 2;
  // Issued 95 s before the last 32-bit second and expiring exactly at it, so the expiry itself
  // does not overflow.
  CredentialPayload near_max = payload_at(kMax - 95, 95);
  // With the clock at `kMax - 5`, a 32-bit sum with the tolerance would wrap to 24 and refuse a
  // valid credential. With the clock at `kMax - 126` the sum is `kMax - 96`, one second short of
  // the issue time, so that refusal is real. The "room" row also breaks the role, and the room is
  // reported.
  const Case cases[] = {
      {"valid", p, with(same), "ok"},
      {"payload rules first", bad, with([](auto& c) { c.expected_role = 9; }),
       "NATIVE_ADMISSION_POLICY_UNSUPPORTED"},
      {"expected room 31", p, with([](auto& c) { c.expected_room_id.pop_back(); }),
       "NATIVE_ADMISSION_ROOM_ID_INVALID"},
      {"expected role 0", p, with([](auto& c) { c.expected_role = 0; }),
       "NATIVE_ADMISSION_ROLE_INVALID"},
      {"expected hash empty", p, with([](auto& c) { c.expected_client_key_hash.clear(); }),
       "NATIVE_ADMISSION_CLIENT_KEY_HASH_INVALID"},
      {"room", p, with([](auto& c) { c.expected_room_id[31] ^= 1, c.expected_role = 1; }),
       "NATIVE_ADMISSION_ROOM_MISMATCH"},
      {"role", p, with([](auto& c) { c.expected_role = 1; }), "NATIVE_ADMISSION_ROLE_MISMATCH"},
      {"key", p, with([](auto& c) { c.expected_client_key_hash[0] ^= 1; }),
       "NATIVE_ADMISSION_CLIENT_KEY_MISMATCH"},
      {"skew 30", p, with(same, kT0 - 30), "ok"},
      {"skew 31", p, with(same, kT0 - 31), "NATIVE_ADMISSION_NOT_YET_VALID"},
      {"at expiry", p, with(same, exp), "ok"},
      {"after expiry", p, with(same, exp + 1), "NATIVE_ADMISSION_EXPIRED"},
      {"no wrap near 2^32", near_max, context_for(near_max, kMax - 5), "ok"},
      {"no wrap at the last second", near_max, context_for(near_max, kMax), "ok"},
      {"early clock near 2^32", near_max, context_for(near_max, kMax - 126),
       "NATIVE_ADMISSION_NOT_YET_VALID"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(validate_credential_context(c.payload, c.context)), c.want) << c.name;
  }
}

// Takes the expected digests from the proof and the key hash from the credential, so a context is
// consistent by construction and each row decides what to break.
ProofContext proof_context(const CredentialPayload& p, uint32_t proof_time, uint32_t now) {
  ProofPreimage q = preimage_at(proof_time);
  return {.payload = p,
          .proof = q,
          .expected_credential_digest = q.credential_digest,
          .expected_path_digest = q.path_digest,
          .computed_client_key_hash = p.client_key_hash,
          .now_sec = now};
}

TEST(ProofContext, DigestsKeyLifetimeAndClock) {
  const CredentialPayload p = payload_at(kT0);
  // Proof time and clock both default to the middle of the lifetime, so a row that changes only a
  // digest cannot fail on time.
  auto with = [&](auto mutate, uint32_t proof_time = kMid, uint32_t now = kMid) {
    ProofContext c = proof_context(p, proof_time, now);
    mutate(c);
    return c;
  };
  auto same = [](ProofContext&) {};
  const CredentialPayload near_max = payload_at(kMax - 95, 95);
  // The rows follow the order of the checks: record rules, sizes of the expectations, digests,
  // key, lifetime, clock. In the first row near the top of the range, 30 s after the proof wraps
  // to 19 in 32 bits and would wrongly be called stale. The last row is stale in earnest, being 95
  // s old.
  const std::pair<ProofContext, const char*> cases[] = {
      {with(same), "ok"},
      {with([](auto& c) { c.payload.role = 0, c.proof.method = 2; }),
       "NATIVE_ADMISSION_ROLE_INVALID"},
      {with([](auto& c) { c.proof.method = 2, c.expected_path_digest.clear(); }),
       "NATIVE_ADMISSION_METHOD_UNSUPPORTED"},
      {with([](auto& c) { c.expected_credential_digest.clear(); }),
       "NATIVE_ADMISSION_CREDENTIAL_DIGEST_INVALID"},
      {with([](auto& c) { c.expected_path_digest.resize(31); }),
       "NATIVE_ADMISSION_PATH_DIGEST_INVALID"},
      {with([](auto& c) { c.computed_client_key_hash.resize(33); }),
       "NATIVE_ADMISSION_CLIENT_KEY_HASH_INVALID"},
      {with([](auto& c) { c.expected_credential_digest[5] ^= 1, c.expected_path_digest[0] ^= 1; }),
       "NATIVE_ADMISSION_CREDENTIAL_DIGEST_MISMATCH"},
      {with([](auto& c) { c.expected_path_digest[0] ^= 1; }), "NATIVE_ADMISSION_PATH_MISMATCH"},
      {with([](auto& c) { c.computed_client_key_hash[0] ^= 1; }),
       "NATIVE_ADMISSION_CLIENT_KEY_MISMATCH"},
      // Before the issue time, though the clock check alone would pass.
      {with(same, kT0 - 1, kT0 - 1), "NATIVE_ADMISSION_PROOF_OUTSIDE_CREDENTIAL_LIFETIME"},
      {with(same, kT0 + 121, kT0 + 121), "NATIVE_ADMISSION_PROOF_OUTSIDE_CREDENTIAL_LIFETIME"},
      {with(same, kT0, kT0), "ok"},
      {with(same, kT0 + 120, kT0 + 120), "ok"},
      {with(same, kMid, kMid - 30), "ok"},
      {with(same, kMid, kMid - 31), "NATIVE_ADMISSION_PROOF_NOT_YET_VALID"},
      {with(same, kMid, kMid + 30), "ok"},
      {with(same, kMid, kMid + 31), "NATIVE_ADMISSION_PROOF_STALE"},
      // Sums near 2^32 - 1 do not wrap.
      {proof_context(near_max, kMax - 10, kMax), "ok"},
      {proof_context(near_max, kMax, kMax - 20), "ok"},
      {proof_context(near_max, kMax - 95, kMax), "NATIVE_ADMISSION_PROOF_STALE"},
  };
  for (const auto& [context, want] : cases) {
    EXPECT_EQ(code_of(validate_proof_context(context)), want)
        << context.proof.issued_at_sec << " at " << context.now_sec;
  }
}

// Copies a view into owned bytes, because the record fields hold `Bytes`.
Bytes to_vec(ByteView v) { return Bytes(v.begin(), v.end()); }

// Issuer and client as they meet in the admission flow, with real Ed25519 keys.
TEST(Admission, SignedCredentialAndProofVerify) {
  const crypto::Ed25519KeyPair issuer = crypto::ed25519_generate();
  const crypto::Ed25519KeyPair client = crypto::ed25519_generate();
  const Bytes client_hash = to_vec(crypto::sha256(client.public_key));
  // Any 32 bytes serve as a room identifier; a hash is a simple way to get them.
  const Bytes room = to_vec(crypto::sha256(as_bytes("room")));
  const uint32_t now = kT0;

  // Issuer side.
  CredentialPayload payload{.room_id = room,
                            .role = kRoleCreator,
                            .client_key_hash = client_hash,
                            .request_nonce = fill(16, 0x01),
                            .issued_at_sec = now,
                            .expires_at_sec = now + 120,
                            .policy = kPolicyDefault};
  const Bytes payload_bytes = *marshal_credential_payload(payload);
  // Above 65535, so the identifier takes its longest encoding.
  const uint32_t key_id = 70000;
  // The issuer signs this separate record and not the payload alone. It is not sent; the envelope
  // carries the parts needed to build it again.
  const Bytes input = *build_issuer_signature_input(key_id, payload_bytes);
  auto sig = crypto::ed25519_sign(issuer.private_key.view(), input);
  ASSERT_TRUE(sig);
  const Bytes envelope_bytes = *marshal_credential_envelope(
      {.key_id = key_id, .payload_bytes = payload_bytes, .signature = to_vec(*sig)});

  // Client side: read, verify over the re-built input, check against its own expectations.
  auto envelope = unmarshal_credential_envelope(envelope_bytes);
  ASSERT_TRUE(envelope);
  // Built only from what the envelope carried, as a client would have to do it. The check succeeds
  // only if every byte matches what was signed.
  const Bytes rebuilt = *build_issuer_signature_input(envelope->key_id, envelope->payload_bytes);
  EXPECT_TRUE(crypto::ed25519_verify(issuer.public_key, rebuilt, envelope->signature));
  // The same signature under the next key identifier must fail, since the identifier is part of
  // the signed bytes.
  const Bytes moved = *build_issuer_signature_input(key_id + 1, envelope->payload_bytes);
  EXPECT_FALSE(crypto::ed25519_verify(issuer.public_key, moved, envelope->signature));
  // The payload is taken out of the envelope only after its signature has been verified.
  auto got = unmarshal_credential_payload(envelope->payload_bytes);
  ASSERT_TRUE(got);
  EXPECT_TRUE(validate_credential_context(*got, {.expected_room_id = room,
                                                 .expected_role = kRoleCreator,
                                                 .expected_client_key_hash = client_hash,
                                                 .now_sec = now + 5}));

  // The proof for one request path.
  const ProofPreimage preimage{
      .credential_digest = to_vec(crypto::sha256(envelope_bytes)),
      .client_public_key = to_vec(client.public_key),
      .method = kMethodDefault,
      .path_digest = to_vec(crypto::sha256(as_bytes("/api/rendezvous/room"))),
      .request_nonce = fill(16, 0x02),
      .issued_at_sec = now + 5};
  const Bytes preimage_bytes = *marshal_proof_preimage(preimage);
  // The client signs the preimage bytes directly, with no extra record around them as on the
  // issuer's side.
  auto proof_sig = crypto::ed25519_sign(client.private_key.view(), preimage_bytes);
  ASSERT_TRUE(proof_sig);
  auto proof_bytes =
      marshal_proof_envelope({.preimage_bytes = preimage_bytes, .signature = to_vec(*proof_sig)});
  ASSERT_TRUE(proof_bytes);
  // The same size as with the filler values: every field has a fixed width, and a present-day time
  // always takes 5 bytes.
  EXPECT_EQ(proof_bytes->size(), 201u);

  // What the rendezvous side checks.
  auto read_back = unmarshal_proof_preimage(preimage_bytes);
  ASSERT_TRUE(read_back);
  // Verified over the bytes as received, before the decoded fields are relied on.
  EXPECT_TRUE(crypto::ed25519_verify(client.public_key, preimage_bytes, *proof_sig));
  // The checker computes the digests and the key hash itself, from the envelope, the path and the
  // key in the proof. Its clock is one second past the proof time, well within the tolerance.
  const ProofContext ctx{
      .payload = *got,
      .proof = *read_back,
      .expected_credential_digest = to_vec(crypto::sha256(envelope_bytes)),
      .expected_path_digest = to_vec(crypto::sha256(as_bytes("/api/rendezvous/room"))),
      .computed_client_key_hash = to_vec(crypto::sha256(read_back->client_public_key)),
      .now_sec = now + 6};
  EXPECT_TRUE(validate_proof_context(ctx));
  // Everything else stays valid, so the refusal shows that a proof made for one path does not
  // serve for another.
  ProofContext other_path = ctx;
  other_path.expected_path_digest = to_vec(crypto::sha256(as_bytes("/api/rendezvous/other")));
  EXPECT_EQ(code_of(validate_proof_context(other_path)), "NATIVE_ADMISSION_PATH_MISMATCH");
}

}  // namespace
}  // namespace cadrem::nativeadmission
