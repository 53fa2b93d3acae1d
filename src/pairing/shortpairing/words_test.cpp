/*
 * Exercises the word, code and identifier helpers: the embedded list, normalisation and the two
 * hashes built on it, random generation, strict base64, and the mode and persistence checks. Fixed
 * digests pin the list and both derivations, so a change in case folding, separators or labels
 * shows up as a mismatch. Generated values are fed back through the validators that have to accept
 * them.
 */
#include "pairing/shortpairing/words.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "crypto/crypto.h"

namespace cadrem::shortpairing {
namespace {

TEST(Words, EmbeddedListIsThePublishedOne) {
  auto words = dictionary();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  // The expected digest covers words ended by LF alone while the embedded text uses CR LF, so the
  // lines are rebuilt from dictionary() before hashing.
  std::string joined;
  for (std::string_view w : words) {
    EXPECT_GE(w.size(), 3u);
    EXPECT_LE(w.size(), 8u);
    EXPECT_EQ(w.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string_view::npos) << w;
    joined.append(w);
    joined.push_back('\n');
  }
  // SHA-256 of the published english.txt (one word per line).
  EXPECT_EQ(hex_encode(crypto::sha256(as_bytes(joined))),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  EXPECT_TRUE(kEnglishWordList.starts_with("abandon\r\nability\r\n"));
  EXPECT_TRUE(kEnglishWordList.ends_with("zone\r\nzoo\r\n"));
}

TEST(Words, NormalisationAndDerivations) {
  const std::string messy = "  ABANDON\tability   Able \n";
  auto n = normalize_words(messy);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, "abandon ability able");
  // Unicode white space separates too (U+3000 IDEOGRAPHIC SPACE, U+00A0).
  EXPECT_EQ(*normalize_words("abandon\u3000ability\u00a0able"), "abandon ability able");

  auto l1 = locator_secret(messy);
  auto l2 = locator_secret("abandon ability able");
  ASSERT_TRUE(l1 && l2);
  EXPECT_EQ(*l1, *l2);
  EXPECT_EQ(hex_encode(*l1), "8a3f8f66f08907cfa9f4e0fb36f616343c42bf33d572397048595e69dc20dd9a");
  // exchange_key() expects words that are already canonical, so it is given *n and not the messy
  // text.
  SecretBytes k = exchange_key(*n);
  EXPECT_EQ(hex_encode(k), "92ef698796cdffb3317e1fd592410e7cd1802cf41c81907ddc9c515f8eaec8a3");
  // Both hashes cover the same words and differ by label; with one shared label the link secret
  // would equal the exchange key.
  EXPECT_NE(k, *l1);
}

TEST(Words, Refusals) {
  // The words take 20 bytes, so 109 spaces make 129, one over the limit. The surplus is only white
  // space, which shows that the limit applies to the typed text before collapsing.
  std::string long_valid = "abandon ability able" + std::string(109, ' ');
  ASSERT_EQ(long_valid.size(), 129u);
  for (std::string bad :
       {std::string("abandon ability"), std::string("abandon ability able about"),
        std::string("abandon abil1ty able"), std::string("abandon abilité able"),
        std::string("abandon abil-ity able"), std::string("abandon ability zzzz"), std::string(""),
        std::string("   "), std::string("abandon\xff ability able"), long_valid}) {
    auto r = normalize_words(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), kWordsInvalid);
    EXPECT_EQ(locator_secret(bad).error().text(), kWordsInvalid);
  }
  // 128 bytes is still fine.
  EXPECT_TRUE(normalize_words(long_valid.substr(0, 128)));
  // The shape check alone does not consult the list.
  EXPECT_EQ(*normalized("Zzzz yyy XX"), "zzzz yyy xx");
}

TEST(Words, GeneratedWordsCodesAndIds) {
  // The draws are random, so several rounds are sampled. Equality with the normalised form shows
  // that generated words are already canonical.
  for (int i = 0; i < 64; ++i) {
    auto w = generate_words();
    ASSERT_TRUE(w);
    auto n = normalize_words(*w);
    ASSERT_TRUE(n) << *w;
    EXPECT_EQ(*n, *w);

    auto code = random_code();
    ASSERT_TRUE(code);
    EXPECT_TRUE(code_valid(*code)) << *code;

    auto id = random_id();
    ASSERT_TRUE(id);
    EXPECT_TRUE(id_valid(*id)) << *id;
  }
  // The last entry is four Arabic-Indic digits: decimal digits in Unicode, but not the ASCII ones
  // a code is made of.
  for (const char* bad : {"123", "12345", "12a4", "", "١٢٣٤"}) EXPECT_FALSE(code_valid(bad)) << bad;
  for (const char* bad :
       {"AAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAA=", "AAAAAAAAAAAAAAA+"})
    EXPECT_FALSE(id_valid(bad)) << bad;
}

TEST(Words, DecodeIsCanonical) {
  // The 22nd character carries two data bits and four zero bits: 0xab ends in 11, giving 110000,
  // which is "w". The "s" tried below is 101100, so its spare bits are not zero.
  const Bytes b16(16, 0xab);
  std::string enc = encode(b16);
  ASSERT_EQ(enc.size(), 22u);
  EXPECT_TRUE(decode(enc, 16));
  EXPECT_TRUE(decode(enc, -1));
  // Padding, non-zero unused bits, a line break, an impossible length.
  for (std::string bad : {enc + "=", enc.substr(0, 21) + "s", enc + "\n", enc.substr(0, 21)}) {
    auto r = decode(bad, -1);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), kEncodingInvalid) << bad;
  }
  EXPECT_EQ(decode(enc, 15).error().text(), kEncodingInvalid);
}

TEST(Words, PersistenceIntent) {
  // Without a request the expiry has to be zero; with one, zero is accepted and a negative value
  // is not.
  struct Case {
    PersistenceIntent intent;
    bool ok;
  } cases[] = {{{false, 0}, true},  {{true, 0}, true},   {{true, 1893456000}, true},
               {{false, 5}, false}, {{true, -1}, false}, {{false, -1}, false}};
  for (const Case& c : cases) {
    auto st = validate_persistence_intent(c.intent);
    EXPECT_EQ(st.has_value(), c.ok) << c.intent.requested << " " << c.intent.expires_at;
    if (!c.ok) {
      EXPECT_EQ(st.error().text(), kDurableInvalid);
    }
  }
  for (const char* m :
       {"message", "transfer", "voice", "ssh", "tunnel", "collaboration", "screen", "remote"}) {
    EXPECT_TRUE(mode_valid(m));
  }
  EXPECT_FALSE(mode_valid("video"));
  // Mode names are matched by case, unlike typed words, which are lower-cased first.
  EXPECT_FALSE(mode_valid("Screen"));
}

}  // namespace
}  // namespace cadrem::shortpairing
