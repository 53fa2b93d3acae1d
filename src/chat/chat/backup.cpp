// Backups of the chat folder: the password blob
//
//   offset  length  content
//   0       21      "CADREM-CHAT-BACKUP-1\n"
//   21      16      salt (scrypt N=32768, r=8, p=1 → AES-256-GCM key)
//   37      12      nonce
//   49      rest    AES-256-GCM of {"version":1,"identity":{…},"database":"<base64>"} + 16-byte tag
//
// with bytes 0..48 as associated data, and the account-bound form that wraps a blob whose
// password is a random key protected for the current user. Restore stages the backup beside the
// target, validates it there and swaps it in with two renames.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "chat/chat/errors.h"
#include "chat/chat/store.h"
#include "core/encoding.h"
#include "core/ignore.h"
#include "core/random.h"
#include "platform/files/directory.h"

namespace cadrem::chat {

namespace {

constexpr std::string_view kMagic = "CADREM-CHAT-BACKUP-1\n";
constexpr size_t kSaltSize = 16;
constexpr size_t kHeaderSize = 21 + kSaltSize + crypto::kGcmNonceSize;  // 49
// Both ends are allowed: 12 and 1024 bytes pass, 11 and 1025 fail.
constexpr size_t kMinPassword = 12;
constexpr size_t kMaxPassword = 1024;
// Base64 grows data by a third, so a snapshot of 128 MiB becomes about 171 MiB of text and its
// blob stays under the 256 MiB that restore accepts. In the same way a blob of 256 MiB becomes
// about 342 MiB inside a local backup, under the 512 MiB allowed there.
constexpr uint64_t kMaxSnapshot = 128ull << 20;
constexpr size_t kMaxBlob = 256u << 20;
constexpr size_t kMaxLocalBackup = 512u << 20;
// The blob does not store these parameters, so changing one makes existing backups impossible to
// open. With them scrypt needs 128 * 32768 * 8 bytes, or 32 MiB, for a derivation.
constexpr uint64_t kScryptN = 32768;
constexpr uint32_t kScryptR = 8;
constexpr uint32_t kScryptP = 1;

// Backup and restore both derive their key here, so the length rule holds on both sides, and a
// password outside it fails before the costly derivation.
Result<crypto::AesGcm> backup_cipher(std::string_view password, ByteView salt) {
  if (password.size() < kMinPassword || password.size() > kMaxPassword) {
    return fail(kErrBackupPasswordLength);
  }
  CADREM_ASSIGN(SecretBytes key,
                crypto::scrypt(as_bytes(password), salt, kScryptN, kScryptR, kScryptP, 32));
  return crypto::AesGcm::create(key);
}

struct BackupData {
  int64_t version = 0;
  Identity identity;
  SecretBytes database;
};

Status read_backup_data(json::Reader& r, BackupData& d) {
  return json::read_object(
      r,
      {
          {"version", [&](json::Reader& r) { return json::read(r, d.version); }},
          {"identity", [&](json::Reader& r) { return read_json(r, d.identity); }},
          {"database", [&](json::Reader& r) { return json::read_base64_secret(r, d.database); }},
      },
      true);
}

// Removes what the staging folder may hold, then the folder, on every way out of a restore.
class StagingFolder {
 public:
  explicit StagingFolder(std::string path) : path_(std::move(path)) {}
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  // rmdir succeeds only on an empty folder, so a file name missing from this list would leave the
  // folder behind. After a successful swap the staging path no longer exists and these calls find
  // nothing.
  ~StagingFolder() {
    for (const char* name : {"chat.db", "chat.db-wal", "chat.db-shm", "identity.dpapi"}) {
      ::unlink((path_ + "/" + name).c_str());
    }
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Flushes a file that is already written.
Status fsync_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(platform::errno_error("open " + path, errno));
  int rc = ::fsync(fd);
  // close may overwrite errno, so the value from fsync is kept first.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(platform::errno_error("fsync " + path, err));
  return {};
}

}  // namespace

// ---- password backup ----

Result<Bytes> Store::backup(std::string_view password) {
  std::lock_guard lock(mu_);
  return backup_locked(password);
}

// The caller holds mu_. SQLite writes a copy of the live database to a temporary file in the chat
// folder; the copy is read back, joined with the identity in a JSON record and sealed.
Result<Bytes> Store::backup_locked(std::string_view password) {
  Bytes salt = random_bytes(kSaltSize);
  CADREM_ASSIGN(crypto::AesGcm cipher, backup_cipher(password, salt));

  CADREM_ASSIGN(platform::Directory folder, platform::Directory::open(dir_));
  const std::string snapshot = ".snapshot-" + random_hex_id() + ".db";
  // Declared after folder and snapshot, so it is destroyed before them and can still use the
  // descriptor and the name. It removes the copy on each return below, the size refusal included.
  struct Remove {
    const platform::Directory& dir;
    const std::string& name;
    ~Remove() { ::unlinkat(dir.fd(), name.c_str(), 0); }
  } remove{folder, snapshot};
  // SQLite would make the copy with its default mode; it fills an empty owner-only file instead.
  int fd = ::openat(folder.fd(), snapshot.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(platform::errno_error("create snapshot", errno));
  ::close(fd);
  {
    // VACUUM INTO accepts an existing file only if it is empty, as the one just created is. The
    // inner scope ends the statement before the file is measured and read.
    CADREM_ASSIGN(Statement vacuum, db_.prepare("VACUUM INTO ?"));
    CADREM_TRY(vacuum.bind(1, dir_ + "/" + snapshot).run());
  }
  CADREM_ASSIGN(platform::EntryInfo info, folder.stat(snapshot));
  if (info.size > kMaxSnapshot) return fail(kErrBackupTooLarge);
  CADREM_ASSIGN(SecretBytes database, folder.read_private_file(snapshot, kMaxSnapshot));

  json::Writer w;
  w.begin_object().member("version", int64_t{1});
  w.key("identity");
  write_json(w, identity_);
  w.key("database").base64(database);
  w.end_object();
  database.clear();
  SecretBytes record = w.take_secret();

  Bytes out = to_bytes(kMagic);
  out.insert(out.end(), salt.begin(), salt.end());
  Bytes nonce = random_bytes(crypto::kGcmNonceSize);
  out.insert(out.end(), nonce.begin(), nonce.end());
  // At this point out holds exactly magic, salt and nonce, 49 bytes, and they are authenticated
  // with the record. Appending anything before this call would change the associated data, and
  // restore could not open the blob.
  CADREM_ASSIGN(Bytes sealed, cipher.seal(nonce, record, ByteView(out)));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// Works from the file up: profiles, SQLite's own integrity check, membership chains, then the
// messages with their receipts. The first inconsistency ends it.
Status Store::validate_backup() {
  std::lock_guard lock(mu_);
  CADREM_TRY(profiles_locked());
  {
    // A sound database gives a single row reading ok, so the second step must report the end
    // rather than another row.
    CADREM_ASSIGN(Statement q, db_.prepare("PRAGMA integrity_check"));
    auto first = q.step();
    if (!first || !*first || q.text(0) != "ok") return fail(kErrInvalid, "integrity check");
    auto second = q.step();
    if (!second || *second) return fail(kErrInvalid, "integrity check");
  }
  CADREM_ASSIGN(Conversations all, manifests_locked());
  for (const auto& [conv, chain] : all) {
    for (size_t i = 0; i < chain.size(); ++i) {
      const Manifest& m = chain[i];
      // Epochs count from 1 without gaps: the entry at index 2 must have epoch 3, carry the hash
      // of the entry at index 1 and keep its owner. The first entry has no previous hash.
      bool linked = i == 0 ? m.previous.empty()
                           : m.previous == chain[i - 1].hash() && m.owner == chain[i - 1].owner;
      if (m.epoch != static_cast<int64_t>(i) + 1 || !linked) {
        return fail(kErrInvalid, "membership chain");
      }
    }
    int64_t after = 0;
    for (;;) {
      CADREM_ASSIGN(std::vector<Record> page, records_locked(conv, after, 100));
      if (page.empty()) break;
      for (const Record& rec : page) {
        after = rec.row;
        const Message& msg = rec.message;
        // The range test comes before the indexing that depends on it. With two manifests, epochs
        // 1 and 2 select index 0 and 1, and epoch 3 is refused.
        if (msg.epoch < 1 || msg.epoch > static_cast<int64_t>(chain.size()) ||
            !msg.valid(chain[static_cast<size_t>(msg.epoch - 1)])) {
          return fail(kErrInvalid, "message");
        }
        const Manifest& epoch = chain[static_cast<size_t>(msg.epoch - 1)];
        const std::string hash = msg.hash();
        CADREM_ASSIGN(std::vector<Receipt> rs, receipts_locked(msg.id));
        for (const Receipt& r : rs) {
          // The member is looked up in the manifest of the message's epoch, not in the newest one,
          // so receipts from someone removed later still count.
          const Member* member = epoch.find(r.member);
          if (member == nullptr || !msg.is_target(r.member) || r.hash != hash ||
              !verify_own_signature(r, member->public_key)) {
            return fail(kErrInvalid, "receipt");
          }
        }
      }
    }
  }
  return {};
}

Status restore(const std::string& target, ByteView blob, std::string_view password) {
  // The smallest size that passes is 65 bytes: 49 of header and 16 of tag. The size test runs
  // first, so the magic is compared only when enough bytes exist.
  if (blob.size() <= kHeaderSize + crypto::kGcmTagSize - 1 || blob.size() > kMaxBlob ||
      !equal_bytes(blob.first(kMagic.size()), as_bytes(kMagic))) {
    return fail(kErrInvalid, "not a chat backup");
  }
  CADREM_ASSIGN(crypto::AesGcm cipher, backup_cipher(password, blob.subspan(21, kSaltSize)));
  auto plain = cipher.open(blob.subspan(21 + kSaltSize, crypto::kGcmNonceSize),
                           blob.subspan(kHeaderSize), blob.first(kHeaderSize));
  // Authentication fails alike for a wrong password and for altered bytes, so one code covers
  // both.
  if (!plain) return fail(kErrBackupPasswordOrData);
  BackupData data;
  auto parsed = json::decode_strict(plain->view(),
                                    [&](json::Reader& r) { return read_backup_data(r, data); });
  plain->clear();
  if (!parsed || data.version != 1 || !data.identity.valid()) {
    return fail(kErrInvalid, "backup record");
  }

  const std::filesystem::path target_path(target);
  std::string parent = target_path.parent_path().string();
  if (parent.empty()) parent = ".";
  // The staging folder is a sibling of the target so that the final rename need not cross file
  // systems, which rename cannot do.
  const std::string staging_path = parent + "/.chat-restore-" + random_hex_id();
  if (::mkdir(staging_path.c_str(), 0700) != 0) {
    return std::unexpected(platform::errno_error("mkdir " + staging_path, errno));
  }
  StagingFolder staging(staging_path);
  {
    CADREM_ASSIGN(platform::Directory dir, platform::Directory::open(staging.path()));
    CADREM_TRY(dir.create_file(kDatabaseFile, data.database, ".chat-", ".tmp"));
    data.database.clear();
    SecretBytes id_json = canonical_json_secret(data.identity);
    // The backup carries the identity itself; it is protected anew here for the user who restores.
    auto sealed = protect_key(id_json.view());
    id_json.clear();
    if (!sealed) return std::unexpected(sealed.error());
    CADREM_TRY(dir.create_file(kIdentityFile, *sealed, ".identity-", ".tmp"));
  }
  {
    CADREM_ASSIGN(std::unique_ptr<Store> staged,
                  Store::open_with_identity(staging.path(), data.identity));
    // The store is closed whatever validation finds, and the validation error is reported ahead of
    // the closing one.
    Status valid = staged->validate_backup();
    Status closed = staged->close();
    CADREM_TRY(valid);
    CADREM_TRY(closed);
  }
  // Opening the staged store may have written to it: everything is on disk before the swap.
  CADREM_TRY(fsync_file(staging.path() + "/" + std::string(kDatabaseFile)));
  CADREM_TRY(fsync_file(staging.path() + "/" + std::string(kIdentityFile)));
  CADREM_TRY(platform::sync_folder(staging.path()));

  std::string previous;
  struct stat st {};
  // lstat looks at the name itself, so a symlink standing as the target is moved aside, not
  // followed.
  if (::lstat(target.c_str(), &st) == 0) {
    previous = target + ".previous-" + random_hex_id();
    if (::rename(target.c_str(), previous.c_str()) != 0) {
      return std::unexpected(platform::errno_error("rename " + target, errno));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(platform::errno_error("stat " + target, errno));
  }
  if (::rename(staging.path().c_str(), target.c_str()) != 0) {
    Error e = platform::errno_error("rename " + staging.path(), errno);
    // Tries to put the old folder back, so that a failed swap does not leave the target missing.
    // The error returned is still the one from the swap.
    if (!previous.empty()) ::rename(previous.c_str(), target.c_str());
    return std::unexpected(e);
  }
  ignore_result(platform::sync_folder(parent),
                "the renames are done; a late flush error changes nothing");
  return {};
}

// ---- account-bound backup ----

Result<Bytes> Store::local_backup() {
  SecretBytes key = random_secret(32);
  CADREM_ASSIGN(Bytes protected_key, protect_key(key));
  // 32 random bytes become 44 base64 characters, within the password limits. restore_local has to
  // encode the unwrapped key the same way to arrive at the same password.
  std::string password = base64_encode(key);
  WipeOnExit wipe(password);
  CADREM_ASSIGN(Bytes blob, backup(password));
  json::Writer w;
  w.begin_object().member("localVersion", int64_t{1});
  w.key("key").base64(protected_key);
  w.key("data").base64(blob);
  w.end_object();
  return w.bytes();
}

Status restore_local(const std::string& target, ByteView data) {
  if (data.size() > kMaxLocalBackup) return fail(kErrLocalBackupInvalid);
  int64_t version = 0;
  Bytes key;
  Bytes blob;
  auto parsed = json::decode_strict(data, [&](json::Reader& r) {
    return json::read_object(
        r,
        {
            {"localVersion", [&](json::Reader& r) { return json::read(r, version); }},
            {"key", [&](json::Reader& r) { return json::read_base64(r, key); }},
            {"data", [&](json::Reader& r) { return json::read_base64(r, blob); }},
        },
        true);
  });
  if (!parsed || version != 1) return fail(kErrLocalBackupInvalid);
  auto plain = unprotect_key(key);
  if (!plain) return std::unexpected(Error::wrap(kErrLocalBackupAccount, plain.error()));
  std::string password = base64_encode(*plain);
  WipeOnExit wipe(password);
  return restore(target, blob, password);
}

}  // namespace cadrem::chat
