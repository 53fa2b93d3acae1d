// Mutually authenticated TLS 1.3 over any byte stream, bound to chat identities: each side shows
// a fresh self-signed certificate for its identity's Ed25519 key, so each learns the member
// identifier of the other.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "chat/chat/model.h"
#include "chat/chat/stream.h"
#include "core/context.h"

namespace cadrem::chat {

inline constexpr std::string_view kAlpn = "cadrem-chat/1";
inline constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(30);
inline constexpr std::string_view kErrTls = "CHAT_TLS_FAILED";

struct Secured {
  // Closing it closes the byte stream under it.
  Stream conn;
  // Only `id` and `public_key` are known from the certificate.
  Member peer;
};

// TLS server when `creator` is set, client otherwise. With `expected` set, only the member with
// that identifier is accepted. The peer must send exactly one certificate with an Ed25519 key
// ("CHAT_ACCESS_DENIED" otherwise) and agree on the application protocol "cadrem-chat/1". On
// failure the stream is closed. The own certificate's validity is stamped on `wall`.
Result<Secured> secure(const Context& ctx, Stream raw, const Identity& identity, bool creator,
                       std::string_view expected, const Clock& wall);

}  // namespace cadrem::chat
