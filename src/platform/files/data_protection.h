// Data protection for the current user: bytes sealed with AES-256-GCM under a per-user master key
// that lives owner-only in the application-data folder and is created on first use. Only the same
// user (through the same key) can open them again.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"

namespace cadrem::platform {

inline constexpr std::string_view kProtectFailed = "PLATFORM_PROTECT_FAILED";
inline constexpr std::string_view kUnprotectFailed = "PLATFORM_UNPROTECT_FAILED";

// Where the master key is kept: "<app data>/Protect/user.key". The folder must be mode 0700 and
// the file 0600, both owned by the current user; anything else is refused at every use.
Result<std::string> protection_key_path();

// Every failure wraps kProtectFailed / kUnprotectFailed (with the cause: a refused key file, a
// sealed text that does not open).
Result<Bytes> protect_for_user(ByteView plaintext);
Result<SecretBytes> unprotect_for_user(ByteView sealed);

}  // namespace cadrem::platform
