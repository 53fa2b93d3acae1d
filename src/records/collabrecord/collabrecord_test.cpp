/*
 * Checks key derivation and the four-field binding helpers against results built by other means.
 * Derived bytes are compared with an OpenSSL reference or with an HMAC put together by hand, so a
 * shared mistake in the expand code would not cancel out. Bindings go through a CBOR round trip,
 * then through validation and comparison tables in which the expected code shows which rule ran
 * first. Fixtures come from byte patterns with different starts, so a swapped field changes the
 * result.
 */
#include "records/collabrecord/collabrecord.h"

#include <gtest/gtest.h>

#include <utility>

#include "core/testing.h"
#include "records/collabrecord/testing/reference.h"

namespace cadrem::collabrecord {
namespace {

using testing::concat;
using testing::reference_expand_sha512;

// Gives n consecutive byte values from start, wrapping past 255. Grant ids that start at 1 and
// lane ids that start at 40 share no value at 16 bytes, so mixing them up shows.
Bytes pattern(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

TEST(CollabRecord, ExpandMatchesOpenSslAcrossBlockBoundaries) {
  const Bytes prk = pattern(32, 0x10);
  const Bytes info = pattern(70, 0x80);
  // SHA-512 yields 64 bytes a block: 63 and 64 fit in one, 65 needs a second and 130 a third. 44
  // is the length the record derivation uses.
  for (size_t length : {1u, 44u, 63u, 64u, 65u, 130u}) {
    auto ours = crypto::hkdf_expand_sha512(prk, info, length);
    // A failed result must end the test here, because the next line dereferences it.
    ASSERT_TRUE(ours);
    EXPECT_EQ(Bytes(ours->view().begin(), ours->view().end()),
              reference_expand_sha512(prk, info, length))
        << length;
  }
}

TEST(CollabRecord, DerivationVariantsDifferOnlyInRootAndInfo) {
  const std::string_view label = "CadremFeature/collab.annotation.v1/E2EE-v1";
  const Bytes aad = pattern(20, 0x30);

  const Bytes root32 = pattern(32, 0x01);
  auto derived = derive_key_material(Derivation::kLengthPrefixed, root32, label, aad);
  ASSERT_TRUE(derived);
  KeyMaterial& prefixed = *derived;
  const Bytes prefixed_info = concat({Bytes{0x00, 0x2C}, as_bytes(label), aad});
  EXPECT_EQ(prefixed.labeled_info, prefixed_info);
  // The 44 bytes split into a 32-byte key (offsets 0 to 31) and a 12-byte nonce (offsets 32 to
  // 43).
  const Bytes okm = reference_expand_sha512(root32, prefixed_info, 44);
  EXPECT_EQ(Bytes(prefixed.key.view().begin(), prefixed.key.view().end()),
            Bytes(okm.begin(), okm.begin() + 32));
  EXPECT_EQ(Bytes(prefixed.nonce.view().begin(), prefixed.nonce.view().end()),
            Bytes(okm.begin() + 32, okm.end()));

  // The one-block variant is a single HMAC-SHA-512 over label || AAD || 0x01 under a 64-byte root.
  const Bytes root64 = pattern(64, 0x40);
  auto derived_one = derive_key_material(Derivation::kOneBlock, root64, label, aad);
  ASSERT_TRUE(derived_one);
  KeyMaterial& one = *derived_one;
  EXPECT_EQ(one.labeled_info, concat({as_bytes(label), aad}));
  // HMAC-SHA-512 returns 64 bytes; offsets 0 to 43 are compared below and the last 20 go unused.
  const crypto::Digest512 block =
      crypto::hmac_sha512(root64, concat({as_bytes(label), aad, Bytes{0x01}}));
  EXPECT_EQ(Bytes(one.key.view().begin(), one.key.view().end()),
            Bytes(block.begin(), block.begin() + 32));
  EXPECT_EQ(Bytes(one.nonce.view().begin(), one.nonce.view().end()),
            Bytes(block.begin() + 32, block.begin() + 44));

  // Wiping must overwrite in place: key and nonce are expected to keep their 32 and 12 bytes, all
  // zero, rather than become empty.
  one.zero();
  EXPECT_EQ(one.key, SecretBytes(Bytes(32, 0)));
  EXPECT_EQ(one.nonce, SecretBytes(Bytes(12, 0)));
  EXPECT_EQ(one.labeled_info, Bytes(one.labeled_info.size(), 0));
}

// A context that carries the four fields itself, as the diagnostic families' do.
struct FlatContext {
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};
  uint32_t direction = 0;
  Bytes resource_id{};
};

// Only the codes that the binding tests expect are filled in. nonzero_generation is not named
// here, so it keeps its default, under which generation 0 passes.
constexpr Codes kBindingCodes{
    .generation_invalid = "GENERATION_INVALID",
    .grant_id_invalid = "GRANT_ID_INVALID",
    .lane_id_invalid = "LANE_ID_INVALID",
    .direction_invalid = "DIRECTION_INVALID",
    .root_key_invalid = {},
    .sender_closed = {},
    .receiver_closed = {},
    .exhausted = {},
    .replayed = {},
    .gap = {},
    .generation_mismatch = "GENERATION_MISMATCH",
    .grant_mismatch = "GRANT_MISMATCH",
    .lane_mismatch = "LANE_MISMATCH",
    .direction_mismatch = "DIRECTION_MISMATCH",
    .authentication_failed = {},
    .payload_digest_mismatch = {},
    .binding_mismatch = {},
    .ciphertext_length_invalid = {},
    .plaintext_too_large = {},
};

using test_support::code_of;

// The four items read back from an array written by write_binding or by hand.
Result<Binding> read_back(const cbor::Encoder& e) {
  CADREM_ASSIGN(Bytes bytes, e.output());
  CADREM_ASSIGN(cbor::Decoder d, cbor::new_decoder_with_limits(bytes, 0, 0));
  // read_binding takes only the four items, so the array header has to be consumed first.
  CADREM_TRY(d.array(4, "ARRAY"));
  return read_binding(d, kBindingCodes);
}

TEST(CollabRecordBinding, ReadsBackWhatItWritesAndRefusesShortIdentifiers) {
  const Binding b{
      .generation = 7, .grant_id = pattern(16, 1), .lane_id = pattern(16, 40), .direction = 2};
  cbor::Encoder e;
  // write_binding adds the items without a header, so the caller opens the array, which also lets
  // a larger record embed them.
  e.array(4);
  write_binding(e, b);
  auto back = read_back(e);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);

  cbor::Encoder short_lane;
  // Only the lane id is off, at 15 bytes instead of 16, so its code must come from the length
  // check on reading.
  short_lane.array(4).uint(7).bytes(pattern(16, 1)).bytes(pattern(15, 40)).uint(2);
  EXPECT_EQ(code_of(read_back(short_lane)), "LANE_ID_INVALID");
}

TEST(CollabRecordBinding, ValidationAndComparisonOrder) {
  const Binding good{
      .generation = 7, .grant_id = pattern(16, 1), .lane_id = pattern(16, 40), .direction = 2};
  // Same codes as above, but generation 0 is now refused; this drives the third column of the
  // table.
  Codes refusing_zero = kBindingCodes;
  refusing_zero.nonzero_generation = true;
  // Each case edits its own copy of the good binding, so changes do not carry over from one row to
  // the next.
  auto with = [&](auto change) {
    Binding b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* name;
    Binding binding;
    // Expected codes of validate_binding, of validate_binding_ids, and of validate_binding_ids
    // with generation 0 refused. Direction 3 fails only in the first column, since the id check
    // does not look at direction.
    std::string_view all, ids, ids_refusing_zero;
  } cases[] = {
      {"good", good, "ok", "ok", "ok"},
      {"generation 0", with([](Binding& b) { b.generation = 0; }), "ok", "ok",
       "GENERATION_INVALID"},
      {"direction 3", with([](Binding& b) { b.direction = 3; }), "DIRECTION_INVALID", "ok", "ok"},
      // The first rule that fails decides.
      {"grant and direction", with([](Binding& b) {
         // A 15-byte grant id together with direction 0 must report the grant, in all three
         // columns.
         b.grant_id.pop_back();
         b.direction = 0;
       }),
       "GRANT_ID_INVALID", "GRANT_ID_INVALID", "GRANT_ID_INVALID"},
      {"lane 17", with([](Binding& b) { b.lane_id.push_back(0); }), "LANE_ID_INVALID",
       "LANE_ID_INVALID", "LANE_ID_INVALID"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(validate_binding(c.binding, kBindingCodes)), c.all) << c.name;
    EXPECT_EQ(code_of(validate_binding_ids(c.binding, kBindingCodes)), c.ids) << c.name;
    EXPECT_EQ(code_of(validate_binding_ids(c.binding, refusing_zero)), c.ids_refusing_zero)
        << c.name;
  }

  // The expected side may be a flat context; its other fields play no part.
  const FlatContext flat{.generation = 7,
                         .grant_id = good.grant_id,
                         .lane_id = good.lane_id,
                         .direction = 2,
                         .resource_id = pattern(16, 90)};
  // The first argument is the binding received and the second the one expected; binding_of accepts
  // either struct.
  EXPECT_EQ(code_of(check_binding(binding_of(good), binding_of(flat), kBindingCodes)), "ok");
  EXPECT_EQ(copy_binding(flat), good);
  // Comparison reports a mismatch and not an invalid field: the lane id cut to 15 bytes gives
  // LANE_MISMATCH, not LANE_ID_INVALID.
  const std::pair<Binding, std::string_view> mismatches[] = {
      {with([](Binding& b) { b.generation = 8; }), "GENERATION_MISMATCH"},
      {with([](Binding& b) { b.grant_id[15] ^= 1; }), "GRANT_MISMATCH"},
      {with([](Binding& b) { b.lane_id.pop_back(); }), "LANE_MISMATCH"},
      {with([](Binding& b) { b.direction = 1; }), "DIRECTION_MISMATCH"},
      {with([](Binding& b) {
         // Lane and direction both differ, and the lane code wins because it is compared first.
         b.lane_id[0] ^= 1;
         b.direction = 1;
       }),
       "LANE_MISMATCH"},
  };
  for (const auto& [got, code] : mismatches) {
    EXPECT_EQ(code_of(check_binding(binding_of(got), binding_of(flat), kBindingCodes)), code);
  }
}

}  // namespace
}  // namespace cadrem::collabrecord
