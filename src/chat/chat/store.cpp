/*
 * Opens a chat store and gives it the means to seal its rows. Store::open settles which identity
 * the folder has, making one only when neither an identity nor a database is there, and hands it
 * to open_with_identity. That step builds the cipher from the identity's storage key, then checks
 * the database version before it applies the schema and the added column. From then on, seal and
 * decode turn records into encrypted blobs and back with that one cipher.
 */
#include "chat/chat/store.h"

#include "chat/chat/errors.h"
#include "core/ignore.h"
#include "core/random.h"
#include "platform/files/data_protection.h"
#include "platform/files/directory.h"

namespace cadrem::chat {

namespace {

// One execution, each statement on its own line.
constexpr const char* kSchema[] = {
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA busy_timeout=5000; PRAGMA "
    "foreign_keys=ON;",
    "CREATE TABLE IF NOT EXISTS manifests(conv TEXT NOT NULL, epoch INTEGER NOT NULL, sealed BLOB "
    "NOT NULL, PRIMARY KEY(conv,epoch));",
    "CREATE TABLE IF NOT EXISTS messages(rowid INTEGER PRIMARY KEY AUTOINCREMENT,id TEXT NOT NULL "
    "UNIQUE,conv TEXT NOT NULL,author TEXT NOT NULL,seq INTEGER NOT NULL,sealed BLOB NOT "
    "NULL,UNIQUE(conv,author,seq));",
    "CREATE INDEX IF NOT EXISTS messages_conv ON messages(conv,rowid);",
    "CREATE TABLE IF NOT EXISTS receipts(msg TEXT NOT NULL,peer TEXT NOT NULL,sealed BLOB NOT "
    "NULL,PRIMARY KEY(msg,peer),FOREIGN KEY(msg) REFERENCES messages(id));",
    "CREATE TABLE IF NOT EXISTS flags(conv TEXT PRIMARY KEY,paused INTEGER NOT NULL DEFAULT "
    "0,leftchat INTEGER NOT NULL DEFAULT 0,archived INTEGER NOT NULL DEFAULT 0,readrow INTEGER NOT "
    "NULL DEFAULT 0);",
    "CREATE TABLE IF NOT EXISTS profiles(member TEXT PRIMARY KEY,sealed BLOB NOT NULL);",
    "CREATE TABLE IF NOT EXISTS connection_policy(conv TEXT PRIMARY KEY,sealed BLOB NOT NULL);",
    "PRAGMA user_version=1;",
};

// The joined script runs on every open, not just the first: synchronous, busy_timeout and
// foreign_keys belong to the connection and are not kept in the file. sqlite3_exec stops at the
// first error, so user_version, set last, becomes 1 only after all tables exist; a script cut
// short can be run again thanks to IF NOT EXISTS.
std::string schema_script() {
  std::string out;
  for (const char* line : kSchema) {
    if (!out.empty()) out += "\n ";
    out += line;
  }
  return out;
}

// Older databases were made before the flags table had "archived".
Status ensure_archived_column(const Database& db) {
  CADREM_ASSIGN(Statement q, db.prepare("PRAGMA table_info(flags)"));
  for (;;) {
    CADREM_ASSIGN(bool more, q.step());
    if (!more) break;
    // Column 1 of a table_info row is the column's name.
    if (q.text(1) == "archived") return {};
  }
  // SQLite accepts a NOT NULL column on an existing table only with a non-null default; existing
  // rows read as 0, not archived.
  return db.exec("ALTER TABLE flags ADD COLUMN archived INTEGER NOT NULL DEFAULT 0");
}

Result<Identity> read_identity(const platform::Directory& dir) {
  auto sealed = dir.read_private_file(kIdentityFile, kMaxIdentityFile);
  if (!sealed) {
    if (sealed.error().is(platform::kTooLarge)) return fail(kErrInvalid, "identity file too large");
    return std::unexpected(sealed.error());
  }
  CADREM_ASSIGN(SecretBytes text, unprotect_key(sealed->view()));
  Identity id;
  if (!decode_json(text.view(), id) || !id.valid()) {
    return fail(kErrInvalid, "identity file does not hold a valid identity");
  }
  return id;
}

Status create_identity(const platform::Directory& dir, std::string_view name) {
  CADREM_ASSIGN(Identity id, new_identity(name));
  SecretBytes text = canonical_json_secret(id);
  auto sealed = protect_key(text.view());
  // The plain JSON holds the storage key, so it is cleared before the result is checked, on
  // success and failure alike.
  text.clear();
  if (!sealed) return std::unexpected(sealed.error());
  // Written whole to a temporary file and linked into place: a crash never leaves a partial
  // identity, and a file that already exists is never replaced.
  return dir.create_file(kIdentityFile, *sealed, ".identity-", ".tmp");
}

}  // namespace

Result<Bytes> protect_key(ByteView plain) {
  if (plain.empty()) return fail(kErrKeyInvalid);
  auto out = platform::protect_for_user(plain);
  if (!out) return std::unexpected(Error::wrap(kErrKeyUnavailable, out.error()));
  return out;
}

Result<SecretBytes> unprotect_key(ByteView sealed) {
  if (sealed.empty()) return fail(kErrKeyInvalid);
  auto out = platform::unprotect_for_user(sealed);
  if (!out) return std::unexpected(Error::wrap(kErrKeyUnavailable, out.error()));
  return out;
}

Store::Store(std::string dir, Identity identity, crypto::AesGcm aead, Database db)
    : db_(std::move(db)),
      identity_(std::move(identity)),
      dir_(std::move(dir)),
      aead_(std::move(aead)) {}

Store::~Store() { ignore_result(close(), "an owner that wanted the result has closed already"); }

Result<std::unique_ptr<Store>> Store::open(const std::string& dir, std::string_view name) {
  CADREM_TRY(platform::create_private_dirs(dir));
  CADREM_ASSIGN(platform::Directory folder, platform::Directory::open(dir));
  auto info = folder.stat(kIdentityFile);
  if (!info && info.error().is(platform::kNotFound)) {
    auto db_info = folder.stat(kDatabaseFile);
    // A database without its identity is refused: a fresh identity would not have the storage key
    // that its rows were sealed under.
    if (db_info) return fail(kErrKeyMissing);
    if (!db_info.error().is(platform::kNotFound)) return std::unexpected(db_info.error());
    if (name.size() > kMaxNameBytes) return fail(kErrInvalid, "name longer than 80 bytes");
    auto created = create_identity(folder, name);
    // A concurrent opener that won the race leaves its identity for us to read.
    if (!created && !created.error().is(platform::kExists)) return std::unexpected(created.error());
  } else if (!info) {
    return std::unexpected(info.error());
  }
  // Read back from disk even when just created, so two racing openers end up with the same
  // identity.
  CADREM_ASSIGN(Identity id, read_identity(folder));
  return open_with_identity(dir, id);
}

Result<std::unique_ptr<Store>> Store::open_with_identity(const std::string& dir,
                                                         const Identity& identity) {
  if (!identity.valid()) return fail(kErrInvalid, "identity");
  CADREM_ASSIGN(crypto::AesGcm aead, crypto::AesGcm::create(identity.storage));
  CADREM_ASSIGN(Database db, Database::open(dir + "/" + std::string(kDatabaseFile)));
  {
    // The block finalizes this query before the schema script starts to write.
    auto q = db.prepare("PRAGMA user_version");
    int64_t version = -1;
    if (q && q->step().value_or(false)) version = q->int64(0);
    // A new file reports 0 and one with the schema reports 1, so both pass. A 2 is refused before
    // anything is changed, and so is the -1 left by a query that failed.
    if (version < 0 || version > 1) {
      ignore_result(db.close(), "the version error is the one to report");
      return fail(kErrDatabaseVersion);
    }
  }
  if (auto r = db.exec(schema_script()); !r) {
    ignore_result(db.close(), "the schema's error is the one reported");
    return std::unexpected(r.error());
  }
  if (auto r = ensure_archived_column(db); !r) {
    ignore_result(db.close(), "the migration's error is the one reported");
    return std::unexpected(r.error());
  }
  return std::unique_ptr<Store>(new Store(dir, identity.clone(), std::move(aead), std::move(db)));
}

// Waits for an operation that holds the lock. A second close, such as the destructor's, finds no
// connection and succeeds.
Status Store::close() {
  std::lock_guard lock(mu_);
  return db_.close();
}

template <typename T>
Result<Bytes> Store::seal(std::string_view key, const T& record) const {
  json::Writer w;
  write_json(w, record);
  SecretBytes plain = w.take_secret();
  // One storage key seals every record, and GCM loses its protection if a nonce repeats under the
  // same key, so each call draws a new one.
  Bytes nonce(crypto::kGcmNonceSize);
  CADREM_TRY(random_fill(nonce));
  // The row key is authenticated but not stored in the result: decode must be given the same
  // string, and a blob copied to another row does not open.
  CADREM_ASSIGN(Bytes sealed, aead_.seal(nonce, plain, as_bytes(key)));
  nonce.insert(nonce.end(), sealed.begin(), sealed.end());
  // The result is the nonce followed by the sealed data, the layout that decode splits at
  // kGcmNonceSize.
  return nonce;
}

template <typename T>
Status Store::decode(std::string_view key, ByteView sealed, T& record) const {
  if (sealed.size() < crypto::kGcmNonceSize) return fail(kErrInvalid, "sealed value too short");
  auto plain = aead_.open(sealed.first(crypto::kGcmNonceSize),
                          sealed.subspan(crypto::kGcmNonceSize), as_bytes(key));
  // A wrong storage key, a wrong row key and altered bytes all end here, since GCM cannot tell
  // them apart.
  if (!plain) return fail(kErrInvalid, "sealed value does not open");
  return decode_json(plain->view(), record);
}

// The template bodies are visible only in this file, so code elsewhere can link only to the types
// listed here. A new sealed record type needs a line for seal and one for decode.
template Result<Bytes> Store::seal(std::string_view, const Manifest&) const;
template Result<Bytes> Store::seal(std::string_view, const Message&) const;
template Result<Bytes> Store::seal(std::string_view, const Receipt&) const;
template Result<Bytes> Store::seal(std::string_view, const Profile&) const;
template Result<Bytes> Store::seal(std::string_view, const ConnectionPolicy&) const;
template Status Store::decode(std::string_view, ByteView, Manifest&) const;
template Status Store::decode(std::string_view, ByteView, Message&) const;
template Status Store::decode(std::string_view, ByteView, Receipt&) const;
template Status Store::decode(std::string_view, ByteView, Profile&) const;
template Status Store::decode(std::string_view, ByteView, ConnectionPolicy&) const;

}  // namespace cadrem::chat
