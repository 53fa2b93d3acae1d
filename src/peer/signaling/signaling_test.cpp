/*
 * Checks the signaling functions through fixed tables, known answers and round trips. The secret
 * and room tests cover text form, length limits and how the identifier reacts to a changed key.
 * The signal tests treat validation, writing and reading separately, since parsing succeeds for
 * signals that validate() would refuse. Most tables carry a label or the input itself into the
 * failure message, so a failing row can be found without a debugger.
 */
#include "peer/signaling/signaling.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/random.h"

namespace cadrem::signaling {
namespace {

// Bytes 0 to 31 in order, which is the key 00..1f that the known room identifier below was
// computed from.
Bytes counting_secret() {
  Bytes s(32);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

TEST(InvitationSecret, RefusesEveryNonCanonicalText) {
  const std::string canonical(43, 'A');  // 32 zero bytes
  // The base text must be accepted first, otherwise the refusals below could all come from some
  // unrelated cause.
  ASSERT_TRUE(parse_invitation_secret(canonical));
  // The rows with an unused bit, a foreign character or a line break keep the length at 43, so
  // they get past the length check and test the decoder; for example 21 + 1 + 21 for the line
  // feed. The padded, short, long and empty rows stop at the length check. In the first row the
  // final "B" has value 1, which sets a bit that belongs to no byte.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"unused bits set", std::string(42, 'A') + "B"},
      {"padded", canonical + "="},
      {"plus", std::string(42, 'A') + "+"},
      {"slash", "/" + std::string(42, 'A')},
      {"line feed", std::string(21, 'A') + "\n" + std::string(21, 'A')},
      {"carriage return", std::string(42, 'A') + "\r"},
      {"outside alphabet", std::string(42, 'A') + "*"},
      {"too short", std::string(42, 'A')},
      {"too long", std::string(44, 'A')},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    auto r = parse_invitation_secret(text);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "INVALID_INVITATION_ENCODING") << name;
  }
}

TEST(InvitationSecret, RoundTripsAndChecksLength) {
  // The extremes and a fixed pattern run on each execution; the 32 random secrets added next widen
  // the coverage but differ between runs, which is why a failed parse prints the text.
  std::vector<Bytes> secrets = {Bytes(32, 0), Bytes(32, 0xff), counting_secret()};
  for (int i = 0; i < 32; ++i) secrets.push_back(random_bytes(32));
  for (const Bytes& s : secrets) {
    auto text = encode_invitation_secret(s);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 43u);
    auto back = parse_invitation_secret(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_TRUE(equal_bytes(back->view(), s));
  }
  // Nothing at all, and one byte on either side of the required 32.
  for (size_t n : {0, 31, 33}) {
    auto r = encode_invitation_secret(Bytes(n, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "INVALID_INVITATION_LENGTH");
  }
}

TEST(RoomId, KnownAnswerDeterminismAndAvalanche) {
  const Bytes secret = counting_secret();
  auto id = derive_room_id(secret);
  ASSERT_TRUE(id);
  // HMAC-SHA-256(key 00..1f, "cadrem/rendezvous-id/v1"), computed independently.
  EXPECT_EQ(*id, "WPEJejuHE40OFNJxEhrSGAtvmWR17n9fzEAIALuKdtg");
  // A second call with the same secret must give the same identifier, since both peers derive it
  // independently and have to meet in the same room.
  EXPECT_EQ(*derive_room_id(secret), *id);

  // Bit positions within the 256-bit secret, including both ends. Bit 130, for example, is byte 16
  // (130 / 8) with mask 4 (1 << 2).
  for (size_t bit : {0, 7, 130, 255}) {
    Bytes flipped = secret;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto other = derive_room_id(flipped);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->size(), 43u);
    // The identifiers are decoded again so that the comparison counts digest bits rather than
    // characters.
    Bytes a = *decode_canonical_base64url(*id), b = *decode_canonical_base64url(*other);
    // Keeps the loop below within the bounds of `b`.
    ASSERT_EQ(b.size(), 32u);
    int differing = 0;
    // The XOR of two bytes is promoted to int, while std::popcount takes only unsigned types,
    // hence the cast.
    for (size_t i = 0; i < 32; ++i) differing += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
    // Two unrelated 256-bit digests differ in about 128 bits, so 64 leaves a wide margin. The
    // inputs are fixed, so the result does not vary between runs.
    EXPECT_GT(differing, 64) << "bit " << bit;
  }
  // HMAC itself takes keys of any length, so these refusals can come only from the explicit size
  // check.
  for (size_t n : {16, 31, 33}) {
    auto r = derive_room_id(Bytes(n, 7));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "INVALID_INVITATION_LENGTH");
  }
}

TEST(CanonicalBase64Url, AcceptsOnlyTheOneForm) {
  EXPECT_EQ(*decode_canonical_base64url(""), Bytes{});
  EXPECT_EQ(*decode_canonical_base64url("AA"), Bytes{0});
  // The three characters have the values 62, 63 and 60, giving 111110 111111 111100. The first 16
  // bits are fb ff, and the two left over are zero, as the canonical form demands. The text also
  // covers both characters in which base64url differs from plain base64.
  EXPECT_EQ(*decode_canonical_base64url("-_8"), (Bytes{0xfb, 0xff}));
  // "AB" has the right length for one byte but sets one of its four unused bits. A lone "A" holds
  // six bits, too few for a byte. The others contain padding, characters of the plain base64
  // alphabet or white space.
  for (const char* bad : {"AB", "AA==", "A", "A+", "A/", "AA\n", " AA", "AA\r\n", "A=A"}) {
    auto r = decode_canonical_base64url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "INVALID_BASE64URL") << bad;
  }
}

TEST(SignalValidate, Table) {
  // Builds a signal with a present candidate and an empty sdp, so that only the candidate's own
  // members decide the outcome.
  auto with_candidate = [](ICECandidateInit c) {
    Signal s{"candidate", "", c};
    return s;
  };
  // Texts exactly at their limits; rows that must fail append one more character.
  const std::string s4096(4096, 'c'), s256(256, 'm');
  struct Case {
    const char* name;
    Signal signal;
    bool valid;
  };
  // In the third place, {} means no candidate, while ICECandidateInit{} is a present candidate
  // without members. The rows depend on the difference: a restart passes with the first and fails
  // with the second. Each size limit is tested at the bound and one above it.
  const std::vector<Case> cases = {
      {"offer at the bound", {"offer", std::string(32768, 'v'), {}}, true},
      {"offer over the bound", {"offer", std::string(32769, 'v'), {}}, false},
      {"offer empty", {"offer", "", {}}, false},
      {"offer with candidate", {"offer", "v=0", ICECandidateInit{}}, false},
      {"answer", {"answer", "v=0", {}}, true},
      {"answer over the bound", {"answer", std::string(32769, 'v'), {}}, false},
      {"restart", {"restart", "", {}}, true},
      {"restart with sdp", {"restart", "v", {}}, false},
      {"restart with candidate", {"restart", "", ICECandidateInit{}}, false},
      {"candidate without members", with_candidate({}), true},
      {"candidate missing", {"candidate", "", {}}, false},
      {"candidate with sdp", {"candidate", "v=0", ICECandidateInit{"x", {}, {}, {}}}, false},
      {"candidate 4096", with_candidate({s4096, s256, 65535, s256}), true},
      {"candidate 4097", with_candidate({s4096 + "c", {}, {}, {}}), false},
      {"sdpMid 257", with_candidate({"x", s256 + "m", {}, {}}), false},
      {"usernameFragment 257", with_candidate({"x", {}, {}, s256 + "u"}), false},
      {"capitalised type", {"Offer", "v=0", {}}, false},
      {"empty type", {"", "", {}}, false},
      {"unknown type", {"bye", "", {}}, false},
  };
  for (const auto& [name, signal, valid] : cases) {
    auto st = signal.validate();
    EXPECT_EQ(bool(st), valid) << name;
    // An error exists only when validation failed, so the code is compared inside this branch.
    if (!st) {
      EXPECT_EQ(st.error().text(), "SIGNAL_INVALID") << name;
    }
  }
}

TEST(IceCandidateJson, ReadRules) {
  struct Case {
    const char* json;
    std::optional<ICECandidateInit> want;  // nullopt: an error with `code`
    const char* code;
  };
  // Accepted rows come first and separate three inputs: a missing member and a null one both leave
  // the field unset, while an empty text sets it. In the refused rows {} stands for nullopt. The
  // index must be written as a plain integer: 1e2 is refused although its value, 100, is in range.
  const std::vector<Case> cases = {
      {R"({})", ICECandidateInit{}, nullptr},
      {R"({"candidate":"x","sdpMid":null})", ICECandidateInit{"x", {}, {}, {}}, nullptr},
      {R"({"candidate":"","sdpMid":"","sdpMLineIndex":0,"usernameFragment":""})",
       ICECandidateInit{"", "", 0, ""}, nullptr},
      {R"({"sdpMLineIndex":65535,"usernameFragment":null})", ICECandidateInit{{}, {}, 65535, {}},
       nullptr},
      {R"( {"sdpMLineIndex":null} )", ICECandidateInit{}, nullptr},
      {R"({"candidate":null})", {}, "ICE_CANDIDATE_INVALID"},
      {R"({"candidate":1})", {}, "ICE_CANDIDATE_INVALID"},
      {R"({"candidate":["x"]})", {}, "ICE_CANDIDATE_INVALID"},
      {R"({"sdpMid":1})", {}, "ICE_CANDIDATE_INVALID"},
      {R"({"usernameFragment":true})", {}, "ICE_CANDIDATE_INVALID"},
      {R"({"sdpMLineIndex":70000})", {}, "ICE_CANDIDATE_INVALID"},
      {R"({"sdpMLineIndex":65536})", {}, "ICE_CANDIDATE_INVALID"},
      {R"({"sdpMLineIndex":-1})", {}, "ICE_CANDIDATE_INVALID"},
      {R"({"sdpMLineIndex":1.5})", {}, "ICE_CANDIDATE_INVALID"},
      {R"({"sdpMLineIndex":1e2})", {}, "ICE_CANDIDATE_INVALID"},
      {R"({"sdpMLineIndex":"1"})", {}, "ICE_CANDIDATE_INVALID"},
      // The whole object is read before any member is judged.
      {R"({"candidate":"x","extra":1})", {}, "JSON_UNKNOWN_MEMBER"},
      {R"({"candidate":null,"extra":1})", {}, "JSON_UNKNOWN_MEMBER"},
      {R"({"sdpMid":"a","sdpMid":"b"})", {}, "JSON_DUPLICATE_MEMBER"},
      {R"({"candidate":"x"} {})", {}, "TRAILING_JSON"},
      {R"({"candidate":"x"},)", {}, "TRAILING_JSON"},
      {R"({"candidate":"x")", {}, "JSON_SYNTAX_INVALID"},
      {R"(["x"])", {}, "JSON_TYPE_INVALID"},
      {R"("x")", {}, "JSON_TYPE_INVALID"},
      {"", {}, "JSON_SYNTAX_INVALID"},
  };
  for (const Case& c : cases) {
    auto r = parse_ice_candidate_json(c.json);
    // An expected value that is present but has no members still counts as success here, because
    // the optional itself is tested.
    if (c.want) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().code(), c.code) << c.json;
    }
  }
}

// The expected texts are raw literals, so \r\n there is the JSON escape sequence, while in the
// input it is the two control characters. An empty sdp disappears from the output, but an empty
// sdpMid is written, because the candidate's members are optionals.
TEST(SignalJson, WritesPresentMembersInOrder) {
  EXPECT_EQ(to_json({"offer", "v=0\r\na=x\r\n", {}}), R"({"type":"offer","sdp":"v=0\r\na=x\r\n"})");
  EXPECT_EQ(to_json({"restart", "", {}}), R"({"type":"restart"})");
  EXPECT_EQ(to_json({"candidate", "", ICECandidateInit{}}),
            R"({"type":"candidate","candidate":{}})");
  EXPECT_EQ(to_json({"candidate", "", ICECandidateInit{"c", "", {}, {}}}),
            R"({"type":"candidate","candidate":{"candidate":"c","sdpMid":""}})");
  EXPECT_EQ(to_json({"candidate", "", ICECandidateInit{"c", "0", 3, "uf"}}),
            R"({"type":"candidate","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":3,)"
            R"("usernameFragment":"uf"}})");
}

TEST(SignalJson, RoundTrips) {
  // The first sdp mixes line breaks, quotes, angle brackets, a backslash, a tab and multi-byte
  // UTF-8, so both escaping and unescaping have to be right. The candidate rows cover no members,
  // all members empty or zero, and a mix with the highest index.
  const std::vector<Signal> signals = {
      {"offer", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=\"<&>\"\\\t\xc3\xa9\xe2\x80\xa8", {}},
      {"answer", "v=0\r\n", {}},
      {"restart", "", {}},
      {"candidate", "", ICECandidateInit{}},
      {"candidate", "", ICECandidateInit{"", "", 0, ""}},
      {"candidate", "",
       ICECandidateInit{"candidate:1 1 udp 1 127.0.0.1 9 typ host", {}, 65535, {}}},
  };
  for (const Signal& s : signals) {
    auto back = parse_signal_json(to_json(s));
    ASSERT_TRUE(back) << to_json(s);
    // The defaulted equality compares the optionals too, so a member that came back empty instead
    // of absent would fail.
    EXPECT_EQ(*back, s) << to_json(s);
  }
}

TEST(SignalJson, ReadsStrictly) {
  // Null is accepted for both members and reads as an empty sdp and no candidate. validate() would
  // refuse this signal, which shows that reading does not apply those rules.
  auto ok = parse_signal_json(R"({"type":"candidate","sdp":null,"candidate":null})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Signal{"candidate", "", {}}));

  const std::vector<std::pair<const char*, const char*>> refused = {
      {R"({"type":"offer","sdp":"x","extra":true})", "JSON_UNKNOWN_MEMBER"},
      {R"({"type":"offer","sdp":"x"} x)", "TRAILING_JSON"},
      {R"({"type":"offer"}{"type":"offer"})", "TRAILING_JSON"},
      {R"({"type":"offer","type":"answer"})", "JSON_DUPLICATE_MEMBER"},
      {R"({"type":1})", "JSON_TYPE_INVALID"},
      {R"({"type":"candidate","candidate":{"candidate":null}})", "ICE_CANDIDATE_INVALID"},
      {R"({"type":"candidate","candidate":{"sdpMLineIndex":-1}})", "ICE_CANDIDATE_INVALID"},
      {R"({"type":"candidate","candidate":{"port":1}})", "JSON_UNKNOWN_MEMBER"},
      {R"({"type":"candidate","candidate":"x"})", "JSON_TYPE_INVALID"},
      {R"({"type":"offer","sdp":"\ud800"})", "JSON_SYNTAX_INVALID"},
      {"[]", "JSON_TYPE_INVALID"},
  };
  for (const auto& [json, code] : refused) {
    auto r = parse_signal_json(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().code(), code) << json;
  }
}

}  // namespace
}  // namespace cadrem::signaling
