// One remembered device and feature, and the rules a grant must keep.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/secret_bytes.h"

namespace cadrem::savedconnection {

inline constexpr size_t kMaxGrants = 128;
inline constexpr int64_t kMaxGrantLifetime = 2'592'000;  // 30 days
// A provider's grant stays pending until the first authentication with it succeeds (the
// joiner may never have received the last enrolment message). A pending grant is usable for at
// most this long after its creation, also when it was meant to be permanent.
inline constexpr int64_t kPendingLifetime = kMaxGrantLifetime;

struct Grant {
  std::string id;  // 32 hexadecimal digits
  std::string feature;
  std::string action;    // this device's role: "provide" or "join"
  std::string endpoint;  // the feature's endpoint request
  std::string name;
  SecretBytes peer_public_key;  // Ed25519, 32 bytes
  SecretBytes secret;           // 32 bytes shared with the peer
  int64_t created_at = 0;       // Unix seconds
  int64_t expires_at = 0;       // Unix seconds; 0 = permanent
  bool paused = false;
  bool revoked = false;
  bool pending = false;  // provider side, not yet authenticated once

  // A deep copy with buffers of its own.
  Grant clone() const;
};

// Expired at `now` (its own expiry, or the pending limit, has been reached).
bool grant_expired(const Grant& g, int64_t now);
// Neither paused nor revoked nor expired.
bool grant_allowed(const Grant& g, int64_t now);

// The expiry instant of a choice ("1h", "1d", "72h", "7d", "30d", "permanent" = 0) counted from
// `now`; any other text is kErrStore.
Result<int64_t> expiry(std::string_view value, int64_t now);

// 32 characters that decode as hexadecimal, either case.
bool valid_grant_id(std::string_view id);
// 1 to 128 bytes of UTF-8 without NUL, CR or LF.
bool valid_feature(std::string_view feature);
// At most 4096 bytes of UTF-8 without NUL (the empty text passes).
bool valid_endpoint(std::string_view endpoint);
// Empty, or at most 80 bytes of UTF-8 without NUL, CR, LF or surrounding white space.
bool valid_grant_name(std::string_view name);
// What the store accepts as an endpoint: 1 to 4096 bytes of UTF-8 without control characters or
// surrounding white space, naming no credential (no user information in a URL, no credential
// word in its query or fragment, no credential word other than "token" anywhere).
bool valid_stored_endpoint(std::string_view endpoint);

// Nothing but Unicode white space (or nothing at all).
bool is_blank(std::string_view text);

// A grant handed in by a caller of the protocols; kErrInvalidGrant.
Status validate_grant(const Grant& g);

}  // namespace cadrem::savedconnection
