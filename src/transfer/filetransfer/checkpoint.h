// What a receive leaves beside its target so that an interrupted transfer can resume: the
// partial file, its resume journal (how many leading bytes are durable, their digest, the frame
// budget spent), and the commit that moves a finished file onto its name without ever replacing
// one. A lock file per target keeps two receivers (in one process or two) apart.
//
// Beside a target T, with H = the first 16 bytes of SHA-256(base name of T, 0x00, offer digest
// text as offered) in lower-case hex:
//   .cadrem-resume-H.part       the partial file (0600, created exclusively)
//   .cadrem-resume-H.json       the journal
//   .cadrem-resume-H.json.tmp   the journal's scratch file while it is replaced
// The same content offered again into the same name finds the same pair, whatever the transfer
// id or session.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/thread_annotations.h"
#include "crypto/crypto.h"
#include "platform/files/file_lock.h"
#include "platform/net/fd.h"
#include "transfer/filetransfer/fs.h"
#include "transfer/filetransfer/journal.h"
#include "transfer/filetransfer/offer.h"
#include "transfer/filetransfer/source.h"

namespace cadrem::filetransfer {

struct CheckpointPaths {
  std::string partial;
  std::string journal;
  std::string scratch() const { return journal + ".tmp"; }
};
// `target` is the absolute path target_path returned.
CheckpointPaths checkpoint_paths(const std::string& target, const Offer& offer);

// Where one receive of an offer writes, derived once when the offer is accepted and handed down:
// the target's absolute path (as target_path returned it) and the checkpoint's files beside it.
struct ReceiveTarget {
  std::string path;
  CheckpointPaths files;
};
// target_path of `target` (its errors as they are), with `offer`'s checkpoint names beside it.
Result<ReceiveTarget> receive_target(std::string_view target, const Offer& offer);

// The file a receive writes into.
class ReceiveFile {
 public:
  // Creates `path` exclusively for reading and writing with mode 0600.
  static Result<std::shared_ptr<ReceiveFile>> create_exclusive(const std::string& path);
  ReceiveFile(platform::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  Status chmod(mode_t mode);
  // Closing a closed file succeeds.
  Status close();
  const std::string& name() const { return path_; }
  Status sync();
  // Writes everything or fails; a short write is the system's error.
  Status write(ByteView data);
  int fd() const { return fd_.get(); }

 private:
  platform::UniqueFd fd_;
  std::string path_;
};

// An open checkpoint, owned by one receive worker. Its saves may run on a helper task beside the
// worker's budget reservations: the journal's record changes under one lock.
class ReceiveCheckpoint {
 public:
  CheckpointState state() const {
    MutexLock lock(mu_);
    return state_;
  }
  // Covers the partial file's first state().offset bytes; the receiver goes on from there.
  crypto::Sha256& hash() { return *hash_; }
  const std::shared_ptr<ReceiveFile>& file() const { return file_; }
  const CheckpointPaths& paths() const { return paths_; }

  // Records a longer durable prefix: the partial file is flushed first. An offset that goes back
  // or past the size, a malformed digest or a file shorter than the offset is
  // "FILE_TRANSFER_CHECKPOINT_INVALID" (the journal unchanged).
  Status save(uint64_t offset, std::string_view prefix_sha256);
  // Spends `frames` more of the budget in the journal (no flush of the partial file). 0 or more
  // than remain is "FILE_TRANSFER_FRAME_BUDGET_EXHAUSTED".
  Status reserve_frame_budget(uint64_t frames);
  // Replaces the journal with `next` through its scratch file: written exclusively, flushed,
  // renamed over the journal, folder flushed. With sync_data the partial file is flushed before,
  // so a journal never covers bytes that are not durable.
  Status publish(const CheckpointState& next, bool sync_data);
  // Closes and removes the partial file, then the journal (kept when the first removal fails).
  Status discard();
  // Removes a leftover scratch file (a regular file of at most 2,048 bytes, else
  // "FILE_TRANSFER_CHECKPOINT_INVALID").
  Status remove_scratch();

 private:
  friend class CheckpointOpener;
  ReceiveCheckpoint() = default;
  Status publish_locked(const CheckpointState& next, bool sync_data) REQUIRES(mu_);

  mutable Mutex mu_;  // and the journal's files
  std::shared_ptr<ReceiveFile> file_;
  CheckpointPaths paths_;
  std::string folder_;
  CheckpointState state_ GUARDED_BY(mu_);
  std::unique_ptr<crypto::Sha256> hash_ = std::make_unique<crypto::Sha256>();
};

// Opens the checkpoint for a receive of `offer` into `target`: a fresh pair when there is no
// journal, else the journal read strictly, checked against the offer and its frame budget, and
// the partial file's prefix re-hashed (reporting the running count) and cut back to the
// journal's offset. A journal whose partial file is gone is removed and the receive starts
// fresh. "FILE_TRANSFER_TARGET_EXISTS" when anything is at the target.
Result<std::unique_ptr<ReceiveCheckpoint>> open_checkpoint(const Context& ctx,
                                                           const ReceiveTarget& target,
                                                           const ByteCountFn& progress,
                                                           const Offer& offer);
// The same for a target still to be made absolute (target_path).
Result<std::unique_ptr<ReceiveCheckpoint>> open_checkpoint(const Context& ctx,
                                                           std::string_view target,
                                                           const ByteCountFn& progress,
                                                           const Offer& offer);

// Removes the checkpoint files of a target and offer without opening them (a cancelled
// transfer, the user's discard); a legacy journal qualifies. Nothing there is success.
Status discard_selected_checkpoint(const ReceiveTarget& target, const Offer& offer);
// The same for an absolute target path.
Status discard_selected_checkpoint(const std::string& target, const Offer& offer);

// Moves `temp` onto `target` in one step that never replaces ("FILE_TRANSFER_TARGET_EXISTS"),
// then flushes the folder. A failed commit moves nothing.
Status commit_file_no_replace(const std::string& temp, const std::string& target);
// The same for a file a receive wrote, still open: its name must still hold the very file its
// descriptor wrote (a regular file, not a link), else "FILE_TRANSFER_CHECKPOINT_INVALID" and
// nothing moves. Another process may rename the partial file away and put something else
// under its name while data flows; that must never become the committed target.
Status commit_received_file(const ReceiveFile& file, const std::string& target);
// Renames the scratch file over the journal and flushes the folder.
Status install_checkpoint_journal(const std::string& scratch, const std::string& journal);
// Unlinks `path`; a path that does not exist counts as removed.
Status remove_owned_entry(const std::string& path);
// The target already holds the finished file and only the journal's removal failed: such an
// outcome never leads to a discard.
bool commit_custody_required(const Error& err);

// A held target lock; released when it dies or on release() (any number of times).
class TargetLease {
 public:
  TargetLease() = default;
  explicit TargetLease(std::unique_ptr<platform::FileLock> lock) : lock_(std::move(lock)) {}
  void release() { lock_.reset(); }
  bool held() const { return lock_ != nullptr; }

 private:
  std::unique_ptr<platform::FileLock> lock_;
};

// The lock of a target: ~/.cadrem/file-target-locks/<SHA-256 of the lower-cased target path,
// its folder's links resolved>.lock, held through flock. Names that differ only in letter case,
// or reach one folder through a link, share a lock. "FILE_TRANSFER_TARGET_BUSY" when another
// holder has it.
Result<TargetLease> acquire_target_lease(const std::string& target);
Result<TargetLease> lock_target_file(const std::string& lock_path);

}  // namespace cadrem::filetransfer
