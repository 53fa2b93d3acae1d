/*
 * Pins down the bytes and error codes of the stream control records, and the two checks that tie
 * an open to its grant and an accept to its open. Valid records come from small builders, and each
 * table row changes what it needs to reach one particular check. Rows that break two rules at once
 * fix the order of the checks, so reordering validate or the comparing functions shows up here as
 * a different code.
 */
#include "records/peerstream/peerstream.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "peer/cbor/cbor.h"
#include "core/testing.h"

namespace cadrem::peerstream {
namespace {

using test_support::code_of;
using test_support::hex;
using test_support::cat;

// Different fill bytes make a swap of grant and stream id visible in the expected frames.
const Bytes kGrant(16, 0x47);
const Bytes kStream(16, 0x53);

Control open_for(featurecap::Feature feature) {
  return {.kind = kKindOpen,
          .generation = 2,
          .grant_id = kGrant,
          .stream_id = kStream,
          .feature = feature,
          .reason_code = 0};
}

// Copies the generation and both ids, the three things that have to agree with the open. The
// feature is 0 because an accept does not carry it; any other value would be lost in encoding and
// break the round trip comparison.
Control accept_of(const Control& open) {
  return {.kind = kKindAccept,
          .generation = open.generation,
          .grant_id = open.grant_id,
          .stream_id = open.stream_id,
          .feature = 0,
          .reason_code = 0};
}

// Also used with kinds that carry no reason, such as 104, and with the unknown 107, because
// nothing is checked until marshal runs.
Control with_reason(uint32_t kind, uint32_t reason) {
  return {.kind = kind,
          .generation = 2,
          .grant_id = {},
          .stream_id = kStream,
          .feature = 0,
          .reason_code = reason};
}

TEST(StreamControl, LayoutsRoundTrip) {
  Control end = with_reason(kKindEnd, 0);
  // CBOR uses the shortest form of a number, and the reasons show three of them: 1 is the single
  // byte 01, 24 no longer fits the first byte and becomes 18 18, and 65535 becomes 19 FF FF.
  // Feature 513 is 0x0201, hence 19 02 01.
  struct Case {
    Control control;
    Bytes bytes;
  } cases[] = {
      {open_for(513), cat({hex("86 18 65 01 02 50"), kGrant, hex("50"), kStream, hex("19 02 01")})},
      {accept_of(open_for(1)), cat({hex("85 18 66 01 02 50"), kGrant, hex("50"), kStream})},
      {with_reason(kKindRefuse, 1), cat({hex("85 18 67 01 02 50"), kStream, hex("01")})},
      {end, cat({hex("84 18 68 01 02 50"), kStream})},
      {with_reason(kKindEndWithReason, 65535),
       cat({hex("85 18 69 01 02 50"), kStream, hex("19 FF FF")})},
      {with_reason(kKindEndWithReasonAlt, 24),
       cat({hex("85 18 6A 01 02 50"), kStream, hex("18 18")})},
  };
  // The refuse frame adds up as 1 byte of array head, 2 of kind, 1 of version, 1 of generation, 1
  // of string head, 16 of id and 1 of reason, which is 23.
  ASSERT_EQ(cases[2].bytes.size(), 23u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control.kind);
    EXPECT_EQ(*marshal(c.control), c.bytes);
    auto back = unmarshal(c.bytes);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c.control);
  }
  // Fields the kind does not carry are ignored when encoding.
  Control noisy = end;
  // Each of these three values would fail validate in a kind that carries the field: a 3-byte
  // grant id, an unknown feature and a reason above 65535.
  noisy.grant_id = Bytes(3, 1);
  noisy.feature = 776;
  noisy.reason_code = 99999;
  // Index 3 is the plain end row, so the table order matters here and in the size check above.
  EXPECT_EQ(*marshal(noisy), cases[3].bytes);
  Control gen0 = open_for(1);
  // Generation 0 is legal in a control record: validate does not test it, and the decoder asks
  // only for a uint32.
  gen0.generation = 0;
  EXPECT_EQ(*unmarshal(*marshal(gen0)), gen0);
}

TEST(StreamControl, ValidationInOrder) {
  auto with = [](Control c, auto mutate) {
    mutate(c);
    return c;
  };
  // The first row is wrong in both id and kind and expects the id's code, since that check stands
  // before the switch. Features 776, 769 and 1538 each get one step further through the open
  // branch: not known, known without a profile, and a profile with the wrong lane.
  struct Case {
    const char* name;
    Control control;
    std::string code;
  } cases[] = {
      {"kind 107 short stream id",
       with(with_reason(107, 0), [](Control& c) { c.stream_id.resize(15); }),
       "PEER_SESSION_V2_STREAM_ID_INVALID"},
      {"kind 107", with_reason(107, 0), "PEER_SESSION_V2_CONTROL_KIND_UNKNOWN"},
      {"open short grant", with(open_for(776), [](Control& c) { c.grant_id.clear(); }),
       "PEER_SESSION_V2_GRANT_ID_INVALID"},
      {"open 776", open_for(776), "PEER_SESSION_V2_FEATURE_INVALID"},
      {"open 769", open_for(769), "PEER_SESSION_V2_FEATURE_PROFILE_UNAVAILABLE"},
      {"open datagram feature", open_for(1538), "PEER_SESSION_V2_STREAM_FEATURE_LANE_INVALID"},
      {"open media feature", open_for(257), "PEER_SESSION_V2_STREAM_FEATURE_LANE_INVALID"},
      {"open bulk", open_for(2), "ok"},
      {"open event", open_for(1537), "ok"},
      {"open state", open_for(1539), "ok"},
      {"accept short grant", with(accept_of(open_for(1)), [](Control& c) { c.grant_id.clear(); }),
       "PEER_SESSION_V2_GRANT_ID_INVALID"},
      {"end ignores reason", with(with_reason(kKindEnd, 70000), [](Control&) {}), "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(marshal(c.control)), c.code) << c.name;
  }
  // 65535 is the last reason allowed and 65536 the first refused, for all three kinds that carry
  // one.
  for (uint32_t kind : {kKindRefuse, kKindEndWithReason, kKindEndWithReasonAlt}) {
    EXPECT_EQ(code_of(marshal(with_reason(kind, 65535))), "ok") << kind;
    EXPECT_EQ(code_of(marshal(with_reason(kind, 65536))), "PEER_SESSION_V2_REASON_CODE_INVALID")
        << kind;
  }
}

// Gives the common start of a frame and leaves the count unchecked, so a row can announce six
// items and append fewer.
cbor::Encoder head(uint32_t items, uint32_t kind) {
  cbor::Encoder e;
  e.array(items).uint(kind).uint(1).uint(2);
  return e;
}

TEST(StreamControl, DecoderRefusals) {
  // This frame would decode if it were not for the extra byte.
  Bytes trailing = *marshal(open_for(1));
  trailing.push_back(0);
  // Frames can be cut short after the fault because decoding returns there. Generation 2 written
  // as 18 02 is longer than needed and fails at that read, with the generation's code. A missing
  // reason also reports the code of the field being read, while the 4097-byte frame is refused for
  // its size before any field is read.
  struct Case {
    const char* name;
    Bytes frame;
    std::string code;
  } cases[] = {
      {"empty", {}, "CBOR_TRUNCATED_OR_OVERSIZED"},
      {"4097 bytes", Bytes(4097, 0x86), "CBOR_TRUNCATED_OR_OVERSIZED"},
      {"not an array", hex("18 65"), "PEER_SESSION_V2_CONTROL_FRAME_INVALID"},
      {"array of 65", hex("98 41 18 65 01 02"), "CBOR_ARRAY_TOO_LARGE"},
      {"kind as bytes", hex("86 41 65"), "PEER_SESSION_V2_CONTROL_KIND_UNKNOWN"},
      {"version 2", hex("86 18 65 02 02"), "PEER_SESSION_V2_CONTROL_VERSION_MISMATCH"},
      {"generation in two bytes", hex("86 18 65 01 18 02"), "PEER_SESSION_V2_GENERATION_INVALID"},
      {"unknown kind after generation", *head(5, 107).bytes(kStream).uint(0).output(),
       "PEER_SESSION_V2_CONTROL_KIND_UNKNOWN"},
      {"accept with six items", *head(6, 102).bytes(kGrant).bytes(kStream).uint(1).output(),
       "PEER_SESSION_V2_CONTROL_FRAME_INVALID"},
      {"end with five items", *head(5, 104).bytes(kStream).uint(0).output(),
       "PEER_SESSION_V2_CONTROL_FRAME_INVALID"},
      {"open grant of 15", *head(6, 101).bytes(Bytes(15, 0)).output(),
       "PEER_SESSION_V2_GRANT_ID_INVALID"},
      {"open stream as integer", *head(6, 101).bytes(kGrant).uint(5).output(),
       "PEER_SESSION_V2_STREAM_ID_INVALID"},
      {"open feature as bytes", *head(6, 101).bytes(kGrant).bytes(kStream).bytes({}).output(),
       "PEER_SESSION_V2_FEATURE_INVALID"},
      {"refuse reason missing", *head(5, 103).bytes(kStream).output(),
       "PEER_SESSION_V2_REASON_CODE_INVALID"},
      {"trailing byte", trailing, "CBOR_TRAILING_DATA"},
      {"refuse reason 65536", *head(5, 103).bytes(kStream).uint(65536).output(),
       "PEER_SESSION_V2_REASON_CODE_INVALID"},
      {"open for a datagram feature",
       *head(6, 101).bytes(kGrant).bytes(kStream).uint(1538).output(),
       "PEER_SESSION_V2_STREAM_FEATURE_LANE_INVALID"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(unmarshal(c.frame)), c.code) << c.name;
}

// Generation and grant id equal those of open_for, so an unchanged open differs from this grant at
// most in its feature.
featurecap::Grant grant_of(featurecap::Feature feature) {
  return {.generation = 2,
          .request_id = Bytes(16, 0x52),
          .grant_id = kGrant,
          .feature = feature,
          .resource_descriptor = {},
          .valid_for_ms = 1000,
          .max_streams = 1,
          .max_bytes = 1};
}

TEST(StreamControl, OpenWithinGrant) {
  auto with = [](Control c, auto mutate) {
    mutate(c);
    return c;
  };
  // The grant row uses feature 1 against a grant for 513, so two fields differ and the expected
  // code shows that the grant id is compared before the feature. The feature row needs 515 to be
  // valid for a stream, or validate would stop it earlier.
  struct Case {
    const char* name;
    Control open;
    std::string code;
  } cases[] = {
      {"matches", open_for(513), "ok"},
      {"accept instead of open", accept_of(open_for(513)), "PEER_SESSION_V2_CONTROL_KIND_MISMATCH"},
      {"invalid open", with(open_for(513), [](Control& c) { c.stream_id.clear(); }),
       "PEER_SESSION_V2_STREAM_ID_INVALID"},
      {"generation",
       with(open_for(513),
            [](Control& c) {
              // Generation and grant id are both changed, and the generation has to be the one
              // reported. Flipping one bit turns 0x47 into 0x46 but keeps the length at 16, so
              // validate still passes.
              c.generation = 3;
              c.grant_id[0] ^= 1;
            }),
       "PEER_SESSION_V2_GENERATION_MISMATCH"},
      {"grant", with(open_for(1), [](Control& c) { c.grant_id[0] ^= 1; }),
       "PEER_SESSION_V2_GRANT_BINDING_MISMATCH"},
      {"feature", open_for(515), "PEER_SESSION_V2_FEATURE_MISMATCH"},
  };
  // The grant is taken as it is, even one that would not encode.
  featurecap::Grant grant = grant_of(513);
  grant.max_bytes = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(validate_open_within_grant(c.open, grant)), c.code) << c.name;
  }
}

TEST(StreamControl, AcceptedMatchesOpen) {
  const Control open = open_for(513);
  auto with = [](Control c, auto mutate) {
    mutate(c);
    return c;
  };
  // In the row with two invalid records the accept's code is expected, because it is validated
  // before the open. The id rows flip a bit in byte 15, the last one, so a comparison that stopped
  // early would miss the difference.
  struct Case {
    const char* name;
    Control accepted;
    Control open;
    std::string code;
  } cases[] = {
      {"matches", accept_of(open), open, "ok"},
      {"refuse as accept", with_reason(kKindRefuse, 0), open,
       "PEER_SESSION_V2_CONTROL_KIND_MISMATCH"},
      {"open not an open", accept_of(open), accept_of(open),
       "PEER_SESSION_V2_CONTROL_KIND_MISMATCH"},
      {"accepted invalid first", with(accept_of(open), [](Control& c) { c.grant_id.clear(); }),
       with(open, [](Control& c) { c.feature = 776; }), "PEER_SESSION_V2_GRANT_ID_INVALID"},
      {"open invalid", accept_of(open), with(open, [](Control& c) { c.feature = 776; }),
       "PEER_SESSION_V2_FEATURE_INVALID"},
      {"generation", with(accept_of(open), [](Control& c) { c.generation = 9; }), open,
       "PEER_SESSION_V2_GENERATION_MISMATCH"},
      {"grant", with(accept_of(open), [](Control& c) { c.grant_id[15] ^= 1; }), open,
       "PEER_SESSION_V2_GRANT_BINDING_MISMATCH"},
      {"stream", with(accept_of(open), [](Control& c) { c.stream_id[15] ^= 1; }), open,
       "PEER_SESSION_V2_STREAM_BINDING_MISMATCH"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(validate_accepted_matches_open(c.accepted, c.open)), c.code) << c.name;
  }
}

}  // namespace
}  // namespace cadrem::peerstream
