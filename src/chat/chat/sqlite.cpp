#include "chat/chat/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "chat/chat/errors.h"
#include "core/ignore.h"
#include "platform/files/directory.h"

namespace cadrem::chat {

namespace {

// SQLite's last message belongs to the connection, which other threads share: read it while
// holding the connection's own mutex (the one serialized mode takes around every call).
class DbLock {
 public:
  explicit DbLock(sqlite3* db) : m_(db ? sqlite3_db_mutex(db) : nullptr) {
    if (m_) sqlite3_mutex_enter(m_);
  }
  ~DbLock() {
    if (m_) sqlite3_mutex_leave(m_);
  }
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;

 private:
  sqlite3_mutex* m_;
};

// A log file, once grown, keeps its size. Past 256 pages (1 MiB) of log a commit checkpoints it
// without waiting for anyone, and the next write after a complete checkpoint starts the log over
// and cuts the file back to 1 MiB. (A statement left open on the connection while another writes
// makes every checkpoint give up: the store ends each read before it writes.)
constexpr const char* kLogPragmas =
    "PRAGMA wal_autocheckpoint=256; PRAGMA journal_size_limit=1048576;";

// SQLite creates a database with the default file mode under the umask and gives its log and
// shared-memory files the database's mode: a new database starts as an empty owner-only file, and
// files of ours left wider by an older version are narrowed before SQLite opens them.
Status make_files_owner_only(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) return std::unexpected(platform::errno_error("create " + path, errno));
  for (const std::string& p : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != platform::current_user() || (st.st_mode & 077) == 0) continue;
    if (::chmod(p.c_str(), 0600) != 0) {
      return std::unexpected(platform::errno_error("chmod " + p, errno));
    }
  }
  return {};
}

}  // namespace

Error database_error(sqlite3* db, int rc) {
  std::string msg = sqlite3_errstr(rc);
  if (db != nullptr && sqlite3_errcode(db) == rc) msg = sqlite3_errmsg(db);
  return Error(kErrDatabase, msg);
}

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_), bind_rc_(o.bind_rc_) {
  o.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  int rc = text.size() > INT_MAX
               ? SQLITE_TOOBIG
               : sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind_blob(int index, ByteView blob) {
  static const uint8_t kEmpty = 0;
  int rc = blob.size() > INT_MAX
               ? SQLITE_TOOBIG
               : sqlite3_bind_blob(stmt_, index, blob.empty() ? &kEmpty : blob.data(),
                                   static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  if (bind_rc_ != SQLITE_OK) return std::unexpected(database_error(nullptr, bind_rc_));
  DbLock lock(db_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(database_error(db_, rc));
}

Status Statement::run() {
  for (;;) {
    CADREM_ASSIGN(bool more, step());
    if (!more) return {};
  }
}

Status Statement::row() {
  CADREM_ASSIGN(bool found, step());
  if (!found) return fail(kErrNoRow);
  return {};
}

int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

ByteView Statement::blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr || n <= 0) return {};
  return ByteView(static_cast<const uint8_t*>(p), static_cast<size_t>(n));
}

// ---- Database ----

Result<Database> Database::open(const std::string& path) {
  CADREM_TRY(make_files_owner_only(path));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    Error e = database_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(e);
  }
  sqlite3_extended_result_codes(db, 1);
  Database out(db);
  CADREM_TRY(out.exec(kLogPragmas));
  return out;
}

Database::Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    ignore_result(close(), "a replaced connection has nobody left to report to");
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Database::~Database() { ignore_result(close(), "a destructor has nobody to tell"); }

Result<Statement> Database::prepare(std::string_view sql) const {
  if (db_ == nullptr) return fail(kErrDatabase, "database is closed");
  sqlite3_stmt* stmt = nullptr;
  DbLock lock(db_);
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(database_error(db_, rc));
  }
  return Statement(db_, stmt);
}

Status Database::exec(const std::string& sql) const {
  if (db_ == nullptr) return fail(kErrDatabase, "database is closed");
  DbLock lock(db_);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return fail(kErrDatabase, text);
  }
  return {};
}

Status Database::close() {
  if (db_ == nullptr) return {};
  sqlite3* db = db_;
  db_ = nullptr;
  int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return fail(kErrDatabase, sqlite3_errstr(rc));
  return {};
}

}  // namespace cadrem::chat
