/*
 * Exercises the whiteboard from its byte encoding up to the replicated board. The codec tests
 * compare frames with hand-written CBOR and an independent key derivation, then feed malformed
 * input and expect one exact error code per case. The replica tests go through the Board fixture,
 * which seals each operation at the revision the receiver expects, so a refusal comes from the
 * board's own rules and not from the ordering check. Tests of ordering, exhaustion and closing
 * call seal, Sender and Receiver directly. Shared constants fix one root, grant, lane and board,
 * with direction 2 as the writer's.
 */
#include "records/whiteboard/whiteboard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/encoding.h"
#include "crypto/crypto.h"
#include "records/collabrecord/testing/reference.h"
#include "records/featurecap/profiles.h"
#include "core/testing.h"

namespace cadrem::whiteboard {
namespace {

using test_support::code_of;

using collabrecord::testing::concat;
using collabrecord::testing::reference_gcm_open;
using collabrecord::testing::reference_key;

// Spaces are stripped so that vectors can be grouped by field. The decoded result is dereferenced
// unchecked, so the literal must be valid hex.
Bytes hx(std::string s) {
  std::erase(s, ' ');
  return *hex_decode(s);
}

const Bytes kRoot(32, 0x3D);
const Bytes kGrant(16, 0x11);
const Bytes kLane(16, 0x22);
const Bytes kBoard(16, 0x55);

// Repeats one byte sixteen times, which gives distinct valid identifiers for distinct n, with
// obj(0) among them.
Bytes obj(uint8_t n) { return Bytes(16, n); }

// Direction 2 matches writer_direction in receiver_context; passing 1 produces a context that
// frames from this writer must not open under.
Context context(uint32_t direction = 2) {
  return Context{.generation = 9, .grant_id = kGrant, .lane_id = kLane, .direction = direction};
}
ReceiverContext receiver_context(uint32_t interval = 128) {
  return ReceiverContext{.context = context(),
                         .board_id = kBoard,
                         .board_generation = 1,
                         .writer_direction = 2,
                         .snapshot_interval = interval};
}

// Point i is (i, 2i), so five points end at (4, 8). A count of 0 or above 32 is allowed here to
// build invalid strokes.
std::vector<Point> points(size_t n) {
  std::vector<Point> p;
  for (size_t i = 0; i < n; ++i) p.push_back({uint32_t(i), uint32_t(2 * i)});
  return p;
}

// Derives the next version as base + 1, so tests choose just the base. Board, generation and
// revision stay empty until bound or a Sender fills them in.
Operation upsert(Bytes id, uint32_t base, size_t n = 1, uint32_t rgba = 0x00FF00FF,
                 uint32_t width = 2) {
  return Operation{.kind = kKindUpsert,
                   .object_id = std::move(id),
                   .base_version = base,
                   .next_version = base + 1,
                   .rgba = rgba,
                   .width = width,
                   .points = points(n)};
}
// With base 0xFFFFFFFF the sum wraps to 0, which the marshal test uses to show that a wrapped
// version is not taken for a successor.
Operation remove(Bytes id, uint32_t base) {
  return Operation{.kind = kKindDelete,
                   .object_id = std::move(id),
                   .base_version = base,
                   .next_version = base + 1};
}
Operation clear() { return Operation{.kind = kKindClear}; }
Operation snapshot_of(std::vector<Stroke> strokes) {
  return Operation{.kind = kKindSnapshot, .strokes = std::move(strokes)};
}
Stroke stroke(Bytes id, uint32_t version, size_t n = 1) {
  return Stroke{
      .object_id = std::move(id), .version = version, .rgba = 7, .width = 1, .points = points(n)};
}
// Does by hand what Sender does when it stamps an operation, for tests that call the free
// functions seal and marshal_operation.
Operation bound(Operation op, uint32_t revision) {
  op.board_id = kBoard;
  op.board_generation = 1;
  op.revision = revision;
  return op;
}

// A receiver with a writer that is always in step with it. The interval can be lowered to bring
// the snapshot rule into play early.
struct Board {
  explicit Board(uint32_t interval = 128)
      : receiver(std::move(*new_receiver(kRoot, receiver_context(interval)))) {}
  // Reads the expected revision anew for each call, so a refused operation does not upset the
  // following one. Failures while sealing carry the prefix "seal: ", which keeps them from passing
  // as the receiver's refusal with the same code.
  std::string offer(Operation op) {
    const uint32_t rev = receiver->snapshot().next_revision;
    auto frame = seal(kRoot, context(), bound(std::move(op), rev));
    if (!frame) return "seal: " + frame.error().code();
    return code_of(receiver->receive(*frame));
  }
  std::vector<Bytes> order() const {
    std::vector<Bytes> ids;
    for (const Stroke& s : receiver->snapshot().strokes) ids.push_back(s.object_id);
    return ids;
  }
  std::unique_ptr<Receiver> receiver;
};

// Ties the constants in the header to the feature profile, so a change on one side alone fails
// here.
TEST(WhiteboardFrame, LabelAndLimitFollowTheFeatureProfile) {
  auto profile = featurecap::require_profile(kFeature);
  ASSERT_TRUE(profile);
  EXPECT_EQ(kSuiteLabel, profile->feature_key_label + "/E2EE-v1");
  EXPECT_EQ(profile->maximum_frame_or_datagram_bytes, kMaxFrameBytes);
}

// Pins the wire format. Changing the item order, the integer encoding or the inputs of the key
// derivation breaks compatibility between peers and shows up here.
TEST(WhiteboardFrame, ByteExactAadFrameAndCiphertext) {
  // The color and width are chosen to need longer CBOR integers: 0xFFFFFFFF takes five bytes (1a
  // ffffffff) and 300 takes three (19 012c).
  const Operation op = bound(upsert(obj(1), 0, 1, 0xFFFFFFFF, 300), 1);
  const Bytes plaintext = *marshal_operation(op);
  // 8c opens an array of 12 items, 1881 is the record type 129, and 50 announces a 16-byte string.
  // The closing 82 00 00 is the single point (0, 0) as a flat list of two coordinates.
  EXPECT_EQ(plaintext, concat({hx("8c18810150"), kBoard, hx("010101 50"), obj(1),
                               hx("00 01 1affffffff 19012c 82 00 00")}));
  const crypto::Digest256 digest = crypto::sha256(plaintext);
  // The plaintext is 54 bytes and GCM adds a 16-byte tag, which makes 70, or 0x46 in the vectors
  // below.
  const uint32_t ct_len = static_cast<uint32_t>(plaintext.size() + 16);
  ASSERT_EQ(ct_len, 70u);
  // The part that frame and AAD share, up to and including the payload digest; 5820 introduces its
  // 32 bytes.
  const Bytes prefix = concat({hx("8c1882010950"), kGrant, hx("50"), kLane, hx("0250"), kBoard,
                               hx("010101 5820"), Bytes(digest.begin(), digest.end())});
  const Header h{.generation = 9,
                 .grant_id = kGrant,
                 .lane_id = kLane,
                 .direction = 2,
                 .board_id = kBoard,
                 .board_generation = 1,
                 .revision = 1,
                 .operation_kind = kKindUpsert,
                 .payload_sha256 = Bytes(digest.begin(), digest.end()),
                 .ciphertext_length = ct_len};
  const Bytes aad = *marshal_aad(h);
  // The AAD ends with the integer 70 (1846), whereas the frame ends with a byte string of 70 bytes
  // (5846). That last item is the one difference between them.
  EXPECT_EQ(aad, concat({prefix, hx("1846")}));
  const Bytes frame = *seal(kRoot, context(), op);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + prefix.size() + 2), concat({prefix, hx("5846")}));
  // Derives key and nonce with the reference helper instead of derive, so an error in derive
  // cannot cancel itself out between seal and open.
  const auto key = reference_key(kRoot, concat({hx("002c"), as_bytes(kSuiteLabel), aad}));
  EXPECT_EQ(reference_gcm_open(key.key, key.nonce, Bytes(frame.end() - ct_len, frame.end()), aad),
            plaintext);
  // Sealing has no random input, so the same operation must yield identical bytes.
  EXPECT_EQ(*seal(kRoot, context(), op), frame);
  // Also shows that decoding restores ciphertext_length, which the frame does not carry as an
  // item.
  EXPECT_EQ(unmarshal_encrypted(frame)->header, h);
  EXPECT_EQ(*open(kRoot, context(), frame), op);
  EXPECT_EQ(code_of(open(kRoot, context(1), frame)), kErrDirectionMismatch);
  EXPECT_EQ(code_of(unmarshal_encrypted({})), kErrFrameTooLarge);
}

// Equality compares all fields, so this also proves that fields unused by a kind come back empty.
// The set includes an empty snapshot and strokes at the 32-point limit.
TEST(WhiteboardOperation, RoundTripsEveryKind) {
  for (const Operation& op :
       {bound(upsert(obj(1), 0, 32), 1), bound(remove(obj(1), 1), 2), bound(clear(), 3),
        bound(snapshot_of({}), 4),
        bound(snapshot_of({stroke(obj(1), 3, 32), stroke(obj(2), 1, 1)}), 5)}) {
    auto bytes = marshal_operation(op);
    ASSERT_TRUE(bytes) << op.kind << " " << bytes.error().text();
    EXPECT_EQ(*unmarshal_operation(*bytes), op) << op.kind;
  }
}

TEST(WhiteboardOperation, MarshalRefusals) {
  // Takes the operation by value and changes the copy, so a case can spoil a single field of an
  // otherwise valid operation.
  auto with = [](Operation op, auto change) {
    change(op);
    return op;
  };
  // 65 strokes of one point each stay far below the point limit, so just the object limit can
  // refuse them.
  std::vector<Stroke> many;
  for (int i = 0; i < 65; ++i) many.push_back(stroke(obj(uint8_t(i)), 1));
  // 32 strokes of 32 points make 1024, and the extra one-point stroke makes 1025. With 33 strokes
  // the object limit is not involved.
  std::vector<Stroke> heavy;
  for (int i = 0; i < 32; ++i) heavy.push_back(stroke(obj(uint8_t(i)), 1, 32));
  heavy.push_back(stroke(obj(99), 1, 1));
  const struct {
    const char* name;
    Operation op;
    std::string_view code;
  } cases[] = {
      {"board 15", with(bound(clear(), 1), [](Operation& o) { o.board_id.pop_back(); }),
       kErrBoardIdInvalid},
      {"revision 0", bound(clear(), 0), kErrRevisionInvalid},
      {"kind 5", with(bound(clear(), 1), [](Operation& o) { o.kind = 5; }),
       kErrOperationKindInvalid},
      {"object 17", bound(upsert(Bytes(17, 0), 0), 1), kErrObjectIdInvalid},
      {"transition", with(bound(upsert(obj(1), 0), 1), [](Operation& o) { o.next_version = 5; }),
       kErrVersionTransitionInvalid},
      {"width 0", bound(upsert(obj(1), 0, 1, 0, 0), 1), kErrWidthInvalid},
      {"width 65536", bound(upsert(obj(1), 0, 1, 0, 65536), 1), kErrWidthInvalid},
      {"no points", bound(upsert(obj(1), 0, 0), 1), kErrPointsInvalid},
      {"33 points", bound(upsert(obj(1), 0, 33), 1), kErrPointsInvalid},
      {"coordinate 65536",
       with(bound(upsert(obj(1), 0, 2), 1), [](Operation& o) { o.points[1].x = 65536; }),
       kErrCoordinateInvalid},
      {"delete base 0", bound(remove(obj(1), 0), 1), kErrBaseVersionInvalid},
      {"delete base at the largest value", bound(remove(obj(1), 0xFFFFFFFF), 1),
       kErrVersionTransitionInvalid},
      {"65 strokes", bound(snapshot_of(many), 1), kErrObjectLimitExceeded},
      {"duplicate", bound(snapshot_of({stroke(obj(1), 1), stroke(obj(1), 2)}), 1),
       kErrObjectIdDuplicate},
      {"stroke version 0", bound(snapshot_of({stroke(obj(1), 0)}), 1), kErrObjectVersionInvalid},
      {"1025 points", bound(snapshot_of(heavy), 1), kErrPointLimitExceeded},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(marshal_operation(c.op)), c.code) << c.name;
  // The largest color and width are still valid.
  EXPECT_EQ(code_of(marshal_operation(bound(upsert(obj(1), 0, 1, 0xFFFFFFFF, 65535), 1))), "ok");
  // Without the extra stroke the total is exactly 1024, which must pass.
  heavy.pop_back();
  EXPECT_EQ(code_of(marshal_operation(bound(snapshot_of(heavy), 1))), "ok");
}

// Builds encodings that marshal_operation would refuse to write, so the decoder's own checks are
// reached.
TEST(WhiteboardOperation, UnmarshalRefusals) {
  // [129, 1, board, generation, revision, kind, ...] written without any check.
  auto raw = [](uint32_t items, uint32_t kind, auto tail, uint32_t generation = 1) {
    cbor::Encoder e = cbor::new_encoder_with_limits(16384, 16384);
    // The item count is written as given, whatever the tail adds afterwards. That lets a case
    // declare a wrong length or stop early.
    e.array(items).uint(129).uint(1).bytes(kBoard).uint(generation).uint(1).uint(kind);
    tail(e);
    return *e.output();
  };
  auto coords = [](cbor::Encoder& e, uint32_t n, uint32_t value = 1) {
    e.array(n);
    for (uint32_t i = 0; i < n; ++i) e.uint(value);
  };
  // The count is in coordinates, not points: 2 is one point, 3 is malformed and 64 is the full 32
  // points. The returned lambda captures by value because it runs after this call has ended.
  auto upsert_tail = [&](uint32_t n_coords, uint32_t width = 1, uint32_t value = 1) {
    return [=](cbor::Encoder& e) {
      e.bytes(obj(1)).uint(0).uint(1).uint(0).uint(width);
      coords(e, n_coords, value);
    };
  };
  // Each stroke gets its own identifier and one point. The items argument changes just the
  // declared length, since five items are written regardless; with 4 the decoder must refuse at
  // the stroke's array header.
  auto stroke_list = [&](uint32_t n, uint32_t items = 5, uint32_t version = 1) {
    return [=](cbor::Encoder& e) {
      e.array(n);
      for (uint32_t i = 0; i < n; ++i) {
        e.array(items).bytes(obj(uint8_t(i))).uint(version).uint(0).uint(1);
        coords(e, 2);
      }
    };
  };
  // The cases with 66 coordinates (9842) and 65 strokes (9841) end right after the array header.
  // They expect the CBOR array limit and not a truncation error, so the length must be judged
  // before any element is read.
  const struct {
    const char* name;
    Bytes data;
    std::string_view code;
  } cases[] = {
      {"empty", {}, kErrPlaintextTooLarge},
      {"not an array", hx("00"), kErrOperationInvalid},
      {"record type 128", hx("86188001"), kErrOperationInvalid},
      {"generation 0",
       raw(
           6, 3, [](cbor::Encoder&) {}, 0),
       kErrBoardGenerationInvalid},
      {"clear of 7 items", raw(7, 3, [](cbor::Encoder& e) { e.uint(0); }), kErrOperationInvalid},
      {"kind 5", raw(6, 5, [](cbor::Encoder&) {}), kErrOperationKindInvalid},
      {"odd coordinates", raw(12, 1, upsert_tail(3)), kErrPointsInvalid},
      {"no coordinates", raw(12, 1, upsert_tail(0)), kErrPointsInvalid},
      {"66 coordinates",
       concat(
           {raw(12, 1, [](cbor::Encoder& e) { e.bytes(obj(1)).uint(0).uint(1).uint(0).uint(1); }),
            hx("9842")}),
       cbor::kArrayTooLarge},
      {"coordinate 65536", raw(12, 1, upsert_tail(2, 1, 65536)), kErrCoordinateInvalid},
      {"upsert width 0", raw(12, 1, upsert_tail(2, 0)), kErrWidthInvalid},
      {"delete base 0", raw(9, 2, [](cbor::Encoder& e) { e.bytes(obj(1)).uint(0).uint(1); }),
       kErrBaseVersionInvalid},
      {"delete transition", raw(9, 2, [](cbor::Encoder& e) { e.bytes(obj(1)).uint(1).uint(3); }),
       kErrVersionTransitionInvalid},
      {"strokes not an array", raw(7, 4, [](cbor::Encoder& e) { e.uint(0); }),
       kErrObjectLimitExceeded},
      {"65 strokes", concat({raw(7, 4, [](cbor::Encoder&) {}), hx("9841")}), cbor::kArrayTooLarge},
      {"stroke of 4 items", raw(7, 4, stroke_list(1, 4)), kErrSnapshotInvalid},
      {"stroke version 0", raw(7, 4, stroke_list(1, 5, 0)), kErrObjectVersionInvalid},
      {"stroke id duplicate",
       raw(7, 4,
           [&](cbor::Encoder& e) {
             // Two strokes with one identifier, each valid by itself, so the duplicate is the sole
             // reason to refuse.
             e.array(2);
             for (int i = 0; i < 2; ++i) {
               e.array(5).bytes(obj(1)).uint(1).uint(0).uint(1);
               coords(e, 2);
             }
           }),
       kErrObjectIdDuplicate},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(unmarshal_operation(c.data)), c.code) << c.name;
  // The largest permitted lists, 64 strokes here and 64 coordinates below, must still decode.
  EXPECT_EQ(code_of(unmarshal_operation(raw(7, 4, stroke_list(64)))), "ok");
  EXPECT_EQ(code_of(unmarshal_operation(raw(12, 1, upsert_tail(64)))), "ok");
}

TEST(WhiteboardDescriptor, CodecAndRefusals) {
  // Generation 3, direction 2 and interval 1 are all different, so swapped fields would show in
  // the bytes 03 02 01.
  const ResourceDescriptor d{kBoard, 3, 2, 1};
  const Bytes bytes = *marshal_resource_descriptor(d);
  EXPECT_EQ(bytes, concat({hx("8618800150"), kBoard, hx("030201")}));
  EXPECT_EQ(*unmarshal_resource_descriptor(bytes), d);
  EXPECT_EQ(code_of(unmarshal_resource_descriptor({})), cbor::kTruncatedOrOversized);
  Bytes direction = bytes;
  // The last three numbers take one byte each, which puts the direction second from the end.
  direction[direction.size() - 2] = 0x00;
  EXPECT_EQ(code_of(unmarshal_resource_descriptor(direction)), kErrDirectionInvalid);
  Bytes version = bytes;
  // Offset 3 is the format version: byte 0 is the array header and bytes 1 and 2 are the record
  // type 128.
  version[3] = 0x02;
  EXPECT_EQ(code_of(unmarshal_resource_descriptor(version)), kErrVersionMismatch);
  EXPECT_EQ(code_of(marshal_resource_descriptor({kBoard, 0, 1, 1})), kErrBoardGenerationInvalid);
  EXPECT_EQ(code_of(marshal_resource_descriptor({kBoard, 1, 1, 129})), kErrSnapshotIntervalInvalid);
}

// Follows identifiers through creation, replacement, deletion and revival, with a refused attempt
// at each stage to show that the base version must match exactly.
TEST(WhiteboardReplica, ObjectVersionsAndOrder) {
  Board b;
  EXPECT_EQ(b.offer(upsert(obj(1), 0, 3)), "ok");
  StateSnapshot s = b.receiver->snapshot();
  EXPECT_EQ(s.next_revision, 2u);
  EXPECT_EQ(s.mutations_since_snapshot, 1u);
  ASSERT_EQ(s.strokes.size(), 1u);
  EXPECT_EQ(s.strokes[0].version, 1u);
  EXPECT_EQ(s.total_points, 3u);

  ASSERT_EQ(b.offer(upsert(obj(2), 0, 2)), "ok");
  // Object 1 is at version 1, so base 0 is stale and base 2 is ahead. Object 3 is unknown, and for
  // that one just base 0 would do.
  EXPECT_EQ(b.offer(upsert(obj(1), 0, 1)), kErrObjectVersionConflict);
  EXPECT_EQ(b.offer(upsert(obj(1), 2, 1)), kErrObjectVersionConflict);
  EXPECT_EQ(b.offer(upsert(obj(3), 1, 1)), kErrObjectVersionConflict);
  // Replacing keeps the place in the order and takes the old points out of the total.
  EXPECT_EQ(b.offer(upsert(obj(1), 1, 5, 0x12345678, 9)), "ok");
  s = b.receiver->snapshot();
  EXPECT_EQ(b.order(), (std::vector<Bytes>{obj(1), obj(2)}));
  EXPECT_EQ(s.strokes[0].version, 2u);
  EXPECT_EQ(s.strokes[0].rgba, 0x12345678u);
  EXPECT_EQ(s.strokes[0].width, 9u);
  EXPECT_EQ(s.strokes[0].points, points(5));
  // 3 + 2 points, less the 3 replaced, plus 5 new ones.
  EXPECT_EQ(s.total_points, 7u);

  EXPECT_EQ(b.offer(remove(obj(3), 1)), kErrObjectVersionConflict);  // unknown
  EXPECT_EQ(b.offer(remove(obj(1), 1)), kErrObjectVersionConflict);  // stale version
  // Leaves a tombstone at version 3 and takes the stroke's five points out of the total, so the
  // two points of object 2 remain.
  EXPECT_EQ(b.offer(remove(obj(1), 2)), "ok");
  EXPECT_EQ(b.offer(remove(obj(1), 3)), kErrObjectVersionConflict);  // a tombstone
  // A tombstone is not an unknown identifier: creating from base 0 is refused so long as it
  // remembers a version.
  EXPECT_EQ(b.offer(upsert(obj(1), 0)), kErrObjectVersionConflict);
  EXPECT_EQ(b.receiver->snapshot().total_points, 2u);
  // Back from its tombstone at version 3, it stands at the end.
  EXPECT_EQ(b.offer(upsert(obj(1), 3)), "ok");
  EXPECT_EQ(b.order(), (std::vector<Bytes>{obj(2), obj(1)}));
  EXPECT_EQ(b.receiver->snapshot().strokes[1].version, 4u);
}

// Fills all 64 slots, then shows which operations free them. The accepted changes stay well under
// the interval of 128, so no snapshot falls due in between.
TEST(WhiteboardReplica, TombstonesCountTowardsTheObjectLimit) {
  Board b;
  for (uint8_t i = 0; i < 64; ++i) ASSERT_EQ(b.offer(upsert(obj(i), 0)), "ok");
  ASSERT_EQ(b.offer(remove(obj(10), 1)), "ok");
  // 63 live strokes and one tombstone still make 64, so a new identifier has no room.
  EXPECT_EQ(b.offer(upsert(obj(64), 0)), kErrObjectLimitExceeded);
  // Reviving the deleted object reuses its entry at version 2 and therefore passes although the
  // table is full.
  EXPECT_EQ(b.offer(upsert(obj(10), 2)), "ok");
  EXPECT_EQ(b.order().back(), obj(10));
  EXPECT_EQ(b.order().size(), 64u);
  ASSERT_EQ(b.offer(clear()), "ok");
  EXPECT_TRUE(b.order().empty());
  EXPECT_EQ(b.offer(upsert(obj(64), 0)), "ok");
  EXPECT_EQ(b.offer(upsert(obj(10), 0)), "ok");  // the clear forgot its version

  // A snapshot drops every tombstone as well.
  Board s;
  for (uint8_t i = 100; i < 164; ++i) ASSERT_EQ(s.offer(upsert(obj(i), 0)), "ok");
  ASSERT_EQ(s.offer(remove(obj(100), 1)), "ok");
  EXPECT_EQ(s.offer(upsert(obj(200), 0)), kErrObjectLimitExceeded);
  // The snapshot leaves a single entry, object 7 at version 5. Afterwards 200 fits, 100 can start
  // again from base 0, and 7 must be changed from base 5.
  ASSERT_EQ(s.offer(snapshot_of({stroke(obj(7), 5)})), "ok");
  EXPECT_EQ(s.offer(upsert(obj(200), 0)), "ok");
  EXPECT_EQ(s.offer(upsert(obj(100), 0)), "ok");
  EXPECT_EQ(s.offer(upsert(obj(7), 5)), "ok");
}

// Checks that the limit is applied to the total after a replacement, not to the old total plus the
// new points.
TEST(WhiteboardReplica, PointLimitReachedExactly) {
  Board b;
  for (uint8_t i = 0; i < 32; ++i) ASSERT_EQ(b.offer(upsert(obj(i), 0, 32)), "ok");
  ASSERT_EQ(b.receiver->snapshot().total_points, 1024u);
  EXPECT_EQ(b.offer(upsert(obj(40), 0, 1)), kErrPointLimitExceeded);
  // The board is full, yet 1024 - 32 + 32 is still 1024 and so the replacement is allowed.
  EXPECT_EQ(b.offer(upsert(obj(0), 1, 32)), "ok");  // same count
  EXPECT_EQ(b.offer(upsert(obj(1), 1, 31)), "ok");  // fewer
  // The replacement by 31 points left 1023, so two more would make 1025 while one more fits
  // exactly.
  EXPECT_EQ(b.offer(upsert(obj(40), 0, 2)), kErrPointLimitExceeded);
  EXPECT_EQ(b.offer(upsert(obj(40), 0, 1)), "ok");
  EXPECT_EQ(b.receiver->snapshot().total_points, 1024u);
}

TEST(WhiteboardReplica, SnapshotReplacesTheBoard) {
  Board b;
  ASSERT_EQ(b.offer(upsert(obj(1), 0, 4)), "ok");
  ASSERT_EQ(b.offer(upsert(obj(2), 0, 4)), "ok");
  ASSERT_EQ(b.offer(remove(obj(2), 1)), "ok");
  // The versions are accepted without regard to the board: object 9 was unknown and enters at 7,
  // and object 1 jumps to 2 without an upsert.
  ASSERT_EQ(b.offer(snapshot_of({stroke(obj(9), 7, 3), stroke(obj(1), 2, 1)})), "ok");
  StateSnapshot s = b.receiver->snapshot();
  EXPECT_EQ(s.mutations_since_snapshot, 0u);
  EXPECT_EQ(s.total_points, 4u);
  // The order is that of the snapshot. Sorting by identifier, or keeping object 1 in its old
  // place, would put 1 first.
  EXPECT_EQ(b.order(), (std::vector<Bytes>{obj(9), obj(1)}));
  EXPECT_EQ(s.strokes[0], stroke(obj(9), 7, 3));
  EXPECT_EQ(b.offer(upsert(obj(9), 7)), "ok");
  EXPECT_EQ(b.offer(upsert(obj(2), 0)), "ok");  // its tombstone is gone

  // An empty snapshot is valid and leaves an empty board.
  ASSERT_EQ(b.offer(snapshot_of({})), "ok");
  s = b.receiver->snapshot();
  EXPECT_TRUE(s.strokes.empty());
  EXPECT_EQ(s.total_points, 0u);
  EXPECT_EQ(s.mutations_since_snapshot, 0u);
  // Seven operations were accepted, snapshots included, so revision 8 is next: a snapshot resets
  // the change counter but not the revision.
  EXPECT_EQ(s.next_revision, 8u);
}

// With interval 1 the second change in a row is refused, whichever kind it is.
TEST(WhiteboardReplica, SnapshotCadence) {
  Board b(1);
  ASSERT_EQ(b.offer(upsert(obj(1), 0)), "ok");
  EXPECT_EQ(b.offer(upsert(obj(2), 0)), kErrSnapshotRequired);
  EXPECT_EQ(b.offer(remove(obj(1), 1)), kErrSnapshotRequired);
  EXPECT_EQ(b.offer(clear()), kErrSnapshotRequired);
  EXPECT_EQ(b.offer(snapshot_of({stroke(obj(1), 1)})), "ok");
  // Snapshots may follow one another, as they do not count as changes themselves.
  EXPECT_EQ(b.offer(snapshot_of({stroke(obj(1), 1)})), "ok");
  // A clear empties the board but counts as a change and does not stand in for a snapshot, so the
  // next clear is refused.
  EXPECT_EQ(b.offer(clear()), "ok");
  EXPECT_EQ(b.offer(clear()), kErrSnapshotRequired);
}

TEST(WhiteboardReceiver, OrderIsCheckedBeforeAnyKey) {
  Board b;
  ASSERT_EQ(b.offer(upsert(obj(1), 0)), "ok");
  // Frames sealed under this root cannot be authenticated by the receiver. Getting a replay or gap
  // code for them proves that the revision is compared before decryption; just the frame with the
  // right revision reaches authentication.
  const Bytes other_root(32, 0x01);
  auto offer_raw = [&](uint32_t rev) {
    return code_of(b.receiver->receive(*seal(other_root, context(), bound(clear(), rev))));
  };
  EXPECT_EQ(offer_raw(1), kErrRevisionReplayed);
  EXPECT_EQ(offer_raw(3), kErrRevisionGap);
  EXPECT_EQ(offer_raw(2), kErrAuthenticationFailed);
  Operation other = bound(clear(), 2);
  // Sealed under the right root with the right revision, so the board id is the one thing left to
  // refuse.
  other.board_id = obj(0x77);
  EXPECT_EQ(code_of(b.receiver->receive(*seal(kRoot, context(), other))), kErrBoardMismatch);
  // None of the refused frames moved the receiver on; otherwise a forged frame could make it skip
  // a genuine one.
  EXPECT_EQ(b.receiver->snapshot().next_revision, 2u);
}

TEST(WhiteboardSender, RevisionsExhaustionAndConstructors) {
  auto sender = std::move(*new_sender(kRoot, receiver_context(), 1));
  Board b;
  ASSERT_EQ(code_of(b.receiver->receive(*sender->seal(upsert(obj(1), 0)))), "ok");
  // 40 points exceed the limit of 32, so no frame is produced. The next one carries revision 2 and
  // not 3, and the receiver sees no gap.
  EXPECT_EQ(code_of(sender->seal(upsert(obj(2), 0, 40))), kErrPointsInvalid);
  auto next = sender->seal(upsert(obj(2), 0));
  ASSERT_TRUE(next);
  EXPECT_EQ(unmarshal_encrypted(*next)->header.revision, 2u);
  EXPECT_EQ(code_of(b.receiver->receive(*next)), "ok");

  // The largest revision can still be used once. After it the sender reports exhaustion instead of
  // wrapping to 0.
  auto last = std::move(*new_sender(kRoot, receiver_context(), 0xFFFFFFFF));
  ASSERT_TRUE(last->seal(clear()));
  EXPECT_EQ(code_of(last->seal(clear())), kErrRevisionExhausted);
  // Closing twice is allowed, and from then on the closed code takes precedence over exhaustion.
  last->close();
  last->close();
  EXPECT_EQ(code_of(last->seal(clear())), kErrSenderClosed);

  EXPECT_EQ(code_of(new_sender(kRoot, receiver_context(), 0)), kErrRevisionInvalid);
  EXPECT_EQ(code_of(new_receiver(Bytes(31, 0), receiver_context())), kErrRootKeyInvalid);
  ReceiverContext c = receiver_context();
  // Within the valid range but different from the context's direction 2, which isolates the
  // comparison of the two.
  c.writer_direction = 1;
  EXPECT_EQ(code_of(new_receiver(kRoot, c)), kErrWriterDirectionMismatch);
  c.writer_direction = 7;  // no range check of its own
  EXPECT_EQ(code_of(new_sender(kRoot, c, 1)), kErrWriterDirectionMismatch);
  c = receiver_context(129);
  EXPECT_EQ(code_of(new_receiver(kRoot, c)), kErrSnapshotIntervalInvalid);
}

TEST(WhiteboardLifecycle, CloseEmptiesTheReplica) {
  Board b;
  ASSERT_EQ(b.offer(upsert(obj(1), 0, 5)), "ok");
  // Sealed before closing and valid in itself at revision 2, so the closed state alone explains
  // why it is refused.
  const Bytes pending = *seal(kRoot, context(), bound(clear(), 2));
  b.receiver->close();
  b.receiver->close();
  EXPECT_EQ(code_of(b.receiver->receive(pending)), kErrReceiverClosed);
  // The state can still be read after closing. Strokes and counters are emptied, while the next
  // revision keeps its value.
  const StateSnapshot s = b.receiver->snapshot();
  EXPECT_TRUE(s.strokes.empty());
  EXPECT_EQ(s.total_points, 0u);
  EXPECT_EQ(s.mutations_since_snapshot, 0u);
  EXPECT_EQ(s.next_revision, 2u);
}

}  // namespace
}  // namespace cadrem::whiteboard
