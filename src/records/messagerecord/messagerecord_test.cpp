/*
 * Checks sealed text records from both ends. Reference rebuilds the sending side by hand, which
 * gives frames to compare with seal() and lets the tests wrap malformed messages in valid
 * encryption, so that open() gets as far as decoding them. Most refusal tests then use the same
 * Owner a second time with input that would otherwise be accepted, because an error must also
 * leave it closed. Owners from owner() with equal arguments start from the same chain key and can
 * therefore act as sealer and opener.
 */
#include "records/messagerecord/messagerecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing.h"
#include "crypto/crypto.h"
#include "peer/cbor/cbor.h"
#include "records/collabrecord/testing/reference.h"

namespace cadrem::messagerecord {

class OwnerTesting {
 public:
  // Moves only the counter and leaves the chain key as it was, so two Owners still match if both
  // are set to the same number.
  static void set_sequence(Owner& o, uint32_t sequence) { o.sequence_ = sequence; }
};

namespace {

using test_support::cat;
using test_support::code_of;

// The root and the attempt have exactly the 32 and 16 bytes that new_owner() demands.
const Bytes kRoot(32, 0x72);
const Bytes kAttempt(16, 0x61);

// The empty track and zero epoch are accepted because stream scope ignores both.
keycontext::Context context(uint32_t direction = 1, uint32_t generation = 6) {
  return {.scope = 3,
          .generation = generation,
          .feature = 1,
          .grant_id = Bytes(16, 0x67),
          .stream_id = Bytes(16, 0x73),
          .track_id = {},
          .direction = direction,
          .key_epoch = 0};
}

std::unique_ptr<Owner> owner(uint32_t direction = 1, uint32_t generation = 6) {
  auto o = new_owner(kRoot, kAttempt, context(direction, generation));
  EXPECT_TRUE(o) << o.error().text();
  return std::move(*o);
}

// Gives predictable identifiers: the first 16-byte read yields 10 to 1F, the second 20 to 2F. A
// seal() that drew more or fewer bytes would shift the second identifier.
class CountingEntropy final : public EntropySource {
 public:
  Status read(std::span<uint8_t> out) override {
    for (uint8_t& b : out) b = next_++;
    return {};
  }

 private:
  uint8_t next_ = 0x10;
};

class FailingEntropy final : public EntropySource {
 public:
  Status read(std::span<uint8_t>) override { return fail("TEST_ENTROPY_DOWN"); }
};

// The sending side written out from the record's construction, step by step, so that the
// package's frames can be compared byte for byte and arbitrary plaintexts can be sealed.
struct Reference {
  Bytes chain;
  uint32_t direction;
  uint32_t generation;
  uint32_t sequence = 1;

  // The first chain key comes from the same marshal() and hkdf_sha512() calls that new_owner()
  // makes, so a frame comparison tests the steps after it, not this derivation.
  explicit Reference(uint32_t dir = 1, uint32_t gen = 6) : direction(dir), generation(gen) {
    Bytes info = *keycontext::marshal(context(dir, gen));
    auto c = *crypto::hkdf_sha512(kRoot, kAttempt, info, 64);
    chain.assign(c.view().begin(), c.view().end());
  }

  static Bytes head(uint32_t items, uint32_t dir, uint32_t gen, uint32_t seq, uint32_t length) {
    cbor::Encoder e = cbor::new_encoder_with_limits(8192, 6144);
    e.array(items)
        .uint(65)
        .uint(1)
        .uint(257)
        .uint(81)
        .uint(dir)
        .uint(gen)
        .uint(1)
        .uint(seq)
        .uint(0)
        .uint(length);
    return *e.output();
  }

  // Seals whatever bytes it is given, without checking that they form a message, then moves on one
  // step. Calls must follow the order in which the opener will see the frames.
  Bytes seal_plaintext(ByteView plaintext) {
    Bytes info{0x00, 0x6C};
    Bytes label = to_bytes("CadremRecord-v1");
    info.insert(info.end(), label.begin(), label.end());
    // 01 01 is the constant 257 as two bytes, followed by the direction as one.
    info.insert(info.end(), {0x01, 0x01, static_cast<uint8_t>(direction)});
    ByteWriter(info).u32(generation).u32(1).u32(sequence).text("step");
    EXPECT_EQ(info.size(), 36u);
    // Expansion goes through the reference helper, not the crypto::hkdf_expand_sha512() call that
    // the Owner uses.
    Bytes material = collabrecord::testing::reference_expand_sha512(chain, info, 108);
    const auto length = static_cast<uint32_t>(plaintext.size() + 16);
    Bytes aad = head(10, direction, generation, sequence, length);
    auto aead = *crypto::AesGcm::create(ByteView(material).first(32));
    Bytes ct = *aead.seal(ByteView(material).subspan(32, 12), plaintext, aad);
    cbor::Encoder e = cbor::new_encoder_with_limits(8192, 6144);
    e.array(11)
        .uint(65)
        .uint(1)
        .uint(257)
        .uint(81)
        .uint(direction)
        .uint(generation)
        .uint(1)
        .uint(sequence)
        .uint(0)
        .uint(length)
        .bytes(ct);
    // The 44 bytes skipped are the 32-byte key and the 12-byte nonce; the remaining 64 replace the
    // chain key.
    chain.assign(material.begin() + 44, material.end());
    ++sequence;
    return *e.output();
  }

  // Does not check lengths against the message rules, so a test can ask for a 15-byte identifier
  // or an empty text.
  static Bytes message(ByteView id, uint32_t seq, ByteView text, ByteView reply) {
    cbor::Encoder e = cbor::new_encoder_with_limits(6128, 4096);
    e.array(5).uint(81).bytes(id).uint(seq).bytes(text).bytes(reply);
    return *e.output();
  }
};

// Two records are needed: the second matches only if chain key and sequence both advanced properly
// after the first. The last check reads 14 bytes of fixed items and then 18, the prefix of the
// length. "héllo" takes 6 bytes, so the message has 29 and the ciphertext 45, which needs that
// prefix.
TEST(MessageRecord, FramesMatchTheReferenceByteForByte) {
  auto sealer = owner();
  CountingEntropy entropy;
  Reference ref;
  const Bytes id1 = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                     0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
  Bytes id2(16);
  for (size_t i = 0; i < 16; ++i) id2[i] = static_cast<uint8_t>(0x20 + i);
  const Bytes first = *sealer->seal("héllo", entropy);
  EXPECT_EQ(first, ref.seal_plaintext(Reference::message(id1, 1, to_bytes("héllo"), {})));
  const Bytes second = *sealer->seal("again", entropy);
  EXPECT_EQ(second, ref.seal_plaintext(Reference::message(id2, 2, to_bytes("again"), {})));
  // The header is the associated data with the ciphertext appended.
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 15),
            cat({Bytes{0x8B, 0x18, 0x41, 0x01, 0x19, 0x01, 0x01, 0x18, 0x51, 0x01, 0x06, 0x01, 0x01,
                       0x00, 0x18}}));
}

TEST(MessageRecord, RecordsOpenOnceAndInOrder) {
  auto sealer = owner();
  const Bytes r1 = *sealer->seal("one", system_entropy());
  const Bytes r2 = *sealer->seal("two", system_entropy());
  auto opener = owner();
  EXPECT_EQ(*opener->open(r1), "one");
  EXPECT_EQ(*opener->open(r2), "two");

  auto replay = owner();
  ASSERT_TRUE(replay->open(r1));
  // The replay names sequence 1 while the Owner now expects 2. The next line shows the cost: even
  // r2, the rightful next record, is refused afterwards.
  EXPECT_EQ(code_of(replay->open(r1)), kErrRecordContextMismatch);
  EXPECT_EQ(code_of(replay->open(r2)), kErrClosed);

  auto reorder = owner();
  EXPECT_EQ(code_of(reorder->open(r2)), kErrRecordContextMismatch);
  EXPECT_EQ(code_of(reorder->open(r1)), kErrClosed);

  // Direction and generation also feed the key derivation, but the header comparison comes first
  // and decides the error.
  auto wrong_direction = owner(2);
  EXPECT_EQ(code_of(wrong_direction->open(r1)), kErrRecordContextMismatch);
  auto wrong_generation = owner(1, 7);
  EXPECT_EQ(code_of(wrong_generation->open(r1)), kErrRecordContextMismatch);

  // Another grant gives another chain: the header matches but nothing authenticates.
  keycontext::Context other = context();
  // The grant is not in the record header; it only enters the chain key through the key context,
  // so decryption is what fails.
  other.grant_id[0] ^= 1;
  auto other_chain = std::move(*new_owner(kRoot, kAttempt, other));
  auto r = other_chain->open(r1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "CRYPTO_OPEN_FAILED");
  EXPECT_EQ(code_of(other_chain->open(r1)), kErrClosed);
}

TEST(MessageRecord, FlippedBitClosesTheOpener) {
  auto sealer = owner();
  Bytes r1 = *sealer->seal("payload", system_entropy());
  // The third byte from the end lies inside the ciphertext item, so the header still parses and
  // authentication has to catch the change.
  r1[r1.size() - 3] ^= 0x04;
  auto opener = owner();
  EXPECT_FALSE(opener->open(r1));
  // The same bit flipped again restores the sealed frame, so the refusal that follows can only
  // come from the closed Owner.
  r1[r1.size() - 3] ^= 0x04;
  EXPECT_EQ(code_of(opener->open(r1)), kErrClosed);
}

TEST(MessageRecord, TextRules) {
  // 4096 bytes is the largest text allowed; the first bad value below is one byte longer.
  const std::string largest(4096, 'a');
  auto sealer = owner();
  auto opener = owner();
  auto frame = sealer->seal(largest, system_entropy());
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(*opener->open(*frame), largest);

  // C3 opens a two-byte sequence but 28 is no continuation byte. ED A0 80 would encode the
  // surrogate U+D800, which UTF-8 forbids.
  for (const std::string& bad : {std::string(4097, 'a'), std::string(), std::string("\xC3\x28"),
                                 std::string("\xED\xA0\x80")}) {
    auto o = owner();
    EXPECT_EQ(code_of(o->encoded_length(bad)), kErrInvalid);
    EXPECT_TRUE(o->encoded_length("fine"));  // not closed by encoded_length
    // The same text that encoded_length() merely refuses closes the Owner when passed to seal().
    EXPECT_EQ(code_of(o->seal(bad, system_entropy())), kErrInvalid);
    EXPECT_EQ(code_of(o->seal("fine", system_entropy())), kErrClosed);
  }
}

TEST(MessageRecord, EncodedLengthMatchesSeal) {
  // The values sit on both sides of the points where a CBOR integer or length grows: 23 fits in
  // one byte, 24 takes two, 256 three and 65536 five. The sequence is encoded twice, in the header
  // and in the message, so for a one-byte text going from 23 to 24 lengthens the frame from 58 to
  // 60 bytes.
  for (uint32_t sequence : {1u, 23u, 24u, 255u, 256u, 65535u, 65536u}) {
    for (size_t n : {1u, 23u, 24u, 255u, 256u, 4096u}) {
      // A fresh Owner for each pair, since seal() advances the sequence.
      auto o = owner();
      OwnerTesting::set_sequence(*o, sequence);
      const std::string text(n, 'x');
      auto predicted = o->encoded_length(text);
      ASSERT_TRUE(predicted);
      EXPECT_EQ(*predicted, o->seal(text, system_entropy())->size()) << sequence << " " << n;
    }
  }
}

// The highest number must still work once on each side. Both Owners are moved to it, as the opener
// compares the sequence exactly.
TEST(MessageRecord, LastSequenceSealsOnceThenCloses) {
  auto sealer = owner();
  auto opener = owner();
  OwnerTesting::set_sequence(*sealer, UINT32_MAX);
  OwnerTesting::set_sequence(*opener, UINT32_MAX);
  auto last = sealer->seal("last", system_entropy());
  ASSERT_TRUE(last) << last.error().text();
  // Success at the last number closes the sealer by itself, without an error from the call that
  // used it.
  EXPECT_EQ(code_of(sealer->seal("more", system_entropy())), kErrClosed);
  EXPECT_EQ(code_of(sealer->encoded_length("more")), kErrClosed);
  EXPECT_EQ(*opener->open(*last), "last");
  EXPECT_EQ(code_of(opener->open(*last)), kErrClosed);
}

TEST(MessageRecord, RecordRefusals) {
  const Bytes good = *owner()->seal("text", system_entropy());
  const uint32_t ct_len = static_cast<uint32_t>(good.size() - 18);  // 16-byte head + 2-byte length
  // Declares one length and carries another, with limits wide enough to build a ciphertext of 6145
  // bytes. The zero bytes would not authenticate, but these cases must be refused before
  // decryption.
  auto with_length = [](uint32_t declared, size_t actual) {
    cbor::Encoder e = cbor::new_encoder_with_limits(8192, 8192);
    e.array(11)
        .uint(65)
        .uint(1)
        .uint(257)
        .uint(81)
        .uint(1)
        .uint(6)
        .uint(1)
        .uint(1)
        .uint(0)
        .uint(declared)
        .bytes(Bytes(actual, 0));
    return *e.output();
  };
  // Replaces one of the nine fixed items. The length and ciphertext that follow are well formed,
  // so the replaced item alone explains the refusal.
  auto element = [](size_t index, uint32_t value) {
    uint32_t items[] = {65, 1, 257, 81, 1, 6, 1, 1, 0};
    items[index] = value;
    cbor::Encoder e;
    e.array(11);
    for (uint32_t v : items) e.uint(v);
    e.uint(16).bytes(Bytes(16, 0));
    return *e.output();
  };
  Bytes trailing = good;
  trailing.push_back(0);
  struct Case {
    std::string name;
    Bytes frame;
    std::string_view code;
  };
  // Some rows depend on the order of checks. 98 41 announces 65 items and meets the decoder's own
  // limit before the test for 11. The byte 40 is an empty byte string where the length integer
  // belongs. The trailing zero follows a genuine record, so it is found although the ciphertext
  // itself is good.
  std::vector<Case> cases = {
      {"empty", {}, "CBOR_TRUNCATED_OR_OVERSIZED"},
      {"8193 bytes", Bytes(8193, 0x8B), "CBOR_TRUNCATED_OR_OVERSIZED"},
      {"array of 10", Reference::head(10, 1, 6, 1, 16), kErrRecordInvalid},
      {"array of 65", Bytes{0x98, 0x41}, "CBOR_ARRAY_TOO_LARGE"},
      {"length 15", with_length(15, 15), kErrInvalid},
      {"length 6145", with_length(6145, 6145), kErrInvalid},
      {"length as bytes", cat({Bytes(good.begin(), good.begin() + 14), Bytes{0x40}}), kErrInvalid},
      {"ciphertext one short", with_length(ct_len, ct_len - 1), kErrRecordLengthInvalid},
      {"ciphertext as integer", cat({Reference::head(11, 1, 6, 1, 20), Bytes{0x01}}),
       kErrRecordLengthInvalid},
      {"trailing", trailing, "CBOR_TRAILING_DATA"},
  };
  const char* names[] = {"kind",       "version", "constant 257", "inner kind", "direction",
                         "generation", "feature", "sequence",     "constant 0"};
  for (size_t i = 0; i < 9; ++i) {
    // 2000 differs from each of the nine expected values, so it is wrong in every position.
    cases.push_back({names[i], element(i, 2000), kErrRecordContextMismatch});
  }
  for (const Case& c : cases) {
    auto o = owner();
    EXPECT_EQ(code_of(o->open(c.frame)), c.code) << c.name;
    // good would open in a fresh Owner, so this shows that the refusal before it closed this one.
    EXPECT_EQ(code_of(o->open(good)), kErrClosed) << c.name;
  }
}

// Each plaintext is encrypted correctly, so open() passes the header and the tag and the error
// comes from reading the message. A reply of 8 bytes is within the 0 to 16 bound and fails the
// later size check, whereas 17 exceeds the bound and gets the reply's own code.
TEST(MessageRecord, MessageRefusals) {
  const Bytes id(16, 0x49);
  const Bytes text = to_bytes("hi");
  cbor::Encoder wrong_kind = cbor::new_encoder_with_limits(6128, 4096);
  wrong_kind.array(5).uint(82).bytes(id).uint(1).bytes(text).bytes({});
  cbor::Encoder four = cbor::new_encoder_with_limits(6128, 4096);
  // Leaves out the reply item, which must be present even when empty.
  four.array(4).uint(81).bytes(id).uint(1).bytes(text);
  Bytes trailing = Reference::message(id, 1, text, {});
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes plaintext;
    std::string_view code;
  } cases[] = {
      {"reply of 16", Reference::message(id, 1, text, Bytes(16, 0x52)), "ok"},
      {"reply of 8", Reference::message(id, 1, text, Bytes(8, 0x52)), kErrInvalid},
      {"reply of 17", Reference::message(id, 1, text, Bytes(17, 0x52)), kErrReplyIdInvalid},
      {"empty plaintext", {}, "CBOR_TRUNCATED_OR_OVERSIZED"},
      {"kind 82", *wrong_kind.output(), kErrMessageInvalid},
      {"array of 4", *four.output(), kErrMessageInvalid},
      {"id of 15", Reference::message(Bytes(15, 1), 1, text, {}), kErrMessageIdInvalid},
      {"sequence 2", Reference::message(id, 2, text, {}), kErrMessageSequenceMismatch},
      {"empty text", Reference::message(id, 1, {}, {}), kErrMessageTextInvalid},
      {"invalid UTF-8", Reference::message(id, 1, Bytes{0xFF, 0xFE}, {}), kErrInvalid},
      {"trailing", trailing, "CBOR_TRAILING_DATA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reference starts anew for each case, in step with the new Owner.
    Reference ref;
    const Bytes frame = ref.seal_plaintext(c.plaintext);
    auto o = owner();
    auto r = o->open(frame);
    EXPECT_EQ(code_of(r), c.code);
    if (c.code == "ok") {
      EXPECT_EQ(*r, "hi");
      // A message with a 16-byte reply still advances the chain, so the record with sequence 2
      // opens next.
      EXPECT_EQ(*o->open(ref.seal_plaintext(Reference::message(id, 2, text, {}))), "hi");
    } else {
      // The follow-up record is valid and in order; it is refused only because the bad message
      // closed the Owner.
      EXPECT_EQ(code_of(o->open(ref.seal_plaintext(Reference::message(id, 2, text, {})))),
                kErrClosed);
    }
  }
}

TEST(MessageRecord, ConstructionAndClose) {
  EXPECT_EQ(code_of(new_owner(Bytes(31, 0), kAttempt, context())), kErrInvalid);
  EXPECT_EQ(code_of(new_owner(kRoot, Bytes(15, 0), context())), kErrInvalid);
  keycontext::Context c = context();
  c.scope = 2;
  EXPECT_EQ(code_of(new_owner(kRoot, kAttempt, c)), kErrInvalid);
  c = context();
  c.feature = 513;
  EXPECT_EQ(code_of(new_owner(kRoot, kAttempt, c)), kErrInvalid);
  // Direction 3 passes the checks in new_owner() itself, which look at sizes, scope and feature,
  // so the code comes from marshal(). The missing stream identifier takes the same path.
  c = context(3);
  EXPECT_EQ(code_of(new_owner(kRoot, kAttempt, c)), "PEER_SESSION_V2_KEY_DIRECTION_INVALID");
  c = context();
  c.stream_id.clear();
  EXPECT_EQ(code_of(new_owner(kRoot, kAttempt, c)), "PEER_SESSION_V2_KEY_STREAM_ID_INVALID");

  auto o = owner();
  FailingEntropy down;
  // The entropy source's own error is handed back unchanged, yet it closes the Owner like any
  // other failure in seal().
  EXPECT_EQ(code_of(o->seal("x", down)), "TEST_ENTROPY_DOWN");
  EXPECT_EQ(code_of(o->seal("x", system_entropy())), kErrClosed);

  auto closing = owner();
  closing->close();
  closing->close();
  EXPECT_EQ(code_of(closing->seal("x", system_entropy())), kErrClosed);
  // A single zero byte is no valid record, but the closed state is tested before the frame is
  // parsed.
  EXPECT_EQ(code_of(closing->open(Bytes{0x00})), kErrClosed);
  EXPECT_EQ(code_of(closing->encoded_length("x")), kErrClosed);
}

}  // namespace
}  // namespace cadrem::messagerecord
