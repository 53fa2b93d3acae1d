/*
 * Tests the text tokens that carry tunnel invitations and answers, with the base64, JSON and
 * envelope checks beneath them. The helpers build one valid invitation and envelope from fixed
 * values; a test then encodes them, or spoils a detail and hands the result to a decoder or
 * encoder, and compares the error code. Texts the encoder would refuse to produce are wrapped by
 * hand, so the decoder meets them too. Times are passed in as arguments, so no result depends on
 * the machine's clock.
 */
#include "terminal/tunnel/tokens.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "terminal/tunnel/errors.h"

namespace cadrem::tunnel {
namespace {

constexpr int64_t kIssued = 1'700'000'000'000;
const Bytes kSecret(32, 0x5A);

WallTime at_ms(int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

signaling::Envelope envelope() {
  return {1, base64url_encode(Bytes(12, 7)), base64url_encode(Bytes(40, 9))};
}

// The valid baseline that tests alter. Its time fields must agree: expiry is issue time plus
// duration, here 1700000000000 + 600000.
Invitation invitation() {
  Descriptor d{4, {127, 0, 0, 1}, 22};
  Invitation v;
  v.schema = std::string(kInvitationSchema);
  v.feature = kFeatureTcp;
  v.resource = base64url_encode(*tcpresource::marshal(d));
  v.issued_at_unix_ms = kIssued;
  v.duration_ms = 600000;
  v.expires_at_unix_ms = kIssued + 600000;
  v.max_streams = 4;
  v.max_bytes = 67108864;
  v.offer = envelope();
  return v;
}

// A token around any JSON text, to reach the decoder's JSON checks.
std::string token_with_json(std::string_view json) {
  return std::string(kInvitationPrefix) + base64url_encode(kSecret) + "." +
         base64url_encode(as_bytes(json));
}

std::string json_of(const Invitation& v) {
  auto token = encode_invitation(kSecret, v);
  EXPECT_TRUE(token) << token.error().text();
  // Skips the prefix, the 43 characters that 32 secret bytes encode to without padding, and the
  // dot after them, which leaves the encoded JSON.
  std::string_view body = std::string_view(*token).substr(kInvitationPrefix.size() + 44);
  return to_string(*base64url_decode(body));
}

TEST(InvitationToken, RoundTripAndLayout) {
  auto token = encode_invitation(kSecret, invitation());
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->substr(0, 17), "cadrem-tunnel-v1.");
  // Compares the whole text, which pins member order, number form and the absence of spaces as
  // well as the values.
  EXPECT_EQ(
      json_of(invitation()),
      R"({"schema":"cadrem.tunnel-invitation/v1","feature":513,"resource":")" +
          invitation().resource +
          R"(","issuedAtUnixMs":1700000000000,"expiresAtUnixMs":1700000600000,)"
          R"("durationMs":600000,"maxStreams":4,"maxBytes":67108864,"offer":{"version":1,"iv":")" +
          envelope().iv + R"(","ciphertext":")" + envelope().ciphertext + R"("}})");

  auto d = decode_invitation(*token, at_ms(kIssued));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->secret.view().size(), 32u);
  EXPECT_TRUE(equal_bytes(d->secret.view(), kSecret));
  EXPECT_EQ(format_endpoint(d->target), "127.0.0.1:22");
  EXPECT_EQ(d->invitation.offer, envelope());
  EXPECT_TRUE(equal_bytes(d->resource.view(), *base64url_decode(invitation().resource)));
}

// A token is accepted up to 30000 ms before its issue time, that bound included, so a decoder
// whose clock runs a little behind can use it. The end has no such allowance: at 1700000600000,
// the expiry itself, it is already expired.
TEST(InvitationToken, ClockWindow) {
  auto token = *encode_invitation(kSecret, invitation());
  EXPECT_TRUE(decode_invitation(token, at_ms(kIssued - 29000)));
  EXPECT_TRUE(decode_invitation(token, at_ms(kIssued - 30000)));
  EXPECT_EQ(decode_invitation(token, at_ms(kIssued - 31000)).error().code(),
            kErrInvitationNotYetValid);
  EXPECT_TRUE(decode_invitation(token, at_ms(kIssued + 600000 - 1)));
  EXPECT_EQ(decode_invitation(token, at_ms(kIssued + 600000)).error().code(),
            kErrInvitationExpired);
  // A fraction of a millisecond before expiry still counts as the millisecond before.
  EXPECT_TRUE(decode_invitation(
      token, WallTime(std::chrono::milliseconds(kIssued + 600000)) - std::chrono::microseconds(1)));
}

// The texts break the outer form: prefix, number of parts, padding, secret length, a line break,
// an empty body or the total size. One error code covers them, so a caller can't tell from it
// which check refused.
TEST(InvitationToken, MalformedTokensAreInvalid) {
  auto token = *encode_invitation(kSecret, invitation());
  const std::string secret_text = base64url_encode(kSecret);
  const std::string body = token.substr(kInvitationPrefix.size() + 44);
  const std::string cases[] = {
      "",
      "cadrem-tunnel-v2." + secret_text + "." + body,
      token + ".x",
      std::string(kInvitationPrefix) + secret_text + "=." + body,
      token + "=",
      std::string(kInvitationPrefix) + secret_text.substr(1) + "." + body,  // 42 characters
      std::string(kInvitationPrefix) + secret_text + "A." + body,           // 44 characters
      std::string(kInvitationPrefix) + secret_text + "." + body.substr(0, 20) + "\n" +
          body.substr(20),
      std::string(kInvitationPrefix) + secret_text + ".",
      std::string(kMaxTokenSize + 1, 'a'),
  };
  for (const auto& t : cases) {
    auto d = decode_invitation(t, at_ms(kIssued));
    ASSERT_FALSE(d) << t;
    EXPECT_EQ(d.error().code(), kErrInvitationInvalid) << t;
  }
}

TEST(InvitationToken, StrictJson) {
  std::string good = json_of(invitation());
  // Replaces the first match in the valid text. The find is checked because a pattern that no
  // longer matches would make replace throw out_of_range.
  auto with = [&](std::string from, std::string to) {
    std::string s = good;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  auto dur = [&](int64_t ms) {
    Invitation v = invitation();
    v.duration_ms = ms;
    v.expires_at_unix_ms = v.issued_at_unix_ms + ms;
    return v;
  };
  // Beyond types and ranges, the decoder refuses unknown, missing and repeated members, a second
  // value after the object, and an expiry one millisecond away from issue time plus duration.
  const std::string refused[] = {
      with("\"feature\":513", "\"feature\":513,\"extra\":1"),
      good + "{}",
      good + " 1",
      with("\"maxStreams\":4", "\"maxStreams\":4.5"),
      with("\"maxStreams\":4", "\"maxStreams\":-4"),
      with("\"maxStreams\":4", "\"maxStreams\":null"),
      with("\"maxStreams\":4,", ""),
      with("\"maxStreams\":4", "\"maxStreams\":4,\"maxStreams\":4"),
      with("\"maxStreams\":4", "\"maxStreams\":9"),
      with("\"feature\":513", "\"feature\":514"),
      with("\"schema\":\"cadrem.tunnel-invitation/v1\"",
           "\"schema\":\"cadrem.tunnel-invitation/v2\""),
      with("\"expiresAtUnixMs\":1700000600000", "\"expiresAtUnixMs\":1700000600001"),
      with("\"version\":1", "\"version\":2"),
      std::string(json_of(dur(90000))).replace(json_of(dur(90000)).find("90000"), 5, "90500"),
      with("\"issuedAtUnixMs\":1700000000000", "\"issuedAtUnixMs\":0"),
  };
  for (const auto& j : refused) {
    auto d = decode_invitation(token_with_json(j), at_ms(kIssued));
    ASSERT_FALSE(d) << j;
    EXPECT_EQ(d.error().code(), kErrInvitationInvalid) << j;
  }
  // Strictness does not extend to white space: blanks, tabs and line breaks between JSON tokens
  // are accepted.
  std::string spaced = " " + with(",\"maxBytes\"", " ,\n\t\"maxBytes\" ") + " \n";
  EXPECT_TRUE(decode_invitation(token_with_json(spaced), at_ms(kIssued)));
}

TEST(InvitationToken, EncoderChecks) {
  EXPECT_EQ(encode_invitation(Bytes(31, 1), invitation()).error().code(),
            kErrInvitationSecretInvalid);
  Invitation v = invitation();
  // Expiry still equals issue time plus duration, which leaves the odd half second as the reason
  // to refuse; the test above encodes 90000 without trouble.
  v.duration_ms = 90500;
  v.expires_at_unix_ms = v.issued_at_unix_ms + 90500;
  EXPECT_EQ(encode_invitation(kSecret, v).error().code(), kErrInvitationInvalid);
  v = invitation();
  v.resource = base64url_encode(*tcpresource::marshal(Descriptor{4, {127, 0, 0, 1}, 22})) + "A";
  EXPECT_EQ(encode_invitation(kSecret, v).error().code(), kErrInvitationInvalid);
  v = invitation();
  // Forty thousand characters are whole groups of four, thus valid base64, and the JSON around
  // them encodes to more than 53000 characters, still under the cap.
  v.offer.ciphertext = std::string(40000, 'A');
  EXPECT_TRUE(encode_invitation(kSecret, v));
  // A valid invitation whose token outgrows its cap.
  v.offer.ciphertext = std::string(60000, 'A');
  // Base64 adds a third, so 60000 characters become more than 80000 in the token.
  EXPECT_EQ(encode_invitation(kSecret, v).error().code(), kErrInvitationTooLarge);
  // One character more leaves a lone one after the last group of four, which no base64 text can
  // have. The result is invalid, not too large.
  v.offer.ciphertext = std::string(60001, 'A');
  EXPECT_EQ(encode_invitation(kSecret, v).error().code(), kErrInvitationInvalid);
}

TEST(SignalEnvelope, Form) {
  // A 12-byte iv takes 16 characters; the refused ones below have 15 and 17.
  EXPECT_TRUE(validate_signal_envelope(envelope()));
  signaling::Envelope e = envelope();
  const auto refused = {
      signaling::Envelope{2, e.iv, e.ciphertext},
      signaling::Envelope{1, e.iv.substr(1), e.ciphertext},
      signaling::Envelope{1, base64url_encode(Bytes(11, 1)) + "AA", e.ciphertext},
      signaling::Envelope{1, e.iv, ""},
      signaling::Envelope{1, e.iv, "A"},  // not canonical
      signaling::Envelope{1, e.iv, e.ciphertext + "="},
  };
  for (const auto& bad : refused)
    EXPECT_EQ(validate_signal_envelope(bad).error().code(), kErrSignalEnvelopeInvalid)
        << bad.iv << " " << bad.ciphertext;
}

// An answer is a 24-character prefix and the encoded envelope JSON; unlike an invitation it holds
// no secret part.
TEST(AnswerToken, RoundTripAndRefusals) {
  auto token = encode_answer(envelope());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->substr(0, 24), "cadrem-tunnel-answer-v1.");
  auto back = decode_answer(*token);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, envelope());

  auto answer_with = [](std::string_view json) {
    return std::string(kAnswerPrefix) + base64url_encode(as_bytes(json));
  };
  const std::string iv = envelope().iv, ct = envelope().ciphertext;
  const std::string refused[] = {
      "",
      std::string(kAnswerPrefix),
      "cadrem-tunnel-v1." + token->substr(24),
      *token + "=",
      answer_with(R"({"version":1,"iv":")" + iv + R"(","ciphertext":")" + ct + R"("} {})"),
      answer_with(R"({"version":1,"iv":")" + iv + R"(","ciphertext":")" + ct + R"(","x":1})"),
      answer_with(R"({"version":1,"iv":")" + iv + R"("})"),
      std::string(kAnswerPrefix) + std::string(kMaxTokenSize, 'A'),
  };
  for (const auto& t : refused) EXPECT_EQ(decode_answer(t).error().code(), kErrAnswerInvalid) << t;
  EXPECT_EQ(encode_answer(signaling::Envelope{}).error().code(), kErrAnswerInvalid);
}

// One text per value: AB and AA both start with the byte 0, but B leaves the bits 0001 unused at
// the end, so two texts would stand for the same bytes if it passed.
TEST(Base64, Canonical) {
  EXPECT_TRUE(decode_canonical_base64("")->empty());
  EXPECT_EQ(decode_canonical_base64("AB").error().code(), kErrBase64Invalid);  // trailing bits
  EXPECT_EQ(decode_canonical_base64("AA==").error().code(), kErrBase64Invalid);
  EXPECT_EQ(decode_canonical_base64("A+").error().code(), kErrBase64Invalid);
  EXPECT_EQ(decode_canonical_base64("AA")->size(), 1u);
}

TEST(StrictJson, TrailingData) {
  auto read_number = [](json::Reader& r) -> Status {
    CADREM_TRY(r.int64());
    return ok();
  };
  EXPECT_TRUE(decode_strict(as_bytes(" 1 \n"), read_number));
  // Reading 1 succeeds; the 2 after it is reported under a separate code, which the invitation
  // decoder replaces with its own.
  EXPECT_EQ(decode_strict(as_bytes("1 2"), read_number).error().code(), kErrJsonTrailingData);
}

}  // namespace
}  // namespace cadrem::tunnel
