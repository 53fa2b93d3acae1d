// Absolute URLs as this package needs them: parsed once (Boost.URL behind this header), with the
// host decoded and checked so that it can go into a request line and a Host header as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cadrem::rendezvous {

inline constexpr std::string_view kUrlInvalid = "URL_INVALID";

struct Url {
  std::string scheme;                   // lower-case
  std::optional<std::string> userinfo;  // percent-encoded, as written
  std::string host;                     // decoded; an IPv6 literal without its brackets
  bool ipv6 = false;
  std::optional<uint16_t> port;
  std::string path;                     // percent-encoded, as written
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // scheme://[userinfo@]host[:port]path[?query][#fragment]
  std::string text() const;
  // host[:port], IPv6 in brackets: the Host header and the authority of a request.
  std::string authority() const;
  // The explicit port, else 443 for https and wss, 80 otherwise.
  uint16_t effective_port() const;
  // The path and query as they go into a request line ("/" for an empty path).
  std::string target() const;
  bool tls() const { return scheme == "https" || scheme == "wss"; }
};

// An absolute URL with an authority. Host names may hold letters, digits, ".", "-" and "_"
// only, so nothing can leak from a host into a request header. Fails with "URL_INVALID".
Result<Url> parse_url(std::string_view text);

// One key and value of a query, decoded.
struct QueryPair {
  std::string key;
  std::string value;
  friend bool operator==(const QueryPair&, const QueryPair&) = default;
};

// The pairs of a query (the text after "?") in their order, as forms encode them: pieces split
// at "&" (empty ones skipped), key and value at the first "=", "+" read as a space and every
// percent escape decoded once. Repeated keys are all kept, so a caller sees them. A broken
// escape or a ";" fails with "URL_INVALID".
Result<std::vector<QueryPair>> parse_query(std::string_view query);
// The values of `key`, in their order.
std::vector<std::string> query_values(const std::vector<QueryPair>& pairs, std::string_view key);
// "key=value&..." with the keys in sorted order (one key's values in the order given), each
// escaped as forms do: letters, digits and "-_.~" as they are, a space as "+", the rest "%XX".
std::string encode_query(std::vector<QueryPair> pairs);

}  // namespace cadrem::rendezvous
