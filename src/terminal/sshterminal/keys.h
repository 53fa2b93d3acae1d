// SSH keys: a public key as its wire encoding (RFC 4253 section 6.6; for Ed25519 the 51-byte
// blob of RFC 8709) and an Ed25519 key pair that signs for a server or a client.
#pragma once

#include <memory>
#include <string>

#include "core/bytes.h"
#include "core/error.h"

namespace cadrem::sshterminal {

inline constexpr std::string_view kKeyTypeEd25519 = "ssh-ed25519";
inline constexpr size_t kEd25519BlobSize = 51;

struct PublicKey {
  Bytes blob;
  // The key type named at the start of the blob ("ssh-ed25519"); empty when the blob is not
  // a well-formed Ed25519 key.
  std::string type() const;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The 51-byte blob for a raw 32-byte Ed25519 public key.
PublicKey ed25519_public_key(ByteView raw);

// An Ed25519 key pair held by the SSH library. Immutable once made.
class KeyPair {
 public:
  ~KeyPair();
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;

  const PublicKey& public_key() const { return public_; }
  // The library's key handle (an ssh_key), for this package.
  void* native() const { return key_; }

 private:
  friend Result<std::shared_ptr<KeyPair>> generate_key();
  KeyPair(void* key, PublicKey pub) : key_(key), public_(std::move(pub)) {}
  void* key_;
  PublicKey public_;
};

// A new Ed25519 key pair from the system's random source.
Result<std::shared_ptr<KeyPair>> generate_key();

// The wire encoding of a library key handle.
Result<PublicKey> public_key_of(void* native_key);

}  // namespace cadrem::sshterminal
