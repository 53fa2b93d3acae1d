/*
 * Pins the encoded key context to literal bytes and checks which error a bad context gets. Each
 * test starts from full(), a context with usable values for the grant, stream and track scopes
 * alike, and then spoils or changes single fields. The exact bytes matter because they feed key
 * derivation, where a changed layout would give other keys without any decoding error.
 */
#include "records/keycontext/keycontext.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "core/testing.h"

namespace cadrem::keycontext {
namespace {

using test_support::code_of;
using test_support::hex;
using test_support::cat;

Bytes id(uint8_t v, size_t n = 16) { return Bytes(n, v); }

// Sets fields the scope ignores as well, with a different fill byte for each identifier, so an
// encoder that picked the wrong one would show up in the bytes.
Context full(uint32_t scope, featurecap::Feature feature) {
  return {.scope = scope,
          .generation = 1,
          .feature = feature,
          .grant_id = id(0x01),
          .stream_id = id(0x02),
          .track_id = id(0x03),
          .direction = 1,
          .key_epoch = 1};
}

TEST(KeyContext, LayoutsByScope) {
  const Bytes label = to_bytes("CadremFeature/device.health.read.v1");
  // Scope 2 ignores the stream, track, direction and epoch whatever they hold.
  Context grant_scope = full(2, 1281);
  grant_scope.stream_id = id(9, 3);
  grant_scope.direction = 7;
  grant_scope.key_epoch = 0;
  // 87 is an array of 7, 18 80 is 128, 19 05 01 is 1281 and 58 23 announces the 35-byte label. The
  // total is 11 + 35 + 1 + 16 = 63 bytes.
  const Bytes expected = cat({hex("87 18 80 01 02 01 19 05 01 58 23"), label, hex("50"), id(1)});
  ASSERT_EQ(expected.size(), 63u);
  EXPECT_EQ(*marshal(grant_scope), expected);

  Context session = full(1, 1);
  session.generation = 0;  // a single 00 byte
  session.grant_id.clear();
  EXPECT_EQ(*marshal(session),
            cat({hex("86 18 80 01 01 00 01 58 18"), to_bytes("CadremFeature/message.v1")}));

  Context stream = full(3, 1);
  // 0x10000 is the first value that needs the four-byte integer form, 1A 00 01 00 00.
  stream.generation = 0x10000;
  stream.direction = 2;
  EXPECT_EQ(*marshal(stream), cat({hex("89 18 80 01 03 1A 00 01 00 00 01 58 18"),
                                   to_bytes("CadremFeature/message.v1"), hex("50"), id(1),
                                   hex("50"), id(2), hex("02")}));

  Context track = full(4, 258);
  // 300 is 0x012C, so the epoch ends the record as 19 01 2C, after the direction byte 01.
  track.key_epoch = 300;
  EXPECT_EQ(*marshal(track),
            cat({hex("8A 18 80 01 04 01 19 01 02 58 1D"), to_bytes("CadremFeature/media.screen.v1"),
                 hex("50"), id(1), hex("50"), id(3), hex("01 19 01 2C")}));
}

TEST(KeyContext, BoundFieldsChangeTheBytes) {
  const Bytes base = *marshal(full(3, 1));
  Context c = full(3, 1);
  c.direction = 2;
  EXPECT_NE(*marshal(c), base);
  c = full(3, 1);
  // Flipping one bit in the last byte shows that the whole identifier is bound, not just a prefix.
  c.stream_id[15] ^= 1;
  EXPECT_NE(*marshal(c), base);
  c = full(3, 1);
  c.generation = 2;
  EXPECT_NE(*marshal(c), base);
  // Another feature changes two items, its number and its label.
  c = full(3, 513);
  EXPECT_NE(*marshal(c), base);
}

// Where a row breaks more than one rule, the expected code shows which check runs first, so
// reordering the checks in marshal() or validate() fails here.
TEST(KeyContext, RefusalsInOrder) {
  struct Case {
    const char* name;
    Context context;
    std::string code;
  };
  // Takes the context by value, so each row alters its own copy.
  auto with = [](Context c, auto mutate) {
    mutate(c);
    return c;
  };
  const Case cases[] = {
      {"scope 0", full(0, 1), "PEER_SESSION_V2_KEY_SCOPE_INVALID"},
      {"scope 5 before the feature", full(5, 776), "PEER_SESSION_V2_KEY_SCOPE_INVALID"},
      {"unknown feature", full(1, 776), "FEATURE_CAPABILITY_UNKNOWN"},
      {"feature 769", full(2, 769), "FEATURE_CAPABILITY_PROFILE_UNAVAILABLE"},
      {"stream scope on a stream lane", full(3, 1), "ok"},
      {"stream scope on a bulk lane", full(3, 1285), "ok"},
      {"stream scope on a state lane", full(3, 1281),
       "PEER_SESSION_V2_KEY_STREAM_FEATURE_LANE_INVALID"},
      {"lane before identifiers", with(full(3, 1281), [](Context& c) { c.grant_id.clear(); }),
       "PEER_SESSION_V2_KEY_STREAM_FEATURE_LANE_INVALID"},
      {"track scope on a stream lane", full(4, 1),
       "PEER_SESSION_V2_KEY_MEDIA_FEATURE_LANE_INVALID"},
      {"grant scope short grant", with(full(2, 1281), [](Context& c) { c.grant_id = id(1, 15); }),
       "PEER_SESSION_V2_KEY_GRANT_ID_INVALID"},
      {"session scope ignores the grant",
       with(full(1, 1281), [](Context& c) { c.grant_id.clear(); }), "ok"},
      {"stream scope grant before stream",
       with(full(3, 1),
            [](Context& c) {
              // Both identifiers are bad, and the grant's error must win.
              c.grant_id.clear();
              c.stream_id.clear();
            }),
       "PEER_SESSION_V2_KEY_GRANT_ID_INVALID"},
      {"stream scope stream id", with(full(3, 1), [](Context& c) { c.stream_id = id(1, 17); }),
       "PEER_SESSION_V2_KEY_STREAM_ID_INVALID"},
      {"stream scope direction 3", with(full(3, 1), [](Context& c) { c.direction = 3; }),
       "PEER_SESSION_V2_KEY_DIRECTION_INVALID"},
      {"grant scope direction 3", with(full(2, 1), [](Context& c) { c.direction = 3; }), "ok"},
      {"stream scope ignores the epoch", with(full(3, 1), [](Context& c) { c.key_epoch = 0; }),
       "ok"},
      {"track scope track id", with(full(4, 258), [](Context& c) { c.track_id.clear(); }),
       "PEER_SESSION_V2_KEY_TRACK_ID_INVALID"},
      {"track scope direction 0", with(full(4, 258), [](Context& c) { c.direction = 0; }),
       "PEER_SESSION_V2_KEY_DIRECTION_INVALID"},
      {"track scope epoch 0", with(full(4, 258), [](Context& c) { c.key_epoch = 0; }),
       "PEER_SESSION_V2_KEY_EPOCH_INVALID"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(marshal(c.context)), c.code) << c.name;
}

}  // namespace
}  // namespace cadrem::keycontext
