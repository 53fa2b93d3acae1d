/*
 * Tests the frame writer, the parser, the key-schedule layouts and the delivery payload against
 * fixed expectations. Accepted messages are made with frame and read back with parse, while
 * refused ones are mostly assembled as text by small helpers, so they can hold JSON that frame
 * would not write. The expected error codes also pin the order of the parser's checks, and the
 * byte counts pin layouts that both ends of a pairing must share.
 */
#include "pairing/shortpairing/wire.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "core/json.h"

namespace cadrem::shortpairing {
namespace {

// Both ids have the 16 characters that id_valid demands, and they differ so that a mix-up of
// request and attempt would show.
const std::string kId = "AAAAAAAAAAAAAAAA";
const std::string kAttempt = "BBBBBBBBBBBBBBBB";

// The size is that of the decoded bytes, not of the text: 16 bytes become 22 characters and 32
// become 43, without padding.
std::string enc(size_t n, uint8_t fill = 0x11) { return encode(Bytes(n, fill)); }

// A frame with the three common members, then `rest` (members without braces).
std::string msg(std::string_view type, std::string_view rest) {
  // Written by hand instead of through frame, so the parser is tested independently of the writer
  // and the type may be an unknown one such as "ping".
  std::string s = "{\"protocol\":\"cadrem-short-invite-v6\",\"type\":\"" + std::string(type) +
                  "\",\"requestId\":\"" + kId + "\"";
  if (!rest.empty()) s += "," + std::string(rest);
  return s + "}";
}

// The value is inserted as raw JSON, so a string has to go through q first; this lets a case pass
// null, 1.5 or a number where a string belongs.
std::string m(std::string_view k, std::string_view v) {
  return "\"" + std::string(k) + "\":" + std::string(v);
}
std::string q(std::string_view v) { return "\"" + std::string(v) + "\""; }

Result<Message> parse_text(std::string_view s) { return parse(as_bytes(s)); }

// The caller's "type" entry must lose against the type argument. The expected text also fixes the
// byte order of the keys: "protocol" precedes "publicMessage" because r sorts before u.
TEST(Wire, FramesSortMembersAndParseBack) {
  Bytes f = frame(MessageType::kPakeInit, kId,
                  {{"attemptId", kAttempt},
                   {"publicMessage", enc(65)},
                   {"durable", true},
                   {"expiresAt", int64_t{1893456000}},
                   {"type", std::string("overridden")}});
  std::string text = to_string(f);
  EXPECT_EQ(text, "{\"attemptId\":\"" + kAttempt +
                      "\",\"durable\":true,\"expiresAt\":1893456000,\"protocol\":\"cadrem-short-"
                      "invite-v6\",\"publicMessage\":\"" +
                      enc(65) + "\",\"requestId\":\"" + kId + "\",\"type\":\"pake-init\"}");
  auto p = parse(f);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->type, MessageType::kPakeInit);
  EXPECT_EQ(p->attempt_id, kAttempt);
  EXPECT_TRUE(p->durable);
  EXPECT_EQ(p->expires_at, 1893456000);

  // The nine types other than pake-init, each with exactly its required members. The reject case
  // pairs 0 attempts with invalidated true, the only combination allowed for 0.
  struct Case {
    const char* type;
    Members members;
  } cases[] = {
      {"hello", {{"nonce", enc(16)}}},
      {"challenge",
       {{"creatorNonce", enc(16)},
        {"mode", std::string("screen")},
        {"deadline", int64_t{1700000000123}},
        {"proof", enc(32)}}},
      {"pake-response", {{"attemptId", kAttempt}, {"publicMessage", enc(65)}}},
      {"pake-confirm", {{"attemptId", kAttempt}, {"confirmation", enc(32)}}},
      {"reject",
       {{"attemptId", kAttempt},
        {"attemptsRemaining", int64_t{0}},
        {"invalidated", true},
        {"proof", enc(32)}}},
      {"delivery",
       {{"attemptId", kAttempt},
        {"confirmation", enc(32)},
        {"iv", enc(12)},
        {"ciphertext", enc(48)}}},
      {"delivery-ack", {{"attemptId", kAttempt}, {"proof", enc(32)}}},
      {"refresh", {}},
      {"restart", {{"proof", enc(32)}}},
  };
  for (const Case& c : cases) {
    const auto type = message_type_of(c.type);
    // Stops the test here if the text is unknown, since the lines below dereference the optional.
    ASSERT_TRUE(type) << c.type;
    EXPECT_EQ(message_type_text(*type), c.type);
    auto r = parse(frame(*type, kId, c.members));
    ASSERT_TRUE(r) << c.type << ": " << r.error().text();
    EXPECT_EQ(r->type, *type);
    EXPECT_EQ(r->request_id, kId);
  }
}

// Many cases sit right at a limit, with the nearest accepted value beside the refused one, so a
// bound that moves by one fails the test.
TEST(Wire, ParseRefusals) {
  const std::string hello = msg("hello", m("nonce", q(enc(16))));
  const std::string confirm = m("attemptId", q(kAttempt)) + "," + m("confirmation", q(enc(32)));
  const std::string init = m("attemptId", q(kAttempt)) + "," + m("publicMessage", q(enc(65)));
  const std::string reject_base = m("attemptId", q(kAttempt)) + "," + m("proof", q(enc(32)));
  // The mode is quoted here but the deadline is not, so a case can pass a deadline that is itself
  // a quoted string and expect a type error.
  auto challenge = [](std::string_view mode, std::string_view deadline) {
    return msg("challenge", m("creatorNonce", q(enc(16))) + "," + m("mode", q(mode)) + "," +
                                m("deadline", deadline) + "," + m("proof", q(enc(32))));
  };
  // The argument counts decoded ciphertext bytes, so 15, 16, 2048 and 2049 test both bounds
  // directly.
  auto delivery = [](size_t ct) {
    return msg("delivery", m("attemptId", q(kAttempt)) + "," + m("confirmation", q(enc(32))) + "," +
                               m("iv", q(enc(12))) + "," + m("ciphertext", q(enc(ct))));
  };
  // Trailing spaces are legal JSON, so only the size limit separates these two frames: 16384 bytes
  // parse and 16385 do not.
  std::string padded = hello;
  padded.resize(16384, ' ');
  std::string too_long = hello;
  too_long.resize(16385, ' ');

  // The codes follow the parser's stages. A hello without a nonce expects the encoding code
  // because values are checked before names, and an expiry of 1.5 expects the type code because
  // decoding comes before both.
  struct Case {
    std::string frame;
    std::string_view code;  // empty: parses
  } cases[] = {
      {"", kFrameSize},
      {too_long, kFrameSize},
      {padded, {}},
      {"[1]", kFrameInvalid},
      {"nonsense", kFrameInvalid},
      {"{\"nonce\":", json::kSyntaxInvalid},
      {hello + hello, kTrailingData},
      {hello + " \r\n\t", {}},
      {msg("hello", m("nonce", q(enc(16))) + "," + m("nonce", q(enc(16)))), kDuplicateField},
      {"{\"protocol\":\"cadrem-short-invite-v5\",\"type\":\"hello\",\"requestId\":\"" + kId +
           "\",\"nonce\":\"" + enc(16) + "\"}",
       kFrameInvalid},
      {"{\"protocol\":\"cadrem-short-invite-v6\",\"type\":\"hello\",\"requestId\":\"" +
           kId.substr(1) + "\",\"nonce\":\"" + enc(16) + "\"}",
       kFrameInvalid},
      {msg("hello", ""), kEncodingInvalid},
      {msg("hello", m("nonce", q(enc(16) + "="))), kEncodingInvalid},
      {msg("hello", m("nonce", q(enc(16)) + "," + m("mode", q("screen")))), kFieldsInvalid},
      {msg("hello", m("Nonce", q(enc(16)))), kFieldsInvalid},
      {msg("hello", m("nonce", "5")), json::kTypeInvalid},
      {msg("pake-confirm", m("attemptId", "null") + "," + m("confirmation", q(enc(32)))),
       kFieldsInvalid},
      {msg("pake-confirm", confirm), {}},
      {msg("pake-confirm", m("attemptId", q("short")) + "," + m("confirmation", q(enc(32)))),
       kAttemptInvalid},
      {msg("pake-init", init), {}},
      {msg("pake-init", init + "," + m("durable", "false") + "," + m("expiresAt", "5")),
       kDurableInvalid},
      {msg("pake-init", init + "," + m("durable", "true")), kDurableInvalid},
      {msg("pake-init", init + "," + m("expiresAt", "5")), kDurableInvalid},
      {msg("pake-init", init + "," + m("durable", "true") + "," + m("expiresAt", "-1")),
       kDurableInvalid},
      {msg("pake-init", init + "," + m("durable", "true") + "," + m("expiresAt", "0")), {}},
      {msg("pake-init", init + "," + m("durable", "true") + "," + m("expiresAt", "1.5")),
       json::kTypeInvalid},
      {msg("reject",
           reject_base + "," + m("attemptsRemaining", "0") + "," + m("invalidated", "false")),
       kRejectionInvalid},
      {msg("reject",
           reject_base + "," + m("attemptsRemaining", "4") + "," + m("invalidated", "false")),
       kRejectionInvalid},
      {msg("reject",
           reject_base + "," + m("attemptsRemaining", "3") + "," + m("invalidated", "false")),
       {}},
      {delivery(15), kDeliveryInvalid},
      {delivery(2049), kDeliveryInvalid},
      {delivery(16), {}},
      {delivery(2048), {}},
      {challenge("screen", "0"), kDeadlineInvalid},
      {challenge("screen", "253402300800000"), kDeadlineInvalid},
      {challenge("screen", "253402300799999"), {}},
      {challenge("video", "1700000000000"), kModeInvalid},
      {challenge("screen", "\"1700000000000\""), json::kTypeInvalid},
      {msg("refresh", ""), {}},
      {msg("refresh", m("proof", q(enc(32)))), kFieldsInvalid},
      {msg("ping", ""), kMessageUnsupported},
  };
  for (const Case& c : cases) {
    auto r = parse_text(c.frame);
    // An empty code marks a frame that must parse. The error text is read only when the
    // expectation fails, and the frame is cut to 200 characters because some cases are over 16000
    // long.
    if (c.code.empty()) {
      EXPECT_TRUE(r) << c.frame.substr(0, 200) << " -> " << r.error().text();
    } else {
      // A fatal check, because the next line reads the error, which a successful result does not
      // have.
      ASSERT_FALSE(r) << c.frame.substr(0, 200);
      EXPECT_EQ(r.error().code(), c.code) << c.frame.substr(0, 200);
    }
  }
}

TEST(Wire, KeySchedulePieces) {
  Bytes aad = round_aad(kId, Bytes(16, 1), Bytes(16, 2), "collaboration", 1700000000123);
  // The sum is 42 for the fixed head, 17 for the id, 14 for the mode, 23 for the protocol, 20 for
  // each nonce and 17 for the deadline.
  EXPECT_EQ(aad.size(), 153u);
  std::string head(aad.begin(), aad.begin() + 42);
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end after the protocol name.
  EXPECT_EQ(head, std::string("cadrem-short-invite-v6\0A=joiner\0B=creator\0", 42));
  // The last 17 bytes are a 4-byte count, 0x0d for 13, and the 13 decimal digits of the deadline.
  std::string tail(aad.end() - 17, aad.end());
  EXPECT_EQ(tail, std::string("\0\0\0\x0d", 4) + "1700000000123");

  EXPECT_EQ(hex_encode(length(as_bytes("abc"))), "00000003616263");

  Bytes t = transcript(aad, kAttempt, Bytes(65, 4), Bytes(65, 5));
  // The 34 is the attempt label of 33 characters and its zero byte; after it come four parts, each
  // behind a 4-byte count, for 349 bytes in total.
  EXPECT_EQ(t.size(), 34 + 4 + aad.size() + 4 + 16 + 4 + 65 + 4 + 65);
  // A default intent must add nothing, while the requested one below adds 23 bytes of label and
  // zero byte, then the digits "42".
  EXPECT_EQ(transcript_with_intent(aad, kAttempt, Bytes(65, 4), Bytes(65, 5), {}), t);
  Bytes with = transcript_with_intent(aad, kAttempt, Bytes(65, 4), Bytes(65, 5), {true, 42});
  EXPECT_EQ(std::string(with.begin() + t.size(), with.end()),
            std::string("cadrem.saved.intent.v1\0", 23) + "42");

  auto keys = application_keys(Bytes(16, 9), t);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 64u);
  // Shows that the MAC covers the joined bytes only: where the parts are split makes no
  // difference.
  EXPECT_EQ(auth(Bytes(32, 1), {as_bytes("chal"), as_bytes("lenge")}),
            auth(Bytes(32, 1), {as_bytes("challenge")}));
}

// Both payload forms must return the same secret; they differ only in the intent that comes with
// it.
TEST(Wire, DeliveryPayload) {
  const Bytes secret(32, 0x5a);
  SecretBytes plain = encode_delivery_payload(secret, nullptr);
  EXPECT_EQ(plain.chars(), encode(secret));
  auto p = decode_delivery_payload(plain);
  ASSERT_TRUE(p);
  EXPECT_TRUE(equal_bytes(p->secret, secret));
  EXPECT_EQ(p->intent, PersistenceIntent{});

  PersistenceIntent mine{true, 1893456000};
  SecretBytes json_form = encode_delivery_payload(secret, &mine);
  EXPECT_EQ(json_form.chars(),
            "{\"secret\":\"" + encode(secret) + "\",\"durable\":true,\"expiresAt\":1893456000}");
  auto pj = decode_delivery_payload(json_form);
  ASSERT_TRUE(pj);
  EXPECT_TRUE(equal_bytes(pj->secret, secret));
  EXPECT_EQ(pj->intent, mine);
  // A missing expiry is accepted and reads as 0, and white space after the object is allowed.
  auto no_expiry = decode_delivery_payload(
      as_bytes("{\"secret\":\"" + encode(secret) + "\",\"durable\":true} \n"));
  ASSERT_TRUE(no_expiry);
  EXPECT_EQ(no_expiry->intent, (PersistenceIntent{true, 0}));

  const std::string s = "\"secret\":\"" + encode(secret) + "\"";
  // Among these, "{" + s + "}" fails because durable is missing, and the secrets of 31 bytes fail
  // in the bare form as well as in the JSON form. The doubled object shows that a second value
  // after the first is refused.
  for (std::string bad :
       {"{" + s + ",\"durable\":true,\"extra\":1}", "{" + s + ",\"durable\":false}",
        "{" + s + ",\"durable\":true,\"expiresAt\":-1}",
        "{\"secret\":\"" + encode(Bytes(31, 1)) + "\",\"durable\":true}", "{" + s + "}",
        "{" + s + ",\"durable\":true}{}", encode(Bytes(31, 1)), std::string("")}) {
    auto r = decode_delivery_payload(as_bytes(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), kDeliveryInvalid);
  }
}

}  // namespace
}  // namespace cadrem::shortpairing
