// The admission issuer's published keys: the document at /.well-known/cadrem-native-keys.json
// and the trusted key set read from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "peer/rendezvous/admission.h"

namespace cadrem::nativepairing {

inline constexpr std::string_view kKeysPath = "/.well-known/cadrem-native-keys.json";
inline constexpr size_t kMaxKeyDocumentBytes = 4096;
inline constexpr size_t kMaxIssuerKeys = 8;
inline constexpr std::chrono::seconds kLoadKeysTimeout{8};

inline constexpr std::string_view kIssuerInvalid = "PAIRING_ISSUER_INVALID";
inline constexpr std::string_view kIssuerRedirect = "PAIRING_ISSUER_REDIRECT";
inline constexpr std::string_view kIssuerUnavailable = "PAIRING_ISSUER_UNAVAILABLE";
inline constexpr std::string_view kIssuerKeysInvalid = "PAIRING_ISSUER_KEYS_INVALID";

struct IssuerKey {
  uint32_t key_id = 0;
  Bytes public_key;  // 32-byte Ed25519
};

// {"keys":[{"keyId":N,"publicKey":"<43 chars of base64url>"},...]}
std::string write_key_document(const std::vector<IssuerKey>& keys);
// 1 to 8 keys of 32 bytes in canonical base64url, no key identifier twice; members not listed
// are ignored. "PAIRING_ISSUER_KEYS_INVALID".
Result<rendezvous::IssuerKeys> parse_key_document(ByteView document);

// Fetches the issuer's key document (https, or http to 127.0.0.1 or localhost; 8 s; redirects
// refused).
Result<rendezvous::IssuerKeys> load_keys(const Context& ctx, std::string_view issuer_url);

}  // namespace cadrem::nativepairing
