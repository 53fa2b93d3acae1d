/*
 * Checks the encoders and the strict decoders against fixed texts and by round trip, and then how
 * SecretBytes moves, clones and shrinks. The refusal lists hold texts that a lenient decoder might
 * accept.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/secret_bytes.h"

namespace cadrem {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, enc] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), enc);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(to_string(*dec), plain);
  }
}

TEST(Base64, StrictStandardRefusals) {
  // Covers missing or short padding, unused bits that are not zero ("Zh==", "Zm9="), white space,
  // the URL-safe characters and '=' before the end.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v",
                          "Zg==Zg==", "=Zg="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Base64Url, CanonicalUnpadded) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  // The lengths cover all three remainders modulo 3, so both short tails and the full group are
  // run.
  for (size_t n : {0, 1, 2, 3, 12, 16, 32, 255}) {
    ByteView v(all.data(), n);
    std::string enc = base64url_encode(v);
    EXPECT_EQ(enc.size(), base64url_length(n));
    auto dec = base64url_decode(enc);
    ASSERT_TRUE(dec);
    EXPECT_TRUE(equal_bytes(*dec, v));
  }
  // The 16 bits split into 62, 63 and 60 (four bits and two zero bits), which are '-', '_' and
  // '8'.
  EXPECT_EQ(base64url_encode(Bytes{0xfb, 0xff}), "-_8");
  // Non-zero unused bits, padding, the standard alphabet, line breaks and impossible lengths.
  for (const char* bad : {"AB", "-_9", "Zg==", "Zg=", "+/8", "Zm9v\r\n", "Z", "Zm9vY"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
  SecretBytes s;
  EXPECT_TRUE(base64url_decode_secret("Zm9v", s));
  EXPECT_EQ(s.chars(), "foo");
  // The last character, '9', is 61 and ends in the bits 01, so the refusal comes after two bytes
  // were written. The next check shows that they are gone.
  EXPECT_FALSE(base64url_decode_secret("Zm9", s));
  EXPECT_TRUE(s.empty());
}

TEST(Hex, RoundTripAndStrictness) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*hex_decode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(hex_decode("00ABff", /*lower_only=*/true));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(SecretBytes, MoveLeavesSourceEmptyAndCloneIsExplicit) {
  SecretBytes a = SecretBytes::from_string("key");
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  SecretBytes c = b.clone();
  EXPECT_EQ(b, c);
  c.resize(1);
  EXPECT_EQ(c.chars(), "k");
}

}  // namespace
}  // namespace cadrem
