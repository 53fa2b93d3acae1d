/*
 * Pins the exact text of the invitation record and the answer token, and the error codes of what
 * must be refused. Most link cases start from one valid record, bend a single property and decode
 * the result at a fixed time, which makes the expiry limits exact to the millisecond. Since the
 * refusals in a table share one code, each case carries a label that tells which one failed.
 * Values just inside a limit are tested beside those just outside, so that a refusal cannot pass
 * merely because everything is refused.
 */
#include "session/share/invitation.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/testing.h"

namespace cadrem::share {
namespace {

using test_support::code_of;

const WallTime kNow = WallTime(std::chrono::milliseconds(1'700'000'000'000));

// Valid at kNow: the default expiry is 600,000 ms ahead, equal to the duration. The offer is only
// carried and compared in these tests, never opened, so its ciphertext needs no real key.
Invitation v2_record(int64_t expires_ms = 1'700'000'600'000) {
  Invitation inv;
  inv.schema = std::string(kInvitationSchema);
  inv.profile = "message.v1";
  inv.resource = "empty.v1";
  inv.expires_at_unix_ms = expires_ms;
  inv.duration_ms = 600'000;
  inv.max_streams = 1;
  inv.max_bytes = kV2MaxBytes;
  inv.max_frame_bytes = 16384;
  inv.offer = {1, "AAAAAAAAAAAAAAAA", "Y2lwaGVy"};
  return inv;
}

std::string v2_link(const Invitation& inv,
                    std::string_view url = "https://cadrem.invalid/connect") {
  auto link = encode_invitation(url, Bytes(32, 7), inv);
  EXPECT_TRUE(link) << link.error().text();
  std::string s = *link;
  // encode_invitation writes the version 1 prefix only, so the link is converted here. Both
  // prefixes are seven characters long and the secret and record stay as they were.
  s.replace(s.find("#x6.v1."), 7, "#x6.v2.");
  return s;
}

// The link with its record replaced by `json`.
std::string with_record(std::string link, std::string_view json) {
  // The last dot is the one before the record, because base64url text contains none; adding one
  // keeps that dot and the secret.
  link.erase(link.rfind('.') + 1);
  return link + base64url_encode(as_bytes(json));
}

TEST(Invitation, RecordKeysInOrderAndRoundTrip) {
  auto json = encode_invitation_json(v2_record());
  ASSERT_TRUE(json);
  // The whole text is compared because the reader demands these very bytes; a change that breaks
  // this expectation also changes which links are accepted.
  EXPECT_EQ(
      std::string(json->view().begin(), json->view().end()),
      R"({"schema":"cadrem.share-invitation/v1","profile":"message.v1","resource":"empty.v1",)"
      R"("expiresAtUnixMs":1700000600000,"durationMs":600000,"maxStreams":1,"maxBytes":16384,)"
      R"("maxFrameBytes":16384,"offer":{"version":1,"iv":"AAAAAAAAAAAAAAAA","ciphertext":"Y2lwaGVy"}})");
  const std::string link = v2_link(v2_record());
  EXPECT_TRUE(link.starts_with("https://cadrem.invalid/connect#x6.v2."));
  auto d = decode_v2_invitation(link, kNow);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(Bytes(d->secret.view().begin(), d->secret.view().end()), Bytes(32, 7));
  EXPECT_EQ(d->invitation.offer, v2_record().offer);
}

TEST(Invitation, WriterRefusals) {
  EXPECT_EQ(code_of(encode_invitation("https://cadrem.invalid/connect", Bytes(31, 1), v2_record())),
            "INVALID_INVITATION_LENGTH");
  EXPECT_EQ(code_of(encode_invitation("not a url", Bytes(32, 1), v2_record())),
            "SHARE_CONNECT_URL_INVALID");
  Invitation big = v2_record();
  // A ciphertext of 70,000 characters puts the JSON itself above 65,536 bytes, so the record's
  // limit refuses it before the fragment is built.
  big.offer.ciphertext = std::string(70000, 'A');
  EXPECT_EQ(code_of(encode_invitation("https://cadrem.invalid/connect", Bytes(32, 1), big)),
            "SHARE_INVITATION_TOO_LARGE");
}

TEST(Invitation, V2ReadingRefusals) {
  const std::string good = v2_link(v2_record());
  std::string v1 = good;
  v1.replace(v1.find("#x6.v2."), 7, "#x6.v1.");
  auto json = encode_invitation_json(v2_record());
  std::string text(json->view().begin(), json->view().end());
  std::string reordered = text;
  reordered.replace(reordered.find(R"("profile":"message.v1","resource":"empty.v1")"), 45,
                    R"("resource":"empty.v1","profile":"message.v1")");
  std::string extra = text;
  // Goes in just before the closing brace, so the text stays well-formed JSON with one unknown
  // key.
  extra.insert(extra.size() - 1, R"(,"x":1)");
  std::string spaced = text;
  // The fields keep their values, but the text is no longer what the writer would produce.
  spaced.insert(1, " ");
  Invitation v1_bytes = v2_record();
  // The record is well-formed and canonical, but this cap is the version 1 value, which the
  // version 2 terms refuse.
  v1_bytes.max_bytes = kV1MaxBytes;
  Invitation short_duration = v2_record();
  // One millisecond below the shortest accepted duration.
  short_duration.duration_ms = 59'999;

  const std::pair<std::string, std::string> cases[] = {
      {v1, "version 1 fragment"},
      {v2_link(v2_record(1'700'000'000'000 + 1'860'001)), "expiry too far ahead"},
      {v2_link(v2_record(1'700'000'000'000)), "expired"},
      {with_record(good, reordered), "keys reordered"},
      {with_record(good, extra), "extra key"},
      {with_record(good, spaced), "spacing"},
      {with_record(good, text + " "), "trailing space"},
      {v2_link(v1_bytes), "maxBytes 16777216"},
      {v2_link(short_duration), "duration below 60 s"},
      {v2_link(v2_record(), "http://localhost:9/connect?x=1"), "query"},
      {v2_link(v2_record(), "https://other.example/connect"), "foreign host"},
      {good + ".x", "three pieces"},
      {good + "=", "padding"},
      {std::string(65537, 'a'), "too long"},
      {"x6.v2.abc", "no URL"},
  };
  for (const auto& [link, why] : cases) {
    EXPECT_EQ(code_of(decode_v2_invitation(link, kNow)), "SHARE_V2_INVITATION_INVALID") << why;
  }
  // The counterparts that must pass: an expiry exactly at the limit, where the table has one
  // millisecond more, and a plain http loopback address without a query.
  EXPECT_TRUE(decode_v2_invitation(v2_link(v2_record(1'700'000'000'000 + 1'860'000)), kNow));
  EXPECT_TRUE(decode_v2_invitation(v2_link(v2_record(), "http://[::1]:8/connect"), kNow));
}

TEST(AnswerToken, RoundTripAndRefusals) {
  const signaling::Envelope e{1, "AAAAAAAAAAAAAAAA", "Y2lwaGVy"};
  const std::string token = encode_answer(e);
  EXPECT_TRUE(token.starts_with("cadrem-answer-v1."));
  auto back = decode_answer(token);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  auto token_of = [](std::string_view json) {
    return "cadrem-answer-v1." + base64url_encode(as_bytes(json));
  };
  // Another key order passes, and so do placeholder values for both strings, since only the
  // token's form is checked.
  EXPECT_TRUE(validate_answer(token_of(R"({"ciphertext":"x","iv":"y","version":1})")));
  // The long case subtracts the 17-character prefix so that the whole token is 65,537 characters,
  // one above kMaxToken. The prefix case keeps a valid payload, so only the version can be the
  // reason for its refusal.
  const std::pair<std::string, std::string> cases[] = {
      {token + "=", "trailing ="},
      {token + "*", "foreign character"},
      {token_of(R"({"version":1,"iv":"a","ciphertext":"b","type":"x"})"), "extra key"},
      {token_of(R"({"version":1,"iv":"a","ciphertext":"b"}{})"), "second value"},
      {token_of(R"({"version":1,"iv":"a","ciphertext":"b","iv":"c"})"), "duplicate"},
      {"cadrem-answer-v1." + std::string(65537 - 17, 'A'), "65,537 characters"},
      {"cadrem-answer-v2." + token.substr(17), "prefix"},
      {"cadrem-answer-v1.", "empty"},
  };
  for (const auto& [t, why] : cases) {
    EXPECT_EQ(code_of(validate_answer(t)), "SHARE_ANSWER_INVALID") << why;
  }
}

}  // namespace
}  // namespace cadrem::share
