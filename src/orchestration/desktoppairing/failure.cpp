/*
 * Reduces an ended pairing's error to the text, phase and retry flag its view shows. Texts are
 * split into lines and each line's head is ranked; the error's chain is checked besides, and the
 * strongest code found wins. The two publish functions apply that ranking to the view, which they
 * hold by reference, so the caller must hold whatever guards it.
 */
#include "orchestration/desktoppairing/failure.h"

#include <array>

#include "orchestration/desktoppairing/errors.h"
#include "pairing/savedconnection/errors.h"
#include "screen/remoteinput/errors.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/terminalsession/errors.h"

namespace cadrem::desktoppairing {
namespace {

using remoteinput::kErrCustodyPending;
using remoteinput::kErrReleaseFailed;
using savedconnection::kErrCapacity;

// Without a colon, find gives npos and the whole line is the head.
std::string_view head(std::string_view line) { return line.substr(0, line.find(':')); }

// Calls fn at least once, with an empty line for an empty text; fn cannot stop the loop.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  for (;;) {
    const size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text = text.substr(nl + 1);
  }
}

bool stable_code(std::string_view s) { return failure_priority(s) > 0; }

}  // namespace

int failure_priority(std::string_view code) {
  if (code == kErrReleaseFailed) return 3;
  if (code == kErrCustodyPending) return 2;
  if (code == kErrCapacity) return 1;
  return 0;
}

bool input_safety_stop(const Error& e) {
  return e.is(kErrReleaseFailed) || e.is(kErrCustodyPending);
}

std::optional<Error> input_safety_text(std::string_view message) {
  bool failed = false;
  bool pending = false;
  for_each_line(message, [&](std::string_view line) {
    if (failed) return;
    if (head(line) == kErrReleaseFailed) failed = true;
    if (head(line) == kErrCustodyPending) pending = true;
  });
  if (failed) return Error(kErrReleaseFailed);
  if (pending) return Error(kErrCustodyPending);
  return std::nullopt;
}

std::string stable_failure_text(std::string_view message) {
  std::string best;
  for_each_line(message, [&](std::string_view line) {
    const std::string_view h = head(line);
    // The strict comparison starts from an empty best, which ranks 0, and keeps the first of equal
    // codes.
    if (stable_code(h) && failure_priority(h) > failure_priority(best)) best = std::string(h);
  });
  if (auto safety = input_safety_text(message);
      safety && failure_priority(safety->code()) > failure_priority(best)) {
    return safety->code();
  }
  return best;
}

std::string stable_failure(const std::optional<Error>& e) {
  if (!e) return "";
  std::string best = stable_failure_text(e->text());
  // The chain can hold a code that the text does not lead a line with. With capacity (1) in the
  // text and a pending release (2) in the chain, the result is the pending release.
  if (input_safety_stop(*e)) {
    if (e->is(kErrReleaseFailed) && failure_priority(best) < 3) {
      best = kErrReleaseFailed;
    } else if (e->is(kErrCustodyPending) && failure_priority(best) < 2) {
      best = kErrCustodyPending;
    }
  }
  if (e->is(kErrCapacity) && failure_priority(best) < 1) return std::string(kErrCapacity);
  return best;
}

std::string stable_failure_sources(const std::optional<Error>& e, std::string_view existing) {
  std::string from_error = stable_failure(e);
  std::string from_text = stable_failure_text(existing);
  if (failure_priority(from_text) > failure_priority(from_error)) return from_text;
  return from_error;
}

void publish_worker_failure(FailureFields f, const Error& run_error, SteadyTime now) {
  // Must run before the view's error is overwritten below, or a stronger code from an earlier
  // failure would be lost.
  const std::string stable = stable_failure_sources(run_error, f.view.error);
  const std::string run_stable = stable_failure(run_error);
  const std::string run_text = run_error.text();
  const std::string run_text_stable = stable_failure_text(run_text);
  // The expiry instant itself counts as expired; an authenticated or claimed pairing does not
  // expire here.
  const bool expired = !f.authenticated && !f.claimed && now >= f.expires;
  // A release failure keeps its detailed text only when its text, its chain and everything
  // before agree on it and the pairing has not expired.
  const bool preserve = stable == kErrReleaseFailed && run_stable == kErrReleaseFailed &&
                        run_text_stable == kErrReleaseFailed;
  f.view.error = run_text;
  // A ranked code replaces the detailed text; with no ranked code and no expiry, the worker's own
  // text stays.
  if (!stable.empty() && (expired || !preserve)) {
    f.view.error = stable;
  } else if (expired) {
    f.view.error = kErrInvitationExpired;
  }
  const bool exhausted = f.view.phase.words_exhausted();
  if (!exhausted) f.view.phase = ViewPhase::of(PairingPhase::kFailed);
  // A full store ranks 1 and so does not block a retry by itself, while a pending release ranks 2
  // and does, even when only the earlier view text named it.
  f.view.can_retry = run_text != kErrInvitationExpired && !exhausted && !f.claimed &&
                     now < f.expires && !run_error.is(sshterminal::kErrConsent) &&
                     !run_error.is(terminalsession::kErrPeerCanceled) &&
                     !input_safety_stop(run_error) && failure_priority(stable) < 2;
}

bool publish_expiry(FailureFields f) {
  const bool waiting = !f.authenticated && !f.claimed && !f.view.phase.is(PairingPhase::kClosed);
  if (waiting) {
    // There is no new error at the expiry, so only the text already shown can supply a code that
    // outranks the expiry.
    const std::string stable = stable_failure_sources(std::nullopt, f.view.error);
    f.view.error = stable.empty() ? std::string(kErrInvitationExpired) : stable;
    f.view.can_retry = false;
  }
  return waiting;
}

}  // namespace cadrem::desktoppairing
