/*
 * Encodes and checks the records that two sides of a terminal session exchange, along with the
 * options text and the consent JSON. The JSON readers limit the size first, decode into a struct,
 * and then test the values, so a caller gets either a fully checked record or a single error code.
 * A hello must also re-encode to the bytes received, which ties parse_hello to the exact output of
 * encode_hello. Relay records are binary instead, with the kind in the first byte.
 */
#include "terminal/terminalsession/records.h"

#include "core/encoding.h"
#include "core/json.h"
#include "core/rfc3339.h"
#include "core/utf8.h"
#include "crypto/crypto.h"
#include "terminal/terminalsession/errors.h"

namespace cadrem::terminalsession {
namespace {

constexpr size_t kMaxAccountId = 184;
constexpr size_t kMaxCredential = 128;
constexpr size_t kMaxDirectory = 1024;
constexpr size_t kMaxNoteChars = 80;
// In bytes, unlike kMaxNoteChars: 80 characters of at most 4 UTF-8 bytes each make 320.
constexpr size_t kMaxHelloNote = 320;
constexpr size_t kMaxHelloShell = 32;

// The 51-byte blob: string "ssh-ed25519", string of the 32-byte key, nothing after.
bool ed25519_blob(ByteView blob) {
  // The lengths add up to 4 + 11 + 4 + 32 = 51 bytes. The final empty() check refuses trailing
  // data, so one key has only one accepted blob.
  ByteReader r(blob);
  auto n = r.u32();
  if (!n || *n != 11) return false;
  auto name = r.take(11);
  if (!name || as_chars(*name) != "ssh-ed25519") return false;
  auto len = r.u32();
  return len && *len == 32 && r.take(32) && r.empty();
}

bool valid_note(std::string_view note) {
  if (!utf8_valid(note)) return false;
  // Counts code points, not bytes, so 80 two-byte letters pass at 160 bytes.
  size_t chars = 0;
  for (size_t i = 0; i < note.size();) {
    uint32_t cp = 0;
    size_t n = utf8_decode(note.substr(i), cp);
    if (n == 0 || cp == '\r' || cp == '\n' || cp == 0) return false;
    i += n;
    ++chars;
  }
  return chars <= kMaxNoteChars;
}

}  // namespace

bool valid_minutes(int64_t m) {
  return m == 5 || m == 15 || m == 30 || m == 60 || m == 1440 || m == 4320 || m == -1;
}

Result<Options> parse_options(std::string_view text) {
  Options o;
  // The bare shell names are a shorthand tested before any JSON decoding; all other fields keep
  // their defaults.
  if (text == "bash" || text == "sh") {
    o.shell = std::string(text);
    return o;
  }
  if (text.size() > kMaxOptions) return fail(kErrOptions);
  // Read as 64-bit and narrowed only after the range checks, so a port of 65537 is refused rather
  // than wrapped to a small number. Starting from the defaults lets absent members keep them.
  int64_t port = o.port, minutes = o.minutes;
  auto decoded = json::decode_strict(as_bytes(text), [&](json::Reader& r) {
    return json::read_object(
        r, {
               {"accountID", [&](json::Reader& x) { return json::read(x, o.account_id); }},
               {"port", [&](json::Reader& x) { return json::read(x, port); }},
               {"credential", [&](json::Reader& x) { return json::read(x, o.credential); }},
               {"shell", [&](json::Reader& x) { return json::read(x, o.shell); }},
               {"directory", [&](json::Reader& x) { return json::read(x, o.directory); }},
               {"minutes", [&](json::Reader& x) { return json::read(x, minutes); }},
               {"note", [&](json::Reader& x) { return json::read(x, o.note); }},
           });
  });
  if (!decoded) return fail(kErrOptions);
  if (o.account_id.size() > kMaxAccountId || port < 0 || port > 65535 ||
      o.credential.size() > kMaxCredential ||
      (o.shell != "bash" && o.shell != "sh" && o.shell != "default") ||
      o.directory.size() > kMaxDirectory || !valid_minutes(minutes) || !valid_note(o.note)) {
    return fail(kErrOptions);
  }
  o.port = static_cast<int>(port);
  o.minutes = static_cast<int>(minutes);
  return o;
}

// Member order and formatting are part of the protocol: parse_hello compares its input with this
// output, so a change here makes it refuse hellos from peers that still use the old form.
std::string encode_hello(const Hello& h) {
  json::Writer w;
  w.begin_object()
      .member("version", h.version)
      .member("provider", h.provider)
      .key("key")
      .base64(h.key)
      .member("minutes", h.minutes)
      .member("shell", h.shell)
      .member("note", h.note)
      .end_object();
  return w.str();
}

Result<Hello> parse_hello(ByteView data, bool own_provider) {
  if (data.size() > kMaxHello) return fail(kErrProtocol);
  Hello h;
  // Clears the struct's defaults, which would otherwise let a hello without a version or minutes
  // pass. Zero is valid for neither.
  h.version = 0;
  h.minutes = 0;
  auto decoded = json::decode_strict(data, [&](json::Reader& r) {
    return json::read_object(
        r, {
               {"version", [&](json::Reader& x) { return json::read(x, h.version); }},
               {"provider", [&](json::Reader& x) { return json::read(x, h.provider); }},
               {"key", [&](json::Reader& x) { return json::read_base64(x, h.key); }},
               {"minutes", [&](json::Reader& x) { return json::read(x, h.minutes); }},
               {"shell", [&](json::Reader& x) { return json::read(x, h.shell); }},
               {"note", [&](json::Reader& x) { return json::read(x, h.note); }},
           });
  });
  // The peer must have the opposite role, so two providers or two viewers refuse each other.
  // Comparing the re-encoded text rejects extra whitespace, reordered members and other spellings
  // of the same values.
  if (!decoded || h.version != kHelloVersion || h.provider == own_provider ||
      encode_hello(h) != as_chars(data) || !ed25519_blob(h.key) || !valid_minutes(h.minutes) ||
      h.note.size() > kMaxHelloNote || h.shell.size() > kMaxHelloShell) {
    return fail(kErrProtocol);
  }
  return h;
}

std::string encode_lease(const Lease& l) {
  json::Writer w;
  w.begin_object()
      .member("version", l.version)
      .member("seconds", l.seconds)
      .member("expires", l.expires)
      .end_object();
  return w.str();
}

Result<Lease> parse_lease(ByteView data, int64_t minutes) {
  if (data.size() > kMaxLease) return fail(kErrProtocol);
  Lease l;
  // Zeroed so that a missing version is refused instead of taking the default. Missing seconds
  // stay 0 and fail the lower bound below.
  l.version = 0;
  auto decoded = json::decode_strict(data, [&](json::Reader& r) {
    return json::read_object(
        r, {
               {"version", [&](json::Reader& x) { return json::read(x, l.version); }},
               {"seconds", [&](json::Reader& x) { return json::read(x, l.seconds); }},
               {"expires", [&](json::Reader& x) { return json::read(x, l.expires); }},
           });
  });
  if (!decoded || l.version != kLeaseVersion || !valid_minutes(minutes)) return fail(kErrProtocol);
  // An unlimited lease is accepted only for an unlimited session, and it must carry no expiry.
  if (l.seconds == -1) {
    if (minutes != -1 || l.expires != 0) return fail(kErrProtocol);
    return l;
  }
  // A limited lease may be shorter than the session but not longer: for 15 minutes, 900 seconds
  // pass and 901 do not. With minutes at -1 only the general cap applies, 259200 seconds, which
  // equals the longest limited choice of 4320 minutes.
  if (l.seconds < 1 || l.seconds > kMaxLeaseSeconds ||
      (minutes != -1 && l.seconds > minutes * 60) || l.expires <= 0) {
    return fail(kErrProtocol);
  }
  return l;
}

Result<RelayRecord> parse_relay(ByteView m) {
  // Control records are exactly one byte. A lone kRelayData byte falls to the default case, so an
  // empty data record is refused.
  if (m.size() == 1) {
    switch (m[0]) {
      case kRelayClose:
        return RelayRecord{RelayKind::kClose, {}};
      case kRelayKeepAlive:
        return RelayRecord{RelayKind::kKeepAlive, {}};
      case kRelayExpired:
        return RelayRecord{RelayKind::kExpired, {}};
      default:
        return fail(kErrProtocol);
    }
  }
  if (m.size() < 2 || m.size() > kMaxRelayRecord || m[0] != kRelayData) return fail(kErrProtocol);
  // The data is a view into m behind the kind byte, not a copy, so the caller must keep the
  // message buffer alive while using the record.
  return RelayRecord{RelayKind::kData, m.subspan(1)};
}

std::string fingerprint(ByteView key_blob) {
  auto digest = crypto::sha256(key_blob);
  // A 32-byte digest encodes to 44 characters ending in one '='; stripping it leaves the 43 that
  // OpenSSH prints.
  std::string b64 = base64_encode(ByteView(digest.data(), digest.size()));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string consent_json(const Consent& c) {
  json::Writer w;
  w.begin_object()
      .member("remainingSeconds", c.remaining_seconds)
      .member("minutes", c.minutes)
      .member("shell", c.shell)
      .member("account", c.account)
      .member("directory", c.directory)
      .member("note", c.note);
  // Left out entirely when empty, unlike the other text members, which are written even when
  // blank.
  if (!c.local_address.empty()) w.member("localAddress", c.local_address);
  // expiresAt is always present: without an expiry it holds kZeroTime, so a reader must test for
  // that value rather than for a missing member.
  w.member("provider", c.provider)
      .member("description", c.description)
      .member("fingerprint", c.fingerprint)
      .member("expiresAt", c.expires_at ? format_rfc3339(*c.expires_at) : std::string(kZeroTime))
      .end_object();
  return w.str();
}

}  // namespace cadrem::terminalsession
