#include "records/collabrecord/collabrecord.h"

#include <gtest/gtest.h>

#include "records/collabrecord/testing/reference.h"

namespace cadrem::collabrecord {
namespace {

using testing::concat;
using testing::reference_expand_sha512;

Bytes pattern(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

TEST(CollabRecord, ExpandMatchesOpenSslAcrossBlockBoundaries) {
  const Bytes prk = pattern(32, 0x10);
  const Bytes info = pattern(70, 0x80);
  for (size_t length : {1u, 44u, 63u, 64u, 65u, 130u}) {
    auto ours = crypto::hkdf_expand_sha512(prk, info, length);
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
  const crypto::Digest512 block =
      crypto::hmac_sha512(root64, concat({as_bytes(label), aad, Bytes{0x01}}));
  EXPECT_EQ(Bytes(one.key.view().begin(), one.key.view().end()),
            Bytes(block.begin(), block.begin() + 32));
  EXPECT_EQ(Bytes(one.nonce.view().begin(), one.nonce.view().end()),
            Bytes(block.begin() + 32, block.begin() + 44));

  one.zero();
  EXPECT_EQ(one.key, SecretBytes(Bytes(32, 0)));
  EXPECT_EQ(one.nonce, SecretBytes(Bytes(12, 0)));
  EXPECT_EQ(one.labeled_info, Bytes(one.labeled_info.size(), 0));
}

}  // namespace
}  // namespace cadrem::collabrecord
