// The native capture module stored inside the program: laid down in the application-data folder
// under its own digest, verified, and loaded from exactly the bytes that were verified.
#pragma once

#include <string>

#include "core/bytes.h"
#include "core/error.h"
#include "crypto/crypto.h"

namespace cadrem::desktopdeps {

// The module bytes built into the program, and their SHA-256.
ByteView module_bytes();
const crypto::Digest256& module_digest();

// The verified module file under the application-data folder, written out when it is missing or
// differs. One caller at a time in the process.
Result<std::string> capture_library();

// <base>/Components/<sha-256 hex>/cadrem-capture.so holding `bytes`, written only when the file
// there does not already read back with that digest. Folders are 0700, the file 0500.
Result<std::string> restore_bundle(const std::string& base, ByteView bytes);

// Opens the file without following a link, checks its SHA-256 through that descriptor against
// `expected` (when given) and loads it through the same descriptor, so a file swapped after the
// check is never the one loaded. Returns the dlopen handle.
Result<void*> load_module(const std::string& path, const crypto::Digest256* expected);

}  // namespace cadrem::desktopdeps
