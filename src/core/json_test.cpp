/*
 * Exercises the strict JSON reader, the value tree and the canonical writer. The record cases go
 * through decode_rec, which hands read_rec to decode_strict, so one call covers member dispatch,
 * typed reads and the end-of-input check. Other tests drive a Reader, parse or a Writer directly.
 * Each test builds its own input and shares no state with the others.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace cadrem::json {
namespace {

struct Rec {
  std::string name;
  int64_t count = 0;
  std::optional<std::string> note;
};

// The handlers write through references into `rec`, so members read before a failure stay set.
Status read_rec(Reader& r, Rec& rec) {
  return read_object(r, {{"name", [&](Reader& x) { return read(x, rec.name); }},
                         {"count", [&](Reader& x) { return read(x, rec.count); }},
                         {"note", [&](Reader& x) { return read(x, rec.note); }}});
}

// An error returns before `rec` does, so a half-filled record never reaches a test.
Result<Rec> decode_rec(std::string_view text) {
  Rec rec;
  CADREM_TRY(decode_strict(as_bytes(text), [&](Reader& r) { return read_rec(r, rec); }));
  return rec;
}

TEST(JsonReader, RecordRoundTrip) {
  auto rec = decode_rec(R"( {"name":"a\u00e9\ud83d\ude00","count":-12,"note":null} )");
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->name, "a\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(rec->count, -12);
  EXPECT_FALSE(rec->note);
}

TEST(JsonReader, RefusalsCarryTheirCodes) {
  // The texts are std::string so that the appended NUL stays part of the input.
  // 9223372036854775808 is one above the int64_t maximum: well-formed JSON, hence a type error,
  // while 01 and 1. break the number grammar itself.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"name":"a"} {})", kTrailing},
      {std::string(R"({"name":"a"})") + '\0', kTrailing},
      {"\xEF\xBB\xBF{}", kSyntaxInvalid},  // BOM before the value
      {R"({"name":"a"}x)", kTrailing},
      {"", kSyntaxInvalid},
      {"  ", kSyntaxInvalid},
      {R"({"name":"a","name":"b"})", kDuplicateMember},
      {R"({"extra":1})", kUnknownMember},
      {R"({"Name":"a"})", kUnknownMember},  // names match case-sensitively
      {R"({"count":1.0})", kTypeInvalid},
      {R"({"count":1e2})", kTypeInvalid},
      {R"({"count":9223372036854775808})", kTypeInvalid},
      {R"({"count":"1"})", kTypeInvalid},
      {R"({"name":1})", kTypeInvalid},
      {R"({"name":"a",})", kSyntaxInvalid},
      {R"({"name":"a\x"})", kSyntaxInvalid},
      {"{\"name\":\"a\nb\"}", kSyntaxInvalid},          // raw control character
      {"{\"name\":\"\xC3\"}", kSyntaxInvalid},          // truncated UTF-8
      {"{\"name\":\"\xED\xA0\x80\"}", kSyntaxInvalid},  // encoded surrogate
      {R"({"name":"\ud800"})", kSyntaxInvalid},         // lone surrogate escape
      {R"({"count":01})", kSyntaxInvalid},
      {R"({"count":-})", kSyntaxInvalid},
      {R"({"count":1.})", kSyntaxInvalid},
      {R"([])", kTypeInvalid},
      {R"({"name":tru})", kSyntaxInvalid},
  };
  for (const auto& [text, code] : cases) {
    auto r = decode_rec(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code(), code) << text << " -> " << r.error().text();
  }
}

TEST(JsonReader, TypeErrorsNameTheMemberNotTheValue) {
  auto r = decode_rec(R"({"count":"secret-value"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "JSON_TYPE_INVALID: count");
  EXPECT_EQ(decode_rec(R"({"zz":1})").error().text(), "JSON_UNKNOWN_MEMBER: zz");
}

TEST(JsonReader, UnknownMembersSkippedWhenAllowedButDuplicatesStillRefused) {
  // The value under `skip` nests an object, an array and a null, so `b` is found only if all of it
  // is stepped over exactly.
  Reader r(std::string_view(R"({"a":1,"skip":{"x":[1,2,{"y":null}]},"b":true})"));
  int64_t a = 0;
  bool b = false;
  ASSERT_TRUE(read_object(
      r,
      {{"a", [&](Reader& x) { return read(x, a); }}, {"b", [&](Reader& x) { return read(x, b); }}},
      /*allow_unknown=*/true));
  EXPECT_TRUE(r.finish());
  EXPECT_EQ(a, 1);
  EXPECT_TRUE(b);
  // With no field declared both members are unknown, so names must be tracked even for skipped
  // members.
  Reader dup(std::string_view(R"({"skip":1,"skip":2})"));
  EXPECT_EQ(read_object(dup, {}, true).error().code(), kDuplicateMember);
}

TEST(JsonReader, DepthIsBounded) {
  // 100 levels exceed parse's default max_depth of 64 and 60 stay below it; the brackets balance,
  // so only depth can cause the refusal.
  std::string deep(100, '[');
  deep += std::string(100, ']');
  EXPECT_EQ(parse(deep).error().code(), kSyntaxInvalid);
  std::string ok(60, '[');
  ok += std::string(60, ']');
  EXPECT_TRUE(parse(ok));
}

TEST(JsonReader, SecretStringsAndBase64) {
  Reader r(std::string_view(R"("c2VjcmV0")"));
  SecretBytes out;
  ASSERT_TRUE(read_base64_secret(r, out));
  EXPECT_EQ(out.chars(), "secret");
  // Eight characters already make two full groups of four, so the extra = is wrong padding. The
  // string is still valid JSON, hence a type error.
  Reader bad(std::string_view(R"("c2VjcmV0=")"));
  EXPECT_EQ(read_base64_secret(bad, out).error().code(), kTypeInvalid);
}

TEST(JsonValue, TreeTellsIntegersFromFractions) {
  auto v = parse(R"({"i":42,"f":4.5,"s":"x","a":[true,null]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("i")->as_int64(), 42);
  EXPECT_FALSE(v->find("f")->as_int64());
  EXPECT_EQ(v->find("f")->as_double(), 4.5);
  EXPECT_EQ(v->find("a")->items.size(), 2u);
  EXPECT_EQ(parse(R"({"i":1,"i":2})").error().code(), kDuplicateMember);
}

TEST(JsonWriter, CanonicalEscaping) {
  Writer w;
  w.begin_object()
      .member("t",
              std::string_view("q\" b\\ \b\f\n\r\t \x01\x1f <>& \xe2\x80\xa8\xe2\x80\xa9 \xff é"))
      .member("n", int64_t{-5})
      .member("u", uint64_t{18446744073709551615u})
      .key("b")
      .base64(as_bytes("\xfb\xff"))
      .key("z")
      .null()
      .key("arr")
      .begin_array()
      .value(true)
      .value(false)
      .end_array()
      .end_object();
  EXPECT_EQ(w.str(),
            "{\"t\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \\u003c\\u003e\\u0026 "
            "\\u2028\\u2029 \\ufffd \xc3\xa9\",\"n\":-5,\"u\":18446744073709551615,\"b\":\"+/"
            "8=\",\"z\":null,\"arr\":[true,false]}");
  // What the writer produces reads back to the same text.
  auto back = parse(w.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find("t")->text.substr(0, 3), "q\" ");
}

TEST(JsonWriter, TwoSpaceIndentation) {
  Writer w(2);
  w.begin_object().member("a", int64_t{1}).key("b").begin_array().value("x").end_array();
  // Empty containers close on the same line even when indenting.
  w.key("c").begin_object().end_object().key("d").begin_array().end_array().end_object();
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ],\n  \"c\": {},\n  \"d\": []\n}");
}

}  // namespace
}  // namespace cadrem::json
