/*
 * These tests check how an issuer's published keys are loaded, first from a running service child
 * and then from a local HTTP responder that returns scripted documents. Small string builders
 * assemble the documents, so each table row differs from a valid one in one respect, and every
 * result is compared as "ok" or an error code. The last test skips HTTP and sends a key document
 * through the writer and back through the parser.
 */
#include <gtest/gtest.h>

#include "core/encoding.h"
#include "issuer.h"
#include "peer/nativepairing/keys.h"
#include "peer/rendezvous/testing/test_support.h"
#include "testing/raw_client.h"

namespace cadrem::nativepairing {
namespace {

using rendezvous::testing::http_response;
using rendezvous::testing::HttpResponder;
using rendezvous::testing::RawRequest;

// Folds a result into one string, so a table row can expect success and failure in the same
// column.
template <typename R>
std::string code_of(const R& r) {
  return r ? std::string("ok") : r.error().code();
}

// The key text goes in unescaped, and `extra` lands after the last member, so it has to bring its
// own leading comma.
std::string key_json(uint32_t id, const std::string& key, std::string_view extra = "") {
  return "{\"keyId\":" + std::to_string(id) + ",\"publicKey\":\"" + key + "\"" +
         std::string(extra) + "}";
}
// `extra` follows the closing bracket of the list and also needs its leading comma. An empty
// vector gives {"keys":[]}, which differs from the {} of the "no keys" case.
std::string doc(const std::vector<std::string>& keys, std::string_view extra = "") {
  std::string out = "{\"keys\":[";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? "," : "") + keys[i];
  return out + "]" + std::string(extra) + "}";
}
// 32 bytes are 256 bits, which base64url writes as 43 characters without padding.
std::string pk(uint8_t fill) { return base64url_encode(Bytes(32, fill)); }

TEST(LoadKeys, FromTheService) {
  service::testing::ServiceChild service;
  ASSERT_TRUE(service.running());
  // The path, query and fragment must not reach the request: loading still succeeds because only
  // the origin counts.
  auto keys = load_keys(Context(), service.origin() + "/ignored?x=1#y");
  ASSERT_TRUE(keys) << keys.error().text();
  // The child's key file is the reference: the one published entry must carry this key's id and
  // bytes.
  auto key = service::IssuerKey::load_or_create(service.key_file());
  ASSERT_TRUE(key);
  ASSERT_EQ(keys->size(), 1u);
  const auto& published = keys->at(key->key_id());
  EXPECT_TRUE(equal_bytes(published, key->public_key()));
}

TEST(LoadKeys, DocumentRules) {
  std::vector<std::string> eight;
  // Key i has id i and 32 bytes of value i, which lets the final check predict the entry at id 3.
  for (uint32_t i = 0; i < 8; ++i) eight.push_back(key_json(i, pk(static_cast<uint8_t>(i))));
  std::vector<std::string> nine = eight;
  nine.push_back(key_json(8, pk(8)));
  const std::string small = doc({key_json(1, pk(1))});
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string code;
  };
  // The size rows pad a valid 80-byte document with trailing spaces, 4016 to reach 4096 bytes and
  // 4017 to reach 4097, so length alone decides the outcome.
  const std::vector<Case> cases = {
      {"one key", 200, small, "ok"},
      {"eight keys", 200, doc(eight), "ok"},
      {"4096 bytes", 200, small + std::string(4096 - small.size(), ' '), "ok"},
      {"unknown members are ignored", 200,
       doc({key_json(1, pk(1), ",\"alg\":\"EdDSA\"")}, ",\"issuer\":\"x\""), "ok"},
      {"4097 bytes", 200, small + std::string(4097 - small.size(), ' '),
       "PAIRING_ISSUER_KEYS_INVALID"},
      {"nine keys", 200, doc(nine), "PAIRING_ISSUER_KEYS_INVALID"},
      {"no keys", 200, "{}", "PAIRING_ISSUER_KEYS_INVALID"},
      {"empty list", 200, doc({}), "PAIRING_ISSUER_KEYS_INVALID"},
      {"null list", 200, "{\"keys\":null}", "PAIRING_ISSUER_KEYS_INVALID"},
      {"repeated key id", 200, doc({key_json(5, pk(1)), key_json(5, pk(2))}),
       "PAIRING_ISSUER_KEYS_INVALID"},
      {"31-byte key", 200, doc({key_json(1, base64url_encode(Bytes(31, 1)))}),
       "PAIRING_ISSUER_KEYS_INVALID"},
      {"padded key", 200, doc({key_json(1, pk(1) + "=")}), "PAIRING_ISSUER_KEYS_INVALID"},
      {"negative key id", 200, "{\"keys\":[{\"keyId\":-1,\"publicKey\":\"" + pk(1) + "\"}]}",
       "PAIRING_ISSUER_KEYS_INVALID"},
      {"not JSON", 200, "keys", "PAIRING_ISSUER_KEYS_INVALID"},
      {"second value", 200, small + "{}", "PAIRING_ISSUER_KEYS_INVALID"},
      {"404", 404, small, "PAIRING_ISSUER_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    HttpResponder issuer([&](const RawRequest&) { return http_response(c.status, c.body); });
    auto r = load_keys(Context(), issuer.origin());
    EXPECT_EQ(code_of(r), c.code) << c.name;
    // The request is inspected only if one was recorded, since indexing an empty list would be
    // undefined.
    if (issuer.hits() == 1) {
      EXPECT_EQ(issuer.requests()[0].method, "GET");
      EXPECT_EQ(issuer.requests()[0].target, "/.well-known/cadrem-native-keys.json");
    }
  }
  HttpResponder issuer([&](const RawRequest&) { return http_response(200, doc(eight)); });
  auto keys = load_keys(Context(), issuer.origin());
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 8u);
  EXPECT_EQ(keys->at(3), Bytes(32, 3));
}

TEST(LoadKeys, IssuerRules) {
  HttpResponder target(
      [](const RawRequest&) { return http_response(200, doc({key_json(1, pk(1))})); });
  // The redirect leads to a document that would load, so the zero hits on the target below prove
  // it was not followed.
  HttpResponder redirecting([&](const RawRequest&) {
    return http_response(301, "", {{"Location", target.origin() + std::string(kKeysPath)}});
  });
  auto r = load_keys(Context(), redirecting.origin());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("PAIRING_ISSUER_REDIRECT")) << r.error().text();
  EXPECT_EQ(target.hits(), 0u);

  EXPECT_EQ(code_of(load_keys(Context(), "http://localhost:" + std::to_string(target.port()))),
            "ok");
  for (const std::string& bad :
       std::vector<std::string>{"", "http://10.1.2.3:8080", "http://127.0.0.2",
                                "https://user:pw@issuer.example", "ftp://127.0.0.1", "https://"}) {
    EXPECT_EQ(code_of(load_keys(Context(), bad)), "PAIRING_ISSUER_INVALID") << bad;
  }
}

TEST(KeyDocument, WritesWhatItReads) {
  // 4294967295 is the largest uint32_t, so an id squeezed through a signed 32-bit type would show
  // up here. The comparison is on exact text, which fixes member order and the absence of spaces.
  const std::string text = write_key_document({{9, Bytes(32, 9)}, {4294967295u, Bytes(32, 1)}});
  EXPECT_EQ(text, "{\"keys\":[{\"keyId\":9,\"publicKey\":\"" + pk(9) +
                      "\"},{\"keyId\":4294967295,\"publicKey\":\"" + pk(1) + "\"}]}");
  auto keys = parse_key_document(as_bytes(text));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->at(4294967295u), Bytes(32, 1));
}

}  // namespace
}  // namespace cadrem::nativepairing
