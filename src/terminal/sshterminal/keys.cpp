/*
 * Makes Ed25519 keys with libssh, and builds and checks their SSH wire form, in which each field
 * follows its 32-bit length. A new handle passes through public_key_of before a KeyPair takes
 * ownership of it.
 */
#include "terminal/sshterminal/keys.h"

#include <libssh/libssh.h>

#include <mutex>

#include "core/encoding.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/sshterminal/libssh_init.h"

namespace cadrem::sshterminal {

std::string PublicKey::type() const {
  ByteReader r(blob);
  auto n = r.u32();
  if (!n || *n != kKeyTypeEd25519.size()) return "";
  auto name = r.take(*n);
  if (!name || as_chars(*name) != kKeyTypeEd25519) return "";
  auto len = r.u32();
  // Exactly 32 key bytes and nothing after them: 4 + 11 + 4 + 32 = 51.
  if (!len || *len != 32 || !r.take(32) || !r.empty()) return "";
  return std::string(kKeyTypeEd25519);
}

PublicKey ed25519_public_key(ByteView raw) {
  ByteWriter w;
  w.u32(static_cast<uint32_t>(kKeyTypeEd25519.size())).text(kKeyTypeEd25519);
  w.u32(static_cast<uint32_t>(raw.size())).bytes(raw);
  return PublicKey{w.take()};
}

KeyPair::~KeyPair() { ssh_key_free(static_cast<ssh_key>(key_)); }

Result<PublicKey> public_key_of(void* native_key) {
  char* text = nullptr;
  if (ssh_pki_export_pubkey_base64(static_cast<ssh_key>(native_key), &text) != SSH_OK) {
    return fail(kErrKeyInvalid);
  }
  auto blob = base64_decode(text);
  // Freed before the decode is checked, so both outcomes release it.
  ssh_string_free_char(text);
  if (!blob) return fail(kErrKeyInvalid);
  return PublicKey{std::move(*blob)};
}

Result<std::shared_ptr<KeyPair>> generate_key() {
  ensure_libssh();
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return fail(kErrKeyInvalid);
  auto pub = public_key_of(key);
  if (!pub) {
    // No KeyPair owns the handle yet, so this path must free it.
    ssh_key_free(key);
    return fail(pub.error());
  }
  return std::shared_ptr<KeyPair>(new KeyPair(key, std::move(*pub)));
}

}  // namespace cadrem::sshterminal
