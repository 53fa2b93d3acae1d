/*
 * Turns chat records into canonical JSON and back and decides which of them are valid. Signatures
 * and hashes are taken over the writers' text, so key order and the null for an absent signature
 * must stay as they are, or existing signatures stop verifying. Validity builds upward: a member's
 * identifier is the hash of its key, a manifest is signed by an owner from its own list, and a
 * message is judged against a manifest. The readers only fill fields, so a decoded record still
 * has to pass its validity check before use.
 */
#include "chat/chat/model.h"

#include <algorithm>

#include "chat/chat/errors.h"
#include "chat/chat/text.h"
#include "core/encoding.h"
#include "core/random.h"
#include "core/rfc3339.h"
#include "core/utf8.h"
#include "crypto/crypto.h"

namespace cadrem::chat {

namespace {

// The key is written even without a signature. Signer and verifier both serialise the unsigned
// copy, so both texts end in the same null.
void write_signature(json::Writer& w, const std::optional<Bytes>& sig) {
  w.key("signature");
  if (sig) {
    w.base64(*sig);
  } else {
    w.null();
  }
}

Status read_signature(json::Reader& r, std::optional<Bytes>& sig) {
  if (r.try_null()) {
    sig.reset();
    return {};
  }
  // Decoding goes into a local first, so a failure leaves the earlier signature untouched.
  Bytes b;
  CADREM_TRY(json::read_base64(r, b));
  sig = std::move(b);
  return {};
}

}  // namespace

// Old contents are dropped first, and null and an empty array give the same result. If a later
// item fails, the items before it remain in the list, so the status must be checked before using
// it.
Status read_json(json::Reader& r, std::vector<std::string>& out) {
  out.clear();
  if (r.try_null()) return {};
  CADREM_TRY(r.begin_array());
  for (;;) {
    CADREM_ASSIGN(bool more, r.next_item());
    if (!more) return {};
    std::string s;
    CADREM_TRY(json::read(r, s));
    out.push_back(std::move(s));
  }
}

namespace {

// The limit counts bytes, not characters: 26 three-byte characters are 78 bytes and pass, 27 are
// 81 and fail.
bool name_ok(std::string_view name) { return name.size() <= kMaxNameBytes && utf8_valid(name); }

}  // namespace

std::string random_id() { return random_hex_id(); }

// The digest of 32 bytes becomes 64 digits. Manifest and message hashes use it too, not only keys.
std::string key_id(ByteView bytes) { return hex_encode(crypto::sha256(bytes)); }

// ---- identity ----

Identity Identity::clone() const {
  // The initialisers go by position and the three keys share one type, so reordering the fields of
  // Identity would swap keys without a compile error.
  return Identity{private_key.clone(), exchange.clone(), storage.clone(), name};
}

bool Identity::valid() const {
  // The sizes are tested first because taking the 32-byte seed below needs a key at least that
  // long.
  if (private_key.size() != 64 || exchange.size() != 32 || storage.size() != 32 ||
      name.size() > kMaxNameBytes) {
    return false;
  }
  // Comparing the whole pair catches a public half that does not belong to the seed. member()
  // publishes that half, and signatures made from the seed would not verify against it.
  auto pair = crypto::ed25519_from_seed(private_key.view().first(32));
  return pair && pair->private_key == private_key;
}

// Works on an incomplete identity as well: with a private key of another size, id and public key
// stay empty, and valid_member then rejects the result.
Member Identity::member() const {
  Member m;
  if (private_key.size() == 64) {
    // The key is seed then public key, so bytes 32 to 63 are the public half.
    ByteView pub = private_key.view().subspan(32);
    m.id = key_id(pub);
    m.public_key.assign(pub.begin(), pub.end());
  }
  m.name = name;
  // Only the derived public key goes into the member; if derivation fails, the field stays empty.
  if (auto x = crypto::x25519_from_private(exchange)) {
    m.exchange.assign(x->public_key.begin(), x->public_key.end());
  }
  return m;
}

// The name is taken as given. Its length is checked only by Identity::valid(), which the caller
// has to ask.
Result<Identity> new_identity(std::string_view name) {
  Identity id;
  id.private_key = crypto::ed25519_generate().private_key;
  id.exchange = crypto::x25519_generate().private_key;
  id.storage = SecretBytes(32);
  // A failing random source ends the call here, so no identity leaves with an unfilled storage
  // key.
  CADREM_TRY(random_fill(id.storage.span()));
  id.name = std::string(name);
  return id;
}

// ---- validity ----

bool valid_member(const Member& m) {
  // Tying the identifier to the key's hash means that nobody can list a known identifier with a
  // different key.
  return m.public_key.size() == 32 && m.id == key_id(m.public_key) && m.exchange.size() == 32 &&
         name_ok(m.name);
}

// The pointer refers into members and lasts only until that vector changes or the manifest goes
// away. With duplicates the first match wins, but valid() rejects those.
const Member* Manifest::find(std::string_view member_id) const {
  for (const Member& m : members) {
    if (m.id == member_id) return &m;
  }
  return nullptr;
}

bool Manifest::valid() const {
  // The identifier is compared as text: 16 random bytes make 32 hexadecimal digits.
  if (id.size() != kConversationIdBytes || epoch < 1 || !name_ok(name)) return false;
  if (kind != kKindPrivate && kind != kKindGroup) return false;
  const size_t limit = kind == kKindPrivate ? kMaxPrivateMembers : kMaxMembers;
  // The limit is 2 for a private conversation and 8 for a group. A single member is enough for
  // either kind.
  if (members.empty() || members.size() > limit) return false;
  for (size_t i = 0; i < members.size(); ++i) {
    if (!valid_member(members[i])) return false;
    // Each member is compared with those before it; at the limit of 8 that makes 28 comparisons.
    for (size_t j = 0; j < i; ++j) {
      if (members[j].id == members[i].id) return false;
    }
  }
  // The owner must be one of the members, since the key that checks the signature comes from that
  // list, where valid_member has already tied it to the identifier.
  const Member* o = find(owner);
  return o != nullptr && verify_own_signature(*this, o->public_key);
}

// The text includes the signature, so a signed manifest and its unsigned copy have different
// hashes.
std::string Manifest::hash() const { return key_id(as_bytes(canonical_json(*this))); }

// The manifest itself is not checked here. Callers must pass one that is already valid, as the
// author's key is taken from it.
bool Message::valid(const Manifest& m) const {
  const Member* a = m.find(author);
  if (a == nullptr) return false;
  if (conversation != m.id || epoch != m.epoch) return false;
  if (id.size() != kConversationIdBytes || sequence < 1) return false;
  // The limit is 4000 bytes, and a body of nothing but white space counts as empty.
  if (body.size() > kMaxBodyBytes || !utf8_valid(body) || trim_unicode_space(body).empty()) {
    return false;
  }
  // Only the format is tested; the time is not compared with any clock.
  if (!parse_rfc3339(created)) return false;
  std::vector<std::string> want;
  for (const Member& mm : m.members) {
    if (mm.id != author) want.push_back(mm.id);
  }
  // The targets must be all members but the author, in ascending order. With members a, b and c
  // and author b, only [a, c] passes; [c, a] and [a] both fail. This leaves one possible list for
  // a given author and manifest.
  std::sort(want.begin(), want.end());
  if (targets != want) return false;
  return verify_own_signature(*this, a->public_key);
}

// Searches linearly because the list of a message not yet validated may be in any order.
bool Message::is_target(std::string_view member_id) const {
  return std::find(targets.begin(), targets.end(), member_id) != targets.end();
}

std::string Message::hash() const { return key_id(as_bytes(canonical_json(*this))); }

bool Profile::valid() const {
  auto normal = normalize_nickname(name);
  // The name must already be in its normalised form. It is not corrected here, because the
  // signature covers the name exactly as written.
  if (!normal || *normal != name) return false;
  // A profile carries its own key, so it can be judged without a manifest: the key must hash to
  // the member identifier and must have made the signature. The default revision of 0 is invalid.
  return kind == kProfileKind && revision > 0 && member == key_id(public_key) &&
         verify_own_signature(*this, public_key);
}

// ---- signatures ----

Result<Bytes> sign_text(std::string_view text, ByteView private_key) {
  if (private_key.size() != 64) return fail("CRYPTO_KEY_INVALID", "private key must be 64 bytes");
  CADREM_ASSIGN(auto sig, crypto::ed25519_sign(private_key, as_bytes(text)));
  return Bytes(sig.begin(), sig.end());
}

bool verify_text(std::string_view text, ByteView signature, ByteView public_key) {
  // The crypto call takes the public key first and the signature last. Both are byte views, so
  // swapping them would still compile.
  return crypto::ed25519_verify(public_key, as_bytes(text), signature);
}

// ---- canonical JSON ----

void write_json(json::Writer& w, const Member& m) {
  // Members are nested in manifests, so a change of keys or order here also changes the text that
  // manifest owners sign.
  w.begin_object().member("id", m.id).member("name", m.name);
  w.key("public").base64(m.public_key);
  w.key("exchange").base64(m.exchange);
  w.end_object();
}

void write_json(json::Writer& w, const Manifest& m) {
  w.begin_object();
  write_json_fields(w, m);
  w.end_object();
}

// Leaves out the braces so that a view can add its own keys to the same object after these.
void write_json_fields(json::Writer& w, const Manifest& m) {
  w.member("id", m.id)
      .member("kind", m.kind)
      .member("name", m.name)
      .member("owner", m.owner)
      .member("epoch", m.epoch)
      .member("previous", m.previous);
  w.key("members").begin_array();
  for (const Member& mm : m.members) write_json(w, mm);
  w.end_array();
  write_signature(w, m.signature);
}

void write_json(json::Writer& w, const Message& m) {
  w.begin_object();
  write_json_fields(w, m);
  w.end_object();
}

void write_json_fields(json::Writer& w, const Message& m) {
  w.member("id", m.id)
      .member("conversation", m.conversation)
      .member("author", m.author)
      .member("sequence", m.sequence)
      .member("epoch", m.epoch)
      .member("created", m.created)
      .member("body", m.body);
  w.key("targets").begin_array();
  // Written in stored order without sorting; Message::valid insists on the sorted form.
  for (const std::string& t : m.targets) w.string(t);
  w.end_array();
  write_signature(w, m.signature);
}

void write_json(json::Writer& w, const Receipt& r) {
  w.begin_object().member("message", r.message).member("hash", r.hash).member("member", r.member);
  write_signature(w, r.signature);
  w.end_object();
}

void write_json(json::Writer& w, const Profile& p) {
  w.begin_object().member("kind", p.kind).member("member", p.member);
  w.key("public").base64(p.public_key);
  w.member("name", p.name).member("revision", p.revision);
  write_signature(w, p.signature);
  w.end_object();
}

void write_json(json::Writer& w, const Identity& id) {
  w.begin_object();
  w.key("private").base64(id.private_key);
  w.key("exchange").base64(id.exchange);
  w.key("storage").base64(id.storage);
  w.member("name", id.name);
  w.end_object();
}

// Takes the writer's text as SecretBytes, because it holds all three private keys; canonical_json
// would return it as an ordinary string.
SecretBytes canonical_json_secret(const Identity& id) {
  json::Writer w;
  write_json(w, id);
  return w.take_secret();
}

// Lengths are not checked while reading: a 5-byte public key that decodes is turned down later by
// valid_member.
Status read_json(json::Reader& r, Member& m) {
  return json::read_object(
      r,
      {
          {"id", [&](json::Reader& r) { return json::read(r, m.id); }},
          {"name", [&](json::Reader& r) { return json::read(r, m.name); }},
          {"public", [&](json::Reader& r) { return json::read_base64(r, m.public_key); }},
          {"exchange", [&](json::Reader& r) { return json::read_base64(r, m.exchange); }},
      },
      true);
}

Status read_json(json::Reader& r, Manifest& m) {
  // The member count is not limited here; Manifest::valid applies the limit. A member is appended
  // only once it has been read completely.
  auto read_members = [&](json::Reader& r) -> Status {
    m.members.clear();
    if (r.try_null()) return {};
    CADREM_TRY(r.begin_array());
    for (;;) {
      CADREM_ASSIGN(bool more, r.next_item());
      if (!more) return {};
      Member mm;
      CADREM_TRY(read_json(r, mm));
      m.members.push_back(std::move(mm));
    }
  };
  return json::read_object(
      r,
      {
          {"id", [&](json::Reader& r) { return json::read(r, m.id); }},
          {"kind", [&](json::Reader& r) { return json::read(r, m.kind); }},
          {"name", [&](json::Reader& r) { return json::read(r, m.name); }},
          {"owner", [&](json::Reader& r) { return json::read(r, m.owner); }},
          {"epoch", [&](json::Reader& r) { return json::read(r, m.epoch); }},
          {"previous", [&](json::Reader& r) { return json::read(r, m.previous); }},
          {"members", read_members},
          {"signature", [&](json::Reader& r) { return read_signature(r, m.signature); }},
      },
      true);
}

Status read_json(json::Reader& r, Message& m) {
  return json::read_object(
      r,
      {
          {"id", [&](json::Reader& r) { return json::read(r, m.id); }},
          {"conversation", [&](json::Reader& r) { return json::read(r, m.conversation); }},
          {"author", [&](json::Reader& r) { return json::read(r, m.author); }},
          {"sequence", [&](json::Reader& r) { return json::read(r, m.sequence); }},
          {"epoch", [&](json::Reader& r) { return json::read(r, m.epoch); }},
          {"created", [&](json::Reader& r) { return json::read(r, m.created); }},
          {"body", [&](json::Reader& r) { return json::read(r, m.body); }},
          {"targets", [&](json::Reader& r) { return read_json(r, m.targets); }},
          {"signature", [&](json::Reader& r) { return read_signature(r, m.signature); }},
      },
      true);
}

// Receipt has no valid method, so whoever decodes one must check its hash, member and signature
// separately.
Status read_json(json::Reader& r, Receipt& rc) {
  return json::read_object(
      r,
      {
          {"message", [&](json::Reader& r) { return json::read(r, rc.message); }},
          {"hash", [&](json::Reader& r) { return json::read(r, rc.hash); }},
          {"member", [&](json::Reader& r) { return json::read(r, rc.member); }},
          {"signature", [&](json::Reader& r) { return read_signature(r, rc.signature); }},
      },
      true);
}

Status read_json(json::Reader& r, Profile& p) {
  return json::read_object(
      r,
      {
          {"kind", [&](json::Reader& r) { return json::read(r, p.kind); }},
          {"member", [&](json::Reader& r) { return json::read(r, p.member); }},
          {"public", [&](json::Reader& r) { return json::read_base64(r, p.public_key); }},
          {"name", [&](json::Reader& r) { return json::read(r, p.name); }},
          {"revision", [&](json::Reader& r) { return json::read(r, p.revision); }},
          {"signature", [&](json::Reader& r) { return read_signature(r, p.signature); }},
      },
      true);
}

// The three keys are decoded straight into SecretBytes fields. Their sizes, and the match between
// seed and public half, are left to Identity::valid().
Status read_json(json::Reader& r, Identity& id) {
  return json::read_object(
      r,
      {
          {"private", [&](json::Reader& r) { return json::read_base64_secret(r, id.private_key); }},
          {"exchange", [&](json::Reader& r) { return json::read_base64_secret(r, id.exchange); }},
          {"storage", [&](json::Reader& r) { return json::read_base64_secret(r, id.storage); }},
          {"name", [&](json::Reader& r) { return json::read(r, id.name); }},
      },
      true);
}

}  // namespace cadrem::chat
