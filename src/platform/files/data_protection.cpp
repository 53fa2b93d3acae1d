/*
 * Seals and opens bytes with AES-GCM under a key file in the application-data folder. Both
 * directions go through load_key, which checks the folder and reads the key afresh on every call,
 * so a changed mode or owner is noticed at the next use. Only sealing may create the folder and
 * the key.
 */
#include "platform/files/data_protection.h"

#include <array>

#include "core/random.h"
#include "crypto/crypto.h"
#include "platform/files/app_data.h"
#include "platform/files/directory.h"

namespace cadrem::platform {
namespace {

constexpr const char* kKeyFolder = "Protect";
constexpr const char* kKeyFile = "user.key";
inline constexpr std::string_view kKeyInvalid = "PLATFORM_PROTECTION_KEY_INVALID";
inline constexpr std::string_view kSealedInvalid = "PLATFORM_SEALED_INVALID";

// Sealed layout: "CDP" 0x01 | nonce (12) | ciphertext | tag (16). The 4-byte header is the
// associated data, so a later format cannot be confused with this one.
constexpr std::array<uint8_t, 4> kHeader = {'C', 'D', 'P', 0x01};

// Opening never creates: nothing sealed can exist before the key does.
Result<SecretBytes> load_key(bool create) {
  CADREM_ASSIGN(std::string base, app_data_dir());
  std::string folder = base + "/" + kKeyFolder;
  if (create) CADREM_TRY(create_private_dirs(folder));
  CADREM_ASSIGN(Directory dir, Directory::open(folder));
  CADREM_ASSIGN(EntryInfo info, dir.info());
  // Needed even right after create_private_dirs, which leaves the mode and owner of an existing
  // folder alone.
  CADREM_TRY(require_owner_only(info));
  // The second round is for the loser of a creation race: its create_file reports kExists, and it
  // then reads the winner's key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto key = dir.read_private_file(kKeyFile, crypto::kGcmKeySize);
    if (key) {
      // The read only bounds the size from above, so a shorter file has to be caught here.
      if (key->size() != crypto::kGcmKeySize) return fail(kKeyInvalid);
      return std::move(*key);
    }
    // Only a missing file leads to a new key. A refused one is reported and left in place, since
    // replacing it would make everything sealed so far unreadable.
    if (!create || !key.error().is(kNotFound)) return std::unexpected(key.error());
    SecretBytes fresh = random_secret(crypto::kGcmKeySize);
    auto created = dir.create_file(kKeyFile, fresh.view(), ".user-", ".tmp");
    if (created) return fresh;
    // Another process created it first: read theirs.
    if (!created.error().is(kExists)) return std::unexpected(created.error());
  }
  return fail(kKeyInvalid);
}

}  // namespace

Result<std::string> protection_key_path() {
  CADREM_ASSIGN(std::string base, app_data_dir());
  return base + "/" + kKeyFolder + "/" + kKeyFile;
}

Result<Bytes> protect_for_user(ByteView plaintext) {
  auto key = load_key(true);
  if (!key) return fail_wrap(kProtectFailed, key.error());
  auto aead = crypto::AesGcm::create(key->view());
  if (!aead) return fail_wrap(kProtectFailed, aead.error());
  // GCM needs a different nonce for each message under the same key, so a new one is drawn per
  // call and stored with the result.
  std::array<uint8_t, crypto::kGcmNonceSize> nonce{};
  if (auto r = random_fill(nonce); !r) return fail_wrap(kProtectFailed, r.error());
  auto sealed = aead->seal(nonce, plaintext, kHeader);
  if (!sealed) return fail_wrap(kProtectFailed, sealed.error());
  Bytes out;
  out.reserve(kHeader.size() + nonce.size() + sealed->size());
  out.insert(out.end(), kHeader.begin(), kHeader.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<SecretBytes> unprotect_for_user(ByteView sealed) {
  // The least length is 4 + 12 + 16 = 32 bytes, which is what an empty plaintext gives. Testing it
  // first also keeps the slices here and below in range.
  if (sealed.size() < kHeader.size() + crypto::kGcmNonceSize + crypto::kGcmTagSize ||
      !equal_bytes(sealed.first(kHeader.size()), kHeader))
    return fail_wrap(kUnprotectFailed, Error(kSealedInvalid));
  auto key = load_key(false);
  if (!key) return fail_wrap(kUnprotectFailed, key.error());
  auto aead = crypto::AesGcm::create(key->view());
  if (!aead) return fail_wrap(kUnprotectFailed, aead.error());
  ByteView nonce = sealed.subspan(kHeader.size(), crypto::kGcmNonceSize);
  ByteView body = sealed.subspan(kHeader.size() + crypto::kGcmNonceSize);
  auto opened = aead->open(nonce, body, kHeader);
  if (!opened) return fail_wrap(kUnprotectFailed, opened.error());
  return std::move(*opened);
}

}  // namespace cadrem::platform
