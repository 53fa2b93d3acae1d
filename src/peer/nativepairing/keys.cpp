/*
 * Writes and reads an issuer's public key set as JSON, and fetches that JSON over HTTP. Fetching
 * checks the issuer URL, swaps in the fixed key path, makes a GET limited in time and size, and
 * hands the body to the parser. Parsing takes two passes: plain entries are collected first, then
 * each is decoded and put into the map. One bad entry refuses the whole document, so no partial
 * key set is returned.
 */
#include "peer/nativepairing/keys.h"

#include "core/encoding.h"
#include "core/json.h"
#include "peer/rendezvous/transport.h"
#include "peer/rendezvous/url.h"
#include "peer/signaling/signaling.h"

namespace cadrem::nativepairing {
namespace {}  // namespace

// Checks nothing itself: an empty list, a ninth key or a repeated identifier is written as given,
// though parse_key_document refuses each of them.
std::string write_key_document(const std::vector<IssuerKey>& keys) {
  json::Writer w;
  w.begin_object().key("keys").begin_array();
  for (const IssuerKey& k : keys) {
    w.begin_object()
        .member("keyId", k.key_id)
        .member("publicKey", base64url_encode(k.public_key))
        .end_object();
  }
  w.end_array().end_object();
  return w.str();
}

Result<rendezvous::IssuerKeys> parse_key_document(ByteView document) {
  struct Entry {
    uint32_t key_id = 0;
    std::string public_key;
  };
  std::vector<Entry> entries;
  bool has_keys = false;
  Status st = json::decode_strict(document, [&](json::Reader& r) {
    return json::read_object(
        r,
        {{"keys",
          [&](json::Reader& rr) -> Status {
            // A null list leaves has_keys false and so ends in the same error as an empty one.
            if (rr.try_null()) return {};
            has_keys = true;
            CADREM_TRY(rr.begin_array());
            for (;;) {
              CADREM_ASSIGN(bool more, rr.next_item());
              if (!more) return {};
              // Stop early: a long list is refused whatever follows.
              if (entries.size() == kMaxIssuerKeys) return fail(kIssuerKeysInvalid);
              Entry e;
              CADREM_TRY(json::read_object(
                  rr,
                  {{"keyId", [&](json::Reader& k) { return json::read(k, e.key_id); }},
                   {"publicKey", [&](json::Reader& k) { return json::read(k, e.public_key); }}},
                  /*allow_unknown=*/true));
              entries.push_back(std::move(e));
            }
          }}},
        /*allow_unknown=*/true);
  });
  if (!st || !has_keys || entries.empty()) return fail(kIssuerKeysInvalid);

  rendezvous::IssuerKeys keys;
  for (const Entry& e : entries) {
    auto key = signaling::decode_canonical_base64url(e.public_key);
    if (!key || key->size() != 32) return fail(kIssuerKeysInvalid);
    // emplace keeps the existing entry and reports false, so a repeated identifier is an error,
    // not a silent drop.
    if (!keys.emplace(e.key_id, std::move(*key)).second) return fail(kIssuerKeysInvalid);
  }
  return keys;
}

Result<rendezvous::IssuerKeys> load_keys(const Context& ctx, std::string_view issuer_url) {
  if (issuer_url.empty()) return fail(kIssuerInvalid);
  auto parsed = rendezvous::parse_url(issuer_url);
  if (!parsed || parsed->userinfo || parsed->host.empty()) return fail(kIssuerInvalid);
  const bool loopback_name =
      !parsed->ipv6 && (parsed->host == "127.0.0.1" || parsed->host == "localhost");
  // Plain http with host localhost passes and with an IPv6 host fails; https passes with either.
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && loopback_name)) {
    return fail(kIssuerInvalid);
  }

  rendezvous::HttpRequest request;
  request.method = "GET";
  request.url = std::move(*parsed);
  request.url.path = std::string(kKeysPath);
  request.url.query.reset();
  request.url.fragment.reset();

  // On the real clock: the HTTP transport times its connection on it.
  auto [request_ctx, cancel] = Context::with_timeout(ctx, kLoadKeysTimeout, real_steady_clock());
  CancelOnExit cancel_on_exit(cancel);
  // Asks for one byte over the limit so that an oversized body shows: 4096 bytes pass the check
  // below, 4097 do not.
  CADREM_ASSIGN(rendezvous::HttpResponse response,
                rendezvous::http_exchange(request_ctx, nullptr, request, kMaxKeyDocumentBytes + 1,
                                          kIssuerRedirect));
  if (response.status != 200) return fail(kIssuerUnavailable);
  if (response.body_error || response.body.size() > kMaxKeyDocumentBytes) {
    return fail(kIssuerKeysInvalid);
  }
  return parse_key_document(as_bytes(response.body));
}

}  // namespace cadrem::nativepairing
