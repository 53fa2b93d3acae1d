// Hex and base64. One implementation for the whole tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/secret_bytes.h"

namespace cadrem {

// Lower-case hexadecimal.
std::string hex_encode(ByteView b);
// Strict: even length, hexadecimal digits only (either case unless lower_only).
std::optional<Bytes> hex_decode(std::string_view s, bool lower_only = false);

// Standard base64 (RFC 4648 §4) with "=" padding.
std::string base64_encode(ByteView b);
// Strict standard base64: padding required, no white space, canonical (re-encodes to the input).
std::optional<Bytes> base64_decode(std::string_view s);
bool base64_decode_secret(std::string_view s, SecretBytes& out);

// URL-safe base64 (RFC 4648 §5) without padding.
std::string base64url_encode(ByteView b);
// Canonical unpadded base64url: URL-safe alphabet only, no "=", no line breaks, zero unused bits,
// and the bytes re-encode to exactly the text.
std::optional<Bytes> base64url_decode(std::string_view s);
bool base64url_decode_secret(std::string_view s, SecretBytes& out);

// Length of the unpadded base64url text of n bytes.
constexpr size_t base64url_length(size_t n) { return (n * 8 + 5) / 6; }

}  // namespace cadrem
