/*
 * Checks the grant rules mostly at their edges, setting the longest or latest value that passes
 * against the next one that fails. Times are plain numbers handed to the functions, so no clock is
 * involved. Most tests walk a table and print the failing entry.
 */
#include "pairing/savedconnection/grant.h"

#include <gtest/gtest.h>

#include <string>

#include "pairing/savedconnection/errors.h"

namespace cadrem::savedconnection {
namespace {

TEST(Grant, ExpiryChoices) {
  constexpr int64_t t = 1'700'000'000;
  struct Case {
    const char* value;
    int64_t want;
  } ok[] = {{"1h", t + 3'600},   {"1d", t + 86'400},     {"72h", t + 259'200},
            {"7d", t + 604'800}, {"30d", t + 2'592'000}, {"permanent", 0}};
  for (const auto& c : ok) EXPECT_EQ(expiry(c.value, t), c.want) << c.value;
  // The match is exact: no trimming, no case folding and no other numbers of days.
  for (const char* bad : {"2d", "1H", "", " 1h", "Permanent"})
    EXPECT_TRUE(expiry(bad, t).error().is(kErrStore)) << bad;
}

TEST(Grant, StoredEndpointKeepsCredentialsOut) {
  // Up to its first colon this reads as a scheme, "screen.v2", and the JSON behind it is opaque,
  // so only the search of the whole text applies.
  const std::string screen =
      R"(screen.v2:{"minutes":30,"source":"primary","options":{"hdr":false}})";
  const char* accepted[] = {
      screen.c_str(),
      "ssh",
      "https://example.test/path/token/x",  // "token" outside the query and fragment
      "tokenizer",
      "mailto:someone@example.test",  // opaque: no user information
      "127.0.0.1:22",                 // not a URL (colon in the first segment)
      "http://host:bad/?token=1",     // not a URL (bad port): only the plain word rule
      "caf\xc3\xa9",
  };
  for (const char* e : accepted) EXPECT_TRUE(valid_stored_endpoint(e)) << e;

  const std::string long_endpoint(4097, 'a');
  // In the JSON entry the question mark starts a query even though the text is opaque, so "token"
  // is refused there. The U+0085 entry is split in two literals because the "b" would otherwise be
  // read as part of the hex escape.
  const char* refused[] = {
      "",
      "my PassWord here",
      "x-api_key-y",
      "https://user@example.test/",
      "https://user:pw@example.test/",
      "//user@example.test/x",
      "https://example.test/?Token=abc",
      "https://example.test/#access%5ftoken",  // the fragment is read unescaped
      "screen.v2:{\"a\":\"?token\"}",
      "a\tb",
      "a\xc2\x85"
      "b",  // U+0085 inside
      " ssh",
      "ssh\xe3\x80\x80",    // trailing U+3000
      "coo\xe2\x84\xaaie",  // Kelvin sign lower-cases to k
      "\xff",
      long_endpoint.c_str(),
  };
  for (const char* e : refused) EXPECT_FALSE(valid_stored_endpoint(e)) << e;
  EXPECT_TRUE(valid_stored_endpoint(std::string(4096, 'a')));
}

TEST(Grant, TextRules) {
  EXPECT_TRUE(valid_grant_name(""));
  EXPECT_TRUE(valid_grant_name(std::string(80, 'n')));
  EXPECT_TRUE(valid_grant_name("Laptop \xc3\xa9"));
  // The explicit length keeps the text after the NUL. The last two are a leading no-break space
  // and a UTF-8 sequence cut short.
  for (std::string bad : {std::string(81, 'n'), std::string("name "), std::string(" name"),
                          std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                          std::string("\xc2\xa0name"), std::string("\xc3")})
    EXPECT_FALSE(valid_grant_name(bad)) << bad;

  EXPECT_TRUE(valid_feature("screen"));
  EXPECT_TRUE(valid_feature(std::string(128, 'f')));
  for (std::string bad : {std::string(), std::string(129, 'f'), std::string("a\nb"),
                          std::string("a\0", 2), std::string("\xc3")})
    EXPECT_FALSE(valid_feature(bad));

  EXPECT_TRUE(valid_endpoint(""));
  EXPECT_TRUE(valid_endpoint(std::string(4096, 'e')));
  EXPECT_FALSE(valid_endpoint(std::string(4097, 'e')));
  EXPECT_FALSE(valid_endpoint(std::string("a\0", 2)));

  // 32 digits in mixed case pass; then come 31 digits, 33 digits, and 32 characters ending in "g".
  EXPECT_TRUE(valid_grant_id("0123456789abcdefABCDEF0123456789"));
  EXPECT_FALSE(valid_grant_id("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(valid_grant_id("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(valid_grant_id("0123456789abcdef0123456789abcdeg"));

  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\xe2\x80\x83"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Grant, ExpiredAndPending) {
  Grant g;
  g.created_at = 1000;
  g.expires_at = 2000;
  EXPECT_FALSE(grant_expired(g, 1999));
  EXPECT_TRUE(grant_expired(g, 2000));
  g.expires_at = 0;
  // An expiry of 0 holds at the largest possible time, as long as the grant is not pending.
  EXPECT_FALSE(grant_expired(g, INT64_MAX));
  // A pending grant gives up after the pending lifetime even when meant to be permanent.
  g.pending = true;
  EXPECT_FALSE(grant_expired(g, 1000 + kPendingLifetime - 1));
  EXPECT_TRUE(grant_expired(g, 1000 + kPendingLifetime));
  // At 1500 the pending limit is far off, so the pause alone must refuse the grant.
  g.paused = true;
  EXPECT_FALSE(grant_allowed(g, 1500));
}

TEST(Grant, ValidateGrantForTheProtocols) {
  // A grant that passes every rule, so each change below breaks just one. Its creation time of 10
  // lets the last case set an equal expiry, which is refused because expiry must be later.
  auto base = [] {
    Grant g;
    g.id = std::string(32, 'a');
    g.feature = "screen";
    g.action = "join";
    g.peer_public_key = SecretBytes(32);
    g.secret = SecretBytes(32);
    g.created_at = 10;
    return g;
  };
  EXPECT_TRUE(validate_grant(base()));
  std::vector<std::function<void(Grant&)>> spoil = {
      [](Grant& g) { g.id.pop_back(); },     [](Grant& g) { g.feature.clear(); },
      [](Grant& g) { g.action = "Join"; },   [](Grant& g) { g.endpoint = std::string(4097, 'e'); },
      [](Grant& g) { g.secret.resize(31); }, [](Grant& g) { g.peer_public_key.resize(33); },
      [](Grant& g) { g.created_at = 0; },    [](Grant& g) { g.expires_at = -1; },
      [](Grant& g) { g.expires_at = 10; },
  };
  for (size_t i = 0; i < spoil.size(); ++i) {
    Grant g = base();
    spoil[i](g);
    EXPECT_TRUE(validate_grant(g).error().is(kErrInvalidGrant)) << i;
  }
}

}  // namespace
}  // namespace cadrem::savedconnection
