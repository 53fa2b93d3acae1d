// The chat records: the local identity, members, owner-signed membership manifests, author-signed
// messages, receipts and nickname profiles; their canonical JSON, the one signature scheme and the
// validity rules. Pure functions of their inputs and the secure random source.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/json.h"
#include "core/secret_bytes.h"

namespace cadrem::chat {

inline constexpr size_t kMaxNameBytes = 80;
inline constexpr size_t kMaxBodyBytes = 4000;
inline constexpr size_t kMaxMembers = 8;
inline constexpr size_t kMaxPrivateMembers = 2;
inline constexpr size_t kConversationIdBytes = 32;
inline constexpr std::string_view kKindPrivate = "private";
inline constexpr std::string_view kKindGroup = "group";
inline constexpr std::string_view kProfileKind = "nickname.v1";
// Prefix of every signed message.
inline constexpr std::string_view kSignatureDomain = "cadrem.chat.v1/";

// 16 random bytes as 32 lower-case hexadecimal digits: conversation and message identifiers.
std::string random_id();
// Lower-case hexadecimal SHA-256 of the bytes: member identifiers.
std::string key_id(ByteView bytes);

struct Member {
  std::string id;
  std::string name;
  Bytes public_key;  // Ed25519, 32 bytes
  Bytes exchange;    // X25519 public key, 32 bytes
};

// The local user's keys. JSON keys "private", "exchange", "storage", "name".
struct Identity {
  SecretBytes private_key;  // Ed25519 seed || public key, 64 bytes
  SecretBytes exchange;     // X25519 private key, 32 bytes
  SecretBytes storage;      // AES-256 key of the store's rows
  std::string name;

  Identity clone() const;
  // The 64-byte key regenerates from its seed, the other keys have 32 bytes, the name at most
  // 80 bytes (its encoding is not examined).
  bool valid() const;
  // The member that others see: the key's identifier, the name and both public keys.
  Member member() const;
};
Result<Identity> new_identity(std::string_view name);

struct Manifest {
  std::string id;
  std::string kind;
  std::string name;
  std::string owner;
  int64_t epoch = 0;
  std::string previous;
  std::vector<Member> members;
  std::optional<Bytes> signature;  // absent is written as null

  const Member* find(std::string_view member_id) const;
  bool valid() const;
  std::string hash() const;
};

struct Message {
  std::string id;
  std::string conversation;
  std::string author;
  int64_t sequence = 0;
  int64_t epoch = 0;
  std::string created;
  std::string body;
  std::vector<std::string> targets;
  std::optional<Bytes> signature;

  // Judges the message against the manifest of its epoch.
  bool valid(const Manifest& m) const;
  bool is_target(std::string_view member_id) const;
  std::string hash() const;
};

struct Receipt {
  std::string message;
  std::string hash;
  std::string member;
  std::optional<Bytes> signature;
};

// A member's own signed display name.
struct Profile {
  std::string kind;
  std::string member;
  Bytes public_key;
  std::string name;
  int64_t revision = 0;
  std::optional<Bytes> signature;

  bool valid() const;
};

bool valid_member(const Member& m);

// Canonical JSON: the record's keys in their fixed order, no white space, byte arrays as padded
// base64 (null when absent), the writer's escaping.
void write_json(json::Writer& w, const Member& m);
void write_json(json::Writer& w, const Manifest& m);
void write_json(json::Writer& w, const Message& m);
void write_json(json::Writer& w, const Receipt& r);
void write_json(json::Writer& w, const Profile& p);
void write_json(json::Writer& w, const Identity& id);
// The keys alone, for views that add their own after them.
void write_json_fields(json::Writer& w, const Manifest& m);
void write_json_fields(json::Writer& w, const Message& m);

template <typename T>
std::string canonical_json(const T& record) {
  json::Writer w;
  write_json(w, record);
  return w.str();
}
SecretBytes canonical_json_secret(const Identity& id);

// Readers ignore keys the record lacks; a null leaves a field empty (or the signature absent).
Status read_json(json::Reader& r, Member& m);
Status read_json(json::Reader& r, Manifest& m);
Status read_json(json::Reader& r, Message& m);
Status read_json(json::Reader& r, Receipt& rc);
Status read_json(json::Reader& r, Profile& p);
Status read_json(json::Reader& r, Identity& id);

// A list of strings; null leaves it empty.
Status read_json(json::Reader& r, std::vector<std::string>& out);

// Exactly one JSON value of the record and nothing after it.
template <typename T>
Status decode_json(ByteView data, T& out) {
  return json::decode_strict(data, [&](json::Reader& r) { return read_json(r, out); });
}

// The record with its signature absent.
template <typename T>
T unsigned_copy(T record) {
  record.signature.reset();
  return record;
}

// Ed25519 over kSignatureDomain followed by the canonical JSON of the unsigned record.
template <typename T>
std::string signed_text(const T& record) {
  std::string out(kSignatureDomain);
  out += canonical_json(unsigned_copy(record));
  return out;
}
// Fails only for a private key that is not a valid 64-byte Ed25519 key.
Result<Bytes> sign_text(std::string_view text, ByteView private_key);
bool verify_text(std::string_view text, ByteView signature, ByteView public_key);

template <typename T>
Result<Bytes> sign(const T& record, ByteView private_key) {
  return sign_text(signed_text(record), private_key);
}
// False at once for a key other than 32 bytes or a signature other than 64 bytes.
template <typename T>
bool verify(const T& record, ByteView signature, ByteView public_key) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  return verify_text(signed_text(record), signature, public_key);
}
template <typename T>
bool verify_own_signature(const T& record, ByteView public_key) {
  return record.signature && verify(record, *record.signature, public_key);
}

}  // namespace cadrem::chat
