/*
 * Keeps the session history in memory and mirrors it to one file. Apart from reading the folder
 * name, each operation on an open store takes the lock, makes sure the file has been loaded and
 * only then touches the records. Changes set a dirty mark, and the writing operations clear it
 * only after save_locked has succeeded, so a failed write stays pending.
 */
#include "orchestration/sessionhistory/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/secret_bytes.h"
#include "core/thread_annotations.h"
#include "core/white_space.h"
#include "orchestration/sessionhistory/errors.h"
#include "platform/files/directory.h"

namespace cadrem::sessionhistory {

// Shared by all copies of a Store. The folder and the clock carry no guard because they are set
// once in the constructor.
struct Store::State {
  State(std::string d, const Clock& c) : dir(std::move(d)), clock(&c) {}

  Mutex mu;
  const std::string dir;
  const Clock* clock;
  std::vector<Session> sessions GUARDED_BY(mu);
  bool loaded GUARDED_BY(mu) = false;
  bool dirty GUARDED_BY(mu) = false;
  std::optional<WallTime> last_persist GUARDED_BY(mu);  // none: no write known

  Status load_locked() REQUIRES(mu);
  Status save_locked() REQUIRES(mu);
  WallTime or_now(WallTime t) const { return t == WallTime{} ? clock->now() : t; }
};

namespace {

using platform::Directory;

WallTime modification_time(const struct stat& st) {
  const auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(since));
}

}  // namespace

Status Store::State::load_locked() {
  // Set only on success, so after a failure the next operation tries the file again.
  if (loaded) return {};
  auto folder = Directory::open(dir);
  if (!folder) {
    if (!folder.error().is(platform::kNotFound)) return std::unexpected(folder.error());
    sessions.clear();
    // With no write known, the first flush_if_due after a change writes at once, whatever the
    // interval.
    last_persist.reset();
    loaded = true;
    return {};
  }
  struct stat st {};
  // Not following links makes a symbolic link show up as itself, so the regular-file check below
  // refuses it.
  if (::fstatat(folder->fd(), kFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    if (err != ENOENT) return std::unexpected(platform::errno_error("stat", err));
    sessions.clear();
    last_persist.reset();
    loaded = true;
    return {};
  }
  if (!S_ISREG(st.st_mode)) return fail(kErrInvalid, "not a regular file");
  if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kMaxFileSize)
    return fail(kErrInvalid, "file size");
  auto data = folder->read_private_file(kFileName, kMaxFileSize);
  if (!data) {
    const Error& e = data.error();
    // The file may change between the stat and the read, so the same conditions are met again here
    // and get the same code; other errors keep their own.
    if (e.is(platform::kTooLarge) || e.is(platform::kNotRegular) || e.is(platform::kSymlinkRefused))
      return fail_wrap(kErrInvalid, e);
    return std::unexpected(e);
  }
  if (data->size() == 0) return fail(kErrInvalid, "file size");
  // Decoded into a local first, so a malformed file leaves the records in memory untouched.
  CADREM_ASSIGN(std::vector<Session> read, decode_document(data->view()));
  sessions = std::move(read);
  last_persist = modification_time(st);
  dirty = false;
  loaded = true;
  return {};
}

Status Store::State::save_locked() {
  // Encoding comes first, so records that cannot be encoded fail before anything on disk is
  // touched.
  CADREM_ASSIGN(std::string doc, encode_document(sessions));
  CADREM_TRY(platform::create_private_dirs(dir));
  CADREM_ASSIGN(Directory folder, Directory::open(dir));
  return folder.replace_file(kFileName, as_bytes(doc), kTempPrefix, kTempSuffix);
}

Result<Store> Store::open(std::string_view folder, const Clock& clock) {
  if (trim_white_space(folder).empty()) return fail(kErrInvalid, "blank folder");
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(folder), ec);
  if (ec) return fail(platform::kFileIo, "absolute path: " + ec.message());
  // Normalising can leave a trailing slash: "/a/b/../c/" becomes "/a/c/" and the loop makes it
  // "/a/c". A lone "/" is kept for the root check.
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean.empty() || clean == "/") return fail(kErrInvalid, "root folder");
  return Store(std::make_shared<State>(std::move(clean), clock));
}

std::string Store::dir() const { return s_ ? s_->dir : std::string(); }

Result<std::vector<Session>> Store::list() {
  if (!s_) return fail(kErrInvalid, "no store");
  MutexLock lock(s_->mu);
  CADREM_TRY(s_->load_locked());
  return s_->sessions;
}

Status Store::record(const Session& session) {
  if (!s_) return fail(kErrInvalid, "no store");
  CADREM_TRY(validate_session(session));
  MutexLock lock(s_->mu);
  CADREM_TRY(s_->load_locked());
  for (Session& stored : s_->sessions) {
    if (stored.session_id != session.session_id) continue;
    Session merged = merge_session(stored, session);
    // Checked before the stored record is replaced, so a refused merge changes nothing.
    CADREM_TRY(validate_session(merged));
    // A repeated observation that adds nothing does not cause a write.
    if (merged != stored) {
      stored = std::move(merged);
      s_->dirty = true;
    }
    return {};
  }
  // Added before trimming, so with 256 records present the new one is itself dropped if its
  // attempt is the oldest.
  s_->sessions.push_back(session);
  trim_sessions(s_->sessions);
  s_->dirty = true;
  return {};
}

Status Store::recover_interrupted(WallTime now) {
  if (!s_) return fail(kErrInvalid, "no store");
  MutexLock lock(s_->mu);
  CADREM_TRY(s_->load_locked());
  bool changed = false;
  for (Session& s : s_->sessions) {
    if (!s.ended_at.empty() || is_terminal_phase(s.phase)) continue;
    // The end time stays empty; only the phase and the reason are filled in.
    s.phase = std::string(kPhaseInterrupted);
    s.end_reason = std::string(kReasonInterrupted);
    changed = true;
  }
  if (!changed) return {};
  s_->dirty = true;
  // If this fails, the records are already marked interrupted in memory. A repeated call would
  // find nothing left to change, so the pending write falls to flush or flush_if_due.
  CADREM_TRY(s_->save_locked());
  s_->dirty = false;
  s_->last_persist = s_->or_now(now);
  return {};
}

Status Store::flush() {
  if (!s_) return fail(kErrInvalid, "no store");
  MutexLock lock(s_->mu);
  CADREM_TRY(s_->load_locked());
  if (!s_->dirty) return {};
  CADREM_TRY(s_->save_locked());
  s_->dirty = false;
  s_->last_persist = s_->clock->now();
  return {};
}

Status Store::flush_if_due(WallTime now, std::chrono::nanoseconds interval) {
  if (!s_) return fail(kErrInvalid, "no store");
  if (interval < std::chrono::nanoseconds::zero() || interval > kMaxFlushInterval)
    return fail(kErrInvalid, "flush interval");
  MutexLock lock(s_->mu);
  CADREM_TRY(s_->load_locked());
  if (!s_->dirty) return {};
  now = s_->or_now(now);
  // With a last write at 12:00:00 and an interval of 30 s, a call at 12:00:29 returns success and
  // stays dirty, while one at 12:00:30 writes.
  if (interval > std::chrono::nanoseconds::zero() && s_->last_persist &&
      now < *s_->last_persist + std::chrono::duration_cast<WallTime::duration>(interval))
    return {};
  CADREM_TRY(s_->save_locked());
  s_->dirty = false;
  s_->last_persist = now;
  return {};
}

}  // namespace cadrem::sessionhistory
