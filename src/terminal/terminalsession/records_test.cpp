/*
 * Pins the text and byte formats that two ends of a terminal session exchange, and the fingerprint
 * and JSON shown when consent is asked. Writers are compared with literal output, and the hello
 * writer's text is then fed to the reader, so the two have to agree byte for byte. The refusal
 * tables compare error codes, with "ok" standing for success, and often pair the last accepted
 * value with the first refused one.
 */
#include "terminal/terminalsession/records.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/encoding.h"
#include "core/testing.h"
#include "terminal/sshterminal/keys.h"
#include "terminal/sshterminal/testing/test_user.h"
#include "terminal/terminalsession/errors.h"

namespace cadrem::terminalsession {
namespace {

using test_support::code_of;

const std::string kOptionsInvalid(kErrOptions);
const std::string kProtocol(kErrProtocol);

// A bare shell name is short for an object that sets only the shell, and an empty object gives the
// defaults, bash for 60 minutes.
TEST(Options, Table) {
  Options sh;
  sh.shell = "sh";
  auto parsed = parse_options("sh");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, sh);
  parsed = parse_options("{}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, Options{});
  EXPECT_EQ(parsed->shell, "bash");
  EXPECT_EQ(parsed->minutes, 60);
  parsed = parse_options(
      R"({"accountID":"1001","port":2222,"credential":"ab","shell":"default","directory":"/tmp","minutes":-1,"note":"h\u00e9llo"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->port, 2222);
  EXPECT_EQ(parsed->minutes, -1);
  EXPECT_EQ(parsed->note, "h\xc3\xa9llo");

  const std::string padded = "{\"note\":\"" + std::string(2040, ' ') + "\"}";  // 2,050 bytes
  // Inputs that share one error code. Several are near misses: "bash " has a trailing space, one
  // object names shell twice, another is followed by a second object, and the note of 81
  // characters is one longer than the note accepted below the loop.
  for (const std::string& bad :
       {std::string(R"({"shell":"powershell"})"), std::string(R"({"shell":"cmd"})"),
        std::string(R"({"minutes":10})"), std::string(R"({"minutes":0})"),
        std::string(R"({"port":70000})"), std::string(R"({"port":-1})"),
        "{\"note\":\"" + std::string(81, 'x') + "\"}", std::string(R"({"note":"a\nb"})"),
        std::string(R"({"note":"a\u0000b"})"), std::string(R"({"extra":1})"),
        std::string(R"({}{})"), std::string(R"({"shell":"sh","shell":"bash"})"),
        "{\"accountID\":\"" + std::string(185, 'a') + "\"}",
        "{\"credential\":\"" + std::string(129, 'a') + "\"}",
        "{\"directory\":\"" + std::string(1025, 'a') + "\"}", padded, std::string("bash "),
        std::string(""), std::string("[]")}) {
    // Only the first 60 characters are printed on a failure, since some inputs run past a thousand
    // bytes.
    EXPECT_EQ(code_of(parse_options(bad)), kOptionsInvalid) << bad.substr(0, 60);
  }
  EXPECT_TRUE(parse_options("{\"note\":\"" + std::string(80, 'x') + "\"}"));
}

// The key is built from 32 fixed bytes so the encoded hello is the same on each run. The
// provider's note holds characters that the writer has to escape; a viewer's hello leaves shell
// and note empty.
Hello sample(bool provider) {
  Hello h;
  h.provider = provider;
  h.key = sshterminal::ed25519_public_key(Bytes(32, 7)).blob;
  h.minutes = 60;
  h.shell = provider ? "bash" : "";
  h.note = provider ? "<a&b>\xe2\x80\xa8" : "";
  return h;
}

TEST(Hello, EncodesCanonicallyAndReadsBack) {
  Hello h = sample(true);
  const std::string text = encode_hello(h);
  EXPECT_EQ(text, "{\"version\":2,\"provider\":true,\"key\":\"" + base64_encode(h.key) +
                      R"(","minutes":60,"shell":"bash","note":"\u003ca\u0026b\u003e\u2028"})");
  // The second argument is the reader's own role. A hello is accepted from the opposite role, so a
  // provider's hello is read here as a viewer would.
  auto back = parse_hello(as_bytes(text), /*own_provider=*/false);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, h.key);
  EXPECT_EQ(back->note, h.note);
}

TEST(Hello, Refusals) {
  const std::string good = encode_hello(sample(true));
  // Replaces the first occurrence in the accepted hello. A text that does not occur makes replace
  // throw, so a case cannot quietly test the unchanged hello.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  Hello rsa = sample(true);
  // A well-formed SSH key blob of the wrong type: 4 + 7 + 4 + 3 + 4 + 1 = 23 bytes of
  // length-prefixed fields. The count is explicit because the literal contains zero bytes, the
  // first of which would otherwise end the string.
  rsa.key = to_bytes(std::string("\0\0\0\7ssh-rsa\0\0\0\3\1\0\1\0\0\0\1\1", 23));
  Hello long_note = sample(true);
  long_note.note = std::string(321, 'n');
  Hello long_shell = sample(true);
  long_shell.shell = std::string(33, 's');
  Hello minutes = sample(true);
  minutes.minutes = 10;
  Hello version = sample(true);
  version.version = 1;
  const std::string cases[] = {
      with(",", ", "),  // an added space
      with("{\"version\":2,\"provider\":true,", "{\"provider\":true,\"version\":2,"),
      with("\\u003c", "<"),  // escaped otherwise than the writer does
      good + " x",
      with("}", ",\"more\":1}"),
      encode_hello(rsa),
      encode_hello(long_note),
      encode_hello(long_shell),
      encode_hello(minutes),
      encode_hello(version),
      std::string(1025, ' '),
  };
  // These are read in the viewer's role, so a clash of roles is not what refuses them; the check
  // after the loop tests that alone, with the unchanged hello.
  for (const std::string& c : cases) {
    EXPECT_EQ(code_of(parse_hello(as_bytes(c), false)), kProtocol) << c;
  }
  // Two providers facing each other.
  EXPECT_EQ(code_of(parse_hello(as_bytes(good), /*own_provider=*/true)), kProtocol);
}

// The minutes are those the provider announced. They cap the seconds, so 60 allows 3600 and not
// 3601. An endless lease needs -1 in both places and an expiry of 0, and even then a finite lease
// stops at 259200 seconds, which is 72 hours.
TEST(Lease, ViewerRules) {
  struct Case {
    std::string text;
    int64_t minutes;
    std::string want;
  } cases[] = {
      {R"({"version":2,"seconds":3600,"expires":1})", 60, "ok"},
      {R"({"version":2,"seconds":3601,"expires":1})", 60, kProtocol},
      {R"({"version":2,"seconds":-1,"expires":0})", 60, kProtocol},
      {R"({"version":2,"seconds":-1,"expires":0})", -1, "ok"},
      {R"({"version":2,"seconds":-1,"expires":5})", -1, kProtocol},
      {R"({"version":2,"seconds":600,"expires":0})", 60, kProtocol},
      {R"({"version":2,"seconds":0,"expires":1})", 60, kProtocol},
      {R"({"version":2,"seconds":259200,"expires":1})", -1, "ok"},
      {R"({"version":2,"seconds":259201,"expires":1})", -1, kProtocol},
      {R"({"version":1,"seconds":60,"expires":1})", 5, kProtocol},
      {R"({"version":2,"seconds":60,"expires":1,"x":0})", 5, kProtocol},
      {R"({"version":2,"seconds":60,"expires":1})", 10, kProtocol},
      {R"({"version":2,"seconds":60,"expires":1} {})", 5, kProtocol},
      {"{\"version\":2,\"seconds\":60,\"expires\":1" + std::string(250, ' ') + "}", 5, kProtocol},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(parse_lease(as_bytes(c.text), c.minutes)), c.want) << c.text;
  }
  Lease l{2, 600, 1700000000000};
  EXPECT_EQ(encode_lease(l), R"({"version":2,"seconds":600,"expires":1700000000000})");
}

// The first byte is the kind. A 0x01 record needs at least one byte after it and may be 65536
// bytes long in all, while 0x02 is refused as soon as anything follows it.
TEST(Relay, Records) {
  struct Case {
    Bytes message;
    std::string want;
  } cases[] = {
      {{0x01}, kProtocol},
      {{0x04}, kProtocol},
      {{0x06}, kProtocol},
      {{}, kProtocol},
      {{0x02, 0x00}, kProtocol},
      {Bytes(65537, 0x01), kProtocol},
      {Bytes(65536, 0x01), "ok"},
      {{0x01, 'x'}, "ok"},
      {{0x02}, "ok"},
      {{0x03}, "ok"},
      {{0x05}, "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(parse_relay(c.message)), c.want) << hex_encode(
        Bytes(c.message.begin(), c.message.begin() + std::min<size_t>(c.message.size(), 4)));
  }
  const Bytes record{0x01, 'a', 'b'};
  auto data = parse_relay(record);
  ASSERT_TRUE(data);
  EXPECT_EQ(as_chars(data->data), "ab");
}

TEST(Consent, FingerprintIsOpenSsh) {
  auto key = sshterminal::generate_key();
  ASSERT_TRUE(key);
  const std::string path = "/tmp/cadrem-fingerprint-" + std::to_string(::getpid()) + ".pub";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before ssh-keygen reads it.
  std::ofstream(path) << "ssh-ed25519 " << base64_encode((*key)->public_key().blob) << " t\n";
  auto r = sshterminal::testing::run_shell("ssh-keygen -lf " + path);
  ::unlink(path.c_str());
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string fp = fingerprint((*key)->public_key().blob);
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
  // The spaces on both sides make the match cover the whole field of ssh-keygen's output, not just
  // a part of it.
  EXPECT_NE(r.output.find(" " + fp + " "), std::string::npos) << r.output << fp;

  Consent c;
  c.remaining_seconds = -1;
  c.minutes = -1;
  c.provider = true;
  EXPECT_EQ(
      consent_json(c),
      R"({"remainingSeconds":-1,"minutes":-1,"shell":"","account":"","directory":"","note":"","provider":true,"description":"","fingerprint":"","expiresAt":"0001-01-01T00:00:00Z"})");
  // An empty address is left out of the JSON above; once set, it appears just before the provider
  // field.
  c.local_address = "127.0.0.1:1";
  c.expires_at = WallTime(std::chrono::seconds(1700000000));
  EXPECT_NE(consent_json(c).find(R"("localAddress":"127.0.0.1:1","provider")"), std::string::npos);
  EXPECT_NE(consent_json(c).find(R"("expiresAt":"2023-11-14T22:13:20Z")"), std::string::npos);
}

}  // namespace
}  // namespace cadrem::terminalsession
