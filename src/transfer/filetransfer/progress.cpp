/*
 * Builds a transfer's first record, decides which later ones pass the throttle or enter the store,
 * and writes them as JSON. Both gates share one test for finished transfers: the throttle passes
 * such a record at once, the store then guards it against late updates. The store works under its
 * mutex and hands out copies, while the throttle takes no lock. Reducing errors to public codes
 * stands apart and keeps no state.
 */
#include "transfer/filetransfer/progress.h"

#include <array>
#include <chrono>

#include "core/context.h"
#include "core/thread_annotations.h"
#include "transfer/filetransfer/errors.h"

namespace cadrem::filetransfer {

// A new final phase has to be added here, or the store would let any later update overwrite it.
bool terminal_phase(std::string_view phase) {
  return phase == kPhaseComplete || phase == kPhaseFailed || phase == kPhaseCancelled ||
         phase == kPhaseClosed;
}

Progress offer_progress(const Offer& offer, std::string_view phase) {
  Progress p;
  p.transfer_id = offer.transfer_id;
  p.name = offer.name;
  p.phase = phase;
  p.total = offer.size;
  return p;
}

void write_progress(json::Writer& w, const Progress& p) {
  w.begin_object();
  // Optional members are left out instead of being written as 0, empty or false, so a reader takes
  // absence as that value.
  if (p.resumed_bytes != 0) w.member("resumedBytes", p.resumed_bytes);
  w.member("transferId", p.transfer_id)
      .member("name", p.name)
      .member("phase", p.phase)
      .member("bytes", p.bytes)
      .member("total", p.total);
  if (!p.error.empty()) w.member("error", p.error);
  if (p.can_discard) w.member("canDiscard", true);
  w.end_object();
}

Status Session::update(const Progress& p) {
  if (p.transfer_id.empty()) return fail(kErrStateInvalid);
  MutexLock lock(mu_);
  auto it = transfers_.find(p.transfer_id);
  if (it == transfers_.end()) {
    // Finished transfers count towards the capacity too; only remove() frees a place.
    if (transfers_.size() >= kCapacity) return fail(kErrStateInvalid);
    transfers_.emplace(p.transfer_id, p);
    return ok();
  }
  const Progress& old = it->second;
  if (terminal_phase(old.phase)) {
    // An error may still be added to a record that had none, but a stored one cannot change. A
    // failed record at 1 byte accepts the same error at 2 bytes, while a late "sending" is
    // dropped.
    bool same =
        p.phase == old.phase && p.bytes >= old.bytes && (old.error.empty() || p.error == old.error);
    if (!same) return ok();
  }
  it->second = p;
  return ok();
}

// Copies in id order, usable without the lock.
std::vector<Progress> Session::list() const {
  MutexLock lock(mu_);
  std::vector<Progress> out;
  out.reserve(transfers_.size());
  for (const auto& [id, p] : transfers_) out.push_back(p);
  return out;
}

void Session::remove(std::string_view transfer_id) {
  MutexLock lock(mu_);
  if (auto it = transfers_.find(transfer_id); it != transfers_.end()) transfers_.erase(it);
}

// fn runs with mu_ held, so it must not call back into this session. Its change bypasses the rules
// update() applies to finished records.
void Session::modify(std::string_view transfer_id, const std::function<void(Progress&)>& fn) {
  MutexLock lock(mu_);
  if (auto it = transfers_.find(transfer_id); it != transfers_.end()) fn(it->second);
}

ProgressNotifier::ProgressNotifier(ProgressFn report, Now now)
    : report_(std::move(report)), now_(std::move(now)) {}

void ProgressNotifier::report(const Progress& p) {
  SteadyTime at = now_();
  bool pass = !sent_ || p.phase != last_phase_ || !p.error.empty() || terminal_phase(p.phase);
  if (!pass) {
    // The check for a fall comes first because the counts are unsigned: the subtraction runs only
    // when it cannot wrap.
    pass = p.bytes < last_byte_ || p.bytes - last_byte_ >= 4 * 1024 * 1024 ||
           at - last_at_ >= std::chrono::milliseconds(100);
  }
  if (!pass) return;
  // Dropped records leave this state alone, so small steps add up: after 0, quick steps of 1 MiB
  // pass at the fourth.
  sent_ = true;
  last_at_ = at;
  last_byte_ = p.bytes;
  last_phase_ = p.phase;
  if (report_) report_(p);
}

ProgressFn throttle_progress(ProgressFn report, const SteadyClock& clock) {
  // Copies of the returned function share this one throttle. The clock is held by reference and
  // must outlive them all.
  auto n = std::make_shared<ProgressNotifier>(std::move(report), [&clock] { return clock.now(); });
  return [n](const Progress& p) { n->report(p); };
}

Error safe_transfer_error(const std::optional<Error>& err) {
  if (!err) return Error(kErrInvalid);
  const Error& e = *err;
  // Has to precede the loop, which would stop at kErrPeerUnconfirmed and lose the pending cleanup.
  if (e.is(kErrCommitCleanupPending) && e.is(kErrPeerUnconfirmed)) {
    return Error::join({Error(kErrCommitCleanupPending), Error(kErrPeerUnconfirmed)});
  }
  // kErrCancelled is not in the list below, so this is the only place that yields it.
  if (e.is(kContextCanceled) || e.is(kErrCancelled)) return Error(kErrCancelled);
  if (e.is(kContextDeadlineExceeded)) return Error(kErrTimeout);
  // The earliest entry found in the error wins, whatever the order inside the error. Keep the size
  // equal to the number of entries, as surplus elements would be empty codes.
  static constexpr std::array<std::string_view, 30> kOrder = {
      kErrInvalid,
      kErrTooLarge,
      kErrFrameBudgetExhausted,
      kErrDigestMismatch,
      kErrTargetExists,
      kErrTransportClosed,
      kErrPathInvalid,
      kErrSourceChanged,
      kErrOffsetInvalid,
      kErrFrameInvalid,
      kErrStateInvalid,
      kErrNameInvalid,
      kErrOfferInvalid,
      kErrSessionClosed,
      kErrSessionUnknown,
      kErrSessionBusy,
      kErrSessionRoleInvalid,
      kErrProtocolInvalid,
      kErrConsentRequired,
      kErrDiscardUnavailable,
      kErrInvitationExpired,
      kErrTimeout,
      kErrPeerUnconfirmed,
      kErrCheckpointInvalid,
      kErrTargetBusy,
      kErrPeerFailed,
      kErrPeerSourceChanged,
      kErrConnectionFailed,
      kErrCommitDurabilityFailed,
      kErrCommitCleanupPending,
  };
  for (std::string_view code : kOrder) {
    // A fresh error carries the code alone, without the causes wrapped in the original.
    if (e.is(code)) return Error(code);
  }
  return Error(kErrInvalid);
}

}  // namespace cadrem::filetransfer
