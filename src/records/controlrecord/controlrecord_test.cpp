/*
 * Pins the byte layout, size limits and error codes of the control record. Valid records come from
 * marshal or from literal bytes, while malformed ones are edited copies or are written item by
 * item with the CBOR encoder, since marshal would refuse to make them. The expected codes also fix
 * which fault is reported when a record has several.
 */
#include "records/controlrecord/controlrecord.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "peer/cbor/cbor.h"
#include "core/testing.h"

namespace cadrem::controlrecord {
namespace {

using test_support::code_of;
using test_support::hex;
using test_support::cat;

// The smallest valid values, so the integers here take one byte each and the expected layouts stay
// short.
Header header(uint32_t ciphertext_length = 20) {
  return {.generation = 1,
          .attempt_id = Bytes(16, 0),
          .direction = 1,
          .counter = 1,
          .ciphertext_length = ciphertext_length};
}

TEST(ControlRecord, Layouts) {
  // 87 opens an array of 7, 18 60 is 96, then come version 1 and generation 1, and 50 opens a
  // string of 16 bytes. Direction, counter and the length 20 (14 in hex) follow, which gives 6 +
  // 16 + 3 = 25 bytes.
  const Bytes aad = cat({hex("87 18 60 01 01 50"), Bytes(16, 0), hex("01 01 14")});
  ASSERT_EQ(aad.size(), 25u);
  EXPECT_EQ(*marshal_aad(header()), aad);

  const Bytes ciphertext(20, 0xC5);
  // Differs from the associated data from the last item on: 54 opens a string of 20 bytes where 14
  // was the plain integer 20.
  const Bytes record = cat({hex("87 18 60 01 01 50"), Bytes(16, 0), hex("01 01 54"), ciphertext});
  // The made-up aad must leave no trace in the output, since marshal ignores that field.
  EXPECT_EQ(*marshal({.header = header(), .ciphertext = ciphertext, .aad = {1, 2, 3}}), record);

  auto f = unmarshal(record);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->header, header());
  EXPECT_EQ(f->ciphertext, ciphertext);
  EXPECT_EQ(f->aad, aad);
}

// The items take 1 + 2 + 1 + 5 + 17 + 1 + 5 bytes up to the counter, then 3 for the string's head
// and 4061 for the ciphertext: 4096 in all.
TEST(ControlRecord, LargestRecordFillsTheFrame) {
  Header h{.generation = UINT32_MAX,
           .attempt_id = Bytes(16, 7),
           .direction = 2,
           .counter = UINT32_MAX,
           .ciphertext_length = 4061};
  auto bytes = marshal({.header = h, .ciphertext = Bytes(4061, 1), .aad = {}});
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(bytes->size(), 4096u);
  auto f = unmarshal(*bytes);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->header, h);
}

// The first three cases break two fields at once, so the expected code shows which check runs
// first.
TEST(ControlRecord, HeaderChecksInOrder) {
  struct Case {
    const char* name;
    Header h;
    std::string code;
  };
  // Hands out a fresh valid header with one change applied, so the cases do not affect each other.
  auto with = [](auto mutate) {
    Header h = header();
    mutate(h);
    return h;
  };
  const Case cases[] = {
      {"attempt 15 and direction 0", with([](Header& h) {
         h.attempt_id.resize(15);
         h.direction = 0;
       }),
       "PEER_SESSION_V2_CONTROL_ATTEMPT_ID_INVALID"},
      {"direction 3 and counter 0", with([](Header& h) {
         h.direction = 3;
         h.counter = 0;
       }),
       "PEER_SESSION_V2_CONTROL_DIRECTION_INVALID"},
      {"counter 0 and length 0", with([](Header& h) {
         h.counter = 0;
         h.ciphertext_length = 0;
       }),
       "PEER_SESSION_V2_CONTROL_COUNTER_INVALID"},
      {"length 15", with([](Header& h) { h.ciphertext_length = 15; }),
       "PEER_SESSION_V2_CONTROL_CIPHERTEXT_LENGTH_INVALID"},
      {"length 4062", with([](Header& h) { h.ciphertext_length = 4062; }),
       "PEER_SESSION_V2_CONTROL_CIPHERTEXT_LENGTH_INVALID"},
      {"generation 0 is not checked", with([](Header& h) { h.generation = 0; }), "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(marshal_aad(c.h)), c.code) << c.name;
    // The ciphertext is as long as the header claims, so the case with generation 0 is not refused
    // for a length mismatch.
    EXPECT_EQ(
        code_of(marshal({.header = c.h, .ciphertext = Bytes(c.h.ciphertext_length, 0), .aad = {}})),
        c.code)
        << c.name;
  }
  // Both 20 and 21 are allowed lengths, so only the comparison of header and ciphertext can fail
  // here.
  EXPECT_EQ(code_of(marshal({.header = header(20), .ciphertext = Bytes(21, 0), .aad = {}})),
            "PEER_SESSION_V2_CONTROL_CIPHERTEXT_LENGTH_INVALID");
}

// Promises 7 items but writes only the kind and version. The cases add what they need and may stop
// early, because the decoder should fail at the faulty field before it misses the later ones.
cbor::Encoder fields() {
  cbor::Encoder e;
  e.array(7).uint(96).uint(1);
  return e;
}

TEST(ControlRecord, DecoderRefusals) {
  const Bytes good = *marshal({.header = header(), .ciphertext = Bytes(20, 0), .aad = {}});
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes version2 = good;
  // Byte 0 is the array head and bytes 1 and 2 hold the kind 96, so the version sits at index 3.
  version2[3] = 2;
  Bytes kind97 = good;
  kind97[2] = 0x61;
  struct Case {
    const char* name;
    Bytes frame;
    std::string code;
  } cases[] = {
      {"empty", {}, "CBOR_TRUNCATED_OR_OVERSIZED"},
      {"4097 bytes", Bytes(4097, 0x87), "CBOR_TRUNCATED_OR_OVERSIZED"},
      {"array of 6", hex("86 18 60 01"), "PEER_SESSION_V2_CONTROL_RECORD_INVALID"},
      {"array of 65", hex("98 41 18 60 01"), "CBOR_ARRAY_TOO_LARGE"},
      {"kind 97", kind97, "PEER_SESSION_V2_CONTROL_RECORD_INVALID"},
      {"version 2", version2, "PEER_SESSION_V2_CONTROL_RECORD_VERSION_MISMATCH"},
      {"generation in two bytes", cat({*fields().output(), hex("18 01")}),
       "PEER_SESSION_V2_CONTROL_GENERATION_INVALID"},
      {"attempt of 15", *fields().uint(1).bytes(Bytes(15, 0)).output(),
       "PEER_SESSION_V2_CONTROL_ATTEMPT_ID_INVALID"},
      {"direction as bytes", *fields().uint(1).bytes(Bytes(16, 0)).bytes({}).output(),
       "PEER_SESSION_V2_CONTROL_DIRECTION_INVALID"},
      {"counter missing", *fields().uint(1).bytes(Bytes(16, 0)).uint(1).output(),
       "PEER_SESSION_V2_CONTROL_COUNTER_INVALID"},
      {"ciphertext of 15",
       *fields().uint(1).bytes(Bytes(16, 0)).uint(1).uint(1).bytes(Bytes(15, 0)).output(),
       "PEER_SESSION_V2_CONTROL_CIPHERTEXT_LENGTH_INVALID"},
      {"ciphertext of 4062",
       *fields().uint(1).bytes(Bytes(16, 0)).uint(1).uint(1).bytes(Bytes(4062, 0)).output(),
       "PEER_SESSION_V2_CONTROL_CIPHERTEXT_LENGTH_INVALID"},
      {"ciphertext as integer",
       *fields().uint(1).bytes(Bytes(16, 0)).uint(1).uint(1).uint(16).output(),
       "PEER_SESSION_V2_CONTROL_CIPHERTEXT_LENGTH_INVALID"},
      {"trailing byte", trailing, "CBOR_TRAILING_DATA"},
      {"counter 0",
       *fields().uint(1).bytes(Bytes(16, 0)).uint(1).uint(0).bytes(Bytes(16, 0)).output(),
       "PEER_SESSION_V2_CONTROL_COUNTER_INVALID"},
      {"direction 3",
       *fields().uint(1).bytes(Bytes(16, 0)).uint(3).uint(1).bytes(Bytes(16, 0)).output(),
       "PEER_SESSION_V2_CONTROL_DIRECTION_INVALID"},
      // The associated data is not a record that can be received.
      {"aad as record", *marshal_aad(header()),
       "PEER_SESSION_V2_CONTROL_CIPHERTEXT_LENGTH_INVALID"},
  };
  // A missing or mistyped item is reported with the code of the field expected there: a record
  // ending after the direction gives the counter's code.
  for (const Case& c : cases) EXPECT_EQ(code_of(unmarshal(c.frame)), c.code) << c.name;
}

}  // namespace
}  // namespace cadrem::controlrecord
