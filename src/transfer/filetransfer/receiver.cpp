#include "transfer/filetransfer/receiver.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "crypto/crypto.h"
#include "platform/files/directory.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/frame.h"
#include "transfer/filetransfer/frame_budget.h"
#include "transfer/filetransfer/frame_io.h"
#include "transfer/filetransfer/sender.h"

namespace cadrem::filetransfer {
namespace {

enum CommitState : int { kOpen = 0, kCommitting = 1, kCancelled = 2 };

bool interrupted(const Error& e) {
  return e.is(kErrTransportClosed) || e.is(kContextCanceled) || e.is(kContextDeadlineExceeded) ||
         e.is(kErrTimeout);
}

// Checkpoint saves beside the receive: a save flushes up to 8 MiB of the partial file and
// replaces the journal, tens of milliseconds for which the link would otherwise stand still.
// Saves stay one at a time and in order, and the receive waits only when the next one is due
// before the last has finished. A journal still never covers bytes that are not durable: the
// bytes are written before their save starts, and the save flushes them before the journal.
class CheckpointSaver {
 public:
  explicit CheckpointSaver(ReceiveCheckpoint& checkpoint) : checkpoint_(checkpoint) {}
  ~CheckpointSaver() { tasks_.join(); }
  CheckpointSaver(const CheckpointSaver&) = delete;
  CheckpointSaver& operator=(const CheckpointSaver&) = delete;

  // Waits for the save before; when that one failed, its failure is returned and this one is
  // not started.
  Status start(uint64_t offset, std::string digest) {
    CADREM_TRY(wait());
    tasks_.spawn([this, offset, digest = std::move(digest)] {
      Status r = checkpoint_.save(offset, digest);
      MutexLock lock(mu_);
      if (!r) failed_.store(true);
      result_ = std::move(r);
    });
    return ok();
  }
  // Waits for the save under way; the first failure, which stays.
  Status wait() {
    tasks_.join();
    MutexLock lock(mu_);
    return result_;
  }
  // A save has failed (seen without waiting).
  bool failed() const { return failed_.load(); }

 private:
  ReceiveCheckpoint& checkpoint_;
  Mutex mu_;
  Status result_ GUARDED_BY(mu_);
  std::atomic<bool> failed_{false};
  TaskGroup tasks_;
};

class Receiver {
 public:
  Receiver(const Context& ctx, FrameTransport& transport, const Offer& offer,
           ReceiveCheckpoint* checkpoint, const ReceiveHooks& hooks, const SteadyClock& clock)
      : clock_(clock),
        ctx_(ctx),
        transport_(transport),
        offer_(offer),
        checkpoint_(checkpoint),
        hooks_(hooks),
        report_(resume_reporter(hooks.report, offer, checkpoint ? checkpoint->state().offset : 0)) {
  }

  // `resolve` makes the target absolute once the context has been checked.
  Status run(const std::function<Result<std::string>()>& resolve, const CreateFileFn& create) {
    std::atomic<int> commit_state{kOpen};
    AfterFunc hook = ctx_.after_func([&commit_state] {
      int open = kOpen;
      commit_state.compare_exchange_strong(open, kCancelled);
    });
    Status r = run_hooked(resolve, create, commit_state);
    saver_.reset();
    hook.stop();
    return r;
  }

 private:
  Status run_hooked(const std::function<Result<std::string>()>& resolve, const CreateFileFn& create,
                    std::atomic<int>& commit_state) {
    CADREM_TRY(ctx_.check());
    CADREM_ASSIGN(target_, resolve());
    CADREM_ASSIGN(auto existing, fs::lstat_entry(target_));
    if (existing) return fail(kErrTargetExists);
    if (!create) return fail(kErrStateInvalid);
    CADREM_ASSIGN(file_, create(fs::parent_of(target_)));
    if (!file_) return fail(kErrStateInvalid);
    remove_temp_ = true;
    Status r = receive(commit_state);
    return cleanup(std::move(r));
  }

  Status receive(std::atomic<int>& commit_state) {
    if (auto r = file_->chmod(0600); !r) {
      storage_failure_ = true;
      return r;
    }
    crypto::Sha256 own_hash;
    sha_ = checkpoint_ ? &checkpoint_->hash() : &own_hash;
    offset_ = acknowledged_ = saved_ = checkpoint_ ? checkpoint_->state().offset : 0;
    if (checkpoint_) saver_.emplace(*checkpoint_);
    auto budget = ReceiveFrameBudget::create(offer_, checkpoint_);
    if (!budget) {
      if (checkpoint_) retain_checkpoint_ = true;
      return told(budget.error());
    }
    budget_ = std::move(*budget);
    report(kPhaseReceiving, offset_);

    // The frames are read in place: each message is wiped once it has been handled.
    DirectFrameReading direct(transport_);
    auto id = hex_decode(offer_.transfer_id);
    if (!id) return told(Error(kErrFrameInvalid));
    id_ = SecretBytes(*id);
    while (true) {
      auto received = receive_frame(ctx_, transport_, id_.view());
      if (!received) return told(received.error());
      const FrameView& frame = received->frame;
      switch (frame.kind) {
        case kFrameData:
          CADREM_TRY(take_data(frame));
          break;
        case kFrameAbort:
          return std::unexpected(peer_cancel_error(frame.payload));
        case kFrameEnd:
          return finish(frame, commit_state);
        default:
          return told(Error(kErrFrameInvalid));
      }
    }
  }

  Status take_data(const FrameView& f) {
    const uint64_t len = f.payload.size();
    if (f.offset != offset_ || len == 0 || len > offer_.chunk_bytes ||
        len > offer_.size - offset_) {
      return told(Error(kErrOffsetInvalid));
    }
    if (auto r = budget_.consume(); !r) {
      if (checkpoint_) {
        retain_checkpoint_ = true;
        if (!r.error().is(kErrFrameBudgetExhausted)) storage_failure_ = true;
      }
      return told(r.error());
    }
    clear_prefix_phase();
    CADREM_TRY(write_batched(f.payload));
    sha_->update(f.payload);
    offset_ += len;
    if (saver_) {
      if (saver_->failed()) return save_failed();
      if (offset_ - saved_ >= kCheckpointInterval) {
        // The save flushes what the file holds: every byte it covers is written first.
        CADREM_TRY(flush_written());
        if (!saver_->start(offset_, hex_encode(sha_->sum()))) return save_failed();
        saved_ = offset_;
      }
    }
    bool due = true;
    if (offer_.cumulative_ack && offset_ != offer_.size) due = !frame_waiting(transport_);
    if (offset_ - acknowledged_ >= kAckEveryChunks * offer_.chunk_bytes) due = true;
    if (due) {
      // Built in one buffer for the whole transfer.
      auto r = encode_data_frame_with_id(ack_, kFrameAck, id_.view(), offset_, {}, {});
      if (r) r = send_file_frame(ctx_, transport_, ack_.view());
      if (!r) return told(r.error());
      acknowledged_ = offset_;
    }
    report(kPhaseReceiving, offset_);
    return ok();
  }

  Status finish(const FrameView& end, std::atomic<int>& commit_state) {
    if (end.offset != offset_ || offset_ != offer_.size || end.digest.size() != kDigestSize) {
      return told(Error(kErrDigestMismatch));
    }
    crypto::Digest256 digest = sha_->finish();
    ByteView got(digest.data(), digest.size());
    bool matches = equal_hex(got, offer_.sha256);
    if (!crypto::constant_time_equal(got, end.digest) || !matches) {
      return told(Error(kErrDigestMismatch));
    }
    clear_prefix_phase();
    CADREM_TRY(flush_written());
    if (saver_ && !saver_->wait()) return save_failed();
    if (auto r = file_->sync(); !r) {
      storage_failure_ = true;
      return told(r.error());
    }
    CADREM_TRY(ctx_.check());
    int open = kOpen;
    if (!commit_state.compare_exchange_strong(open, kCommitting)) return fail(kErrCancelled);
    // Committed while still open, so that the name can be checked against the descriptor.
    if (auto r = commit_received_file(*file_, target_); !r) {
      storage_failure_ = true;
      return told(r.error());
    }
    ignore_result(file_->close(), "flushed and committed: a close can lose nothing now");
    remove_temp_ = false;
    commit_linked_ = true;
    report(kPhaseComplete, offer_.size);

    // The file is committed: a cancellation that arrives now must not stop the confirmation.
    auto [limited, stop] =
        Context::with_timeout(Context::background(), kCompleteHandshakeLimit, clock_);
    CancelOnExit end_limit(stop);
    if (!send_complete_frame(limited, transport_, offer_, offer_.size)) {
      return fail(kErrPeerUnconfirmed);
    }
    auto ack = receive_control_frame(limited, transport_, offer_);
    if (!ack || ack->kind != kFrameCompleteAck || ack->offset != offer_.size) {
      return fail(kErrPeerUnconfirmed);
    }
    report(kPhaseComplete, offer_.size);
    return ok();
  }

  Status cleanup(Status result) {
    // The files are decided on only once no save runs; a failed one counts as it would have.
    if (saver_ && !saver_->wait()) storage_failure_ = true;
    if (file_) ignore_result(file_->close(), "closing again: the outcome is already decided");
    if (checkpoint_ && commit_linked_) {
      if (auto r = checkpoint_->discard(); !r) {
        std::vector<Error> all;
        if (!result) all.push_back(result.error());
        all.push_back(Error(kErrCommitCleanupPending));
        all.push_back(r.error());
        return std::unexpected(Error::join(std::move(all)));
      }
      return result;
    }
    if (checkpoint_) {
      bool discard = hooks_.discard_requested && hooks_.discard_requested();
      bool keep =
          remove_temp_ && !discard &&
          ((!result && interrupted(result.error())) || storage_failure_ || retain_checkpoint_);
      if (keep) return result;
      if (auto r = checkpoint_->discard(); !r) return join(std::move(result), r.error());
      return result;
    }
    if (remove_temp_) {
      if (auto r = remove_owned_entry(file_->name()); !r) return join(std::move(result), r.error());
    }
    return result;
  }

  static Status join(Status result, Error more) {
    if (result) return std::unexpected(std::move(more));
    return std::unexpected(Error::join({std::move(result).error(), std::move(more)}));
  }

  // Gathers `payload` for the file; a full block is written first.
  Status write_batched(ByteView payload) {
    if (block_.empty()) block_ = SecretBytes(kReceiveWriteBlock);
    if (block_used_ + payload.size() > block_.size()) CADREM_TRY(flush_written());
    std::memcpy(block_.data() + block_used_, payload.data(), payload.size());
    block_used_ += payload.size();
    return ok();
  }
  // Writes the gathered bytes; they are wiped once written (or not).
  Status flush_written() {
    if (block_used_ == 0) return ok();
    auto r = file_->write(ByteView(block_.data(), block_used_));
    secure_wipe(std::span<uint8_t>(block_.data(), block_used_));
    block_used_ = 0;
    if (!r) {
      storage_failure_ = true;
      return told(r.error());
    }
    return ok();
  }

  std::unexpected<Error> save_failed() {
    storage_failure_ = true;
    return told(saver_->wait().error());
  }

  // A failure of this side's own, told to the sender before it is returned.
  std::unexpected<Error> told(Error e) {
    notify_transfer_failure(ctx_, transport_, offer_, e, clock_);
    return std::unexpected(std::move(e));
  }

  void clear_prefix_phase() {
    if (prefix_cleared_) return;
    prefix_cleared_ = true;
    if (hooks_.clear_prefix_phase) hooks_.clear_prefix_phase();
  }

  void report(std::string_view phase, uint64_t bytes) {
    if (!report_) return;
    Progress p;
    p.phase = std::string(phase);
    p.bytes = bytes;
    report_(p);
  }

  const SteadyClock& clock_;
  const Context& ctx_;
  FrameTransport& transport_;
  const Offer& offer_;
  ReceiveCheckpoint* checkpoint_;
  const ReceiveHooks& hooks_;
  ProgressFn report_;
  std::string target_;
  std::shared_ptr<ReceiveFile> file_;
  crypto::Sha256* sha_ = nullptr;
  ReceiveFrameBudget budget_;
  uint64_t offset_ = 0, acknowledged_ = 0;
  uint64_t saved_ = 0;  // the offset of the last checkpoint save started
  std::optional<CheckpointSaver> saver_;
  SecretBytes id_, ack_;
  // Received bytes not yet written: the first block_used_ bytes of block_.
  SecretBytes block_;
  size_t block_used_ = 0;
  bool remove_temp_ = false, storage_failure_ = false, retain_checkpoint_ = false,
       commit_linked_ = false, prefix_cleared_ = false;
};

}  // namespace

Status receive_with_state_and_prefix_phase(const Context& ctx, FrameTransport& transport,
                                           const Offer& offer, std::string_view target,
                                           const CreateFileFn& create,
                                           ReceiveCheckpoint* checkpoint, const ReceiveHooks& hooks,
                                           const SteadyClock& clock) {
  CADREM_TRY(validate_offer(offer));
  Receiver r(ctx, transport, offer, checkpoint, hooks, clock);
  return r.run([target] { return target_path(target); }, create);
}

Status receive_with_state_and_prefix_phase(const Context& ctx, FrameTransport& transport,
                                           const Offer& offer, const ReceiveTarget& target,
                                           const CreateFileFn& create,
                                           ReceiveCheckpoint* checkpoint, const ReceiveHooks& hooks,
                                           const SteadyClock& clock) {
  CADREM_TRY(validate_offer(offer));
  Receiver r(ctx, transport, offer, checkpoint, hooks, clock);
  return r.run([&target] { return Result<std::string>(target.path); }, create);
}

bool retained_checkpoint_files(const std::string& target, const Offer& offer) {
  return retained_checkpoint_files(ReceiveTarget{target, checkpoint_paths(target, offer)});
}

bool retained_checkpoint_files(const ReceiveTarget& target) {
  const CheckpointPaths& paths = target.files;
  auto journal = fs::lstat_entry(paths.journal);
  auto partial = fs::lstat_entry(paths.partial);
  if (!journal || !*journal || !partial || !*partial) return false;
  const struct stat& j = **journal;
  return S_ISREG(j.st_mode) && j.st_size >= 0 &&
         static_cast<uint64_t>(j.st_size) <= kMaxJournalBytes && S_ISREG((*partial)->st_mode);
}

bool equal_hex(ByteView bytes, std::string_view text) {
  return equal_fold(hex_encode(bytes), text);
}

}  // namespace cadrem::filetransfer
