// What the service answers over plain HTTP, as a status and a JSON body, without the HTTP
// library: the issuer and its key document, the refusals of a rendezvous dial, and what a dial's
// replay entries are charged to. The edge (service.cpp) reads the requests and writes these out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "issuer.h"

namespace cadrem::service {

enum class Method { kGet, kPost, kOther };

struct Answer {
  int status = 200;  // HTTP status code
  std::string body;  // JSON
};

// {"error": code}
std::string error_body(std::string_view code);

// The answer to a request for `path` (the target without its query) that is not a rendezvous
// dial; none for a dial, which the edge admits and upgrades.
std::optional<Answer> answer_request(Method method, std::string_view path, std::string_view body,
                                     const IssuerKey& key, uint32_t now, uint32_t lifetime_sec);

// The HTTP status a dial refused with `e` is answered with.
int refusal_status(const Error& e);

// What a client's replay entries are charged to: what it cannot mint for free, its IPv4 address
// or the /64 its IPv6 address lies in. `address` is 4 bytes (IPv4) or 16 (IPv6, an IPv4-mapped
// one counting as its IPv4 address).
Bytes replay_source(ByteView address);

}  // namespace cadrem::service
