/*
 * Pins the codec's byte forms and its refusals by comparing output with literal bytes and feeding
 * hand-made frames to the decoder. Boundaries are taken from both sides, at the head sizes as well
 * as at the frame and string limits. A small record family then runs the whole write and read path
 * and shows which code each failing step reports. Frames given to a decoder are named variables,
 * because it keeps a view and the overloads for temporaries are deleted.
 */
#include "peer/cbor/cbor.h"

#include <gtest/gtest.h>

#include <string>
#include "core/testing.h"

namespace cadrem::cbor {
namespace {

using test_support::code_of;

// Stands for a caller's own code; getting it back tells a refused item apart from the codec's own
// errors.
constexpr std::string_view kCode = "TEST_FIELD_INVALID";

// Nothing ties the filler to the length written in the head, so the caller keeps the two equal, as
// with 0x03 0xE8 and 1000.
Bytes concat(Bytes head, size_t filler) {
  head.insert(head.end(), filler, 0xAB);
  return head;
}

TEST(Encoder, UintShortestForm) {
  // The rows straddle each change of form: 23 is the last value inside the initial byte, 255 the
  // last with one extra byte and 65535 the last with two.
  const std::pair<uint32_t, Bytes> cases[] = {
      {0, {0x00}},
      {23, {0x17}},
      {24, {0x18, 0x18}},
      {255, {0x18, 0xFF}},
      {256, {0x19, 0x01, 0x00}},
      {65535, {0x19, 0xFF, 0xFF}},
      {65536, {0x1A, 0x00, 0x01, 0x00, 0x00}},
      {4294967295u, {0x1A, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& [value, want] : cases) {
    Encoder e;
    auto out = e.uint(value).output();
    ASSERT_TRUE(out) << value;
    EXPECT_EQ(*out, want) << value;
    // Reading the bytes back shows that the decoder accepts each shortest form, and done() that it
    // consumed exactly those bytes.
    auto d = new_decoder(*out);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->uint32(kCode), value);
    EXPECT_TRUE(d->done());
  }
}

TEST(Encoder, ArrayAndByteStringHeads) {
  // Only heads are written, since output() does not ask for the items a count announces. 64 is the
  // largest count allowed.
  const std::pair<uint32_t, Bytes> arrays[] = {
      {0, {0x80}}, {23, {0x97}}, {24, {0x98, 0x18}}, {64, {0x98, 0x40}}};
  for (const auto& [count, want] : arrays) {
    Encoder e;
    EXPECT_EQ(*e.array(count).output(), want) << count;
  }
  const std::pair<size_t, Bytes> strings[] = {
      {0, {0x40}}, {23, {0x57}}, {24, {0x58, 0x18}}, {255, {0x58, 0xFF}}, {256, {0x59, 0x01, 0x00}},
  };
  for (const auto& [n, head] : strings) {
    Encoder e;
    auto out = e.bytes(Bytes(n, 0xAB)).output();
    ASSERT_TRUE(out) << n;
    EXPECT_EQ(*out, concat(head, n)) << n;
  }
  // Above 65535 the four-byte length form, with limits raised to allow it.
  Encoder big = new_encoder_with_limits(70000, 70000);
  // Body and five-byte head make 65541 bytes, within the raised limits. With the defaults, bytes()
  // would refuse the string before writing a head.
  auto out = big.bytes(Bytes(65536, 0xAB)).output();
  ASSERT_TRUE(out);
  EXPECT_EQ(Bytes(out->begin(), out->begin() + 5), (Bytes{0x5A, 0x00, 0x01, 0x00, 0x00}));
}

TEST(Encoder, StickyErrorKeepsTheFirstFailure) {
  Encoder e;
  // array(65) is one over the limit and sets the error. The calls after it are valid on their own,
  // yet may neither append nor clear it.
  e.uint(7).array(65).uint(1).bytes(Bytes{1, 2}).array(1);
  EXPECT_EQ(code_of(e.output()), "CBOR_ARRAY_TOO_LARGE");

  Encoder s;
  // Both calls would fail alone, so the code shows which failure was kept.
  s.bytes(Bytes(4097, 0)).array(65).uint(3);
  EXPECT_EQ(code_of(s.output()), "CBOR_BYTE_STRING_TOO_LARGE");

  // A string of exactly the string limit is written; the frame limit then refuses the frame.
  Encoder full_string;
  // The string passes at 4096 bytes, but its three-byte head brings the frame to 4099.
  EXPECT_EQ(code_of(full_string.bytes(Bytes(4096, 0)).output()), "CBOR_FRAME_TOO_LARGE");
}

TEST(Encoder, OutputLimits) {
  EXPECT_EQ(code_of(Encoder().output()), "CBOR_EMPTY");

  // 0x59 0x0F 0xFE + 4094 bytes = 4097 bytes: only output() applies the frame limit.
  Encoder over;
  EXPECT_EQ(code_of(over.bytes(Bytes(4094, 0)).output()), "CBOR_FRAME_TOO_LARGE");
  Encoder exact;
  // 4093 bytes and a three-byte head make exactly 4096, the largest frame the default lets
  // through.
  auto at_limit = exact.bytes(Bytes(4093, 0)).output();
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 4096u);

  // Non-positive limits mean the defaults.
  Encoder zero = new_encoder_with_limits(0, -1);
  // The limit of -1 has to act as 4096 here; taken as an unsigned number it would let these 4097
  // bytes through.
  EXPECT_EQ(code_of(zero.bytes(Bytes(4097, 0)).output()), "CBOR_BYTE_STRING_TOO_LARGE");

  Encoder wide = new_encoder_with_limits(16000, 16000);
  auto frame = wide.bytes(Bytes(15997, 0)).output();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 16000u);
  Encoder wider = new_encoder_with_limits(16000, 16000);
  // 15998 is within the string limit of 16000, but the head makes the frame 16001 bytes.
  EXPECT_EQ(code_of(wider.bytes(Bytes(15998, 0)).output()), "CBOR_FRAME_TOO_LARGE");
}

TEST(Decoder, RefusesEverythingOutsideTheSubset) {
  // The refusals come from two places. Heads such as 0x1B or a truncated 0x19 fail inside head(),
  // whatever type was asked for, while 0x20, 0x60 or 0x40 parse as heads and are refused because
  // uint32() wants major type 0.
  const Bytes cases[] = {
      {0x18, 0x17},                    // 23 in a one-byte argument
      {0x19, 0x00, 0xFF},              // 255 in two bytes
      {0x1A, 0x00, 0x00, 0xFF, 0xFF},  // 65535 in four bytes
      {0x1B, 0, 0, 0, 0, 0, 0, 0, 1},  // 64-bit argument
      {0x1C},
      {0x1D},
      {0x1E},
      {0x1F},                          // reserved, indefinite
      {0x20},                          // negative integer
      {0x60},                          // text string
      {0xA0},                          // map
      {0xC0, 0x00},                    // tag
      {0xF4},                          // false
      {0xFB, 0, 0, 0, 0, 0, 0, 0, 0},  // float
      {0x18},
      {0x19, 0x01},
      {0x1A, 0x00, 0x01, 0x00},  // truncated arguments
      {0x40},                    // a byte string, not an integer
  };
  for (const Bytes& frame : cases) {
    auto d = new_decoder(frame);
    // Opening succeeds for each frame because only its size is tested there; the content is judged
    // at the first read.
    ASSERT_TRUE(d);
    EXPECT_EQ(code_of(d->uint32(kCode)), kCode) << testing::PrintToString(frame);
  }
}

TEST(Decoder, ArrayHeads) {
  // 0x89 is 0x80 plus the 9 asked for below, and 0x98 0x09 spells the same count in a longer form.
  // 0x99 0x01 0x00 is the shortest form of 256, so it passes head() and stops at the limit of 64.
  const std::pair<Bytes, std::string> cases[] = {
      {{0x9F}, std::string(kCode)},              // indefinite
      {{0x99, 0x00, 0x02}, std::string(kCode)},  // non-shortest
      {{0x98, 0x09}, std::string(kCode)},        // non-shortest one-byte count
      {{0x89}, "ok"},
      {{0x88}, std::string(kCode)},            // another count
      {{0x09}, std::string(kCode)},            // not an array
      {{0x98, 0x41}, "CBOR_ARRAY_TOO_LARGE"},  // oversized wins over the expected count
      {{0x99, 0x01, 0x00}, "CBOR_ARRAY_TOO_LARGE"},
  };
  for (const auto& [frame, want] : cases) {
    auto d = new_decoder(frame);
    ASSERT_TRUE(d);
    EXPECT_EQ(code_of(d->array(9, kCode)), want) << testing::PrintToString(frame);
  }
  const Bytes max_array{0x98, 0x40};
  auto d = new_decoder(max_array);
  // The limit itself is accepted, and the head alone is enough because array_length() does not
  // look for the items.
  EXPECT_EQ(d->array_length(kCode), 64u);
}

TEST(Decoder, FrameLimits) {
  // The content is irrelevant here, as opening a decoder reads none of it.
  const Bytes empty, f4096(4096, 0), f4097(4097, 0), f16384(16384, 0), f16385(16385, 0);
  EXPECT_EQ(code_of(new_decoder(empty)), "CBOR_TRUNCATED_OR_OVERSIZED");
  EXPECT_EQ(code_of(new_decoder(f4097)), "CBOR_TRUNCATED_OR_OVERSIZED");
  EXPECT_TRUE(new_decoder(f4096));
  EXPECT_TRUE(new_decoder_with_limits(f16384, 16384, 16016));
  EXPECT_EQ(code_of(new_decoder_with_limits(f16385, 16384, 16016)), "CBOR_TRUNCATED_OR_OVERSIZED");
  EXPECT_EQ(code_of(new_decoder_with_limits(empty, 16384, 16016)), "CBOR_TRUNCATED_OR_OVERSIZED");
}

TEST(Decoder, ByteStrings) {
  // The head announces five bytes, four remain.
  const Bytes truncated{0x45, 1, 2, 3, 4};
  auto short_frame = new_decoder(truncated);
  // A length of 5 is within the caller's bounds and the string limit, so the refusal comes from
  // taking more bytes than the frame has left.
  EXPECT_EQ(code_of(short_frame->bytes_bounded(0, 100, kCode)), kCode);
  // Non-shortest length heads.
  for (const Bytes& frame : {Bytes{0x58, 0x01, 0xAA}, concat({0x59, 0x00, 0x18}, 24)}) {
    // The initializer list lives for the whole loop, as the decoder's view needs. Its lengths are
    // 1, which fits the initial byte, and 24, which fits the one-byte form.
    auto d = new_decoder(frame);
    EXPECT_EQ(code_of(d->bytes_bounded(0, 100, kCode)), kCode);
  }
  // Bounds: [min, max] of the caller.
  const Bytes three{0x43, 1, 2, 3};
  // Both bounds are inclusive: a length of 3 passes as minimum and as maximum, and fails against a
  // minimum of 4 or a maximum of 2.
  const std::tuple<size_t, size_t, std::string> bounds[] = {
      {3, 3, "ok"}, {0, 3, "ok"}, {4, 10, std::string(kCode)}, {0, 2, std::string(kCode)}};
  for (const auto& [min, max, want] : bounds) {
    // Each case gets a new decoder, since a read moves the cursor and a failed one leaves it
    // unspecified.
    auto d = new_decoder(three);
    EXPECT_EQ(code_of(d->bytes_bounded(min, max, kCode)), want) << min << ".." << max;
  }
  const Bytes empty_string{0x40};
  auto empty = new_decoder(empty_string);
  auto v = empty->bytes_bounded(0, 0, kCode);
  // A string of length zero is a successful read with an empty value, so success and emptiness are
  // checked separately.
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty());
  EXPECT_TRUE(empty->done());

  // The decoder's own string limit, at the boundary.
  const Bytes at_limit = concat({0x59, 0x03, 0xE8}, 1000);
  const Bytes over_limit = concat({0x59, 0x03, 0xE9}, 1001);
  auto a = new_decoder_with_limits(at_limit, 4096, 1000);
  // The caller allows 5000 bytes, which leaves the decoder's own limit of 1000 to decide.
  auto got = a->bytes_bounded(0, 5000, kCode);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes(1000, 0xAB));
  auto b = new_decoder_with_limits(over_limit, 4096, 1000);
  // Exceeding the decoder's limit is reported with the caller's code, unlike in the encoder, which
  // has a separate code for it.
  EXPECT_EQ(code_of(b->bytes_bounded(0, 5000, kCode)), kCode);
  // Default limit: 4096 itself fits, with a raised frame limit.
  const Bytes default_max = concat({0x59, 0x10, 0x00}, 4096);
  // With its head the frame is 4099 bytes, so the frame limit has to be raised to open it, while 0
  // keeps the default string limit.
  auto c = new_decoder_with_limits(default_max, 8192, 0);
  EXPECT_TRUE(c->bytes_exact(4096, kCode));
  const Bytes default_over = concat({0x59, 0x10, 0x01}, 4097);
  auto e = new_decoder_with_limits(default_over, 8192, 0);
  EXPECT_EQ(code_of(e->bytes_exact(4097, kCode)), kCode);
}

TEST(Decoder, ExactUintAndTrailingData) {
  // An array of two holding 113 (0x71, above 23 and so behind 0x18) and 1, followed by one stray
  // byte.
  const Bytes frame{0x82, 0x18, 0x71, 0x01, 0x00};
  auto d = new_decoder(frame);
  ASSERT_TRUE(d->array(2, kCode));
  EXPECT_TRUE(d->exact_uint(113, kCode));
  // done() only looks at the cursor and moves nothing, so the next read still meets the second
  // item, 1.
  EXPECT_EQ(code_of(d->done()), "CBOR_TRAILING_DATA");
  EXPECT_EQ(code_of(d->exact_uint(2, "WRONG_VALUE")), "WRONG_VALUE");

  const Bytes one{0x01};
  auto single = new_decoder(one);
  EXPECT_TRUE(single->uint32(kCode));
  EXPECT_EQ(code_of(single->uint32(kCode)), kCode);  // reading past the end
}

// A small family to exercise the record convention: kind 7, {number, label(1..8)}.
struct Sample {
  uint32_t number = 0;
  Bytes label;
};

// The four items are kind, version, number and label. With size_code left empty, an empty or
// oversized frame keeps the codec's own code.
constexpr RecordFormat kSampleFormat{.kind = 7,
                                     .items = 4,
                                     .frame_code = "SAMPLE_FRAME_INVALID",
                                     .version_code = "SAMPLE_VERSION_MISMATCH",
                                     .non_canonical_code = "SAMPLE_NON_CANONICAL"};

// A zero is a well-formed integer that the field reader accepts, so this rule is what refuses it.
Status validate_sample(const Sample& s) {
  if (s.number == 0) return fail("SAMPLE_NUMBER_INVALID");
  return ok();
}

Result<Bytes> write_sample(const Sample& s) {
  CADREM_TRY(validate_sample(s));
  return begin_record(kSampleFormat).uint(s.number).bytes(s.label).output();
}

Result<Sample> read_sample(ByteView frame) {
  // The field reader starts with the cursor on item 2 and has to take number and label in the
  // order write_sample() appends them. The writer is passed too, because read_record() re-encodes
  // the value and compares the result with the frame.
  return read_record(
      frame, kSampleFormat,
      [](Decoder& d) -> Result<Sample> {
        Sample s;
        CADREM_ASSIGN(s.number, d.uint32("SAMPLE_NUMBER_INVALID"));
        CADREM_ASSIGN(s.label, d.bytes_bounded(1, 8, "SAMPLE_LABEL_INVALID"));
        return s;
      },
      validate_sample, write_sample);
}

TEST(Record, ConventionCodesInOrder) {
  auto good = write_sample({.number = 300, .label = to_bytes("ab")});
  ASSERT_TRUE(good);
  // 0x84 opens an array of four, followed by kind 7 and version 1; 300 is 0x012C behind 0x19, and
  // 0x42 heads a string of two bytes.
  EXPECT_EQ(*good, (Bytes{0x84, 0x07, 0x01, 0x19, 0x01, 0x2C, 0x42, 'a', 'b'}));
  auto back = read_sample(*good);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->number, 300u);
  EXPECT_EQ(back->label, to_bytes("ab"));

  Bytes trailing = *good;
  trailing.push_back(0x00);
  // Each row passes the checks that come before its own failure, so the code identifies the step.
  // SAMPLE_NUMBER_INVALID appears twice: once from the field reader for a wrong type, once from
  // the validator for a zero.
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "CBOR_TRUNCATED_OR_OVERSIZED"},
      {{0x83, 0x07, 0x01, 0x01}, "SAMPLE_FRAME_INVALID"},                // count
      {{0x84, 0x08, 0x01, 0x01, 0x41, 'a'}, "SAMPLE_FRAME_INVALID"},     // kind
      {{0x84, 0x07, 0x02, 0x01, 0x41, 'a'}, "SAMPLE_VERSION_MISMATCH"},  // version
      {{0x84, 0x07, 0x01, 0x41, 'a', 0x01}, "SAMPLE_NUMBER_INVALID"},    // field type
      {{0x84, 0x07, 0x01, 0x01, 0x40}, "SAMPLE_LABEL_INVALID"},          // field bound
      {{0x84, 0x07, 0x01, 0x00, 0x41, 'a'}, "SAMPLE_NUMBER_INVALID"},    // validator
      {{0x98, 0x41}, "CBOR_ARRAY_TOO_LARGE"},
      {trailing, "CBOR_TRAILING_DATA"},
  };
  for (const auto& [frame, want] : cases) {
    EXPECT_EQ(code_of(read_sample(frame)), want) << testing::PrintToString(frame);
  }
}

TEST(Record, SizeCodeAndNonCanonicalRewrite) {
  RecordFormat f = kSampleFormat;
  f.size_code = "SAMPLE_FRAME_INVALID";
  f.max_frame_bytes = 8;
  const Bytes nine(9, 0x84), empty;
  // Nine bytes exceed the limit of 8, so the frame is refused on size before its first byte is
  // read, and size_code replaces the codec's code.
  EXPECT_EQ(code_of(open_record(nine, f)), "SAMPLE_FRAME_INVALID");
  EXPECT_EQ(code_of(open_record(empty, f)), "SAMPLE_FRAME_INVALID");

  const Bytes frame{0x01};
  EXPECT_TRUE(check_canonical(frame, Bytes{0x01}, "X_NON_CANONICAL"));
  // A matching prefix is not enough: one extra byte already makes the rewrite different.
  EXPECT_EQ(code_of(check_canonical(frame, Bytes{0x01, 0x00}, "X_NON_CANONICAL")),
            "X_NON_CANONICAL");
  // The writer's own code comes through, so a failed rewrite is not reported as a frame in the
  // wrong form.
  EXPECT_EQ(code_of(check_canonical(frame, fail("WRITER_FAILED"), "X_NON_CANONICAL")),
            "WRITER_FAILED");
}

}  // namespace
}  // namespace cadrem::cbor
