/*
 * Pins down the query half of url.h: what parse_query accepts and refuses, how encode_query orders
 * and escapes, and that the two undo each other.
 */
#include "peer/rendezvous/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/testing.h"

namespace cadrem::rendezvous {
namespace {

using test_support::code_of;

TEST(Query, ReadsPairsInOrderDecodingEachValueOnce) {
  // One input holds the odd cases: an empty piece, a repeated key, a key without "=", an empty
  // key, and "%2531", which a second decoding would turn into "1".
  auto pairs = parse_query("b=2&a=x+y%21&&a=%2531&flag&=v");
  ASSERT_TRUE(pairs) << pairs.error().text();
  const std::vector<QueryPair> want = {
      {"b", "2"}, {"a", "x y!"}, {"a", "%31"}, {"flag", ""}, {"", "v"}};
  EXPECT_EQ(*pairs, want);
  EXPECT_EQ(query_values(*pairs, "a"), (std::vector<std::string>{"x y!", "%31"}));
  EXPECT_TRUE(query_values(*pairs, "missing").empty());
  EXPECT_TRUE(parse_query("")->empty());
}

TEST(Query, RefusesBrokenEscapesAndSemicolons) {
  // The escapes fail for no digits, one digit, non-hex digits, and a bad digit in a key.
  for (std::string_view q : {"a=%", "a=%4", "a=%zz", "%g1=1", "a=1;b=2"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(code_of(parse_query(q)), kUrlInvalid);
  }
}

TEST(Query, WritesKeysSortedAndEscaped) {
  EXPECT_EQ(
      encode_query({{"remember", "1"}, {"inviteExpires", "1700000300000"}, {"mode", "a b&c"}}),
      "inviteExpires=1700000300000&mode=a+b%26c&remember=1");
  EXPECT_EQ(encode_query({{"k", "2"}, {"k", "1"}}), "k=2&k=1");
  EXPECT_EQ(encode_query({}), "");
  // What the writer makes, the reader reads back.
  const std::vector<QueryPair> odd = {{"a~b", "%+=&/\xff"}};
  EXPECT_EQ(*parse_query(encode_query(odd)), odd);
}

}  // namespace
}  // namespace cadrem::rendezvous
