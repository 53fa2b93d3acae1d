/*
 * Keeps one Ed25519 key and a list of grants in a single sealed file, and runs each operation as a
 * locked read, check, change and replace. The public operations take the time first and then call
 * locked, whose body loads the document, tests the clock with check_clock and saves when something
 * has to be kept. Changes are made to a copy in memory, so an error before the file is replaced
 * leaves the stored document as it was. Loading and saving both pass through validate. The epoch
 * rises with changes to grants, not with a mere move of the clock.
 */
#include "pairing/savedconnection/store.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <system_error>

#include "core/json.h"
#include "crypto/crypto.h"
#include "pairing/savedconnection/errors.h"
#include "platform/files/data_protection.h"
#include "platform/files/directory.h"
#include "platform/files/file_lock.h"

namespace cadrem::savedconnection {
namespace {

using platform::Directory;

constexpr int64_t kClockTolerance = 120;
// Bounds the wait for the lock file, tried about every 10 ms; after that the caller gets
// kStoreBusy. Waiting for the mutex in locked is not covered by it.
constexpr auto kLockWait = std::chrono::milliseconds(500);
constexpr auto kLockPoll = std::chrono::milliseconds(10);

// The plain form of the file. The defaults do not pass validate, so a key missing from the JSON
// for version, privateKey or lastClock makes the document unacceptable.
struct Document {
  int64_t version = 0;
  SecretBytes key;  // seed || public key
  // The latest time accepted so far; stored so that a clock set back is noticed after a restart
  // too.
  int64_t last_clock = 0;
  uint64_t epoch = 0;
  std::vector<Grant> grants;
};

// What the file system refuses about the folder or a file is a store fault; a missing entry or
// a failed system call is passed on as it is.
Error store_fault(Error e) {
  for (std::string_view code :
       {platform::kSymlinkRefused, platform::kNotRegular, platform::kNotDirectory,
        platform::kOwnerMismatch, platform::kModeTooWide, platform::kTooLarge})
    if (e.is(code)) return Error(kErrStore);
  // kNotFound in particular must keep its code: list, get and confirm test for it.
  return e;
}

template <typename T>
Result<T> or_store_fault(Result<T> r) {
  if (!r) return std::unexpected(store_fault(r.error()));
  return r;
}

// Looks at each byte without stopping early, so the time taken does not show where a secret's
// first non-zero byte lies. An empty view counts as zero.
bool all_zero(ByteView b) {
  uint8_t acc = 0;
  for (uint8_t v : b) acc |= v;
  return acc == 0;
}

// The public half of a consistent 64-byte key: the key derived from the seed must equal it.
Result<SecretBytes> public_from_private(const SecretBytes& key) {
  if (key.size() != 64) return fail(kErrStore);
  auto derived = crypto::ed25519_from_seed(key.view().first(32));
  // Comparing all 64 bytes covers the stored public half too: one that belongs to another seed
  // fails here.
  if (!derived || !crypto::constant_time_equal(derived->private_key.view(), key.view()))
    return fail(kErrStore);
  return SecretBytes(key.view().subspan(32));
}

// Takes the public key as a Result, so a failed derivation simply makes the grant invalid; the
// chain tests it before using it. A grant whose peer key is our own is refused.
Status validate_stored_grant(const Result<SecretBytes>& local_public, const Grant& g) {
  bool ok = valid_grant_id(g.id) && valid_feature(g.feature) &&
            (g.action == "provide" || g.action == "join") && valid_stored_endpoint(g.endpoint) &&
            valid_grant_name(g.name) && g.peer_public_key.size() == 32 && g.secret.size() == 32 &&
            !all_zero(g.peer_public_key) && !all_zero(g.secret) && local_public &&
            !crypto::constant_time_equal(g.peer_public_key.view(), local_public->view()) &&
            g.created_at > 0;
  // An expiry of 0 skips the lifetime check. Otherwise, with created_at 1000, an expiry of 1000
  // fails and 1001 gives a lifetime of 1. The order is tested first, so the unsigned difference
  // cannot wrap.
  if (ok && g.expires_at != 0) {
    ok = g.expires_at > g.created_at &&
         static_cast<uint64_t>(g.expires_at) - static_cast<uint64_t>(g.created_at) <=
             static_cast<uint64_t>(kMaxGrantLifetime);
  }
  return ok ? Status{} : fail(kErrStore);
}

Status validate(const Document& doc) {
  if (doc.version != 1 || doc.last_clock <= 0 || doc.grants.size() > kMaxGrants)
    return fail(kErrStore);
  auto local_public = public_from_private(doc.key);
  if (!local_public) return fail(kErrStore);
  for (size_t i = 0; i < doc.grants.size(); ++i) {
    CADREM_TRY(validate_stored_grant(local_public, doc.grants[i]));
    // Compares each id with the earlier ones. The quadratic cost is bounded because the count was
    // checked above, and find relies on ids being unique.
    for (size_t j = 0; j < i; ++j)
      if (doc.grants[j].id == doc.grants[i].id) return fail(kErrStore);
  }
  return {};
}

// ---- JSON form ----

void write_grant(json::Writer& w, const Grant& g) {
  w.begin_object();
  w.member("id", g.id).member("feature", g.feature).member("action", g.action);
  w.member("endpoint", g.endpoint).member("name", g.name);
  w.key("peerPublicKey").base64(g.peer_public_key);
  w.key("secret").base64(g.secret);
  w.member("createdAt", g.created_at).member("expiresAt", g.expires_at);
  w.member("paused", g.paused).member("revoked", g.revoked);
  // Written only when set, so documents without pending grants keep their original form.
  if (g.pending) w.member("pending", true);
  w.end_object();
}

// The result holds the private key and the grant secrets in plain form, hence SecretBytes; save
// seals it before it reaches the disk.
SecretBytes encode(const Document& doc) {
  json::Writer w;
  w.begin_object();
  w.member("version", doc.version);
  w.key("privateKey").base64(doc.key);
  w.member("lastClock", doc.last_clock).member("epoch", doc.epoch);
  w.key("grants").begin_array();
  for (const auto& g : doc.grants) write_grant(w, g);
  w.end_array();
  w.end_object();
  return w.take_secret();
}

Status read_grant(json::Reader& r, Grant& g) {
  // A null entry stays a default grant, which validate then refuses for its empty keys.
  if (r.try_null()) return {};
  return json::read_object(
      r, {
             {"id", [&](json::Reader& r) { return json::read(r, g.id); }},
             {"feature", [&](json::Reader& r) { return json::read(r, g.feature); }},
             {"action", [&](json::Reader& r) { return json::read(r, g.action); }},
             {"endpoint", [&](json::Reader& r) { return json::read(r, g.endpoint); }},
             {"name", [&](json::Reader& r) { return json::read(r, g.name); }},
             {"peerPublicKey",
              [&](json::Reader& r) { return json::read_base64_secret(r, g.peer_public_key); }},
             {"secret", [&](json::Reader& r) { return json::read_base64_secret(r, g.secret); }},
             {"createdAt", [&](json::Reader& r) { return json::read(r, g.created_at); }},
             {"expiresAt", [&](json::Reader& r) { return json::read(r, g.expires_at); }},
             {"paused", [&](json::Reader& r) { return json::read(r, g.paused); }},
             {"revoked", [&](json::Reader& r) { return json::read(r, g.revoked); }},
             {"pending", [&](json::Reader& r) { return json::read(r, g.pending); }},
         });
}

Status decode(ByteView text, Document& doc) {
  auto read_grants = [&](json::Reader& r) -> Status {
    if (r.try_null()) return {};
    CADREM_TRY(r.begin_array());
    for (;;) {
      CADREM_ASSIGN(bool more, r.next_item());
      if (!more) return {};
      // Bounded by the document size; the count is checked by validate.
      CADREM_TRY(read_grant(r, doc.grants.emplace_back()));
    }
  };
  return json::decode_strict(text, [&](json::Reader& r) {
    return json::read_object(
        r,
        {
            {"version", [&](json::Reader& r) { return json::read(r, doc.version); }},
            {"privateKey", [&](json::Reader& r) { return json::read_base64_secret(r, doc.key); }},
            {"lastClock", [&](json::Reader& r) { return json::read(r, doc.last_clock); }},
            {"epoch", [&](json::Reader& r) { return json::read(r, doc.epoch); }},
            {"grants", read_grants},
        });
  });
}

// ---- file ----

Result<Document> read_document(const Directory& dir) {
  // A missing file leaves here as kNotFound, which callers treat as "no store yet" or as denied.
  // The size is tested before reading, and the read repeats the limit in case the file has changed
  // since.
  CADREM_ASSIGN(platform::EntryInfo info, dir.stat(kStoreFileName));
  if (info.kind != platform::EntryKind::kRegular || info.size < 1 || info.size > kMaxDocumentSize)
    return fail(kErrStore);
  CADREM_ASSIGN(SecretBytes sealed,
                or_store_fault(dir.read_private_file(kStoreFileName, kMaxDocumentSize)));
  if (sealed.empty()) return fail(kErrStore);
  auto text = platform::unprotect_for_user(sealed.view());
  sealed.clear();
  // The platform's reason stays out: a store that does not unseal is simply not acceptable.
  if (!text || text->empty() || text->size() > kMaxDocumentSize) return fail(kErrStore);
  Document doc;
  // The reader's own code is replaced, so malformed JSON and broken rules look alike to the
  // caller.
  if (!decode(text->view(), doc)) return fail(kErrStore);
  CADREM_TRY(validate(doc));
  return doc;
}

Status save(const Document& doc, const Directory& dir) {
  // Validated before sealing, so a bad change in memory cannot replace a good file.
  CADREM_TRY(validate(doc));
  SecretBytes text = encode(doc);
  if (text.empty()) return fail(kErrStore);
  // The limits on the plain and the sealed size match those in read_document; without them a store
  // could be written that is refused at the next read.
  if (text.size() > kMaxDocumentSize) return fail(kErrCapacity);
  auto sealed = platform::protect_for_user(text.view());
  text.clear();
  if (!sealed || sealed->empty()) return fail(kErrStore);
  WipeOnExit wipe_sealed(*sealed);
  if (sealed->size() > kMaxDocumentSize) return fail(kErrCapacity);
  // The new content goes through a temporary file with this prefix; one left behind makes identity
  // refuse to create a store in the folder.
  return dir.replace_file(kStoreFileName, *sealed, ".saved-connections-", ".tmp");
}

// The clock may stand up to two minutes behind the latest time the store has seen. True when
// the document moved its clock on (and so has to be saved).
Result<bool> check_clock(Document& doc, int64_t now) {
  // With last_clock 1000, a time of 880 still passes and 879 fails. last_clock is known to be
  // positive before the subtraction, so that cannot overflow.
  if (now <= 0 || doc.last_clock <= 0 || now < doc.last_clock - kClockTolerance)
    return fail(kErrClock);
  // Within the tolerance the stored time stays put instead of following the clock back, so small
  // steps back cannot add up to more than the tolerance.
  if (now <= doc.last_clock) return false;
  doc.last_clock = now;
  return true;
}

// The pointer leads into doc.grants and is good until the vector grows or the document goes away.
Grant* find(Document& doc, std::string_view id) {
  for (auto& g : doc.grants)
    if (g.id == id) return &g;
  return nullptr;
}

}  // namespace

// Works out the path without creating anything. A relative path is fixed against the current
// directory now, so a later change of directory does not move the store.
Result<Store> Store::open(std::string_view dir, const Clock& clock) {
  if (is_blank(dir)) return fail(kErrStore);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(dir), ec);
  if (ec) return fail(platform::kFileIo, "absolute path: " + ec.message());
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  // The root is refused, since locked would otherwise apply owner-only rights to it.
  if (clean.empty() || clean == "/") return fail(kErrStore);
  return Store(std::move(clean), clock);
}

// Runs body with the mutex held against other threads and the lock file against other processes.
// With create set, the folder is made and its rights narrowed; without it, a missing folder or
// wide rights are an error and nothing is repaired.
template <typename T, typename Body>
Result<T> Store::locked(bool create, Body&& body) {
  std::lock_guard guard(*mu_);
  if (create) CADREM_TRY(or_store_fault(platform::create_private_dirs(dir_)));
  CADREM_TRY(or_store_fault(platform::reject_symlink_path(dir_)));
  CADREM_ASSIGN(Directory dir, or_store_fault(Directory::open(dir_)));
  if (create) {
    // The owner-only access list: mode 0700 on a folder that must be ours.
    CADREM_TRY(or_store_fault(dir.make_owner_only()));
  } else {
    CADREM_ASSIGN(platform::EntryInfo info, dir.info());
    CADREM_TRY(or_store_fault(platform::require_owner_only(info)));
  }
  CADREM_ASSIGN(platform::FileLock lock,
                or_store_fault(platform::FileLock::open(dir, kLockFileName)));
  auto got = lock.lock_within(kLockWait, kLockPoll);
  // A timeout and a failed attempt both end as kStoreBusy.
  if (!got || !*got) return fail(kStoreBusy);
  // The locals live until body returns, so a save inside it is still covered; the file lock is
  // then released before the mutex.
  return body(dir);
}

Result<SecretBytes> Store::identity() {
  const int64_t t = now();
  return locked<SecretBytes>(true, [&](const Directory& dir) -> Result<SecretBytes> {
    auto info = dir.stat(kStoreFileName);
    if (!info) {
      // Creation follows kNotFound alone; another failure must not lead to a new key in place of
      // an existing one.
      if (!info.error().is(platform::kNotFound)) return std::unexpected(info.error());
      // Never turn a folder with anything else in it (a leftover temporary file included) into
      // a new store.
      CADREM_ASSIGN(std::vector<std::string> names, dir.entries());
      for (const auto& name : names)
        if (name != kLockFileName) return fail(kErrStore);
      crypto::Ed25519KeyPair pair = crypto::ed25519_generate();
      // validate would refuse such a time as well, but this gives the clock error instead of a
      // store error.
      if (t <= 0) return fail(kErrClock);
      Document doc;
      doc.version = 1;
      doc.key = pair.private_key.clone();
      doc.last_clock = t;
      // The key is handed out after the save has succeeded, so a caller does not get an identity
      // that is not on disk.
      CADREM_TRY(save(doc, dir));
      return std::move(pair.private_key);
    }
    if (info->kind != platform::EntryKind::kRegular || info->size > kMaxDocumentSize)
      return fail(kErrStore);
    CADREM_ASSIGN(Document doc, read_document(dir));
    CADREM_ASSIGN(bool changed, check_clock(doc, t));
    if (changed) CADREM_TRY(save(doc, dir));
    return doc.key.clone();
  });
}

Result<std::vector<Grant>> Store::list() {
  const int64_t t = now();
  // A missing folder means no grants, and listing does not create it. Other errors are passed over
  // here because locked checks the path again and reports them.
  if (auto r = platform::reject_symlink_path(dir_); !r && r.error().is(platform::kNotFound))
    return std::vector<Grant>{};
  return locked<std::vector<Grant>>(false, [&](const Directory& dir) -> Result<std::vector<Grant>> {
    auto read = read_document(dir);
    if (!read && read.error().is(platform::kNotFound)) return std::vector<Grant>{};
    if (!read) return std::unexpected(read.error());
    Document& doc = *read;
    CADREM_ASSIGN(bool changed, check_clock(doc, t));
    std::vector<Grant> out;
    out.reserve(doc.grants.size());
    // Copies the grants without filtering, so expired, paused, revoked and pending ones are listed
    // too, unlike in get.
    for (const auto& g : doc.grants) out.push_back(g.clone());
    if (changed) CADREM_TRY(save(doc, dir));  // the copies wipe themselves on failure
    return out;
  });
}

Result<Grant> Store::get(std::string_view id) {
  if (!valid_grant_id(id)) return fail(kErrDenied);
  const int64_t t = now();
  auto r = locked<Grant>(false, [&](const Directory& dir) -> Result<Grant> {
    CADREM_ASSIGN(Document doc, read_document(dir));
    auto changed = check_clock(doc, t);
    // Joins both errors, so a caller can treat this as a plain denial or look for the clock as its
    // cause.
    if (!changed) return fail(Error::join({Error(kErrDenied), changed.error()}));
    Grant* g = find(doc, id);
    // An unknown id and a grant that is not allowed give the same code, so the answer does not
    // tell which it was.
    if (!g || !grant_allowed(*g, t)) return fail(kErrDenied);
    Grant copy = g->clone();
    if (*changed) CADREM_TRY(save(doc, dir));
    return copy;
  });
  // A missing folder or file is a denial too: without a store there is no grant.
  if (!r && r.error().is(platform::kNotFound)) return fail(kErrDenied);
  return r;
}

Status Store::put(const Grant& grant) {
  const int64_t t = now();
  return locked<void>(false, [&](const Directory& dir) -> Status {
    CADREM_ASSIGN(Document doc, read_document(dir));
    // Whether the clock moved is not needed, as the document is saved in any case.
    CADREM_TRY(check_clock(doc, t));
    CADREM_TRY(validate_stored_grant(public_from_private(doc.key), grant));
    // Tested before capacity, so a known id in a full store gives kErrExists.
    if (find(doc, grant.id)) return fail(kErrExists);
    if (doc.grants.size() >= kMaxGrants) return fail(kErrCapacity);
    doc.grants.push_back(grant.clone());
    ++doc.epoch;
    return save(doc, dir);
  });
}

Status Store::set_state(std::string_view id, std::string_view action) {
  if (!valid_grant_id(id)) return fail(kErrDenied);
  const int64_t t = now();
  return locked<void>(false, [&](const Directory& dir) -> Status {
    CADREM_ASSIGN(Document doc, read_document(dir));
    CADREM_TRY(check_clock(doc, t));
    Grant* g = find(doc, id);
    if (!g) return fail(kErrDenied);
    if (action == "pause") {
      // Revocation is final: no branch clears the flag, and pause and resume both refuse a revoked
      // grant.
      if (g->revoked) return fail(kErrDenied);
      g->paused = true;
    } else if (action == "resume") {
      // Resuming needs a grant that has not expired, whereas pausing and revoking do not look at
      // the expiry.
      if (g->revoked || grant_expired(*g, t)) return fail(kErrDenied);
      g->paused = false;
    } else if (action == "revoke") {
      g->paused = false;
      g->revoked = true;
    } else {
      // Returns before the save, so an unknown action leaves even the clock on disk unchanged.
      return fail(kErrStore);
    }
    // Counts accepted calls, not differences: pausing a paused grant still moves the epoch, say
    // from 5 to 6.
    ++doc.epoch;
    return save(doc, dir);
  });
}

// Clears the pending mark and may be repeated: a second call finds nothing pending and leaves the
// epoch alone.
Status Store::confirm(std::string_view id) {
  if (!valid_grant_id(id)) return fail(kErrDenied);
  const int64_t t = now();
  auto r = locked<void>(false, [&](const Directory& dir) -> Status {
    CADREM_ASSIGN(Document doc, read_document(dir));
    auto changed = check_clock(doc, t);
    if (!changed) return fail(Error::join({Error(kErrDenied), changed.error()}));
    Grant* g = find(doc, id);
    if (!g || !grant_allowed(*g, t)) return fail(kErrDenied);
    if (g->pending) {
      g->pending = false;
      ++doc.epoch;
    } else if (!*changed) {
      // Neither the grant nor the clock changed, so the file is not rewritten. If the clock alone
      // moved, the save below keeps the new time under the old epoch.
      return {};
    }
    return save(doc, dir);
  });
  if (!r && r.error().is(platform::kNotFound)) return fail(kErrDenied);
  return r;
}

}  // namespace cadrem::savedconnection
