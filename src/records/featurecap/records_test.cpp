/*
 * Pins the byte layouts of the four records, the code each fault reports and which fault wins when
 * there are several. Many cases start from health_request or the grant copied from it and change a
 * few fields, so the expected code follows from that change. Encoder checks are fed bad structs,
 * while decoder checks use edited frames, literal bytes or a bare cbor::Encoder, which does not
 * run the record validators. The last group pairs a request with a grant and changes either side.
 */
#include "records/featurecap/records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "peer/cbor/cbor.h"
#include "core/testing.h"

namespace cadrem::featurecap {
namespace {

using test_support::code_of;
using test_support::hex;
using test_support::cat;

// Used where a field should accept the whole uint32_t range, such as a generation or a reason
// code.
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

// Repeats one byte to make an identifier. The length can be set to produce wrong sizes such as 0,
// 15 or 17.
Bytes id(uint8_t v, size_t n = 16) { return Bytes(n, v); }

// A valid request sitting exactly on the maxima of feature 1281. Adding one to the duration,
// streams or bytes therefore breaks the profile, which several cases below depend on.
Request health_request() {
  return {.generation = 1,
          .request_id = id(0xAA),
          .feature = 1281,
          .resource_descriptor = {},
          .requested_duration_ms = 600000,
          .max_streams = 1,
          .max_bytes = 1048576};
}

// Copies the request's limits unchanged, giving the widest grant that request permits. Faults in
// the request's shared fields are copied too, which lets one mutation test both encoders.
Grant grant_for(const Request& r) {
  return {.generation = r.generation,
          .request_id = r.request_id,
          .grant_id = id(0xBB),
          .feature = r.feature,
          .resource_descriptor = r.resource_descriptor,
          .valid_for_ms = r.requested_duration_ms,
          .max_streams = r.max_streams,
          .max_bytes = r.max_bytes};
}

// ---- layouts ----

TEST(CapabilityRecords, AdvertisementLayouts) {
  // Reading the bytes: 84 opens an array of 4, 18 61 is kind 97, then version 1 and generation 1.
  // 82 opens the two-entry list, holding 01 and 19 06 01, which is 1537.
  EXPECT_EQ(*marshal_advertisement({.generation = 1, .features = {1, 1537}}),
            hex("84 18 61 01 01 82 01 19 06 01"));
  // An empty list still takes its place as the item 80, so the outer head stays at 4.
  EXPECT_EQ(*marshal_advertisement({.generation = 1, .features = {}}), hex("84 18 61 01 01 80"));
  for (const Bytes& frame : {hex("84 18 61 01 01 82 01 19 06 01"), hex("84 18 61 01 01 80")}) {
    auto a = unmarshal_advertisement(frame);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(*marshal_advertisement(*a), frame);
  }
  // All 25 requestable features, ascending, fit one advertisement.
  Advertisement all{
      .generation = kMax,
      .features = {1,   2,   3,    4,    257,  258,  259,  513,  514,  515,  770,  771, 772,
                   777, 778, 1281, 1282, 1283, 1284, 1285, 1537, 1538, 1539, 1540, 1541}};
  // Combines the largest allowed list with the largest generation, so both bounds are shown to be
  // inclusive in both directions.
  auto bytes = marshal_advertisement(all);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*unmarshal_advertisement(*bytes), all);
}

TEST(CapabilityRecords, RequestGrantRevokeLayouts) {
  const Request r = health_request();
  // 89 opens 9 items and 50 announces 16 identifier bytes. After the identifier come 19 05 01 for
  // feature 1281, 40 for the empty descriptor, 1A 00 09 27 C0 for 600000 ms, 01 for one stream and
  // 1A 00 10 00 00 for 1048576 bytes.
  const Bytes request_bytes = cat(
      {hex("89 18 62 01 01 50"), id(0xAA), hex("19 05 01 40 1A 00 09 27 C0 01 1A 00 10 00 00")});
  EXPECT_EQ(*marshal_request(r), request_bytes);
  EXPECT_EQ(*unmarshal_request(request_bytes), r);

  Grant g = grant_for(r);
  // A non-empty descriptor and a shorter validity cover encodings the request above does not: 42
  // 01 02 for two bytes, and 19 03 E8 for 1000.
  g.resource_descriptor = {0x01, 0x02};
  g.valid_for_ms = 1000;
  const Bytes grant_bytes = cat({hex("8A 18 63 01 01 50"), id(0xAA), hex("50"), id(0xBB),
                                 hex("19 05 01 42 01 02 19 03 E8 01 1A 00 10 00 00")});
  EXPECT_EQ(*marshal_grant(g), grant_bytes);
  EXPECT_EQ(*unmarshal_grant(grant_bytes), g);

  const Bytes revoke_bytes = cat({hex("85 18 64 01 07 50"), id(0x11), hex("03")});
  // Six bytes up to and including the identifier's head, 16 of identifier and one for the reason
  // add up to 23.
  ASSERT_EQ(revoke_bytes.size(), 23u);
  EXPECT_EQ(*marshal_revoke({.generation = 7, .grant_id = id(0x11), .reason_code = 3}),
            revoke_bytes);
  EXPECT_EQ(*unmarshal_revoke(revoke_bytes),
            (Revoke{.generation = 7, .grant_id = id(0x11), .reason_code = 3}));

  // Zero and the maximum are both legal, since a revoke's generation and reason have no range
  // rule.
  const Revoke extremes{.generation = 0, .grant_id = id(0x22), .reason_code = kMax};
  auto extreme_bytes = marshal_revoke(extremes);
  ASSERT_TRUE(extreme_bytes);
  EXPECT_EQ(*unmarshal_revoke(*extreme_bytes), extremes);
}

// ---- encoder checks ----

TEST(CapabilityRecords, AdvertisementChecks) {
  // The 26 entries are also duplicates, so getting the set code proves that the count is checked
  // before the order.
  std::vector<Feature> too_many(26, 1);
  // 769 and 776 fail differently: 769 is known but cannot be requested, while 776 is not known at
  // all.
  struct Case {
    std::vector<Feature> features;
    std::string code;
  } cases[] = {
      {too_many, "FEATURE_CAPABILITY_SET_INVALID"},
      {{1537, 1}, "FEATURE_CAPABILITY_NON_CANONICAL"},
      {{1, 1}, "FEATURE_CAPABILITY_NON_CANONICAL"},
      {{1, 769}, "FEATURE_CAPABILITY_PROFILE_UNAVAILABLE"},
      {{1, 776}, "FEATURE_CAPABILITY_UNKNOWN"},
      // Each entry is checked in order: an unknown later entry loses to an earlier disorder.
      {{2, 1, 776}, "FEATURE_CAPABILITY_NON_CANONICAL"},
      {{776, 769}, "FEATURE_CAPABILITY_UNKNOWN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(marshal_advertisement({.generation = 1, .features = c.features})), c.code)
        << c.code;
  }
}

// Cases with two faults fix the order of the checks; cases with one fix the boundaries. Every
// mutation runs through the request encoder and then the grant encoder, and both must give the
// same code.
TEST(CapabilityRecords, RequestAndGrantChecksInOrder) {
  struct Case {
    const char* name;
    void (*mutate)(Request&);
    std::string code;
  } cases[] = {
      {"short id and unknown feature",
       [](Request& r) {
         // The identifier is 15 bytes and the feature is unknown, and the identifier wins because
         // its length is tested before the profile is looked up.
         r.request_id = id(1, 15);
         r.feature = 776;
       },
       "FEATURE_CAPABILITY_REQUEST_ID_INVALID"},
      {"feature 769", [](Request& r) { r.feature = 769; },
       "FEATURE_CAPABILITY_PROFILE_UNAVAILABLE"},
      {"unknown feature before resource",
       [](Request& r) {
         // The feature must be resolved first, so the oversized descriptor goes unreported.
         r.feature = 5;
         r.resource_descriptor = Bytes(513, 0);
       },
       "FEATURE_CAPABILITY_UNKNOWN"},
      {"resource 513 before duration",
       [](Request& r) {
         r.resource_descriptor = Bytes(513, 0);
         r.requested_duration_ms = 0;
       },
       "FEATURE_CAPABILITY_RESOURCE_INVALID"},
      {"duration 999", [](Request& r) { r.requested_duration_ms = 999; },
       "FEATURE_CAPABILITY_DURATION_INVALID"},
      {"duration above profile", [](Request& r) { r.requested_duration_ms = 600001; },
       "FEATURE_CAPABILITY_DURATION_INVALID"},
      {"streams 0 before bytes",
       [](Request& r) {
         r.max_streams = 0;
         r.max_bytes = 0;
       },
       "FEATURE_CAPABILITY_STREAM_LIMIT_INVALID"},
      {"streams 2 of 1", [](Request& r) { r.max_streams = 2; },
       "FEATURE_CAPABILITY_STREAM_LIMIT_INVALID"},
      {"bytes 0", [](Request& r) { r.max_bytes = 0; }, "FEATURE_CAPABILITY_BYTE_LIMIT_INVALID"},
      {"bytes above profile", [](Request& r) { r.max_bytes = 1048577; },
       "FEATURE_CAPABILITY_BYTE_LIMIT_INVALID"},
      {"resource of 512", [](Request& r) { r.resource_descriptor = Bytes(512, 7); }, "ok"},
      {"all at the limits",
       [](Request& r) {
         r.requested_duration_ms = 600000;
         r.max_bytes = 1048576;
       },
       "ok"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh baseline, so mutations do not build up from one case to the next.
    Request r = health_request();
    c.mutate(r);
    EXPECT_EQ(code_of(marshal_request(r)), c.code) << c.name;
    // The grant applies the same checks with its validity in place of the duration.
    Grant g = grant_for(r);
    g.request_id = id(0xAA);  // kept valid so the grant identifier check below is reachable
    if (r.request_id.size() != 16) g.request_id = r.request_id;
    EXPECT_EQ(code_of(marshal_grant(g)), c.code) << c.name;
  }

  Grant g = grant_for(health_request());
  // The grant now has a 17-byte grant identifier and an unknown feature. The identifier is
  // reported, and emptying the request identifier below then outranks both faults.
  g.grant_id = id(1, 17);
  g.feature = 776;
  EXPECT_EQ(code_of(marshal_grant(g)), "FEATURE_CAPABILITY_GRANT_ID_INVALID");
  g.request_id = id(1, 0);
  EXPECT_EQ(code_of(marshal_grant(g)), "FEATURE_CAPABILITY_REQUEST_ID_INVALID");

  // Feature 513 allows several streams, unlike 1281. Counts 1 to 8 pass and 9 fails, with an
  // hour's duration and the largest byte limit accepted alongside.
  Request multi = health_request();
  multi.feature = 513;
  multi.requested_duration_ms = 3600000;
  multi.max_bytes = kMax;
  for (uint32_t streams = 1; streams <= 8; ++streams) {
    multi.max_streams = streams;
    EXPECT_EQ(code_of(marshal_request(multi)), "ok") << streams;
  }
  multi.max_streams = 9;
  EXPECT_EQ(code_of(marshal_request(multi)), "FEATURE_CAPABILITY_STREAM_LIMIT_INVALID");
  // The stream code also shows that feature 1 accepts a duration of 600000, because the duration
  // is tested before the streams.
  Request message = health_request();
  message.feature = 1;
  message.max_streams = 2;
  EXPECT_EQ(code_of(marshal_request(message)), "FEATURE_CAPABILITY_STREAM_LIMIT_INVALID");

  EXPECT_EQ(code_of(marshal_revoke({.generation = 1, .grant_id = id(1, 15), .reason_code = 0})),
            "FEATURE_CAPABILITY_GRANT_ID_INVALID");
}

// ---- decoders ----

cbor::Encoder request_head(uint32_t items = 9) {
  // Writes just the array head, kind and version, so a caller can append fields that
  // marshal_request would refuse, or stop early. The item count is written as given and need not
  // match what follows.
  cbor::Encoder e;
  e.array(items).uint(98).uint(1);
  return e;
}

TEST(CapabilityRecords, DecoderRefusals) {
  const Bytes good = *marshal_request(health_request());
  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes two_byte_generation = good;  // 89 18 62 01 | 01 -> 18 01
  // Index 4 is the generation, after the array head, two kind bytes and the version. Replacing 01
  // with 18 01 keeps the value 1 but uses a longer encoding than needed, which is refused as a
  // generation fault.
  two_byte_generation.erase(two_byte_generation.begin() + 4);
  two_byte_generation.insert(two_byte_generation.begin() + 4, {0x18, 0x01});
  Bytes long_duration = good;  // 1A 00 09 27 C0 -> 1A 00 09 27 C1
  // The frame is 37 bytes long, and six follow the duration: one for streams and five for the byte
  // limit. Index 30 is therefore its last byte, and C1 makes the value 600001.
  long_duration[good.size() - 7] = 0xC1;
  Bytes version2 = good;
  // Kind 98 needs two bytes, 18 62, which puts the version at index 3 and the kind's value at
  // index 2.
  version2[3] = 0x02;
  Bytes kind97 = good;
  kind97[2] = 0x61;

  // Frame-wide faults such as an empty frame, too many bytes, an array head of 65 or trailing data
  // keep the codec's CBOR_ codes. Faults in one item carry that field's code, and a field missing
  // at the end counts as a fault of that field. The cases marked "after reading" are well formed
  // and fail on the profile.
  struct Case {
    const char* name;
    Bytes frame;
    std::string code;
  } cases[] = {
      {"empty", {}, "CBOR_TRUNCATED_OR_OVERSIZED"},
      {"4097 bytes", Bytes(4097, 0x89), "CBOR_TRUNCATED_OR_OVERSIZED"},
      {"not an array", hex("18 62"), "FEATURE_CAPABILITY_FRAME_INVALID"},
      {"array of 8", *request_head(8).output(), "FEATURE_CAPABILITY_FRAME_INVALID"},
      {"array of 65", hex("98 41 18 62 01"), "CBOR_ARRAY_TOO_LARGE"},
      {"other kind", kind97, "FEATURE_CAPABILITY_FRAME_INVALID"},
      {"version 2", version2, "FEATURE_CAPABILITY_VERSION_MISMATCH"},
      {"generation in two bytes", two_byte_generation, "FEATURE_CAPABILITY_GENERATION_INVALID"},
      {"generation as bytes", *request_head().bytes(id(1, 1)).output(),
       "FEATURE_CAPABILITY_GENERATION_INVALID"},
      {"request id of 15", *request_head().uint(1).bytes(id(1, 15)).output(),
       "FEATURE_CAPABILITY_REQUEST_ID_INVALID"},
      {"feature as bytes", *request_head().uint(1).bytes(id(1)).bytes(id(1, 2)).output(),
       "FEATURE_CAPABILITY_UNKNOWN"},
      {"resource of 513",
       *request_head().uint(1).bytes(id(1)).uint(1281).bytes(Bytes(513, 0)).output(),
       "FEATURE_CAPABILITY_RESOURCE_INVALID"},
      {"duration missing", *request_head().uint(1).bytes(id(1)).uint(1281).bytes({}).output(),
       "FEATURE_CAPABILITY_DURATION_INVALID"},
      {"streams as bytes",
       *request_head().uint(1).bytes(id(1)).uint(1281).bytes({}).uint(1000).bytes({}).output(),
       "FEATURE_CAPABILITY_STREAM_LIMIT_INVALID"},
      {"bytes missing",
       *request_head().uint(1).bytes(id(1)).uint(1281).bytes({}).uint(1000).uint(1).output(),
       "FEATURE_CAPABILITY_BYTE_LIMIT_INVALID"},
      {"trailing byte", trailing, "CBOR_TRAILING_DATA"},
      {"duration beyond profile after reading", long_duration,
       "FEATURE_CAPABILITY_DURATION_INVALID"},
      {"feature 769 after reading",
       *request_head().uint(1).bytes(id(1)).uint(769).bytes({}).uint(1000).uint(1).uint(1).output(),
       "FEATURE_CAPABILITY_PROFILE_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    auto r = unmarshal_request(c.frame);
    EXPECT_EQ(code_of(r), c.code) << c.name;
    if (!r) {
      // The full error text must equal the code, so no detail such as a position or value may be
      // appended to it.
      EXPECT_EQ(r.error().text(), c.code) << c.name;
    }
  }
}

TEST(CapabilityRecords, AdvertisementDecoderRefusals) {
  // Bypasses marshal_advertisement, whose validation would refuse these lists. head_count is not
  // derived from the list, so the two must be kept in step unless a mismatch is wanted.
  auto adv = [](std::initializer_list<uint32_t> features, uint32_t head_count) {
    cbor::Encoder e;
    e.array(4).uint(97).uint(1).uint(1).array(head_count);
    for (uint32_t f : features) e.uint(f);
    return *e.output();
  };
  // The values 1 to 26 are ascending but include unknown ones such as 5. The set code shows that
  // the count is refused before the entries are examined.
  cbor::Encoder many;
  many.array(4).uint(97).uint(1).uint(1).array(26);
  for (uint32_t i = 0; i < 26; ++i) many.uint(i + 1);
  // An inner list head of 65 reports the set code, just as 26 does, while the same head on the
  // outer array keeps the codec's code. In "fewer entries than announced" the head says 2 but one
  // entry follows, and the missing one is reported as unknown.
  struct Case {
    const char* name;
    Bytes frame;
    std::string code;
  } cases[] = {
      {"descending", adv({1537, 1}, 2), "FEATURE_CAPABILITY_NON_CANONICAL"},
      {"duplicate", adv({1, 1}, 2), "FEATURE_CAPABILITY_NON_CANONICAL"},
      {"769", adv({769}, 1), "FEATURE_CAPABILITY_PROFILE_UNAVAILABLE"},
      {"776", adv({776}, 1), "FEATURE_CAPABILITY_UNKNOWN"},
      {"26 entries", *many.output(), "FEATURE_CAPABILITY_SET_INVALID"},
      {"head of 65", hex("84 18 61 01 01 98 41"), "FEATURE_CAPABILITY_SET_INVALID"},
      {"set not an array", hex("84 18 61 01 01 01"), "FEATURE_CAPABILITY_SET_INVALID"},
      {"feature as bytes", hex("84 18 61 01 01 81 41 01"), "FEATURE_CAPABILITY_UNKNOWN"},
      {"fewer entries than announced", hex("84 18 61 01 01 82 01"), "FEATURE_CAPABILITY_UNKNOWN"},
      {"outer head of 65", hex("98 41 18 61 01 01 80"), "CBOR_ARRAY_TOO_LARGE"},
      {"trailing", hex("84 18 61 01 01 80 00"), "CBOR_TRAILING_DATA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(unmarshal_advertisement(c.frame)), c.code) << c.name;
  }
}

TEST(CapabilityRecords, GrantAndRevokeDecoderFieldCodes) {
  cbor::Encoder g;
  // The frame stops after a 15-byte grant identifier although its head promises 10 items. Fields
  // are read in order, so the bad length is reported before the missing items matter.
  g.array(10).uint(99).uint(1).uint(1).bytes(id(1)).bytes(id(2, 15));
  EXPECT_EQ(code_of(unmarshal_grant(*g.output())), "FEATURE_CAPABILITY_GRANT_ID_INVALID");
  cbor::Encoder r;
  r.array(5).uint(100).uint(1).uint(1).bytes(id(2, 15)).uint(0);
  EXPECT_EQ(code_of(unmarshal_revoke(*r.output())), "FEATURE_CAPABILITY_GRANT_ID_INVALID");
  cbor::Encoder reason;
  // An empty byte string stands where the reason number belongs. A wrong type is needed to get
  // this code, because any number would be accepted.
  reason.array(5).uint(100).uint(1).uint(1).bytes(id(2)).bytes({});
  EXPECT_EQ(code_of(unmarshal_revoke(*reason.output())),
            "FEATURE_CAPABILITY_REVOKE_REASON_INVALID");
  // A revoke frame is not a grant, and the other way round.
  const Bytes revoke = *marshal_revoke({.generation = 1, .grant_id = id(2), .reason_code = 0});
  // The two frames differ in both kind and item count, 100 with 5 items against 99 with 10.
  EXPECT_EQ(code_of(unmarshal_grant(revoke)), "FEATURE_CAPABILITY_FRAME_INVALID");
  const Bytes grant = *marshal_grant(grant_for(health_request()));
  EXPECT_EQ(code_of(unmarshal_revoke(grant)), "FEATURE_CAPABILITY_FRAME_INVALID");
}

// ---- grant within request ----

TEST(CapabilityRecords, GrantWithinRequest) {
  struct Case {
    const char* name;
    void (*mutate)(Request&, Grant&);
    std::string code;
  } cases[] = {
      {"equal", [](Request&, Grant&) {}, "ok"},
      {"narrower",
       [](Request&, Grant& g) {
         // The lowest values a grant may carry by itself, 1000 ms and 1 byte, still count as a
         // valid answer to a larger request.
         g.valid_for_ms = 1000;
         g.max_bytes = 1;
       },
       "ok"},
      {"invalid request first",
       [](Request& r, Grant& g) {
         // Both records are invalid here, and the request's fault is reported because it is
         // validated first.
         r.max_streams = 0;
         g.grant_id = id(1, 3);
       },
       "FEATURE_CAPABILITY_STREAM_LIMIT_INVALID"},
      {"invalid grant", [](Request&, Grant& g) { g.grant_id = id(1, 3); },
       "FEATURE_CAPABILITY_GRANT_ID_INVALID"},
      {"generation",
       [](Request&, Grant& g) {
         // The request identifier differs as well, which shows that the generation is compared
         // before the binding.
         g.generation = 2;
         g.request_id = id(0xAB);
       },
       "FEATURE_CAPABILITY_GENERATION_MISMATCH"},
      {"request binding",
       [](Request&, Grant& g) {
         g.request_id = id(0xAB);
         g.resource_descriptor = {1};
       },
       "FEATURE_CAPABILITY_REQUEST_BINDING_MISMATCH"},
      {"feature",
       [](Request&, Grant& g) {
         // The limits are changed along with the feature so that the grant is valid for 1282.
         // Otherwise validation could stop it before the features are compared. The differing
         // descriptor shows that the feature is compared first.
         g.feature = 1282;
         g.valid_for_ms = 300000;
         g.max_bytes = 524288;
         g.resource_descriptor = {1};
       },
       "FEATURE_CAPABILITY_FEATURE_MISMATCH"},
      {"resource byte",
       [](Request& r, Grant& g) {
         r.resource_descriptor = {1, 2};
         g.resource_descriptor = {1, 3};
       },
       "FEATURE_CAPABILITY_RESOURCE_MISMATCH"},
      {"resource length",
       [](Request& r, Grant& g) {
         // The shared prefix is equal and the extra byte is zero, so a comparison that ignored
         // length would miss the difference.
         r.resource_descriptor = {1, 2};
         g.resource_descriptor = {1, 2, 0};
       },
       "FEATURE_CAPABILITY_RESOURCE_MISMATCH"},
      {"one millisecond longer",
       [](Request& r, Grant& g) {
         // The request is lowered below the profile's maximum so that 5001 is still a valid grant.
         // Starting from 600000, one millisecond more would report the duration code instead of a
         // widened grant.
         r.requested_duration_ms = 5000;
         g.valid_for_ms = 5001;
       },
       "FEATURE_CAPABILITY_GRANT_WIDENED"},
      {"more bytes",
       [](Request& r, Grant& g) {
         // Lowered for the same reason: 11 bytes is valid alone and wrong just in relation to the
         // 10 requested.
         r.max_bytes = 10;
         g.max_bytes = 11;
       },
       "FEATURE_CAPABILITY_GRANT_WIDENED"},
  };
  for (const Case& c : cases) {
    Request r = health_request();
    // The grant is copied before the mutation, so a change to the request does not reach it. Cases
    // that need both sides changed must set both.
    Grant g = grant_for(r);
    c.mutate(r, g);
    EXPECT_EQ(code_of(validate_grant_within_request(r, g)), c.code) << c.name;
  }
  Request r = health_request();
  // Widening the streams needs a profile that allows more than one, which 1281 does not. With 513,
  // a grant of 5 is valid by itself, yet exceeds the 4 requested.
  r.feature = 513;
  r.requested_duration_ms = 3600000;
  r.max_streams = 4;
  Grant g = grant_for(r);
  g.max_streams = 5;
  EXPECT_EQ(code_of(validate_grant_within_request(r, g)), "FEATURE_CAPABILITY_GRANT_WIDENED");
}

}  // namespace
}  // namespace cadrem::featurecap
