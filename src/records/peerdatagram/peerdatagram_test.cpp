/*
 * Pins down the bytes and the error codes of the lane control records. One test compares each
 * layout with hand-written CBOR in both directions, one feeds marshal invalid records, and one
 * feeds unmarshal damaged frames. Many rows check precedence too: where a record breaks two rules,
 * the expected code belongs to the rule that is tested first. The small builders make valid
 * records, which the rows then spoil in one or two places.
 */
#include "records/peerdatagram/peerdatagram.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "peer/cbor/cbor.h"
#include "core/testing.h"

namespace cadrem::peerdatagram {
namespace {

using test_support::code_of;
using test_support::hex;
using test_support::cat;

// The two ids have different fill bytes, so a layout that swapped grant and lane would not match
// the expected frames.
const Bytes kGrant(16, 0x47);
const Bytes kLane(16, 0x4C);

Control open_for(featurecap::Feature feature) {
  return {.kind = kKindOpen,
          .generation = 2,
          .grant_id = kGrant,
          .lane_id = kLane,
          .feature = feature,
          .reason_code = 0};
}

Control with_reason(uint32_t kind, uint32_t reason) {
  return {.kind = kind,
          .generation = 2,
          .grant_id = {},
          .lane_id = kLane,
          .feature = 0,
          .reason_code = reason};
}

TEST(LaneControl, LayoutsRoundTrip) {
  Control accept{.kind = kKindAccept,
                 .generation = 0,
                 .grant_id = kGrant,
                 .lane_id = kLane,
                 .feature = 0,
                 .reason_code = 0};
  // Traced for the first row: 86 is an array of 6, 18 70 is kind 112, 01 the version, 02 the
  // generation, and 50 starts a 16-byte string. Feature 1538 is 0x0602, so the frame ends in 19 06
  // 02.
  struct Case {
    Control control;
    Bytes bytes;
  } cases[] = {
      {open_for(1538), cat({hex("86 18 70 01 02 50"), kGrant, hex("50"), kLane, hex("19 06 02")})},
      {open_for(777), cat({hex("86 18 70 01 02 50"), kGrant, hex("50"), kLane, hex("19 03 09")})},
      {accept, cat({hex("85 18 71 01 00 50"), kGrant, hex("50"), kLane})},
      {with_reason(kKindRefuse, 1), cat({hex("85 18 72 01 02 50"), kLane, hex("01")})},
      {with_reason(kKindEnd, 65535), cat({hex("85 18 73 01 02 50"), kLane, hex("19 FF FF")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control.kind);
    EXPECT_EQ(*marshal(c.control), c.bytes);
    auto back = unmarshal(c.bytes);
    // ASSERT leaves the test on failure, so the result is not dereferenced below when it holds an
    // error.
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.control);
  }
}

TEST(LaneControl, ValidationInOrder) {
  auto with = [](Control c, auto mutate) {
    mutate(c);
    return c;
  };
  struct Case {
    const char* name;
    Control control;
    std::string code;
  } cases[] = {
      {"open grant before lane",
       with(open_for(1538),
            [](Control& c) {
              // Both ids are wrong, and the grant code is expected because validate looks at the
              // grant first.
              c.grant_id.clear();
              c.lane_id.clear();
            }),
       "PEER_SESSION_V2_DATAGRAM_GRANT_ID_INVALID"},
      {"open lane before feature", with(open_for(776), [](Control& c) { c.lane_id.clear(); }),
       "PEER_SESSION_V2_DATAGRAM_LANE_ID_INVALID"},
      {"open 776", open_for(776), "FEATURE_CAPABILITY_UNKNOWN"},
      {"open 769", open_for(769), "FEATURE_CAPABILITY_PROFILE_UNAVAILABLE"},
      {"open stream feature", open_for(1), "PEER_SESSION_V2_DATAGRAM_FEATURE_LANE_INVALID"},
      {"accept lane",
       with(open_for(1538),
            [](Control& c) {
              // The feature stays at 1538 and does no harm, since validate does not look at it for
              // an accept. The lane gets 17 bytes because the size must be exactly 16, so one byte
              // too many fails as well.
              c.kind = kKindAccept;
              c.lane_id.resize(17);
            }),
       "PEER_SESSION_V2_DATAGRAM_LANE_ID_INVALID"},
      {"refuse lane before reason",
       with(with_reason(kKindRefuse, 65536), [](Control& c) { c.lane_id.clear(); }),
       "PEER_SESSION_V2_DATAGRAM_LANE_ID_INVALID"},
      {"kind 116", with_reason(116, 0), "PEER_SESSION_V2_DATAGRAM_CONTROL_KIND_UNKNOWN"},
      {"kind 116 without lane", with(with_reason(116, 0), [](Control& c) { c.lane_id.clear(); }),
       "PEER_SESSION_V2_DATAGRAM_CONTROL_KIND_UNKNOWN"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(marshal(c.control)), c.code) << c.name;
  // Tries both sides of the limit for the two kinds with a reason. The field is a uint32_t, so
  // 65536 would fit it and only validate turns it away.
  for (uint32_t kind : {kKindRefuse, kKindEnd}) {
    EXPECT_EQ(code_of(marshal(with_reason(kind, 65535))), "ok") << kind;
    EXPECT_EQ(code_of(marshal(with_reason(kind, 65536))), "PEER_SESSION_V2_DATAGRAM_REASON_INVALID")
        << kind;
  }
}

// Writes the shared start of a frame with version 1 and generation 2. The item count is the
// caller's choice and need not fit the kind or the values appended later, which is how the rows
// below build wrong frames.
cbor::Encoder head(uint32_t items, uint32_t kind) {
  cbor::Encoder e;
  e.array(items).uint(kind).uint(1).uint(2);
  return e;
}

TEST(LaneControl, DecoderRefusals) {
  // Starts from a valid frame, so the added zero byte is its only fault.
  Bytes trailing = *marshal(open_for(1538));
  trailing.push_back(0);
  // Decoding stops at the first fault, so many frames end soon after it. The value 24 fits the
  // two-byte form 18 18; written as 19 00 18 it is refused while the feature is read, with the
  // feature's code, before the canonical comparison is reached.
  struct Case {
    const char* name;
    Bytes frame;
    std::string code;
  } cases[] = {
      {"empty", {}, "CBOR_TRUNCATED_OR_OVERSIZED"},
      {"not an array", hex("18 70"), "PEER_SESSION_V2_DATAGRAM_CONTROL_INVALID"},
      {"array of 65", hex("98 41 18 70"), "CBOR_ARRAY_TOO_LARGE"},
      {"kind as bytes", hex("86 41 70"), "PEER_SESSION_V2_DATAGRAM_CONTROL_INVALID"},
      {"version 0", hex("86 18 70 00 02"), "PEER_SESSION_V2_DATAGRAM_CONTROL_VERSION_MISMATCH"},
      {"generation as bytes", hex("86 18 70 01 40"), "PEER_SESSION_V2_DATAGRAM_GENERATION_INVALID"},
      {"stream kind", *head(5, 103).bytes(kLane).uint(0).output(),
       "PEER_SESSION_V2_DATAGRAM_CONTROL_KIND_UNKNOWN"},
      {"open with five items", *head(5, 112).bytes(kGrant).bytes(kLane).output(),
       "PEER_SESSION_V2_DATAGRAM_CONTROL_INVALID"},
      {"grant of 17", *head(6, 112).bytes(Bytes(17, 0)).output(),
       "PEER_SESSION_V2_DATAGRAM_GRANT_ID_INVALID"},
      {"lane missing", *head(6, 112).bytes(kGrant).output(),
       "PEER_SESSION_V2_DATAGRAM_LANE_ID_INVALID"},
      {"feature in two bytes for 24",
       cat({*head(6, 112).bytes(kGrant).bytes(kLane).output(), hex("19 00 18")}),
       "PEER_SESSION_V2_DATAGRAM_FEATURE_INVALID"},
      {"reason as bytes", *head(5, 115).bytes(kLane).bytes({}).output(),
       "PEER_SESSION_V2_DATAGRAM_REASON_INVALID"},
      {"trailing byte", trailing, "CBOR_TRAILING_DATA"},
      {"open for a stream feature", *head(6, 112).bytes(kGrant).bytes(kLane).uint(1).output(),
       "PEER_SESSION_V2_DATAGRAM_FEATURE_LANE_INVALID"},
      {"open for 776", *head(6, 112).bytes(kGrant).bytes(kLane).uint(776).output(),
       "FEATURE_CAPABILITY_UNKNOWN"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(unmarshal(c.frame)), c.code) << c.name;
}

}  // namespace
}  // namespace cadrem::peerdatagram
