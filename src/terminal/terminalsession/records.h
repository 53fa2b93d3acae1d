// The terminal session's records: the options of "terminal.v1:", the hello both sides send, the
// provider's lease, the consent and lease texts, and the relay records. Everything read here is
// peer or page input: each reader checks every rule and refuses with the package's code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"

namespace cadrem::terminalsession {

inline constexpr int kHelloVersion = 2;
inline constexpr int kLeaseVersion = 2;
inline constexpr size_t kMaxHello = 1024;
inline constexpr size_t kMaxLease = 256;
inline constexpr size_t kMaxOptions = 2048;
inline constexpr int64_t kMaxLeaseSeconds = 259200;  // 72 hours
inline constexpr size_t kMaxRelayData = 8192;        // sent per record
inline constexpr size_t kMaxRelayRecord = 65536;     // accepted per record

inline constexpr std::string_view kApproved = "cadrem.terminal.approved.v1";
inline constexpr std::string_view kDenied = "cadrem.terminal.denied.v1";
inline constexpr std::string_view kTimeout = "cadrem.terminal.timeout.v1";
inline constexpr std::string_view kCanceled = "cadrem.terminal.canceled.v1";
inline constexpr std::string_view kDeniedAck = "cadrem.terminal.denied-ack.v1";
inline constexpr std::string_view kLeaseAck = "cadrem.terminal.lease-ack.v2";

// An SSH link's endpoint for the terminal: this, then the options.
inline constexpr std::string_view kEndpointPrefix = "terminal.v1:";

// 5, 15, 30, 60, 1440, 4320, or -1 for no limit.
bool valid_minutes(int64_t minutes);

// The options the desktop puts after "terminal.v1:".
struct Options {
  std::string account_id;      // at most 184 bytes
  int port = 0;                // 0 or 1 to 65535
  std::string credential;      // at most 128 bytes
  std::string shell = "bash";  // "bash", "sh" or "default"
  std::string directory;       // at most 1,024 bytes
  int minutes = 60;
  std::string note;  // UTF-8, at most 80 characters, no CR, LF or NUL
  friend bool operator==(const Options&, const Options&) = default;
};
// Exactly "bash" or "sh" gives the defaults with that shell; otherwise one JSON object of at
// most 2,048 bytes over the defaults. Else "TERMINAL_OPTIONS_INVALID".
Result<Options> parse_options(std::string_view text);

struct Hello {
  int64_t version = kHelloVersion;
  bool provider = false;
  Bytes key;  // the 51-byte ssh-ed25519 public key blob
  int64_t minutes = 60;
  std::string shell;
  std::string note;
};
// Compact JSON, keys in order, the key in standard base64 with padding.
std::string encode_hello(const Hello& h);
// The peer's hello for a side whose own role is `own_provider`: every rule, including that the
// bytes re-encode to exactly what was received.
Result<Hello> parse_hello(ByteView data, bool own_provider);

struct Lease {
  int64_t version = kLeaseVersion;
  int64_t seconds = 0;  // -1: no limit
  int64_t expires = 0;  // the provider's expiry in Unix milliseconds; 0: no limit
};
std::string encode_lease(const Lease& l);
// A lease as the viewer accepts it for the provider's session minutes.
Result<Lease> parse_lease(ByteView data, int64_t minutes);

enum class RelayKind { kData, kClose, kKeepAlive, kExpired };
struct RelayRecord {
  RelayKind kind;
  ByteView data;  // kData: the stream bytes
};
inline constexpr uint8_t kRelayData = 0x01;
inline constexpr uint8_t kRelayClose = 0x02;
inline constexpr uint8_t kRelayKeepAlive = 0x03;
inline constexpr uint8_t kRelayCloseAck = 0x04;
inline constexpr uint8_t kRelayExpired = 0x05;
// A relay record as the relay reads it; a close acknowledgement is only read as the answer to
// a close, so here it is refused like anything else unknown.
Result<RelayRecord> parse_relay(ByteView message);

// "SHA256:" and the unpadded standard base64 of the SHA-256 of the key blob (OpenSSH's form).
std::string fingerprint(ByteView key_blob);

// What each user approves and then watches.
struct Consent {
  int64_t remaining_seconds = 0;  // -1 without limit, 0 before the lease
  int64_t minutes = 0;
  std::string shell;
  std::string account;
  std::string directory;
  std::string note;
  std::string local_address;  // provider, once its server listens
  bool provider = false;
  std::string description;
  std::string fingerprint;
  std::optional<WallTime> expires_at;  // none without limit or before the lease
};
std::string consent_json(const Consent& c);

}  // namespace cadrem::terminalsession
