/*
 * Checks the codec from its key schedule to its JSON text. Codecs come either from system entropy
 * or from fixed bytes that make sender and nonces predictable. Since seal writes only well-formed
 * plaintexts, a second path repeats the key schedule with the crypto primitives and encrypts
 * arbitrary text, which lets the tests reach the checks open makes after decryption. Many tests
 * feed a series of bad envelopes to one codec and finish with a good one, which shows that the
 * refusals left its state alone.
 */
#include "peer/signaling/envelope.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/encoding.h"
#include "crypto/crypto.h"

namespace cadrem::signaling {
namespace {

// Values wrap at 256. counting(28, 0x40) runs from 0x40 to 0x5b.
Bytes counting(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// 32 bytes, the length new_codec accepts, shared by the helpers so that their codecs and crafted
// envelopes have matching keys.
const Bytes kSecret = counting(32, 0);

// Serves a fixed byte string and fails once it runs out, as a short system source would.
class FixedEntropy : public EntropySource {
 public:
  explicit FixedEntropy(Bytes bytes) : bytes_(std::move(bytes)) {}
  Status read(std::span<uint8_t> out) override {
    // used_ advances only after this test passes, so it never exceeds the size and the subtraction
    // cannot wrap. A refused read consumes nothing and leaves the output as it was.
    if (bytes_.size() - used_ < out.size()) return fail("TEST_ENTROPY_SHORT");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    used_ += out.size();
    return {};
  }

 private:
  Bytes bytes_;
  size_t used_ = 0;
};

// A codec whose sender is base64url(first..first+15) and whose ivBase is first+16..first+27.
std::unique_ptr<Codec> fixed_codec(std::string_view role, uint8_t first) {
  // 28 bytes are exactly 16 for the sender and 12 for the nonce base. The source may end with this
  // function because new_codec takes all it needs before returning.
  FixedEntropy entropy(counting(28, first));
  auto c = new_codec(kSecret, role, entropy);
  // ASSERT_TRUE would not compile here, as it returns without a value. The streamed error is
  // evaluated only when the check fails.
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}
// Gives the text that fixed_codec with the same `first` uses as its sender, without building a
// codec.
std::string fixed_sender(uint8_t first) { return base64url_encode(counting(16, first)); }
// Draws from system entropy, so each call has its own sender and nonce base while the keys stay
// the same.
std::unique_ptr<Codec> codec(std::string_view role) {
  auto c = new_codec(kSecret, role);
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

// An empty sdp makes the signal invalid, which the sequence test uses to get a refusal from seal.
Signal offer(std::string sdp = "v=0\r\n") { return {"offer", std::move(sdp), {}}; }

// The key schedule as a peer would compute it, to build authentic envelopes around crafted
// plaintexts.
Envelope craft(std::string_view plaintext, std::string_view key_label, std::string_view aad_label,
               Bytes nonce = random_bytes(12)) {
  // The key and AAD labels are separate parameters so that a test can pair the key of one
  // direction with the AAD of the other. The default nonce is drawn afresh for each call; open
  // takes the nonce from the envelope and does not compare it with the sequence.
  auto salt = crypto::sha512(as_bytes(kSaltText));
  auto key = crypto::hkdf_sha512(
      kSecret, salt, as_bytes(std::string(kKeyInfoPrefix) + std::string(key_label)), 32);
  EXPECT_TRUE(key);
  auto gcm = crypto::AesGcm::create(*key);
  EXPECT_TRUE(gcm);
  auto sealed = gcm->seal(nonce, as_bytes(plaintext),
                          as_bytes(std::string(kAadPrefix) + std::string(aad_label)));
  EXPECT_TRUE(sealed);
  return {1, base64url_encode(nonce), base64url_encode(*sealed)};
}
// An authentic envelope toward an initiator codec.
Envelope toward_initiator(std::string_view plaintext) {
  // An initiator receives under the joiner-to-initiator label, so both the key and the AAD must
  // use it.
  return craft(plaintext, kJoinerToInitiator, kJoinerToInitiator);
}
// The parts are pasted in unescaped, and the sequence is text rather than a number, so that
// malformed values such as -1, 1.5 or a quoted "1" can be written. With sender S and sequence 2
// the result is {"sender":"S","sequence":2,"signal":{"type":"offer","sdp":"v=0"}}.
std::string protected_json(std::string_view sender, std::string_view sequence,
                           std::string_view signal = R"({"type":"offer","sdp":"v=0"})") {
  return R"({"sender":")" + std::string(sender) + R"(","sequence":)" + std::string(sequence) +
         R"(,"signal":)" + std::string(signal) + "}";
}

// The assertion leaves only this helper, which keeps error() from being read on a success; the
// calling test goes on. The whole error text is compared, so an added cause would fail the check
// as well.
void expect_code(const Result<Signal>& r, std::string_view code, std::string_view what = "") {
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().text(), code) << what;
}

// Pins the exact output for fixed input. A change to the labels, salt, AAD, member order or
// entropy order alters the text even where both ends, changed together, would still understand
// each other.
TEST(Envelope, KnownAnswer) {
  // Sealed independently with the same secret, entropy, key schedule and AAD.
  auto initiator = fixed_codec(kRoleInitiator, 0x40);
  auto e = initiator->seal(offer());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->version, 1);
  // The nonce base is 0x50 to 0x5b. Sequence 1 turns the last byte into 0x5a, so the final three
  // bytes 59 5a 5a encode as "WVpa".
  EXPECT_EQ(e->iv, "UFFSU1RVVldYWVpa");
  EXPECT_EQ(
      e->ciphertext,
      "8mJrWTFTlpCVAq0aLvvtYHph3mX9hNveW9lLD2a0P9DJtenKJU9DnQ4b7KVmdCKp5ZQaS689QO2fvIHEKaTHeA5"
      "ZnkiTxDXtbLWEiQW9v-WSl9oQBcMZ_ftNf0z3NRh9bMMmxuV2QHKsBw");
}

// Runs three kinds of signal through one pair of codecs, so each direction counts 1, 2, 3 on its
// own and the pinned senders have to hold across rounds.
TEST(Envelope, InitiatorAndJoinerOpenEachOther) {
  auto initiator = codec(kRoleInitiator), joiner = codec(kRoleJoiner);
  const Signal candidate{"candidate", "", ICECandidateInit{"candidate:1", "", 0, {}}};
  for (const Signal& s : {offer(), candidate, Signal{"restart", "", {}}}) {
    auto e = initiator->seal(s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->iv.size(), 16u);
    auto got = joiner->open(*e);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, s);

    auto back = joiner->seal(s);
    ASSERT_TRUE(back);
    auto got_back = initiator->open(*back);
    ASSERT_TRUE(got_back) << got_back.error().text();
    EXPECT_EQ(*got_back, s);
  }
}

// Codecs of one role send under the same key and receive under the other one. An envelope handed
// to a codec of its sealer's role, or to the sealer itself, thus fails in the cipher, before the
// sender is ever compared.
TEST(Envelope, SameRoleAndOwnEnvelopesFailAuthentication) {
  for (std::string_view role : {kRoleInitiator, kRoleJoiner}) {
    auto a = codec(role), b = codec(role);
    auto e = a->seal(offer());
    ASSERT_TRUE(e);
    expect_code(b->open(*e), "SIGNAL_AUTHENTICATION_FAILED", role);
    expect_code(a->open(*e), "SIGNAL_AUTHENTICATION_FAILED", role);
  }
  // Another secret gives other keys.
  Bytes other = kSecret;
  // A single changed bit in the last byte of the secret is enough.
  other[31] ^= 1;
  auto joiner = new_codec(other, kRoleJoiner);
  ASSERT_TRUE(joiner);
  // The sealing codec is gone after this statement; the envelope owns its strings and needs
  // nothing from it.
  auto e = codec(kRoleInitiator)->seal(offer());
  expect_code((*joiner)->open(*e), "SIGNAL_AUTHENTICATION_FAILED");
}

TEST(NewCodec, Refusals) {
  struct Case {
    Bytes secret;
    std::string role;
    const char* code;
  };
  // The third case has both a bad length and a bad role and must report the length. "Initiator"
  // shows that roles are matched with case.
  const std::vector<Case> cases = {
      {Bytes(31, 1), "initiator", "INVALID_INVITATION_LENGTH"},
      {Bytes(33, 1), "joiner", "INVALID_INVITATION_LENGTH"},
      {Bytes(16, 1), "nobody", "INVALID_INVITATION_LENGTH"},
      {kSecret, "Initiator", "SIGNAL_ROLE_INVALID"},
      {kSecret, "", "SIGNAL_ROLE_INVALID"},
      {kSecret, "creator", "SIGNAL_ROLE_INVALID"},
  };
  for (const Case& c : cases) {
    auto r = new_codec(c.secret, c.role);
    ASSERT_FALSE(r) << c.role;
    EXPECT_EQ(r.error().text(), c.code) << c.role;
  }
}

TEST(NewCodec, ShortEntropyFails) {
  // With 0 or 15 bytes the sender read fails. With 16 the sender succeeds and nothing is left for
  // the nonce base, and with 27 only 11 of its 12 bytes are left.
  for (size_t n : {0, 15, 16, 27}) {
    FixedEntropy entropy(counting(n, 1));
    auto r = new_codec(kSecret, kRoleInitiator, entropy);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().text(), "SIGNAL_ENTROPY_FAILED: TEST_ENTROPY_SHORT") << n;
    // The error answers to the outer code and to the cause it wraps, so callers can test for
    // either.
    EXPECT_TRUE(r.error().is("SIGNAL_ENTROPY_FAILED"));
    EXPECT_TRUE(r.error().is("TEST_ENTROPY_SHORT"));
  }
  FixedEntropy enough(counting(28, 1));
  EXPECT_TRUE(new_codec(kSecret, kRoleInitiator, enough));
}

TEST(Seal, NonceIsIvBaseXoredWithSequence) {
  auto initiator = fixed_codec(kRoleInitiator, 0x40);
  // The nonce base follows the 16 sender bytes, so it starts at 0x40 + 16 = 0x50.
  const Bytes iv_base = counting(12, 0x50);
  // A refused signal takes no sequence number: the next envelope is still number 1.
  auto refused = initiator->seal(offer(""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "SIGNAL_INVALID");
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    auto e = initiator->seal(offer());
    ASSERT_TRUE(e);
    Bytes nonce = *decode_canonical_base64url(e->iv);
    Bytes want = iv_base;
    // Numbers up to 3 touch only the last byte: 0x5b becomes 0x5a, then 0x59, then 0x58.
    want[11] ^= static_cast<uint8_t>(seq);
    EXPECT_EQ(nonce, want) << seq;
  }
}

// Covers both edges of the limit: number 4096 is still sealed, and the next call is refused.
TEST(Seal, ExhaustsAfter4096) {
  auto initiator = codec(kRoleInitiator), joiner = codec(kRoleJoiner);
  Envelope last;
  for (uint32_t i = 1; i <= 4096; ++i) {
    auto e = initiator->seal(offer());
    ASSERT_TRUE(e) << i;
    last = *e;
  }
  // Asked twice, since the refusal must last and not restart the count.
  for (int i = 0; i < 2; ++i) {
    auto r = initiator->seal(offer());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "SIGNAL_SEQUENCE_EXHAUSTED");
  }
  // The opener accepts the last sequence, skipping straight to it.
  EXPECT_TRUE(joiner->open(last));
}

TEST(Open, ReplayAndGapRules) {
  auto initiator = codec(kRoleInitiator), joiner = codec(kRoleJoiner);
  std::vector<Envelope> e;
  // e[i] carries sequence i + 1, so e[0], e[2] and e[4] are numbers 1, 3 and 5.
  for (int i = 0; i < 5; ++i) e.push_back(*initiator->seal(offer("v=" + std::to_string(i + 1))));
  ASSERT_TRUE(joiner->open(e[0]));
  expect_code(joiner->open(e[0]), "SIGNAL_REPLAY_REJECTED");
  ASSERT_TRUE(joiner->open(e[2]));  // 3 after 1
  ASSERT_TRUE(joiner->open(e[4]));  // 5 after 3
  // Number 4 was never opened, yet it is refused once 5 has been: the rule is a rising number, not
  // a record of those seen.
  expect_code(joiner->open(e[3]), "SIGNAL_REPLAY_REJECTED");
  expect_code(joiner->open(e[1]), "SIGNAL_REPLAY_REJECTED");
}

TEST(Open, EnvelopeFieldRefusals) {
  auto initiator = codec(kRoleInitiator), joiner = codec(kRoleJoiner);
  const Envelope good = *initiator->seal(offer());
  // Changes a copy of one authentic envelope, so each case differs from a good one only in the
  // field it names.
  auto with = [&](auto change) {
    Envelope e = good;
    change(e);
    return e;
  };
  struct Case {
    const char* name;
    Envelope envelope;
    const char* code;
  };
  // An IV of the wrong length is an envelope error, while one of 16 characters with a bad
  // character is an IV error. "A" holds 6 bits, too few for a byte, and "AB" holds 12, of which
  // the 4 left over are not zero. 60000 characters pass the size limit and decode to 45000 bytes,
  // so that case gets as far as the cipher, as does "AAAA" with its 3 bytes.
  const std::vector<Case> cases = {
      {"version 2", with([](Envelope& e) { e.version = 2; }), "SIGNAL_ENVELOPE_INVALID"},
      {"version 0", with([](Envelope& e) { e.version = 0; }), "SIGNAL_ENVELOPE_INVALID"},
      {"iv 15", with([](Envelope& e) { e.iv.pop_back(); }), "SIGNAL_ENVELOPE_INVALID"},
      {"iv 17", with([](Envelope& e) { e.iv += "A"; }), "SIGNAL_ENVELOPE_INVALID"},
      {"iv padding", with([](Envelope& e) { e.iv.back() = '='; }), "SIGNAL_IV_INVALID"},
      {"iv plus", with([](Envelope& e) { e.iv[3] = '+'; }), "SIGNAL_IV_INVALID"},
      {"iv slash", with([](Envelope& e) { e.iv[0] = '/'; }), "SIGNAL_IV_INVALID"},
      {"iv line feed", with([](Envelope& e) { e.iv[8] = '\n'; }), "SIGNAL_IV_INVALID"},
      {"ciphertext empty", with([](Envelope& e) { e.ciphertext.clear(); }),
       "SIGNAL_ENVELOPE_INVALID"},
      {"ciphertext 60001", with([](Envelope& e) { e.ciphertext = std::string(60001, 'A'); }),
       "SIGNAL_ENVELOPE_INVALID"},
      {"ciphertext of one character", with([](Envelope& e) { e.ciphertext = "A"; }),
       "SIGNAL_ENVELOPE_INVALID"},
      {"ciphertext unused bits", with([](Envelope& e) { e.ciphertext = "AB"; }),
       "SIGNAL_ENVELOPE_INVALID"},
      {"ciphertext plus", with([](Envelope& e) { e.ciphertext[0] = '+'; }),
       "SIGNAL_ENVELOPE_INVALID"},
      {"ciphertext line break", with([](Envelope& e) { e.ciphertext.insert(8, "\r\n"); }),
       "SIGNAL_ENVELOPE_INVALID"},
      {"ciphertext padded", with([](Envelope& e) { e.ciphertext += "=="; }),
       "SIGNAL_ENVELOPE_INVALID"},
      {"ciphertext 60000", with([](Envelope& e) { e.ciphertext = std::string(60000, 'A'); }),
       "SIGNAL_AUTHENTICATION_FAILED"},
      {"ciphertext shorter than a tag", with([](Envelope& e) { e.ciphertext = "AAAA"; }),
       "SIGNAL_AUTHENTICATION_FAILED"},
  };
  for (const Case& c : cases) expect_code(joiner->open(c.envelope), c.code, c.name);
  // None of the refusals touched the codec's state.
  EXPECT_TRUE(joiner->open(good));
}

TEST(Open, TamperingFailsAuthenticationAndChangesNothing) {
  auto initiator = codec(kRoleInitiator), joiner = codec(kRoleJoiner);
  // Opening the first gives the joiner a pinned sender and sequence 1 to lose; the other two are
  // kept to show at the end that neither changed.
  const Envelope e1 = *initiator->seal(offer()), e2 = *initiator->seal(offer()),
                 e3 = *initiator->seal(offer());
  ASSERT_TRUE(joiner->open(e1));

  const Bytes nonce = *decode_canonical_base64url(e3.iv);
  const Bytes sealed = *decode_canonical_base64url(e3.ciphertext);
  // Flips each of the 96 nonce bits alone. The altered bytes are encoded again, so the text is
  // well formed and the refusal has to come from the cipher.
  for (size_t bit = 0; bit < nonce.size() * 8; ++bit) {
    Bytes n = nonce;
    n[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    expect_code(joiner->open({1, base64url_encode(n), e3.ciphertext}),
                "SIGNAL_AUTHENTICATION_FAILED", "nonce bit " + std::to_string(bit));
  }
  // The sealed bytes include the authentication tag, so this covers flips in the tag as well as in
  // the encrypted text.
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    Bytes s = sealed;
    s[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    expect_code(joiner->open({1, e3.iv, base64url_encode(s)}), "SIGNAL_AUTHENTICATION_FAILED",
                "sealed bit " + std::to_string(bit));
  }
  expect_code(joiner->open({1, e3.iv, base64url_encode(ByteView(sealed).first(sealed.size() - 1))}),
              "SIGNAL_AUTHENTICATION_FAILED", "truncated");

  // An authentic key with the other direction's AAD.
  const std::string plaintext = protected_json(fixed_sender(0x70), "2");
  expect_code(joiner->open(craft(plaintext, kInitiatorToJoiner, kJoinerToInitiator)),
              "SIGNAL_AUTHENTICATION_FAILED", "wrong aad");
  // The remote sequence is still 1: number 2 opens.
  EXPECT_TRUE(joiner->open(e2));
  EXPECT_TRUE(joiner->open(e3));
}

TEST(Open, PlaintextRefusals) {
  const std::string a = fixed_sender(0x70);
  struct Case {
    const char* name;
    std::string plaintext;
  };
  // 4294967297 is 2^32 + 1 and would pass as 1 if it were cut to 32 bits. 21 A's and a B have the
  // right length but set a bit the encoding leaves unused. Missing and null signals parse and then
  // fail validation, while unknown, duplicate and trailing content is refused by the strict
  // reader. All of them end in the same code.
  const std::vector<Case> cases = {
      {"sequence 0", protected_json(a, "0")},
      {"sequence 4097", protected_json(a, "4097")},
      {"sequence beyond 32 bits", protected_json(a, "4294967297")},
      {"sequence negative", protected_json(a, "-1")},
      {"sequence fraction", protected_json(a, "1.5")},
      {"sequence text", protected_json(a, R"("1")")},
      {"sender 21", protected_json(a.substr(0, 21), "1")},
      {"sender 23", protected_json(a + "A", "1")},
      {"sender empty", protected_json("", "1")},
      {"sender not canonical", protected_json(std::string(21, 'A') + "B", "1")},
      {"sender outside alphabet", protected_json(std::string(21, 'A') + "=", "1")},
      {"unknown member",
       R"({"sender":")" + a + R"(","sequence":1,"signal":{"type":"restart"},"x":1})"},
      {"unknown signal member", protected_json(a, "1", R"({"type":"restart","x":1})")},
      {"duplicate member",
       R"({"sender":")" + a + R"(","sequence":1,"sequence":2,"signal":{"type":"restart"}})"},
      {"trailing", protected_json(a, "1") + " {}"},
      {"not json", "sender=" + a},
      {"not an object", "[]"},
      {"signal invalid", protected_json(a, "1", R"({"type":"offer"})")},
      {"signal null", protected_json(a, "1", "null")},
      {"signal missing", R"({"sender":")" + a + R"(","sequence":1})"},
      {"candidate null",
       protected_json(a, "1", R"({"type":"candidate","candidate":{"candidate":null}})")},
      {"candidate index",
       protected_json(a, "1", R"({"type":"candidate","candidate":{"sdpMLineIndex":70000}})")},
      {"candidate too long", protected_json(a, "1",
                                            R"({"type":"candidate","candidate":{"candidate":")" +
                                                std::string(4097, 'c') + R"("}})")},
  };
  // One codec serves every case. A case that opened by mistake would pin the sender and raise the
  // sequence, and so disturb the cases after it.
  auto initiator = fixed_codec(kRoleInitiator, 0x40);
  for (const Case& c : cases)
    expect_code(initiator->open(toward_initiator(c.plaintext)), "SIGNAL_PLAINTEXT_INVALID", c.name);

  // The same construction with a sound plaintext opens, so the refusals above are the
  // plaintext's own; sequence 4096 is the last one allowed.
  auto got = initiator->open(toward_initiator(protected_json(a, "4096")));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (Signal{"offer", "v=0", {}}));
}

TEST(Open, ReflectionAndSenderPinning) {
  // Its sender covers bytes 0x40 to 0x4f, which is what fixed_sender(0x40) encodes below.
  auto initiator = fixed_codec(kRoleInitiator, 0x40);
  // Our own sender identifier coming back in an authentic envelope.
  expect_code(initiator->open(toward_initiator(protected_json(fixed_sender(0x40), "1"))),
              "SIGNAL_REFLECTION_REJECTED");

  // Two joiners of the same secret: the first one to be opened is pinned.
  auto joiner_a = fixed_codec(kRoleJoiner, 0x70), joiner_b = fixed_codec(kRoleJoiner, 0x90);
  const Envelope a1 = *joiner_a->seal(offer()), a2 = *joiner_a->seal(offer());
  // b2 carries number 2, above the 1 already opened, so only the sender rule can refuse it. b1
  // would also count as a replay, and its code shows that the sender is judged first.
  const Envelope b1 = *joiner_b->seal(offer()), b2 = *joiner_b->seal(offer());
  ASSERT_TRUE(initiator->open(a1));
  expect_code(initiator->open(b2), "SIGNAL_REMOTE_SENDER_CHANGED");
  expect_code(initiator->open(b1), "SIGNAL_REMOTE_SENDER_CHANGED");
  // The pinned joiner goes on undisturbed by the other one's attempts.
  EXPECT_TRUE(initiator->open(a2));
}

TEST(Open, ReplayIsJudgedBeforeTheInnerSignal) {
  auto initiator = fixed_codec(kRoleInitiator, 0x40);
  const std::string a = fixed_sender(0x70);
  ASSERT_TRUE(initiator->open(toward_initiator(protected_json(a, "3"))));
  // This envelope breaks two rules, a repeated number and an invalid signal, and the repeated
  // number must win.
  expect_code(initiator->open(toward_initiator(protected_json(a, "3", R"({"type":"x"})"))),
              "SIGNAL_REPLAY_REJECTED");
  // An inner signal that fails validation is refused without moving the sequence.
  expect_code(initiator->open(toward_initiator(protected_json(a, "5", R"({"type":"x"})"))),
              "SIGNAL_PLAINTEXT_INVALID");
  // Had the refused number 5 been recorded, 4 would now be a replay.
  EXPECT_TRUE(initiator->open(toward_initiator(protected_json(a, "4"))));
}

TEST(Codec, ConcurrentSealAndOpen) {
  auto initiator = codec(kRoleInitiator), joiner = codec(kRoleJoiner);
  // Stays below the limit of 4096 envelopes per codec.
  constexpr int kCount = 1000;
  std::vector<Envelope> from_joiner;
  // Sealed before the threads start, so that during the run the initiator is the only codec in
  // use, sealing in one thread and opening in the other.
  for (int i = 0; i < kCount; ++i) from_joiner.push_back(*joiner->seal(offer()));

  std::vector<Envelope> sealed(kCount);
  int opened = 0;
  // Each thread writes only its own result, `sealed` here and `opened` in the other. The test
  // reads them after both joins, so they need no lock.
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) sealed[i] = *initiator->seal(offer("s" + std::to_string(i)));
  });
  std::thread reader([&] {
    for (const Envelope& e : from_joiner) opened += initiator->open(e).has_value();
  });
  sender.join();
  reader.join();
  EXPECT_EQ(opened, kCount);
  // sealed[i] must carry number i + 1. Opening them in index order would fail with a replay if
  // sealing had repeated or reordered a number.
  for (int i = 0; i < kCount; ++i) {
    auto got = joiner->open(sealed[i]);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->sdp, "s" + std::to_string(i));
  }
}

TEST(EnvelopeJson, WritesInOrderAndReadsStrictly) {
  const Envelope e{1, "UFFSU1RVVldYWVpa", "AAAA"};
  const std::string text = write_envelope_json(e);
  EXPECT_EQ(text, R"({"version":1,"iv":"UFFSU1RVVldYWVpa","ciphertext":"AAAA"})");
  EXPECT_EQ(*parse_envelope_json(text), e);
  // Reading judges form and not values: version 2 and a one-letter ciphertext pass, the absent iv
  // stays empty, and member order and surrounding spaces do not matter. Refusing such an envelope
  // is left to open.
  EXPECT_EQ(*parse_envelope_json(R"( {"ciphertext":"x","version":2} )"), (Envelope{2, "", "x"}));

  // Member names are matched with case, and a version written as 1.0 is refused even though it
  // equals 1. An empty text and an unclosed object are both syntax errors.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {R"({"version":1,"iv":"a","ciphertext":"b","tag":"c"})", "JSON_UNKNOWN_MEMBER"},
      {R"({"Version":1})", "JSON_UNKNOWN_MEMBER"},
      {R"({"version":1}{"version":1})", "TRAILING_JSON"},
      {R"({"version":1} x)", "TRAILING_JSON"},
      {R"({"version":1,"version":1})", "JSON_DUPLICATE_MEMBER"},
      {R"({"version":"1"})", "JSON_TYPE_INVALID"},
      {R"({"version":1.0})", "JSON_TYPE_INVALID"},
      {R"({"iv":1})", "JSON_TYPE_INVALID"},
      {R"({"version":1)", "JSON_SYNTAX_INVALID"},
      {"", "JSON_SYNTAX_INVALID"},
  };
  for (const auto& [json, code] : refused) {
    auto r = parse_envelope_json(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().code(), code) << json;
  }
}

TEST(EnvelopeJson, SealedEnvelopeSurvivesItsTextForm) {
  auto initiator = codec(kRoleInitiator), joiner = codec(kRoleJoiner);
  // The line breaks and quotes have to be escaped in the inner JSON and restored by open. The
  // outer text needs no escaping for them, as it carries only base64url.
  auto e = initiator->seal(offer("v=0\r\na=ice-pwd:\"x\"\r\n"));
  ASSERT_TRUE(e);
  auto back = parse_envelope_json(write_envelope_json(*e));
  ASSERT_TRUE(back);
  auto got = joiner->open(*back);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sdp, "v=0\r\na=ice-pwd:\"x\"\r\n");
}

}  // namespace
}  // namespace cadrem::signaling
