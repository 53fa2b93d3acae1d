/*
 * Turns messages into JSON frames and back, and builds the byte strings that both ends of a
 * pairing must compute identically. Reading runs in stages inside parse: the object is split into
 * raw members, decode_field fills a Message with the help of constant tables, check_type judges
 * the values, and check_members judges which names were present. The error code a caller gets
 * depends on that order. The bytes from round_aad serve as the aad of the password scalar, the
 * PAKE context and the transcript, and the transcript in turn shapes the application keys.
 */
#include "pairing/shortpairing/wire.h"

#include <string>
#include <unordered_set>

#include "core/ascii.h"
#include "core/json.h"

namespace cadrem::shortpairing {
namespace {

// These texts enter the derived values byte for byte, so changing one makes this end disagree with
// a peer that still uses the old text.
constexpr std::string_view kIdentityA = "Cadrem short-code joiner";
constexpr std::string_view kIdentityB = "Cadrem short-code creator";
constexpr std::string_view kPasswordLabel = "Cadrem short-code PAKE password v1";
constexpr std::string_view kAttemptLabel = "Cadrem short-code PAKE attempt v1";
constexpr std::string_view kApplicationLabel = "Cadrem short-code PAKE application keys v1";
constexpr std::string_view kIntentLabel = "cadrem.saved.intent.v1";

// Bounds on the decoded ciphertext in bytes, both inclusive: 16 and 2048 pass, 15 and 2049 are
// refused.
constexpr size_t kMinCiphertext = 16;
constexpr size_t kMaxCiphertext = 2048;

enum class Kind { kString, kInt, kBool, kType };

// The kind decides which member pointer decode_field follows, so that pointer must be set in the
// row. A kType row sets none, because its text goes to a separate string instead of into Message.
struct FieldDef {
  std::string_view name;
  Kind kind;
  std::string Message::*text = nullptr;
  int64_t Message::*integer = nullptr;
  bool Message::*flag = nullptr;
};

// A name that kTypes requires needs a row here too, or its value would never be decoded and the
// Message field would keep its default.
const FieldDef kFields[] = {
    {"deadline", Kind::kInt, nullptr, &Message::deadline},
    {"protocol", Kind::kString, &Message::protocol},
    {"type", Kind::kType},
    {"requestId", Kind::kString, &Message::request_id},
    {"attemptId", Kind::kString, &Message::attempt_id},
    {"nonce", Kind::kString, &Message::nonce},
    {"creatorNonce", Kind::kString, &Message::creator_nonce},
    {"mode", Kind::kString, &Message::mode},
    {"proof", Kind::kString, &Message::proof},
    {"publicMessage", Kind::kString, &Message::public_message},
    {"confirmation", Kind::kString, &Message::confirmation},
    {"iv", Kind::kString, &Message::iv},
    {"ciphertext", Kind::kString, &Message::ciphertext},
    {"attemptsRemaining", Kind::kInt, nullptr, &Message::attempts_remaining},
    {"invalidated", Kind::kBool, nullptr, nullptr, &Message::invalidated},
    {"durable", Kind::kBool, nullptr, nullptr, &Message::durable},
    {"expiresAt", Kind::kInt, nullptr, &Message::expires_at},
};

// The required list leaves out protocol, type and requestId, which check_members demands for every
// type. The optional durable and expiresAt of pake-init are not listed either; check_members
// admits them by name.
struct TypeDef {
  MessageType type;
  std::string_view text;
  std::initializer_list<std::string_view> required;
};

const TypeDef kTypes[] = {
    {MessageType::kHello, "hello", {"nonce"}},
    {MessageType::kChallenge, "challenge", {"creatorNonce", "mode", "proof", "deadline"}},
    {MessageType::kPakeInit, "pake-init", {"attemptId", "publicMessage"}},
    {MessageType::kPakeResponse, "pake-response", {"attemptId", "publicMessage"}},
    {MessageType::kPakeConfirm, "pake-confirm", {"attemptId", "confirmation"}},
    {MessageType::kReject, "reject", {"attemptId", "attemptsRemaining", "invalidated", "proof"}},
    {MessageType::kDelivery, "delivery", {"attemptId", "confirmation", "iv", "ciphertext"}},
    {MessageType::kDeliveryAck, "delivery-ack", {"attemptId", "proof"}},
    {MessageType::kRefresh, "refresh", {}},
    {MessageType::kRestart, "restart", {"proof"}},
};

const TypeDef& type_def(MessageType type) {
  for (const TypeDef& d : kTypes) {
    if (d.type == type) return d;
  }
  // The table has a row for every MessageType, so only a value outside the enum gets here, and it
  // is treated as hello.
  return kTypes[0];
}

// The "type" text stays as read until the frame's protocol and request are known to be right.
Status decode_field(const FieldDef& f, std::string_view raw, Message& m, std::string& type) {
  json::Reader r(raw);
  // A null leaves the field at its default and is no error yet; check_members later refuses it for
  // a required member by looking at the raw text.
  if (r.try_null()) return ok();
  switch (f.kind) {
    case Kind::kType: {
      CADREM_ASSIGN(json::Type t, r.peek());
      if (t != json::Type::kString) return fail(json::kTypeInvalid, std::string(f.name));
      CADREM_ASSIGN(type, r.string());
      return ok();
    }
    case Kind::kString: {
      CADREM_ASSIGN(json::Type t, r.peek());
      if (t != json::Type::kString) return fail(json::kTypeInvalid, std::string(f.name));
      CADREM_ASSIGN(m.*f.text, r.string());
      return ok();
    }
    case Kind::kInt: {
      CADREM_ASSIGN(json::Type t, r.peek());
      // A quoted number is refused here, and the integer read below refuses a fraction such as
      // 1.5, both with the same code.
      if (t != json::Type::kNumber) return fail(json::kTypeInvalid, std::string(f.name));
      auto v = r.int64();
      if (!v) return fail(json::kTypeInvalid, std::string(f.name));
      m.*f.integer = *v;
      return ok();
    }
    case Kind::kBool: {
      auto v = r.boolean();
      if (!v) return fail(json::kTypeInvalid, std::string(f.name));
      m.*f.flag = *v;
      return ok();
    }
  }
  return ok();
}

using Raw = std::vector<std::pair<std::string, std::string_view>>;

// Matches the name exactly, unlike the case-blind lookup in parse. The result points into raw, so
// it is valid only while raw is unchanged; null means the member is absent.
const std::string_view* find_raw(const Raw& raw, std::string_view name) {
  for (const auto& [k, v] : raw) {
    if (k == name) return &v;
  }
  return nullptr;
}

bool decodes(std::string_view text, long n) { return decode(text, n).has_value(); }

// The checks of each type; the first failing one reports.
Status check_type(const Message& m, const Raw& raw) {
  const MessageType t = m.type;
  if (t == MessageType::kHello) {
    // A missing nonce is still an empty string here, so it fails the 16-byte length and reports an
    // encoding error, not a missing field.
    if (!decodes(m.nonce, 16)) return fail(kEncodingInvalid);
  } else if (t == MessageType::kChallenge) {
    if (!decodes(m.proof, 32) || !decodes(m.creator_nonce, 16)) return fail(kEncodingInvalid);
    if (!mode_valid(m.mode)) return fail(kModeInvalid);
    // A missing deadline has stayed 0 and is refused by the lower bound.
    if (m.deadline < 1 || m.deadline > kMaxDeadlineMs) return fail(kDeadlineInvalid);
  } else if (t == MessageType::kPakeInit) {
    const std::string_view* durable = find_raw(raw, "durable");
    const std::string_view* expires = find_raw(raw, "expiresAt");
    // The two members come as a pair, and durable may only be the literal true: durable false with
    // expiresAt 5 is refused, and so is either one alone. An expiry of 0 passes, -1 does not.
    if (durable && (*durable != "true" || !expires)) return fail(kDurableInvalid);
    if (expires) {
      if (!durable || *durable != "true") return fail(kDurableInvalid);
      json::Reader r(*expires);
      auto v = r.int64();
      if (!v || *v < 0) return fail(kDurableInvalid);
    }
    if (!decodes(m.public_message, 65)) return fail(kEncodingInvalid);
  } else if (t == MessageType::kPakeResponse) {
    if (!decodes(m.public_message, 65)) return fail(kEncodingInvalid);
  } else if (t == MessageType::kPakeConfirm) {
    if (!decodes(m.confirmation, 32)) return fail(kEncodingInvalid);
  } else if (t == MessageType::kReject) {
    // The flag must agree with the count: 0 attempts left goes with invalidated true, and 1 to 3
    // with false. If both members are missing, the defaults 0 and false contradict each other and
    // fail here.
    if (m.attempts_remaining < 0 || m.attempts_remaining > 3 ||
        m.invalidated != (m.attempts_remaining == 0)) {
      return fail(kRejectionInvalid);
    }
    if (!decodes(m.proof, 32)) return fail(kEncodingInvalid);
  } else if (t == MessageType::kDelivery) {
    auto c = decode(m.ciphertext, -1);
    if (!c || c->size() < kMinCiphertext || c->size() > kMaxCiphertext) {
      return fail(kDeliveryInvalid);
    }
    if (!decodes(m.iv, 12) || !decodes(m.confirmation, 32)) return fail(kEncodingInvalid);
  } else if (t == MessageType::kDeliveryAck) {
    if (!decodes(m.proof, 32)) return fail(kEncodingInvalid);
  } else if (t == MessageType::kRefresh) {
  } else if (t == MessageType::kRestart) {
    if (!decodes(m.proof, 32)) return fail(kEncodingInvalid);
  }
  return ok();
}

// Accepts exactly the permitted set of names. The names are compared case-sensitively, so "Nonce",
// which parse decodes into the nonce field, still fails as a missing "nonce".
Status check_members(const Message& m, const Raw& raw) {
  const TypeDef* def = &type_def(m.type);
  // The 3 stands for the common members: pake-confirm needs 2 + 3 = 5. Duplicates were refused
  // earlier, so the count is one of distinct names.
  const size_t required = def->required.size() + 3;
  if (raw.size() < required) return fail(kFieldsInvalid);
  auto is_required = [&](std::string_view k) {
    if (k == "protocol" || k == "type" || k == "requestId") return true;
    for (std::string_view r : def->required) {
      if (r == k) return true;
    }
    return false;
  };
  for (std::string_view k :
       {std::string_view("protocol"), std::string_view("type"), std::string_view("requestId")}) {
    const std::string_view* v = find_raw(raw, k);
    if (!v || *v == "null") return fail(kFieldsInvalid);
  }
  for (std::string_view k : def->required) {
    const std::string_view* v = find_raw(raw, k);
    if (!v || *v == "null") return fail(kFieldsInvalid);
  }
  const bool init = m.type == MessageType::kPakeInit;
  for (const auto& [k, v] : raw) {
    if (is_required(k)) continue;
    if (init && (k == "durable" || k == "expiresAt")) continue;
    return fail(kFieldsInvalid);
  }
  if (init && (find_raw(raw, "durable") != nullptr) != (find_raw(raw, "expiresAt") != nullptr)) {
    return fail(kDurableInvalid);
  }
  return ok();
}

// The length prefix keeps neighbouring parts apart: "ab" then "c" gives other bytes than "a" then
// "bc".
void put_lp(Bytes& out, ByteView b) {
  ByteWriter w(out);
  w.u32(static_cast<uint32_t>(b.size()));
  w.bytes(b);
}

void put_lp(SecretBytes& out, ByteView b) {
  uint32_t n = static_cast<uint32_t>(b.size());
  // Writes the count from its highest byte down, matching the Bytes overload: 300 becomes 00 00 01
  // 2c.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.append(b);
}

}  // namespace

std::string_view message_type_text(MessageType type) { return type_def(type).text; }

std::optional<MessageType> message_type_of(std::string_view text) {
  for (const TypeDef& d : kTypes) {
    if (d.text == text) return d.type;
  }
  return std::nullopt;
}

Bytes frame(MessageType type, std::string_view request_id, Members members) {
  // The common members are set last, so they replace entries of the same name from the caller.
  // Members arrives by value, and the caller's own map is not touched. Required members are not
  // checked here, only in parse.
  members["protocol"] = std::string(kProtocol);
  members["type"] = std::string(message_type_text(type));
  members["requestId"] = std::string(request_id);
  json::Writer w;
  w.begin_object();
  for (const auto& [k, v] : members) {
    w.key(k);
    if (const auto* s = std::get_if<std::string>(&v)) {
      w.string(*s);
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      w.number(*i);
    } else {
      w.boolean(std::get<bool>(v));
    }
  }
  w.end_object();
  return w.bytes();
}

Result<Message> parse(ByteView f) {
  // The limit counts white space too: a short message padded to 16384 bytes parses, one of 16385
  // does not.
  if (f.empty() || f.size() > kMaxFrame) return fail(kFrameSize);
  json::Reader r(f);
  auto first = r.peek();
  // Input that does not start as an object gets this module's code, while a syntax error further
  // in passes on the reader's own code.
  if (!first || *first != json::Type::kObject) return fail(kFrameInvalid);
  CADREM_TRY(r.begin_object());
  Raw raw;
  std::unordered_set<std::string> seen;
  for (;;) {
    CADREM_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) break;
    // Catches only identical names. "nonce" beside "Nonce" passes this point and is refused by
    // check_members. The key is copied into the set before it is moved into raw below.
    if (!seen.insert(*key).second) return fail(kDuplicateField);
    // The text of each value is kept because later checks compare it with "null" and "true", which
    // the decoded defaults could not tell from an absent member.
    CADREM_ASSIGN(std::string_view value, r.raw());
    raw.emplace_back(std::move(*key), value);
  }
  if (!r.finish()) return fail(kTrailingData);

  Message m;
  std::string type;
  for (const auto& [k, v] : raw) {
    for (const FieldDef& def : kFields) {
      if (ascii_equal_fold(k, def.name)) {
        CADREM_TRY(decode_field(def, v, m, type));
        break;
      }
    }
  }
  // Protocol and request id are judged before the type, so a frame of another protocol version is
  // invalid rather than unsupported.
  if (m.protocol != kProtocol || !id_valid(m.request_id)) return fail(kFrameInvalid);
  const std::optional<MessageType> known = message_type_of(type);
  if (!known) return fail(kMessageUnsupported);
  m.type = *known;
  // Values come before names: a hello without a nonce reports an encoding error, and one with a
  // valid nonce plus a stray mode reports invalid fields.
  CADREM_TRY(check_type(m, raw));
  CADREM_TRY(check_members(m, raw));
  // By now the member is present exactly when the type requires it, so types without an attempt
  // skip this check.
  if (find_raw(raw, "attemptId") && !id_valid(m.attempt_id)) return fail(kAttemptInvalid);
  return m;
}

// ---- key schedule ----

Bytes length(ByteView b) {
  Bytes out;
  put_lp(out, b);
  return out;
}

// Adds no separators, so the boundaries between parts are lost; a caller that needs them must wrap
// parts with length().
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Text parts end in a zero byte, so the request id and mode must not contain one; the nonces and
// the deadline carry a length instead. With a 16-character id, 16-byte nonces, the mode
// "collaboration" and a 13-digit deadline the size is 42 + 17 + 14 + 23 + 20 + 20 + 17 = 153
// bytes.
Bytes round_aad(std::string_view request_id, ByteView joiner_nonce, ByteView creator_nonce,
                std::string_view mode, int64_t deadline_ms) {
  Bytes out;
  ByteWriter w(out);
  w.text(kProtocol).u8(0).text("A=joiner").u8(0).text("B=creator").u8(0);
  w.text(request_id).u8(0);
  w.text(mode).u8(0);
  w.text(kProtocol).u8(0);
  put_lp(out, joiner_nonce);
  put_lp(out, creator_nonce);
  put_lp(out, as_bytes(std::to_string(deadline_ms)));
  return out;
}

pairingcrypto::Context pake_context(ByteView aad) {
  return pairingcrypto::Context{as_bytes(kIdentityA), as_bytes(kIdentityB), aad};
}

// The input is the label, a zero byte, then both secrets with length prefixes; the code "0427"
// adds 00 00 00 04 and its four digits. It is assembled in SecretBytes, not in an ordinary buffer.
Result<SecretBytes> password_scalar(ByteView exchange_key, std::string_view code, ByteView aad) {
  SecretBytes password;
  password.append(as_bytes(kPasswordLabel));
  password.push_back(0);
  put_lp(password, exchange_key);
  put_lp(password, as_bytes(code));
  return pairingcrypto::derive_password_scalar(password, aad);
}

// The joiner's public value comes first on both ends, whichever end is computing; swapping the two
// would give the ends different transcripts.
Bytes transcript(ByteView aad, std::string_view attempt_id, ByteView joiner_public,
                 ByteView creator_public) {
  Bytes out;
  ByteWriter(out).text(kAttemptLabel).u8(0);
  put_lp(out, aad);
  put_lp(out, as_bytes(attempt_id));
  put_lp(out, joiner_public);
  put_lp(out, creator_public);
  return out;
}

Bytes intent_transcript(const PersistenceIntent& intent) {
  // Without a request nothing is appended, so the result equals the plain transcript. A request
  // with expiry 0 still adds the label and "0", which keeps the two cases distinct.
  if (!intent.requested) return {};
  Bytes out;
  ByteWriter(out).text(kIntentLabel).u8(0).text(std::to_string(intent.expires_at));
  return out;
}

Bytes transcript_with_intent(ByteView aad, std::string_view attempt_id, ByteView joiner_public,
                             ByteView creator_public, const PersistenceIntent& joiner_intent) {
  Bytes out = transcript(aad, attempt_id, joiner_public, creator_public);
  Bytes suffix = intent_transcript(joiner_intent);
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

Bytes auth(ByteView key, std::initializer_list<ByteView> parts) {
  Bytes joined = concat(parts);
  crypto::Digest256 mac = crypto::hmac_sha256(key, joined);
  return Bytes(mac.begin(), mac.end());
}

// The transcript enters twice, hashed as the salt and in full in the info, so ends that saw
// different public values, attempt ids or intents derive different keys.
Result<SecretBytes> application_keys(ByteView spake_key, ByteView attempt_transcript) {
  crypto::Digest256 salt = crypto::sha256(attempt_transcript);
  Bytes info;
  ByteWriter(info).text(kApplicationLabel).u8(0).bytes(attempt_transcript);
  return crypto::hkdf_sha256(spake_key, salt, info, 64);
}

Result<crypto::AesGcm> gcm(ByteView key) { return crypto::AesGcm::create(key); }

SecretBytes encode_delivery_payload(ByteView secret, const PersistenceIntent* creator_intent) {
  std::string encoded = encode(secret);
  // Declared after encoded, so it runs before that string is destroyed, and only after the return
  // value has been built.
  WipeOnExit wipe(encoded);
  if (!creator_intent) return SecretBytes::from_string(encoded);
  json::Writer w;
  w.begin_object();
  w.key("secret").string(encoded);
  // A non-null pointer alone stands for the request; its requested flag is not read.
  w.key("durable").boolean(true);
  w.key("expiresAt").number(creator_intent->expires_at);
  w.end_object();
  return w.take_secret();
}

Result<DeliveryPayload> decode_delivery_payload(ByteView plaintext) {
  DeliveryPayload out;
  // The JSON form starts with a brace, which is outside the base64url alphabet, so it fails here
  // and leaves the secret cleared for the second attempt.
  if (decode_secret(as_chars(plaintext), 32, out.secret)) return out;

  // These defaults decide what may be missing: without durable the payload is refused, without
  // expiresAt the expiry is 0.
  bool durable = false;
  int64_t expires_at = 0;
  SecretBytes encoded;
  auto st = json::decode_strict(plaintext, [&](json::Reader& r) {
    return json::read_object(
        r, {{"secret",
             [&](json::Reader& rr) -> Status {
               CADREM_ASSIGN(json::Type t, rr.peek());
               if (t != json::Type::kString) return fail(json::kTypeInvalid);
               return rr.string_secret(encoded);
             }},
            {"durable", [&](json::Reader& rr) { return json::read(rr, durable); }},
            {"expiresAt", [&](json::Reader& rr) { return json::read(rr, expires_at); }}});
  });
  // The parse status is tested first, so the secret is decoded only from a complete object. Every
  // failure gets the same code, whatever its cause.
  if (!st || !durable || expires_at < 0 || !decode_secret(encoded.chars(), 32, out.secret)) {
    return fail(kDeliveryInvalid);
  }
  out.intent = PersistenceIntent{true, expires_at};
  return out;
}

bool proof_equal(ByteView a, ByteView b) { return crypto::constant_time_equal(a, b); }

}  // namespace cadrem::shortpairing
