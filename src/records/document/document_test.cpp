/*
 * Checks replicated text editing from the bytes on the wire up to the state of a replica. Small
 * builders make inserts, deletes and snapshots without identity; bound() adds the document and a
 * revision, or a Sender does so itself. Cases about the replica's rules feed frames through
 * Replica, which seals at the receiver's own next revision, so the refusal seen is not one of
 * ordering. Cases about order, keys or closing seal by hand. An accepted operation moves the
 * receiver on and a refused one does not, so the steps within a case depend on their sequence.
 */
#include "records/document/document.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "crypto/crypto.h"
#include "records/collabrecord/testing/reference.h"
#include "records/featurecap/profiles.h"
#include "core/testing.h"

namespace cadrem::document {
namespace {

using test_support::code_of;

using collabrecord::testing::concat;
using collabrecord::testing::reference_gcm_open;
using collabrecord::testing::reference_key;

// Spaces are dropped so that expected bytes can be grouped by field. The decode result is
// dereferenced unchecked, so the argument must be valid hex.
Bytes hx(std::string s) {
  std::erase(s, ' ');
  return *hex_decode(s);
}

// Each value repeats a different byte, so two swapped ids would show in the byte comparisons.
const Bytes kRoot(32, 0x7C);
const Bytes kGrant(16, 0x11);
const Bytes kLane(16, 0x22);
const Bytes kDoc(16, 0x44);

Context context(uint32_t direction = 1) {
  return Context{.generation = 5, .grant_id = kGrant, .lane_id = kLane, .direction = direction};
}
// The writer direction matches the default of context(); the constructors refuse a pair that
// differs.
ReceiverContext receiver_context(uint32_t interval = 128) {
  return ReceiverContext{.context = context(),
                         .document_id = kDoc,
                         .document_generation = 1,
                         .writer_direction = 1,
                         .snapshot_interval = interval};
}

// Id, generation and revision stay empty or 0, which the codec refuses, so the result has to pass
// through bound() or a Sender first. The next version is computed in 32 bits: base 0xFFFFFFFF
// gives 0, which one codec case relies on.
Operation insert(uint32_t base, uint32_t offset, std::string_view text) {
  return Operation{.kind = kKindInsert,
                   .base_version = base,
                   .next_version = base + 1,
                   .offset_utf8_bytes = offset,
                   .text_bytes = to_bytes(text)};
}
Operation erase(uint32_t base, uint32_t offset, uint32_t length) {
  return Operation{.kind = kKindDelete,
                   .base_version = base,
                   .next_version = base + 1,
                   .offset_utf8_bytes = offset,
                   .delete_byte_length = length};
}
// Sets no base or next version, since a snapshot names only the version it describes.
Operation snapshot_op(uint32_t version, std::string_view text) {
  return Operation{
      .kind = kKindSnapshot, .text_bytes = to_bytes(text), .document_version = version};
}
// Does by hand what a Sender does when sealing, but with a revision of the test's choice, so
// replays and gaps can be produced.
Operation bound(Operation op, uint32_t revision) {
  op.document_id = kDoc;
  op.document_generation = 1;
  op.revision = revision;
  return op;
}

// A replica fed with frames sealed at its own next revision, so each case shows only the
// replica's own rule; refusals leave the revision where it was.
struct Replica {
  // Dereferences the constructor's result, so the interval must be a valid one, 1 to 128; refused
  // contexts are tested on new_receiver() directly.
  explicit Replica(uint32_t interval = 128)
      : receiver(std::move(*new_receiver(kRoot, receiver_context(interval)))) {}
  std::string offer(Operation op) {
    const uint32_t rev = receiver->snapshot().next_revision;
    auto frame = seal(kRoot, context(), bound(std::move(op), rev));
    // The prefix keeps a refusal by the codec from passing as one by the replica, since both can
    // carry codes from the same list.
    if (!frame) return "seal: " + frame.error().code();
    return code_of(receiver->receive(*frame));
  }
  std::string text() const { return to_string(receiver->snapshot().text_bytes); }
  std::unique_ptr<Receiver> receiver;
};

TEST(DocumentFrame, LabelAndLimitFollowTheFeatureProfile) {
  // The header repeats the label and the limit as constants; this ties them to the profile, so
  // neither side can change alone.
  auto profile = featurecap::require_profile(kFeature);
  ASSERT_TRUE(profile);
  EXPECT_EQ(kSuiteLabel, profile->feature_key_label + "/E2EE-v1");
  EXPECT_EQ(profile->maximum_frame_or_datagram_bytes, kMaxFrameBytes);
}

TEST(DocumentFrame, ByteExactAadFrameAndCiphertext) {
  // All integers here are below 24 and take one byte each, which keeps the expected bytes easy to
  // read.
  const Operation op = bound(insert(0, 0, "abc"), 1);
  const Bytes plaintext = *marshal_operation(op);
  // 8a opens 10 items, 18 81 is record 129, 01 the format version and 50 a 16-byte string. After
  // the id come generation, revision and kind, then base 0, next 1, offset 0 and the text as a
  // 3-byte string. In all 31 bytes.
  EXPECT_EQ(plaintext, concat({hx("8a18810150"), kDoc, hx("010101 00 01 00 43616263")}));
  const crypto::Digest256 digest = crypto::sha256(plaintext);
  // The part that AAD and frame share: 8c opens 12 items, 18 82 is record 130, and 58 20 announces
  // the 32-byte digest.
  const Bytes prefix = concat({hx("8c1882010550"), kGrant, hx("50"), kLane, hx("0150"), kDoc,
                               hx("010101 5820"), Bytes(digest.begin(), digest.end())});
  // The ciphertext length is 31 bytes of plaintext plus the 16-byte tag, 47.
  Header h{.generation = 5,
           .grant_id = kGrant,
           .lane_id = kLane,
           .direction = 1,
           .document_id = kDoc,
           .document_generation = 1,
           .revision = 1,
           .operation_kind = kKindInsert,
           .payload_sha256 = Bytes(digest.begin(), digest.end()),
           .ciphertext_length = 47};
  const Bytes aad = *marshal_aad(h);
  // 18 2f is the integer 47.
  EXPECT_EQ(aad, concat({prefix, hx("182f")}));

  const Bytes frame = *seal(kRoot, context(), op);
  // The 2 is the head 58 2f in front of the 47 ciphertext bytes.
  ASSERT_EQ(frame.size(), prefix.size() + 2 + 47);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + prefix.size() + 2), concat({prefix, hx("582f")}));
  const auto key = reference_key(kRoot, concat({hx("002c"), as_bytes(kSuiteLabel), aad}));
  // Opens the ciphertext with reference helpers, so an error made alike in seal() and open() would
  // not cancel itself out here.
  EXPECT_EQ(reference_gcm_open(key.key, key.nonce, Bytes(frame.end() - 47, frame.end()), aad),
            plaintext);
  // No random input takes part, so a second seal of the same operation repeats the frame byte for
  // byte.
  EXPECT_EQ(*seal(kRoot, context(), op), frame);
  auto decoded = unmarshal_encrypted(frame);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header, h);
  // The decoder has to arrive at the AAD the sealer used; one differing byte would make
  // authentication fail.
  EXPECT_EQ(decoded->aad, aad);
  EXPECT_EQ(*open(kRoot, context(), frame), op);
}

TEST(DocumentFrame, OpenRefusals) {
  const Operation op = bound(insert(0, 0, "abc"), 1);
  const Bytes frame = *seal(kRoot, context(), op);
  EXPECT_EQ(code_of(open(kRoot, context(2), frame)), kErrDirectionMismatch);
  // Only the expected generation changes. The answer names the mismatch and not a failed
  // authentication, so the context is compared before the frame is opened.
  Context c = context();
  c.generation = 6;
  EXPECT_EQ(code_of(open(kRoot, c, frame)), kErrGenerationMismatch);
  Bytes damaged = frame;
  // The last byte belongs to the GCM tag, so the header still decodes and matches.
  damaged[damaged.size() - 1] ^= 1;
  EXPECT_EQ(code_of(open(kRoot, context(), damaged)), kErrAuthenticationFailed);
  EXPECT_EQ(code_of(open(Bytes(33, 0), context(), frame)), kErrRootKeyInvalid);

  // Frames that authenticate but carry a wrong digest, an empty plaintext or another revision.
  auto forge = [&](const Bytes& plaintext, Bytes digest, uint32_t revision) {
    Header h = Family::make_header(context(), op);
    h.revision = revision;
    h.payload_sha256 = std::move(digest);
    h.ciphertext_length = static_cast<uint32_t>(plaintext.size() + 16);
    auto km = *derive(kRoot, h);
    auto gcm = *crypto::AesGcm::create(km.key);
    return *marshal_encrypted({h, *gcm.seal(km.nonce, plaintext, *marshal_aad(h)), {}});
  };
  auto sha = [](ByteView b) {
    auto d = crypto::sha256(b);
    return Bytes(d.begin(), d.end());
  };
  const Bytes plaintext = *marshal_operation(op);
  // The plaintext is the genuine one; only the digest in the header is wrong.
  EXPECT_EQ(code_of(open(kRoot, context(), forge(plaintext, Bytes(32, 0), 1))),
            kErrPayloadDigestMismatch);
  // The digest is that of empty input and therefore matches, which leaves the empty plaintext as
  // the only reason to refuse.
  EXPECT_EQ(code_of(open(kRoot, context(), forge({}, sha({}), 1))), kErrPlaintextTooLarge);
  // The header says revision 2 while the operation inside still says 1.
  EXPECT_EQ(code_of(open(kRoot, context(), forge(plaintext, sha(plaintext), 2))),
            kErrOperationBindingMismatch);
}

TEST(DocumentFrame, DecodeRefusals) {
  const Bytes good = *seal(kRoot, context(), bound(insert(0, 0, "abc"), 1));
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes kind_4 = good;
  // Position of the kind byte: 4 bytes for the array head, record number and format version, 1 for
  // the generation, 17 each for grant and lane, 1 for the direction, 17 for the document id, 1
  // each for document generation and revision, 59 in all. It holds only while those integers stay
  // below 24.
  const size_t kind_at = 4 + 1 + 17 + 17 + 1 + 17 + 1 + 1;
  // Guards the offset: if the layout shifted, the edits below would hit another field and test
  // something else.
  ASSERT_EQ(kind_4[kind_at], kKindInsert);
  // Still a one-byte CBOR integer, so decoding goes on and the header's own rule has to catch it.
  kind_4[kind_at] = 4;
  Bytes short_digest = good;
  short_digest[kind_at + 1] = 0x5F;  // a head with reserved additional information
  EXPECT_EQ(code_of(unmarshal_encrypted({})), kErrFrameTooLarge);
  // One byte above the limit of 16384; the size is judged before the content.
  EXPECT_EQ(code_of(unmarshal_encrypted(Bytes(16385, 0x8C))), kErrFrameTooLarge);
  // The frame before the extra byte is complete and valid, and the refusal carries the CBOR
  // layer's own code.
  EXPECT_EQ(code_of(unmarshal_encrypted(trailing)), cbor::kTrailingData);
  EXPECT_EQ(code_of(unmarshal_encrypted(kind_4)), kErrOperationKindInvalid);
  EXPECT_EQ(code_of(unmarshal_encrypted(short_digest)), kErrPayloadDigestInvalid);
  // Array head 8b claims 11 items instead of 12, so the frame is refused as such, although the
  // input also ends early.
  EXPECT_EQ(code_of(unmarshal_encrypted(hx("8b18820105"))), kErrFrameInvalid);
}

TEST(DocumentOperation, CodecRefusals) {
  // Takes the operation by value and returns the edited copy, so each row can start from a valid
  // operation and break a single rule.
  auto with = [](Operation op, auto change) {
    change(op);
    return op;
  };
  // Limits are hit one step outside: 12289 for offset, delete length and snapshot text, 4097 for
  // an insert. In the delete past the limit, offset and length are each allowed and only their
  // sum, 12289, is not.
  const struct {
    const char* name;
    Operation op;
    std::string_view code;
  } encode[] = {
      {"document 15",
       with(bound(insert(0, 0, "a"), 1), [](Operation& o) { o.document_id.pop_back(); }),
       kErrDocumentIdInvalid},
      {"generation 0",
       with(bound(insert(0, 0, "a"), 1), [](Operation& o) { o.document_generation = 0; }),
       kErrDocumentGenerationInvalid},
      {"revision 0", bound(insert(0, 0, "a"), 0), kErrRevisionInvalid},
      {"kind 4", with(bound(insert(0, 0, "a"), 1), [](Operation& o) { o.kind = 4; }),
       kErrOperationKindInvalid},
      {"next not base + 1",
       with(bound(insert(0, 0, "a"), 1), [](Operation& o) { o.next_version = 2; }),
       kErrVersionTransitionInvalid},
      {"base at the largest value", bound(insert(0xFFFFFFFF, 0, "a"), 1),
       kErrVersionTransitionInvalid},
      {"offset 12289", bound(insert(0, 12289, "a"), 1), kErrOffsetUtf8BytesInvalid},
      {"empty insert", bound(insert(0, 0, ""), 1), kErrInsertTextInvalid},
      {"insert 4097", bound(insert(0, 0, std::string(4097, 'a')), 1), kErrInsertTextInvalid},
      {"delete 0", bound(erase(0, 0, 0), 1), kErrDeleteByteLengthInvalid},
      {"delete 12289", bound(erase(0, 0, 12289), 1), kErrDeleteByteLengthInvalid},
      {"delete past the limit", bound(erase(0, 12000, 289), 1), kErrDeleteRangeInvalid},
      {"snapshot 12289", bound(snapshot_op(0, std::string(12289, 'a')), 1),
       kErrSnapshotTextInvalid},
  };
  for (const auto& c : encode) EXPECT_EQ(code_of(marshal_operation(c.op)), c.code) << c.name;
  // The accepted neighbour of the refused delete: 12000 + 288 ends exactly at 12288.
  EXPECT_EQ(code_of(marshal_operation(bound(erase(0, 12000, 288), 1))), "ok");
  // Empty text is a valid snapshot, since a document can be empty; an empty insert is refused
  // above.
  EXPECT_EQ(code_of(marshal_operation(bound(snapshot_op(0, ""), 1))), "ok");

  // Decoding: the item count must fit the kind; the transition is checked as soon as it is read.
  auto raw = [](uint32_t items, uint32_t kind, std::initializer_list<uint32_t> ints,
                std::optional<Bytes> tail) {
    cbor::Encoder e = cbor::new_encoder_with_limits(16384, 16384);
    e.array(items).uint(129).uint(1).bytes(kDoc).uint(1).uint(1).uint(kind);
    for (uint32_t v : ints) e.uint(v);
    if (tail) e.bytes(*tail);
    return *e.output();
  };
  // As the tail, {} writes nothing while Bytes{} writes an empty byte string. The last row uses
  // the second with no integers, so a byte string stands where the snapshot's version is expected.
  const struct {
    const char* name;
    Bytes data;
    std::string_view code;
  } decode[] = {
      {"empty", {}, kErrPlaintextTooLarge},
      {"16001 bytes", Bytes(16001, 0x8A), kErrPlaintextTooLarge},
      {"insert of 8 items", raw(8, 1, {0, 1}, {}), kErrOperationInvalid},
      {"snapshot of 10 items", raw(10, 3, {0}, Bytes{}), kErrOperationInvalid},
      {"kind 4", raw(8, 4, {0}, Bytes{}), kErrOperationKindInvalid},
      {"insert 4097", raw(10, 1, {0, 1, 0}, Bytes(4097, 'a')), kErrInsertTextInvalid},
      {"insert with a carriage return", raw(10, 1, {0, 1, 0}, to_bytes("a\r")),
       kErrInsertTextInvalid},
      {"transition", raw(10, 2, {0, 2, 0, 1}, {}), kErrVersionTransitionInvalid},
      {"delete length 0", raw(10, 2, {0, 1, 0, 0}, {}), kErrDeleteByteLengthInvalid},
      {"snapshot version as bytes", raw(8, 3, {}, Bytes{}), kErrDocumentVersionInvalid},
  };
  for (const auto& c : decode) EXPECT_EQ(code_of(unmarshal_operation(c.data)), c.code) << c.name;
}

TEST(DocumentOperation, TextRule) {
  // Text must be well-formed UTF-8, and of the control characters tried only tab and line feed
  // pass. The NUL row gives its length because a plain literal would end at the NUL and leave the
  // valid text "a".
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"tab and line feed", "a\tb\nc", true},
      {"multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"carriage return", "a\rb", false},
      {"NUL", std::string("a\0b", 3), false},
      {"DEL", "a\x7F", false},
      {"vertical tab", "\x0B", false},
      {"unit separator", "\x1F", false},
      {"lone lead byte", "\xC3", false},
      {"overlong", "\xC0\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    const std::string want = c.valid ? "ok" : std::string(kErrInsertTextInvalid);
    EXPECT_EQ(code_of(marshal_operation(bound(insert(0, 0, c.text), 1))), want) << c.name;
    // Insert and snapshot share the text rule and differ only in the code they answer with.
    const std::string snap = c.valid ? "ok" : std::string(kErrSnapshotTextInvalid);
    EXPECT_EQ(code_of(marshal_operation(bound(snapshot_op(0, c.text), 1))), snap) << c.name;
  }
}

TEST(DocumentDescriptor, CodecAndRefusals) {
  const ResourceDescriptor d{kDoc, 1, 2, 128};
  const Bytes bytes = *marshal_resource_descriptor(d);
  // 18 80 occurs twice with different meanings: first as record number 128, at the end as snapshot
  // interval 128.
  EXPECT_EQ(bytes, concat({hx("86188001 50"), kDoc, hx("01 02 1880")}));
  EXPECT_EQ(*unmarshal_resource_descriptor(bytes), d);
  // No bytes at all is answered by the CBOR layer, not with a descriptor code.
  EXPECT_EQ(code_of(unmarshal_resource_descriptor({})), cbor::kTruncatedOrOversized);
  const struct {
    ResourceDescriptor d;
    std::string_view code;
  } cases[] = {
      {{Bytes(17, 0), 1, 1, 1}, kErrDocumentIdInvalid},
      {{kDoc, 0, 1, 1}, kErrDocumentGenerationInvalid},
      {{kDoc, 1, 3, 1}, kErrDirectionInvalid},
      {{kDoc, 1, 1, 0}, kErrSnapshotIntervalInvalid},
      {{kDoc, 1, 1, 129}, kErrSnapshotIntervalInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(marshal_resource_descriptor(c.d)), c.code);
  Bytes interval_129 = bytes;
  // Turns the closing 18 80 into 18 81, interval 129, which is valid CBOR but out of range.
  interval_129.back() = 0x81;
  EXPECT_EQ(code_of(unmarshal_resource_descriptor(interval_129)), kErrSnapshotIntervalInvalid);
  Bytes whiteboard_items = bytes;
  // Array head for 5 items where a descriptor has 6.
  whiteboard_items[0] = 0x85;
  EXPECT_EQ(code_of(unmarshal_resource_descriptor(whiteboard_items)),
            kErrResourceDescriptorInvalid);
}

TEST(DocumentReplica, InsertIntoAFreshReplica) {
  Replica r;
  EXPECT_EQ(r.offer(insert(0, 0, "abc")), "ok");
  const StateSnapshot s = r.receiver->snapshot();
  // Revision 1 was spent by the insert; version and mutation count both started at 0.
  EXPECT_EQ(s.next_revision, 2u);
  EXPECT_EQ(s.mutations_since_snapshot, 1u);
  EXPECT_EQ(s.document_version, 1u);
  EXPECT_EQ(to_string(s.text_bytes), "abc");
}

TEST(DocumentReplica, CharacterBoundaries) {
  // "a", "é" (2 bytes), "€" (3 bytes), "😀" (4 bytes): boundaries at 0, 1, 3, 6 and 10.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // Runs one past the end of the 10-byte text: 10 is where appending happens and is allowed, 11 is
  // refused with the same code as an offset inside a character.
  for (uint32_t offset = 0; offset <= 11; ++offset) {
    // A new replica for each offset, because an accepted insert would shift the boundaries and the
    // version for the next round.
    Replica r;
    ASSERT_EQ(r.offer(insert(0, 0, text)), "ok");
    const bool boundary = offset == 0 || offset == 1 || offset == 3 || offset == 6 || offset == 10;
    EXPECT_EQ(r.offer(insert(1, offset, "x")),
              boundary ? "ok" : std::string(kErrOffsetUtf8BoundaryInvalid))
        << offset;
    if (boundary) {
      EXPECT_EQ(r.text(), text.substr(0, offset) + "x" + text.substr(offset)) << offset;
    } else {
      EXPECT_EQ(r.text(), text) << offset;
    }
  }
  Replica r;
  ASSERT_EQ(r.offer(insert(0, 0, text)), "ok");
  // The refused deletes leave the replica at version 1, so each following line can name base 1
  // again.
  EXPECT_EQ(r.offer(erase(1, 1, 1)), kErrOffsetUtf8BoundaryInvalid);  // ends inside é
  EXPECT_EQ(r.offer(erase(1, 2, 1)), kErrOffsetUtf8BoundaryInvalid);  // starts inside é
  EXPECT_EQ(r.offer(erase(1, 6, 5)), kErrOffsetUtf8BoundaryInvalid);  // past the end
  // Bytes 3 to 5 are the euro sign. Without them the emoji moves from 6 to 3, where the next
  // delete takes its four bytes at base version 2.
  EXPECT_EQ(r.offer(erase(1, 3, 3)), "ok");
  EXPECT_EQ(r.text(), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(r.offer(erase(2, 3, 4)), "ok");
  EXPECT_EQ(r.text(), "a\xC3\xA9");
}

TEST(DocumentReplica, VersionConflictChangesNothing) {
  Replica r;
  ASSERT_EQ(r.offer(insert(0, 0, "abc")), "ok");
  // Base 0 is behind the replica's version 1 and base 2 in the next line is ahead of it; both are
  // conflicts, although offset and length would fit the text.
  EXPECT_EQ(r.offer(insert(0, 3, "d")), kErrVersionConflict);
  EXPECT_EQ(r.offer(erase(2, 0, 1)), kErrVersionConflict);
  const StateSnapshot s = r.receiver->snapshot();
  EXPECT_EQ(s.next_revision, 2u);
  EXPECT_EQ(s.document_version, 1u);
  EXPECT_EQ(s.mutations_since_snapshot, 1u);
  EXPECT_EQ(r.text(), "abc");
  EXPECT_EQ(r.offer(insert(1, 3, "d")), "ok");  // the same revision, now right
  EXPECT_EQ(r.text(), "abcd");
}

TEST(DocumentReplica, TextLimitReachedExactly) {
  Replica r;
  for (uint32_t i = 0; i < 3; ++i) {
    // Each insert appends at the current end, 0, 4096 and 8192, with the loop counter also being
    // the version.
    ASSERT_EQ(r.offer(insert(i, i * 4096, std::string(4096, 'a' + i))), "ok");
  }
  ASSERT_EQ(r.receiver->snapshot().text_bytes.size(), 12288u);
  // The text is full, so one more byte is refused wherever it goes, at the start or at the end.
  EXPECT_EQ(r.offer(insert(3, 0, "z")), kErrDocumentTooLarge);
  EXPECT_EQ(r.offer(insert(3, 12288, "z")), kErrDocumentTooLarge);
  EXPECT_EQ(r.offer(erase(3, 12287, 1)), "ok");
  // The delete before made room for exactly one byte and moved the version to 4.
  EXPECT_EQ(r.offer(insert(4, 12287, "z")), "ok");
  EXPECT_EQ(r.offer(erase(5, 0, 12288)), "ok");
  EXPECT_EQ(r.text(), "");
}

TEST(DocumentReplica, SnapshotsAreComparedNotApplied) {
  Replica r;
  // A snapshot is accepted before any edit, as long as it states version 0 and empty text.
  EXPECT_EQ(r.offer(snapshot_op(0, "")), "ok");
  EXPECT_EQ(r.receiver->snapshot().next_revision, 2u);
  ASSERT_EQ(r.offer(insert(0, 0, "hello")), "ok");
  ASSERT_EQ(r.offer(insert(1, 5, "!")), "ok");
  // Right version and wrong text; the next line has the right text and the wrong version.
  EXPECT_EQ(r.offer(snapshot_op(2, "hello?")), kErrSnapshotMismatch);
  EXPECT_EQ(r.offer(snapshot_op(1, "hello!")), kErrSnapshotMismatch);
  // A refused snapshot does not reset the count, so it buys no further edits.
  EXPECT_EQ(r.receiver->snapshot().mutations_since_snapshot, 2u);
  EXPECT_EQ(r.offer(snapshot_op(2, "hello!")), "ok");
  const StateSnapshot s = r.receiver->snapshot();
  EXPECT_EQ(s.mutations_since_snapshot, 0u);
  EXPECT_EQ(s.document_version, 2u);
  // Four operations were accepted, two snapshots and two inserts. The two refused ones spent no
  // revision.
  EXPECT_EQ(s.next_revision, 5u);
}

TEST(DocumentReplica, SnapshotCadence) {
  Replica every(1);
  // The snapshot at count 0 shows that snapshots may come earlier than required.
  EXPECT_EQ(every.offer(snapshot_op(0, "")), "ok");
  ASSERT_EQ(every.offer(insert(0, 0, "a")), "ok");
  // With interval 1 a single edit uses up the allowance, so insert and delete are both refused
  // until a matching snapshot arrives.
  EXPECT_EQ(every.offer(insert(1, 1, "b")), kErrSnapshotRequired);
  EXPECT_EQ(every.offer(erase(1, 0, 1)), kErrSnapshotRequired);
  EXPECT_EQ(every.offer(snapshot_op(1, "a")), "ok");
  EXPECT_EQ(every.offer(insert(1, 1, "b")), "ok");

  Replica wide(128);
  for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(wide.offer(insert(i, i, "x")), "ok") << i;
  // All 128 edits pass and the 129th is refused: the count may reach the interval but not go
  // beyond it.
  EXPECT_EQ(wide.offer(insert(128, 0, "x")), kErrSnapshotRequired);
  EXPECT_EQ(wide.offer(snapshot_op(128, std::string(128, 'x'))), "ok");
  EXPECT_EQ(wide.offer(insert(128, 0, "x")), "ok");
}

TEST(DocumentReceiver, OrderIsCheckedBeforeAnyKey) {
  Replica r;
  ASSERT_EQ(r.offer(insert(0, 0, "a")), "ok");
  // Sealed under another root: only opening would notice, and order comes first.
  const Bytes other_root(32, 0x01);
  // The receiver expects revision 2 by now, so 1 is a replay and 3 is a gap. Revision 2 passes the
  // order check and only then fails on the wrong root.
  EXPECT_EQ(code_of(r.receiver->receive(*seal(other_root, context(), bound(insert(1, 1, "b"), 1)))),
            kErrRevisionReplayed);
  EXPECT_EQ(code_of(r.receiver->receive(*seal(other_root, context(), bound(insert(1, 1, "b"), 3)))),
            kErrRevisionGap);
  EXPECT_EQ(code_of(r.receiver->receive(*seal(other_root, context(), bound(insert(1, 1, "b"), 2)))),
            kErrAuthenticationFailed);
  Operation other_doc = bound(insert(1, 1, "b"), 2);
  // Sealed under the right root at the right revision, so the document generation is the only
  // thing wrong.
  other_doc.document_generation = 2;
  EXPECT_EQ(code_of(r.receiver->receive(*seal(kRoot, context(), other_doc))), kErrDocumentMismatch);
  EXPECT_EQ(code_of(r.receiver->receive(*seal(kRoot, context(2), bound(insert(1, 1, "b"), 2)))),
            kErrDirectionMismatch);
  // None of the refusals above used up revision 2.
  EXPECT_EQ(r.offer(insert(1, 1, "b")), "ok");
}

TEST(DocumentReplica, SnapshotRequiredIsCheckedBeforeAnyKey) {
  Replica r(1);
  ASSERT_EQ(r.offer(insert(0, 0, "a")), "ok");
  // The wrong root would fail authentication if it were tried; the operation kind in the header is
  // enough to refuse first.
  EXPECT_EQ(
      code_of(r.receiver->receive(*seal(Bytes(32, 0x01), context(), bound(insert(1, 1, "b"), 2)))),
      kErrSnapshotRequired);
}

// check() answers as receive() would for the state, on a copy: the replica stays as it was.
TEST(DocumentReceiver, CheckAgreesWithReceiveAndChangesNothing) {
  // The replica holds "a" and é, 3 bytes at version 2. Offset 3 is the end, offset 2 lies inside
  // é, and a delete of 9 bytes runs past the end.
  const std::pair<Operation, std::string_view> cases[] = {
      {insert(2, 3, "!"), "ok"},
      {insert(1, 3, "!"), kErrVersionConflict},
      {insert(2, 2, "!"), kErrOffsetUtf8BoundaryInvalid},  // inside é
      {erase(2, 0, 9), kErrOffsetUtf8BoundaryInvalid},
      {insert(2, 0, std::string(4096, 'x')), "ok"},
      {snapshot_op(2, "a\xC3\xA9"), "ok"},
      {snapshot_op(2, "ab"), kErrSnapshotMismatch},
  };
  for (const auto& [op, code] : cases) {
    Replica r;
    ASSERT_EQ(r.offer(insert(0, 0, "a")), "ok");
    ASSERT_EQ(r.offer(insert(1, 1, "\xC3\xA9")), "ok");
    const StateSnapshot before = r.receiver->snapshot();
    // Uses the revision the receiver expects, so the answer comes from the state and not from
    // ordering.
    EXPECT_EQ(code_of(r.receiver->check(bound(op, before.next_revision))), code);
    const StateSnapshot after = r.receiver->snapshot();
    EXPECT_EQ(after.next_revision, before.next_revision);
    EXPECT_EQ(after.document_version, before.document_version);
    EXPECT_EQ(after.mutations_since_snapshot, before.mutations_since_snapshot);
    EXPECT_EQ(after.text_bytes, before.text_bytes);
    EXPECT_EQ(r.offer(op), code);  // receive() says the same
  }

  // Admission counts too: past the cadence only a snapshot passes.
  Replica every(1);
  ASSERT_EQ(every.offer(insert(0, 0, "a")), "ok");
  EXPECT_EQ(code_of(every.receiver->check(bound(insert(1, 1, "b"), 2))), kErrSnapshotRequired);
  EXPECT_EQ(code_of(every.receiver->check(bound(snapshot_op(1, "a"), 2))), "ok");
  every.receiver->close();
  // Being closed is reported first; revision 0 would be invalid on its own.
  EXPECT_EQ(code_of(every.receiver->check(bound(snapshot_op(0, ""), 0))), kErrReceiverClosed);
}

TEST(DocumentSender, RevisionsAndExhaustion) {
  // Starts at 1 because a fresh receiver expects revision 1.
  auto sender = std::move(*new_sender(kRoot, receiver_context(), 1));
  Replica r;
  auto f1 = sender->seal(insert(0, 0, "ab"));
  ASSERT_TRUE(f1);
  EXPECT_EQ(code_of(r.receiver->receive(*f1)), "ok");
  // Refused on validation: revision 2 is still free for the next operation.
  EXPECT_EQ(code_of(sender->seal(insert(1, 0, "\r"))), kErrInsertTextInvalid);
  auto f2 = sender->seal(insert(1, 2, "c"));
  ASSERT_TRUE(f2);
  // The revision is read from the frame itself, proving that the refused operation left no gap.
  EXPECT_EQ(unmarshal_encrypted(*f2)->header.revision, 2u);
  EXPECT_EQ(code_of(r.receiver->receive(*f2)), "ok");
  EXPECT_EQ(r.text(), "abc");

  // The largest revision can still be used once. After it there is no next value, so the sender
  // refuses instead of wrapping to 0.
  auto last = std::move(*new_sender(kRoot, receiver_context(), 0xFFFFFFFF));
  auto frame = last->seal(snapshot_op(0, ""));
  ASSERT_TRUE(frame);
  EXPECT_EQ(unmarshal_encrypted(*frame)->header.revision, 0xFFFFFFFFu);
  EXPECT_EQ(code_of(last->seal(snapshot_op(0, ""))), kErrRevisionExhausted);
}

TEST(DocumentConstructors, Refusals) {
  EXPECT_EQ(code_of(new_sender(kRoot, receiver_context(), 0)), kErrRevisionInvalid);
  EXPECT_EQ(code_of(new_sender(Bytes(31, 0), receiver_context(), 1)), kErrRootKeyInvalid);
  EXPECT_EQ(code_of(new_receiver(Bytes(33, 0), receiver_context())), kErrRootKeyInvalid);
  ReceiverContext c = receiver_context();
  // Direction 2 is valid in itself but differs from the context's 1; direction 3 below is reported
  // as invalid and not as a mismatch.
  c.writer_direction = 2;
  EXPECT_EQ(code_of(new_sender(kRoot, c, 1)), kErrWriterDirectionMismatch);
  EXPECT_EQ(code_of(new_receiver(kRoot, c)), kErrWriterDirectionMismatch);
  c.writer_direction = 3;
  EXPECT_EQ(code_of(new_receiver(kRoot, c)), kErrDirectionInvalid);
  c = receiver_context(0);
  EXPECT_EQ(code_of(new_receiver(kRoot, c)), kErrSnapshotIntervalInvalid);
  c = receiver_context();
  c.document_id.clear();
  c.snapshot_interval = 0;  // header rules come first
  EXPECT_EQ(code_of(new_receiver(kRoot, c)), kErrDocumentIdInvalid);
}

TEST(DocumentLifecycle, CloseIsFinalAndIdempotent) {
  auto sender = std::move(*new_sender(kRoot, receiver_context(), 1));
  Replica r;
  ASSERT_EQ(code_of(r.receiver->receive(*sender->seal(insert(0, 0, "abc")))), "ok");
  // Sealed before closing and valid as the receiver's next frame, so its refusal below can come
  // only from the receiver being closed.
  const Bytes pending = *sender->seal(insert(1, 0, "x"));
  sender->close();
  // The repeated close must be harmless, here and for the receiver.
  sender->close();
  EXPECT_EQ(code_of(sender->seal(insert(1, 0, "x"))), kErrSenderClosed);
  r.receiver->close();
  r.receiver->close();
  EXPECT_EQ(code_of(r.receiver->receive(pending)), kErrReceiverClosed);
  // snapshot() still answers after close, but with zeros and no text.
  const StateSnapshot s = r.receiver->snapshot();
  EXPECT_EQ(s.next_revision, 0u);
  EXPECT_EQ(s.document_version, 0u);
  EXPECT_EQ(s.mutations_since_snapshot, 0u);
  EXPECT_TRUE(s.text_bytes.empty());
}

}  // namespace
}  // namespace cadrem::document
