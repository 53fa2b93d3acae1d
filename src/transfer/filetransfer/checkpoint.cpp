/*
 * Keeps a partly received file resumable: a partial file holds the bytes, and a small journal
 * beside it records the saved offset, the digest of the bytes up to it and the frame budget used.
 * Opening either resumes from a matching pair or creates a new one. From then on each change of
 * state goes through publish_locked, which writes a scratch file, renames it over the journal and
 * only then updates the state in memory. A finished file is moved to its target without replacing
 * anything there, and a lock file per target lets a receiver claim that target.
 */
#include "transfer/filetransfer/checkpoint.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "platform/files/directory.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/frame.h"

namespace cadrem::filetransfer {
namespace {

constexpr mode_t kPrivateFile = 0600;

Error sys(std::string_view op, int err) { return platform::errno_error(op, err); }

// The first error of a list of outcomes joined, or success.
Status join_failures(std::vector<Status> outcomes) {
  std::vector<Error> errors;
  for (auto& s : outcomes) {
    if (!s) errors.push_back(std::move(s).error());
  }
  if (errors.empty()) return ok();
  return std::unexpected(Error::join(std::move(errors)));
}

// The prefix digest that belongs to offset 0. A state's digest must be 64 hex digits, so even the
// first journal, with no data behind it, needs a real one.
std::string empty_digest() { return hex_encode(crypto::sha256({})); }

// Opens an entry that lstat just showed, refusing a link, and checks that the descriptor names
// the same file (nothing was swapped in between).
Result<platform::UniqueFd> open_same(const std::string& path, const struct stat& seen, int flags) {
  // O_NONBLOCK keeps the open from hanging should a FIFO have taken the file's place since the
  // lstat.
  platform::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(sys("open", errno));
  CADREM_ASSIGN(struct stat st, fs::fstat_fd(fd.get()));
  // The check looks at the descriptor, not at the path again, so what was checked is what later
  // gets read or written.
  if (!fs::same_file(st, seen) || !S_ISREG(st.st_mode)) return fail(kErrCheckpointInvalid);
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return std::unexpected(sys("fcntl", errno));
  }
  return fd;
}

// The sign is looked at before the cast, which would turn a negative size into a huge one.
bool small_regular(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size >= 0 &&
         static_cast<uint64_t>(st.st_size) <= kMaxJournalBytes;
}

// Reads and decodes a journal that lstat showed: at most 2,049 bytes are read.
Result<CheckpointJournal> read_journal(const std::string& path, const struct stat& seen) {
  if (!small_regular(seen)) return fail(kErrCheckpointInvalid);
  CADREM_ASSIGN(platform::UniqueFd fd, open_same(path, seen, O_RDONLY));
  // One byte over the limit: a journal that grew after the lstat then fills 2,049 bytes instead of
  // passing for one that ends exactly at the limit.
  SecretBytes buf(kMaxJournalBytes + 1);
  size_t used = 0;
  while (used < buf.size()) {
    CADREM_ASSIGN(size_t n, fs::read_some(fd.get(), buf.span().subspan(used)));
    if (n == 0) break;
    used += n;
  }
  ignore_result(fs::close_fd(fd), "read-only: nothing to lose");
  return decode_checkpoint_journal(ByteView(buf.data(), used));
}

// Size and file digest never change, and the offset never goes back. With 100 of 300 bytes saved,
// a next offset of 100 or 300 passes, while 99 and 301 are refused.
Status valid_state_step(const CheckpointState& cur, const CheckpointState& next) {
  if (next.version != kJournalVersion || next.size != cur.size || next.sha256 != cur.sha256 ||
      next.offset < cur.offset || next.offset > next.size || next.frame_budget == 0 ||
      next.frame_budget < next.frame_budget_used || !is_hex_text(next.prefix_sha256, 64)) {
    return fail(kErrCheckpointInvalid);
  }
  return ok();
}

// Changes only A to Z, whatever the locale; the bytes of other UTF-8 characters stay as they are.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A HOME that is set and not empty wins; otherwise the effective user's password entry is asked.
// getpwuid_r returns 0 with a null `out` when there is no such user, hence the separate test.
Result<std::string> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_dir) {
    return fail(platform::kFileIo, "home folder unknown");
  }
  return std::string(out->pw_dir);
}

}  // namespace

// The same target name and content digest give the same two paths, so a later run finds what an
// earlier one left, even under a new transfer id. The zero byte keeps name and digest apart:
// without it "a" + "bc" and "ab" + "c" would hash alike. Half of the SHA-256 goes into the name,
// 16 bytes as 32 hex digits. The folder is not hashed, since the files lie in it.
CheckpointPaths checkpoint_paths(const std::string& target, const Offer& offer) {
  std::string base = fs::base_of(target);
  crypto::Sha256 h;
  h.update(as_bytes(base));
  const uint8_t zero = 0;
  h.update(ByteView(&zero, 1));
  h.update(as_bytes(offer.sha256));
  crypto::Digest256 d = h.finish();
  std::string stem =
      fs::parent_of(target) + "/.cadrem-resume-" + hex_encode(ByteView(d.data(), 16));
  return CheckpointPaths{stem + ".part", stem + ".json"};
}

Result<ReceiveTarget> receive_target(std::string_view target, const Offer& offer) {
  CADREM_ASSIGN(std::string abs, target_path(target));
  CheckpointPaths files = checkpoint_paths(abs, offer);
  return ReceiveTarget{std::move(abs), std::move(files)};
}

// O_EXCL refuses any entry already under the name, even a dangling link. That case has its own
// code because the opener reports it as an invalid checkpoint and not as an I/O error.
Result<std::shared_ptr<ReceiveFile>> ReceiveFile::create_exclusive(const std::string& path) {
  platform::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFile));
  if (!fd.valid()) {
    if (errno == EEXIST) return fail(platform::kExists);
    return std::unexpected(sys("create", errno));
  }
  return std::make_shared<ReceiveFile>(std::move(fd), path);
}

Status ReceiveFile::chmod(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) return std::unexpected(sys("chmod", errno));
  return ok();
}
Status ReceiveFile::close() { return fs::close_fd(fd_); }
Status ReceiveFile::sync() {
  if (!fd_.valid()) return fail(platform::kFileIo, "sync: closed");
  return fs::sync_fd(fd_.get(), "fsync");
}
Status ReceiveFile::write(ByteView data) {
  if (!fd_.valid()) return fail(platform::kFileIo, "write: closed");
  return fs::write_all(fd_.get(), data);
}

// Records that the first `offset` bytes are on disk. They must have been written before the call:
// a file shorter than `offset` is refused. The data is synced before the journal that counts it,
// or a crash could leave a journal claiming bytes the disk never got.
Status ReceiveCheckpoint::save(uint64_t offset, std::string_view prefix_sha256) {
  {
    MutexLock lock(mu_);
    if (offset < state_.offset || offset > state_.size || !is_hex_text(prefix_sha256, 64)) {
      return fail(kErrCheckpointInvalid);
    }
  }
  if (!file_ || file_->fd() < 0) return fail(kErrCheckpointInvalid);
  CADREM_ASSIGN(struct stat st, fs::fstat_fd(file_->fd()));
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < offset) {
    return fail(kErrCheckpointInvalid);
  }
  // The long part, flushing the data, holds no lock: a budget reservation need not wait for it.
  CADREM_TRY(file_->sync());
  MutexLock lock(mu_);
  // The state is copied only after the lock is taken again, so a budget reservation made during
  // the sync is kept. The offset may have moved on meanwhile too, which is why publish_locked
  // checks the step once more.
  CheckpointState next = state_;
  next.offset = offset;
  next.prefix_sha256 = std::string(prefix_sha256);
  return publish_locked(next, false);
}

Status ReceiveCheckpoint::reserve_frame_budget(uint64_t frames) {
  MutexLock lock(mu_);
  // Compares with what is left instead of adding, as a sum could wrap around. With 90 of 100 used,
  // 10 more pass and 11 fail; the test before it keeps the subtraction from going below zero.
  if (frames == 0 || state_.frame_budget_used > state_.frame_budget ||
      frames > state_.frame_budget - state_.frame_budget_used) {
    return fail(kErrFrameBudgetExhausted);
  }
  CheckpointState next = state_;
  // The reservation is in the journal before the caller hears of success, so a restart does not
  // give the same frames out again.
  next.frame_budget_used += frames;
  return publish_locked(next, false);
}

Status ReceiveCheckpoint::publish(const CheckpointState& next, bool sync_data) {
  MutexLock lock(mu_);
  return publish_locked(next, sync_data);
}

// Call with mu_ held. On any failure state_ stays as it was; it takes the new value only after the
// journal is installed.
Status ReceiveCheckpoint::publish_locked(const CheckpointState& next, bool sync_data) {
  if (!file_ || file_->fd() < 0) return fail(kErrCheckpointInvalid);
  CADREM_TRY(valid_state_step(state_, next));
  CADREM_ASSIGN(struct stat st, fs::fstat_fd(file_->fd()));
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) < next.offset) {
    return fail(kErrCheckpointInvalid);
  }
  if (sync_data) CADREM_TRY(file_->sync());

  SecretBytes json = encode_checkpoint_state(next);
  const std::string scratch = paths_.scratch();
  // The scratch name is fixed, so one left by an interrupted run makes this fail with kExists.
  // Opening a checkpoint clears such a leftover before it resumes.
  platform::UniqueFd fd(
      ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFile));
  if (!fd.valid()) {
    if (errno == EEXIST) return fail(platform::kExists, "journal scratch");
    return std::unexpected(sys("create journal scratch", errno));
  }
  Status written = fs::write_all(fd.get(), json.view());
  // The contents must reach the disk before the rename does; otherwise a crash could leave the
  // journal's name on an empty or partial file.
  if (written) written = fs::sync_fd(fd.get(), "fsync journal scratch");
  Status closed = fs::close_fd(fd);
  // A failed close counts as a failed write, but does not hide an earlier error.
  if (written && !closed) written = closed;
  if (!written) {
    ignore_result(remove_owned_entry(scratch), "the first failure is the one to report");
    return written;
  }
  if (auto r = install_checkpoint_journal(scratch, paths_.journal); !r) {
    // If the rename worked and only the folder's sync failed, the scratch name is already gone,
    // which remove_owned_entry takes as success.
    ignore_result(remove_owned_entry(scratch), "as above");
    return r;
  }
  state_ = next;
  return ok();
}

// The partial file goes first, and the journal stays if that fails. A journal without its partial
// file is cleared by the next open, whereas a partial file without a journal makes that open fail.
Status ReceiveCheckpoint::discard() {
  Status closed = file_ ? file_->close() : ok();
  Status partial = remove_owned_entry(paths_.partial);
  if (!partial) return join_failures({std::move(closed), std::move(partial)});
  return join_failures({std::move(closed), remove_owned_entry(paths_.journal)});
}

Status ReceiveCheckpoint::remove_scratch() {
  const std::string scratch = paths_.scratch();
  CADREM_ASSIGN(auto seen, fs::lstat_entry(scratch));
  if (!seen) return ok();
  // Something that is no small regular file cannot be a scratch journal written here, so it is
  // reported and left in place.
  if (!small_regular(*seen)) return fail(kErrCheckpointInvalid);
  return remove_owned_entry(scratch);
}

// The steps of opening a checkpoint that follow the checks of the context and the offer.
class CheckpointOpener {
 public:
  static Result<std::unique_ptr<ReceiveCheckpoint>> open(const Context& ctx,
                                                         const ReceiveTarget& target,
                                                         const ByteCountFn& progress,
                                                         const Offer& offer, uint64_t budget);
};

Result<std::unique_ptr<ReceiveCheckpoint>> open_checkpoint(const Context& ctx,
                                                           const ReceiveTarget& target,
                                                           const ByteCountFn& progress,
                                                           const Offer& offer) {
  CADREM_TRY(ctx.check());
  CADREM_TRY(validate_offer(offer));
  CADREM_ASSIGN(uint64_t budget, data_frame_budget_limit(offer.size));
  return CheckpointOpener::open(ctx, target, progress, offer, budget);
}

Result<std::unique_ptr<ReceiveCheckpoint>> open_checkpoint(const Context& ctx,
                                                           std::string_view target,
                                                           const ByteCountFn& progress,
                                                           const Offer& offer) {
  CADREM_TRY(ctx.check());
  CADREM_TRY(validate_offer(offer));
  CADREM_ASSIGN(uint64_t budget, data_frame_budget_limit(offer.size));
  CADREM_ASSIGN(ReceiveTarget resolved, receive_target(target, offer));
  return CheckpointOpener::open(ctx, resolved, progress, offer, budget);
}

// A journal with a matching partial file resumes at the journal's offset; a journal alone is
// removed and the receive starts at 0; with neither, a new pair is made. A partial or scratch file
// without a journal is refused, not overwritten.
Result<std::unique_ptr<ReceiveCheckpoint>> CheckpointOpener::open(const Context& ctx,
                                                                  const ReceiveTarget& target,
                                                                  const ByteCountFn& progress,
                                                                  const Offer& offer,
                                                                  uint64_t budget) {
  // An early refusal that spares a useless transfer. The target may still appear later; the
  // no-replace rename at commit time decides.
  CADREM_ASSIGN(auto at_target, fs::lstat_entry(target.path));
  if (at_target) return fail(kErrTargetExists);

  std::unique_ptr<ReceiveCheckpoint> cp(new ReceiveCheckpoint());
  cp->paths_ = target.files;
  cp->folder_ = fs::parent_of(target.path);
  {
    MutexLock lock(cp->mu_);  // no one else sees it yet; the lock keeps the rule simple
    // The empty prefix digest is only a start value: the journal's state or the first save
    // replaces it.
    cp->state_ = CheckpointState{kJournalVersion, offer.size, offer.sha256, 0, "", budget, 0};
  }
  const CheckpointPaths& paths = cp->paths_;

  CADREM_ASSIGN(auto journal_seen, fs::lstat_entry(paths.journal));
  if (journal_seen) {
    CheckpointJournal journal;
    if (auto j = read_journal(paths.journal, *journal_seen); j) {
      journal = std::move(*j);
    } else if (j.error().is(kErrCheckpointInvalid)) {
      return std::unexpected(j.error());
    } else if (j.error().is(platform::kNotFound)) {
      return fail(kErrCheckpointInvalid);  // it went away between the look and the open
    } else {
      return std::unexpected(j.error());
    }
    CADREM_TRY(validate_checkpoint_journal(journal, offer, budget, false));

    CADREM_ASSIGN(auto partial_seen, fs::lstat_entry(paths.partial));
    if (!partial_seen) {
      // A journal whose partial file is gone can never resume; left alone it would block this
      // target for good, so it goes and the receive starts afresh.
      CADREM_TRY(cp->remove_scratch());
      CADREM_TRY(remove_owned_entry(paths.journal));
    } else {
      const CheckpointState& s = journal.state;
      // The file may be longer than the journal says, since bytes are written before they are
      // saved. With a saved offset of 4,096, a file of 5,000 bytes loses its last 904 below, and
      // one of 4,000 is refused.
      if (!S_ISREG(partial_seen->st_mode) ||
          static_cast<uint64_t>(partial_seen->st_size) < s.offset) {
        return fail(kErrCheckpointInvalid);
      }
      CADREM_ASSIGN(platform::UniqueFd fd, open_same(paths.partial, *partial_seen, O_RDWR));
      // It is cut back and written below: a second name (a hard link to some other file of the
      // folder) or another user's file under the partial name must never be.
      CADREM_ASSIGN(struct stat opened, fs::fstat_fd(fd.get()));
      if (opened.st_nlink != 1 || opened.st_uid != platform::current_user()) {
        return fail(kErrCheckpointInvalid);
      }
      cp->file_ = std::make_shared<ReceiveFile>(std::move(fd), paths.partial);
      int pfd = cp->file_->fd();

      ContextFileReader reader(ctx, pfd, progress);
      SecretBytes buf(kHashBufferSize);
      uint64_t left = s.offset;
      // Hashes exactly the saved prefix and nothing past it. This both proves the bytes and leaves
      // hash_ ready to go on with the next byte received.
      while (left > 0) {
        size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
        CADREM_ASSIGN(size_t n, reader.read(buf.span().subspan(0, want)));
        // The file became shorter after it was looked at; `left` stays above zero and the test
        // below refuses it.
        if (n == 0) break;
        cp->hash_->update(ByteView(buf.data(), n));
        left -= n;
      }
      if (left > 0 || hex_encode(cp->hash_->sum()) != s.prefix_sha256) {
        return fail(kErrCheckpointInvalid);
      }
      CADREM_TRY(cp->remove_scratch());
      // Cut only after the digest matched, so a partial file that fails the check keeps all its
      // bytes.
      if (::ftruncate(pfd, static_cast<off_t>(s.offset)) != 0) {
        return std::unexpected(sys("truncate", errno));
      }
      // ftruncate leaves the file position alone, so it is set here to where the next received
      // byte belongs.
      if (::lseek(pfd, static_cast<off_t>(s.offset), SEEK_SET) < 0) {
        return std::unexpected(sys("seek", errno));
      }
      {
        MutexLock lock(cp->mu_);
        cp->state_ = s;
      }
      return cp;
    }
  }

  // A fresh start: nothing of an earlier attempt may be lying around.
  for (const std::string& p : {paths.partial, paths.scratch()}) {
    CADREM_ASSIGN(auto seen, fs::lstat_entry(p));
    if (seen) return fail(kErrCheckpointInvalid);
  }
  auto file = ReceiveFile::create_exclusive(paths.partial);
  if (!file) {
    // Someone created the name after the look above; it counts the same as having found it there.
    if (file.error().is(platform::kExists)) return fail(kErrCheckpointInvalid);
    return std::unexpected(file.error());
  }
  cp->file_ = std::move(*file);
  // Publishes the first journal at once, so that even an attempt broken off before any data leaves
  // a pair the next open accepts.
  if (auto r = cp->save(0, empty_digest()); !r) {
    ignore_result(cp->discard(), "the save's failure is the one to report");
    if (r.error().is(platform::kExists)) return fail(kErrCheckpointInvalid);
    return std::unexpected(r.error());
  }
  return cp;
}

Status discard_selected_checkpoint(const std::string& target, const Offer& offer) {
  return discard_selected_checkpoint(ReceiveTarget{target, checkpoint_paths(target, offer)}, offer);
}

// No journal means nothing to discard, and a partial file without one is not touched. The journal
// must decode and fit the offer before either file is removed. The partial file goes first, for
// the same reason as in ReceiveCheckpoint::discard.
Status discard_selected_checkpoint(const ReceiveTarget& target, const Offer& offer) {
  CADREM_ASSIGN(uint64_t budget, data_frame_budget_limit(offer.size));
  const CheckpointPaths& paths = target.files;
  CADREM_ASSIGN(auto journal_seen, fs::lstat_entry(paths.journal));
  if (!journal_seen) return ok();
  CADREM_ASSIGN(CheckpointJournal journal, read_journal(paths.journal, *journal_seen));
  CADREM_TRY(validate_checkpoint_journal(journal, offer, budget, true));
  CADREM_ASSIGN(auto partial_seen, fs::lstat_entry(paths.partial));
  if (partial_seen) {
    if (!S_ISREG(partial_seen->st_mode)) return fail(kErrCheckpointInvalid);
    CADREM_TRY(remove_owned_entry(paths.partial));
  }
  return remove_owned_entry(paths.journal);
}

Status commit_file_no_replace(const std::string& temp, const std::string& target) {
  // A plain rename would silently replace a file that appeared at the target since the check at
  // opening. RENAME_NOREPLACE makes the test and the move one step.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EEXIST) return fail(kErrTargetExists);
    if (err != EINVAL && err != ENOSYS) return std::unexpected(sys("rename", err));
    // A file system without a no-replace rename: a new link never replaces either.
    if (::link(temp.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) return fail(kErrTargetExists);
      return std::unexpected(sys("link", errno));
    }
    // The file is committed; a partial name left behind goes with the journal.
    ignore_result(::unlink(temp.c_str()),
                  "the file is committed; a partial name left behind goes with the journal");
  }
  // By now the file already has its target name; only the folder entry may not survive a crash.
  // The separate code lets a caller tell this from a commit that did not happen.
  if (auto r = platform::sync_folder(fs::parent_of(target)); !r) {
    return fail_wrap(kErrCommitDurabilityFailed, r.error());
  }
  return ok();
}

// Makes sure that the name still leads to the open file that was written, as the rename goes by
// name and would otherwise commit whatever has taken its place.
Status commit_received_file(const ReceiveFile& file, const std::string& target) {
  if (file.fd() < 0) return fail(kErrCheckpointInvalid);
  CADREM_ASSIGN(struct stat written, fs::fstat_fd(file.fd()));
  CADREM_ASSIGN(auto named, fs::lstat_entry(file.name()));
  // The rename below moves the entry itself, never a link's target.
  if (!named || !S_ISREG(named->st_mode) || !fs::same_file(*named, written)) {
    return fail(kErrCheckpointInvalid);
  }
  return commit_file_no_replace(file.name(), target);
}

Status install_checkpoint_journal(const std::string& scratch, const std::string& journal) {
  // The rename replaces an older journal in one step, so a reader finds either the old one or the
  // new one whole. Syncing the folder then makes the new name last through a crash.
  if (::rename(scratch.c_str(), journal.c_str()) != 0) {
    return std::unexpected(sys("rename journal", errno));
  }
  return platform::sync_folder(fs::parent_of(journal));
}

// An entry that is already gone counts as removed, so cleanup can be repeated. For a link, unlink
// removes the link and not what it points to.
Status remove_owned_entry(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sys("remove", errno));
  return ok();
}

bool commit_custody_required(const Error& err) { return err.is(kErrCommitCleanupPending); }

// The folder must exist, and its links are resolved, so two routes to it share one lock. Lower
// case does the same for names differing only in case: "/srv/In/A.bin" and "/srv/in/a.bin" give
// one key, even where they are two files. Hashing the key gives a lock name of fixed length
// without slashes.
Result<TargetLease> acquire_target_lease(const std::string& target) {
  std::string folder = fs::parent_of(target);
  char* resolved = ::realpath(folder.c_str(), nullptr);
  if (!resolved) return std::unexpected(sys("resolve folder", errno));
  std::string real(resolved);
  std::free(resolved);
  // The root already ends in a slash: "a.bin" there becomes "/a.bin", not "//a.bin".
  std::string key = lower_ascii((real == "/" ? real : real + "/") + fs::base_of(target));
  CADREM_ASSIGN(std::string home, home_folder());
  std::string dir = home + "/.cadrem/file-target-locks";
  CADREM_TRY(platform::create_private_dirs(dir));
  crypto::Digest256 d = crypto::sha256(as_bytes(key));
  return lock_target_file(dir + "/" + hex_encode(d) + ".lock");
}

// Does not wait: a lock held elsewhere gives kErrTargetBusy at once. The lock moves into the
// returned lease, so the caller must keep that for as long as it works on the target.
Result<TargetLease> lock_target_file(const std::string& lock_path) {
  CADREM_ASSIGN(platform::Directory dir, platform::Directory::open(fs::parent_of(lock_path)));
  CADREM_ASSIGN(platform::FileLock lock, platform::FileLock::open(dir, fs::base_of(lock_path)));
  CADREM_ASSIGN(bool held, lock.try_lock());
  if (!held) return fail(kErrTargetBusy);
  return TargetLease(std::make_unique<platform::FileLock>(std::move(lock)));
}

}  // namespace cadrem::filetransfer
