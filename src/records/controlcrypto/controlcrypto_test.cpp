/*
 * Pairs Owners built from the same root, attempt, generation and direction, one to seal and one to
 * open, and checks what passes between them. Both sides count records, so a test opens them in
 * sealing order unless it wants a refusal. After a refusal, a further call on the same Owner is
 * expected to give kErrClosed, which shows that the failure stuck. Two tests rebuild the key and
 * nonce by hand, so the derivation is checked apart from Owner.
 */
#include "records/controlcrypto/controlcrypto.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "records/controlrecord/controlrecord.h"
#include "core/testing.h"

namespace cadrem::controlcrypto {

// Must stay outside the unnamed namespace: the friend declaration in Owner names
// cadrem::controlcrypto::OwnerTesting, and a class of that name elsewhere would get no access.
class OwnerTesting {
 public:
  // Writes the counter without taking the Owner's mutex, so call it only while no other thread
  // uses the Owner.
  static void set_counter(Owner& o, uint32_t counter) { o.counter_ = counter; }
};

namespace {

using test_support::code_of;

const Bytes kRoot(32, 0x42);
// Sixteen distinct bytes, A0 to AF, so that a shifted or reordered identifier would change the
// derived info.
const Bytes kAttempt = [] {
  Bytes a(16);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0xA0 + i);
  return a;
}();

// The result is dereferenced unchecked, which holds because kRoot and kAttempt have the required
// 32 and 16 bytes. Two calls with equal arguments give a matching sealer and opener.
std::unique_ptr<Owner> owner(uint32_t direction, uint32_t generation = 3) {
  return std::move(*new_owner(kRoot, kAttempt, generation, direction));
}

std::string text(const SecretBytes& b) { return std::string(b.chars()); }

// Both Owners take direction 1 because the direction names the stream of records, not the role of
// the side holding it.
TEST(ControlCrypto, SealsAndOpensInOrder) {
  auto sealer = owner(1);
  auto opener = owner(1);
  std::vector<Bytes> records;
  for (const char* msg : {"first", "second", "third"}) {
    auto r = sealer->seal(as_bytes(msg));
    ASSERT_TRUE(r) << r.error().text();
    records.push_back(*r);
  }
  EXPECT_NE(records[0], records[1]);
  for (size_t i = 0; i < records.size(); ++i) {
    auto f = controlrecord::unmarshal(records[i]);
    ASSERT_TRUE(f);
    // Counters start at 1, so the record at index 0 carries counter 1.
    EXPECT_EQ(f->header.counter, i + 1);
    EXPECT_EQ(f->header.generation, 3u);
    EXPECT_EQ(f->header.direction, 1u);
  }
  EXPECT_EQ(text(*opener->open(records[0])), "first");
  EXPECT_EQ(text(*opener->open(records[1])), "second");
  EXPECT_EQ(text(*opener->open(records[2])), "third");
}

// Checks the derivation against the published construction, step by step.
TEST(ControlCrypto, KeyAndNonceDerivation) {
  // Four different generation bytes make the byte order visible: the info below needs them as 01
  // 02 03 04, high byte first.
  auto sealer = owner(2, 0x01020304);
  // Uses up counter 1, so the record under test has a nonce that differs from that of the first.
  ASSERT_TRUE(sealer->seal(as_bytes("a")));                   // counter 1
  auto record = sealer->seal(as_bytes("control plaintext"));  // counter 2
  ASSERT_TRUE(record);

  Bytes info = to_bytes("QdvlruLjqkRamkdmgF5Oquknwm-a6");
  info.insert(info.end(), {0x01, 0x02, 0x03, 0x04});
  info.insert(info.end(), kAttempt.begin(), kAttempt.end());
  info.push_back(0x02);
  // 29 label bytes, 4 of generation, 16 of attempt and 1 of direction make 50.
  ASSERT_EQ(info.size(), 50u);
  // The 44 bytes split into a 32-byte AES-256 key and a 12-byte base for the nonce.
  auto okm = crypto::hkdf_sha256(kRoot, as_bytes("ZephKiteMarbleQuartz-spindle-k9a2x"), info, 44);
  ASSERT_TRUE(okm);
  Bytes nonce(okm->view().begin() + 32, okm->view().end());
  // The counter is XORed into the end of the base; counter 2 changes only the last byte.
  nonce[11] ^= 0x02;
  auto aead = crypto::AesGcm::create(okm->view().first(32));
  ASSERT_TRUE(aead);
  auto f = controlrecord::unmarshal(*record);
  ASSERT_TRUE(f);
  auto plain = aead->open(nonce, f->ciphertext, f->aad);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(text(*plain), "control plaintext");
}

TEST(ControlCrypto, WrongDirectionClosesTheOpener) {
  auto sealer = owner(1);
  auto opener = owner(2);
  auto record = sealer->seal(as_bytes("x"));
  ASSERT_TRUE(record);
  EXPECT_EQ(code_of(opener->open(*record)), kErrContext);
  auto next = owner(2);
  // This record has the direction and counter the opener wanted, so kErrClosed can only come from
  // the earlier failure.
  auto valid = next->seal(as_bytes("y"));
  EXPECT_EQ(code_of(opener->open(*valid)), kErrClosed);
}

TEST(ControlCrypto, ReplayAndReorderCloseTheOpener) {
  auto sealer = owner(1);
  auto r1 = *sealer->seal(as_bytes("1"));
  auto r2 = *sealer->seal(as_bytes("2"));
  auto r3 = *sealer->seal(as_bytes("3"));

  auto replay = owner(1);
  ASSERT_TRUE(replay->open(r1));
  // The first open moved the expected counter to 2, so the same record, still carrying 1, no
  // longer fits.
  EXPECT_EQ(code_of(replay->open(r1)), kErrContext);
  EXPECT_EQ(code_of(replay->open(r2)), kErrClosed);

  auto skip = owner(1);
  EXPECT_EQ(code_of(skip->open(r2)), kErrContext);
  EXPECT_EQ(code_of(skip->open(r1)), kErrClosed);

  // A gap is refused after a successful open too: the opener expects 2 and gets 3.
  auto after_skip = owner(1);
  ASSERT_TRUE(after_skip->open(r1));
  EXPECT_EQ(code_of(after_skip->open(r3)), kErrContext);
}

// Each opener in the table differs from the sealer in one bound value, so a kErrContext can be
// traced to that value alone.
TEST(ControlCrypto, BindingMismatchesAreContextFaults) {
  auto sealer = owner(1);
  const Bytes record = *sealer->seal(as_bytes("bound"));
  struct Case {
    const char* name;
    std::unique_ptr<Owner> opener;
  };
  Bytes other_attempt = kAttempt;
  other_attempt[0] ^= 1;
  std::vector<Case> cases;
  cases.push_back({"generation", owner(1, 4)});
  cases.push_back({"direction", owner(2)});
  cases.push_back({"attempt", std::move(*new_owner(kRoot, other_attempt, 3, 1))});
  auto counter = owner(1);
  // The opener now expects counter 2, while the record carries 1.
  OwnerTesting::set_counter(*counter, 2);
  cases.push_back({"counter", std::move(counter)});
  for (Case& c : cases) {
    EXPECT_EQ(code_of(c.opener->open(record)), kErrContext) << c.name;
    EXPECT_EQ(code_of(c.opener->open(record)), kErrClosed) << c.name;
  }

  // Same header, another root: the record fails authentication.
  auto other_root = std::move(*new_owner(Bytes(32, 0x43), kAttempt, 3, 1));
  // The root does not appear in the header, so the context checks pass and only the GCM tag can
  // expose the difference.
  EXPECT_EQ(code_of(other_root->open(record)), "CRYPTO_OPEN_FAILED");
  EXPECT_EQ(code_of(other_root->open(record)), kErrClosed);
}

TEST(ControlCrypto, TamperingFailsAuthenticationAndCloses) {
  auto sealer = owner(1);
  Bytes record = *sealer->seal(as_bytes("do not touch"));
  // The ciphertext is the record's last item, so this flips a bit of the tag and leaves the header
  // decodable and matching.
  record.back() ^= 0x01;
  auto opener = owner(1);
  auto r = opener->open(record);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(kErrContext));
  // Flipping the same bit again restores the valid record, which the closed opener must still
  // refuse.
  record.back() ^= 0x01;
  EXPECT_EQ(code_of(opener->open(record)), kErrClosed);

  // A record that does not decode also closes.
  auto opener2 = owner(1);
  // A lone 00 is the CBOR integer 0, not an array, and the decoder's own error code reaches the
  // caller.
  EXPECT_EQ(code_of(opener2->open(Bytes{0x00})), controlrecord::kErrRecordInvalid);
  EXPECT_EQ(code_of(opener2->open(record)), kErrClosed);
}

// The record is built by hand because seal refuses an empty plaintext and could not produce it.
TEST(ControlCrypto, EmptyAuthenticatedPlaintextIsRefused) {
  // A record whose ciphertext is the tag alone, sealed with the right key.
  controlrecord::Header h{.generation = 3,
                          .attempt_id = kAttempt,
                          .direction = 1,
                          .counter = 1,
                          .ciphertext_length = 16};
  Bytes info = to_bytes("QdvlruLjqkRamkdmgF5Oquknwm-a6");
  info.insert(info.end(), {0, 0, 0, 3});
  info.insert(info.end(), kAttempt.begin(), kAttempt.end());
  info.push_back(1);
  auto okm = *crypto::hkdf_sha256(kRoot, as_bytes("ZephKiteMarbleQuartz-spindle-k9a2x"), info, 44);
  Bytes nonce(okm.view().begin() + 32, okm.view().end());
  nonce[11] ^= 1;
  auto aead = *crypto::AesGcm::create(okm.view().first(32));
  // The associated data must come from the same header that is sent, or the tag would fail before
  // the empty plaintext is noticed.
  auto ciphertext = *aead.seal(nonce, {}, *controlrecord::marshal_aad(h));
  auto record = *controlrecord::marshal({.header = h, .ciphertext = ciphertext, .aad = {}});
  auto opener = owner(1);
  EXPECT_EQ(code_of(opener->open(record)), kErrPlaintextInvalid);
  EXPECT_EQ(code_of(opener->open(record)), kErrClosed);
}

TEST(ControlCrypto, PlaintextBounds) {
  auto sealer = owner(2);
  // 4045 bytes of plaintext and the 16-byte tag give 4061, the largest ciphertext a record may
  // hold.
  auto largest = sealer->seal(Bytes(4045, 'p'));
  ASSERT_TRUE(largest) << largest.error().text();
  EXPECT_LE(largest->size(), 4096u);
  auto opener = owner(2);
  EXPECT_EQ(opener->open(*largest)->size(), 4045u);

  EXPECT_EQ(code_of(sealer->seal(Bytes(4046, 'p'))), kErrPlaintextInvalid);
  EXPECT_EQ(code_of(sealer->seal(as_bytes("ok"))), kErrClosed);
  auto empty = owner(2);
  EXPECT_EQ(code_of(empty->seal({})), kErrPlaintextInvalid);
  EXPECT_EQ(code_of(empty->seal(as_bytes("ok"))), kErrClosed);
}

// The counter must not wrap: going on from the last value would reuse nonces under the same key.
// Both sides therefore close after a success.
TEST(ControlCrypto, LastCounterSealsOnceThenCloses) {
  auto sealer = owner(1);
  auto opener = owner(1);
  OwnerTesting::set_counter(*sealer, UINT32_MAX);
  OwnerTesting::set_counter(*opener, UINT32_MAX);
  auto last = sealer->seal(as_bytes("last"));
  ASSERT_TRUE(last) << last.error().text();
  EXPECT_EQ(controlrecord::unmarshal(*last)->header.counter, UINT32_MAX);
  EXPECT_EQ(code_of(sealer->seal(as_bytes("more"))), kErrClosed);
  EXPECT_EQ(text(*opener->open(*last)), "last");
  // The code is kErrClosed rather than kErrContext, so the opener closed itself after the last
  // record.
  EXPECT_EQ(code_of(opener->open(*last)), kErrClosed);
}

TEST(ControlCrypto, ConstructionAndClose) {
  EXPECT_EQ(code_of(new_owner(Bytes(31, 0), kAttempt, 1, 1)), kErrContext);
  EXPECT_EQ(code_of(new_owner(Bytes(33, 0), kAttempt, 1, 1)), kErrContext);
  EXPECT_EQ(code_of(new_owner(kRoot, Bytes(15, 0), 1, 1)), kErrContext);

  // The caller's buffers may change after construction.
  Bytes root = kRoot;
  auto sealer = std::move(*new_owner(root, kAttempt, 3, 1));
  // Overwrites the caller's root with zeros. The opener uses the untouched kRoot, so the round
  // trip works only if the sealer kept its own copy.
  root.assign(32, 0);
  auto opener = owner(1);
  EXPECT_EQ(text(*opener->open(*sealer->seal(as_bytes("copy")))), "copy");

  sealer->close();
  sealer->close();
  EXPECT_EQ(code_of(sealer->seal(as_bytes("x"))), kErrClosed);
  // The closed state is reported ahead of decoding; an open Owner would call this record invalid.
  EXPECT_EQ(code_of(sealer->open(Bytes{0})), kErrClosed);
}

TEST(ControlCrypto, ConcurrentSealersGetConsecutiveCounters) {
  auto sealer = owner(1);
  std::vector<std::vector<Bytes>> per_thread(4);
  {
    // The jthreads join when this block ends, so per_thread is complete before it is read below.
    std::vector<std::jthread> threads;
    for (auto& out : per_thread) {
      // The sealer is shared, but out refers to one thread's own vector, so the push needs no
      // lock.
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) out.push_back(*sealer->seal(as_bytes("c")));
      });
    }
  }
  // Four threads of 50 seals use counters 1 to 200; slot 0 stays empty.
  std::vector<Bytes> by_counter(201);
  for (auto& records : per_thread) {
    for (Bytes& r : records) by_counter[controlrecord::unmarshal(r)->header.counter] = r;
  }
  auto opener = owner(1);
  // A duplicated counter would leave another slot empty, and opening that slot fails. Stopping at
  // the first failure avoids a run of kErrClosed reports.
  for (uint32_t c = 1; c <= 200; ++c) ASSERT_TRUE(opener->open(by_counter[c])) << c;
}

}  // namespace
}  // namespace cadrem::controlcrypto
