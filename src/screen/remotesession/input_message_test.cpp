/*
 * Covers the JSON decoder's limits and refusals, then the tag that separates input from other
 * messages. Errors are compared by code, with "ok" standing for success.
 */
#include "screen/remotesession/input_message.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/testing.h"

namespace cadrem::remotesession {
namespace {

using remoteinput::Event;
using test_support::code_of;

Result<Event> decode_text(std::string_view s) { return decode(as_bytes(s)); }

TEST(InputMessage, Decode) {
  struct Case {
    std::string json;
    std::string_view code;  // "ok" or the error
  };
  std::string padded = R"({"type":"move","x":1})";
  // Fills up with spaces to exactly 512 bytes, which still passes; the case with one more space is
  // refused for its size.
  padded.resize(kMaxEventJson, ' ');
  // The numbers sit at the edges of their types: x takes 65535 but not 65536 or -1, and delta does
  // not take 2147483648, one above the 32-bit maximum.
  const Case cases[] = {
      {R"({"type":"move","x":65535,"y":0})", "ok"},
      {"{\"type\":\"move\"}\n", "ok"},
      {padded, "ok"},
      {padded + " ", kErrEventSize},
      {R"({"type":"move"}{"type":"move"})", kErrEventTrailing},
      {R"({"type":"move","z":1})", json::kUnknownMember},
      {R"({"type":"move","x":65536})", json::kTypeInvalid},
      {R"({"type":"move","x":-1})", json::kTypeInvalid},
      {R"({"type":"move","x":1.5})", json::kTypeInvalid},
      {R"({"type":"wheel","delta":2147483648})", json::kTypeInvalid},
      {R"({"type":"key","down":"yes"})", json::kTypeInvalid},
      {R"({"type":"move","Type":"key"})", json::kDuplicateMember},
      {R"({"type":"move")", json::kSyntaxInvalid},
      {"[]", json::kTypeInvalid},
      {"", json::kSyntaxInvalid},
  };
  for (const Case& c : cases) {
    auto r = decode_text(c.json);
    EXPECT_EQ(code_of(r), c.code) << c.json;
  }
  auto mixed = decode_text(R"({"TYPE":"key","Code":"KeyA","dOwN":true,"DELTA":-3})");
  ASSERT_TRUE(mixed);
  // Fields the JSON does not give stay at their defaults.
  EXPECT_EQ(*mixed, (Event{"key", 0, 0, 0, "KeyA", -3, true}));
  auto null = decode_text("null");
  ASSERT_TRUE(null);
  EXPECT_EQ(*null, Event{});
}

TEST(InputMessage, TaggedMessagesAndTheRest) {
  // Button 0 is missing from the text below, yet the event read back is equal because 0 is also
  // the default.
  Event b{"button", 100, 200, 0, "", 0, true};
  const Bytes m = encode_input_message(b);
  EXPECT_EQ(std::string(m.begin(), m.end()),
            R"(CRI1{"type":"button","x":100,"y":200,"down":true})");
  auto in = read_message(m, true);
  ASSERT_TRUE(in && *in);
  EXPECT_EQ(**in, b);
  EXPECT_EQ(code_of(read_message(m, false)), kErrNotAuthorized);
  // Without the full tag a message is not input, so the missing permission does not matter.
  for (std::string_view other : {"CRI", "CRI2{}", "CSE1", "C"}) {
    auto r = read_message(as_bytes(other), false);
    ASSERT_TRUE(r) << other;
    EXPECT_FALSE(*r) << other;
  }
  // The tag alone leaves an empty text to decode, which is not valid JSON.
  EXPECT_EQ(code_of(read_message(as_bytes("CRI1"), true)), json::kSyntaxInvalid);
}

}  // namespace
}  // namespace cadrem::remotesession
