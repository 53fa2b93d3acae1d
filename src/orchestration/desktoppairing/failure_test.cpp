/*
 * Checks what a pairing's View shows once its worker fails or its invitation runs out. One test
 * feeds a table of errors to publish_worker_failure, one looks at how release and capacity codes
 * are found in text and in error chains, and one covers publish_expiry. The publishing calls take
 * the View by reference inside a braced argument, so the tests read the outcome from their own
 * local View afterwards.
 */
#include "orchestration/desktoppairing/failure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "orchestration/desktoppairing/errors.h"

namespace cadrem::desktoppairing {
namespace {

using namespace std::chrono_literals;

// In order of strength: the tests expect a failed release to win over a pending one, and either of
// them to win over the capacity code.
constexpr std::string_view kFailed = "REMOTE_INPUT_RELEASE_FAILED";
constexpr std::string_view kPending = "REMOTE_INPUT_RELEASE_PENDING";
constexpr std::string_view kCapacity = "SAVED_CONNECTION_CAPACITY_REACHED";

TEST(Failure, WorkerFailureSetsErrorPhaseAndRetry) {
  // The defaults describe an unclaimed pairing that was waiting with time left and ends as
  // "failed" without a retry; a row names what differs.
  struct Case {
    std::string name;
    Error run_error;
    std::string prior_error = "";
    ViewPhase prior_phase = ViewPhase::of(PairingPhase::kWaiting);
    bool claimed = false;
    bool expired = false;
    std::string want_error;
    std::string want_phase = "failed";
    bool want_retry = false;
  };
  // Retry is expected in two rows, the capacity error and the plain transport error. The detail "2
  // keys held" survives before the expiry and is cut after it.
  const Case cases[] = {
      {.name = "capacity on the second line of a joined error",
       .run_error = Error::join({Error("PAIRING_TRANSPORT_CLOSED"), Error(kCapacity)}),
       .want_error = std::string(kCapacity),
       .want_retry = true},
      {.name = "a release failure keeps its detail",
       .run_error = Error(kFailed, "2 keys held"),
       .want_error = "REMOTE_INPUT_RELEASE_FAILED: 2 keys held"},
      {.name = "an earlier pending release outranks a transport error",
       .run_error = Error("PAIRING_TRANSPORT_CLOSED"),
       .prior_error = std::string(kPending),
       .want_error = std::string(kPending)},
      {.name = "a transport error after the expiry",
       .run_error = Error("PAIRING_TRANSPORT_CLOSED"),
       .expired = true,
       .want_error = std::string(kErrInvitationExpired)},
      {.name = "a release failure after the expiry is the bare code",
       .run_error = Error(kFailed, "2 keys held"),
       .expired = true,
       .want_error = std::string(kFailed)},
      {.name = "attempts used up keep the words phase",
       .run_error = Error("PAIRING_ATTEMPTS_EXHAUSTED"),
       .prior_phase = ViewPhase::words_phase(shortpairing::Phase::kExhausted),
       .want_error = "PAIRING_ATTEMPTS_EXHAUSTED",
       .want_phase = "words-exhausted"},
      {.name = "an ordinary failure can be retried",
       .run_error = Error("PAIRING_TRANSPORT_CLOSED"),
       .want_error = "PAIRING_TRANSPORT_CLOSED",
       .want_retry = true},
      {.name = "a claimed pairing cannot",
       .run_error = Error("PAIRING_TRANSPORT_CLOSED"),
       .claimed = true,
       .want_error = "PAIRING_TRANSPORT_CLOSED"},
      {.name = "a refused terminal ends retrying",
       .run_error = Error::wrap("TERMINAL_RUN_FAILED", Error("TERMINAL_CONSENT_DENIED")),
       .want_error = "TERMINAL_RUN_FAILED: TERMINAL_CONSENT_DENIED"},
      {.name = "so does a peer's cancellation",
       .run_error = Error("TERMINAL_PEER_CANCELED"),
       .want_error = "TERMINAL_PEER_CANCELED"},
      {.name = "the expiry text itself",
       .run_error = Error(kErrInvitationExpired),
       .want_error = std::string(kErrInvitationExpired)},
      {.name = "a pending release named only in the chain",
       .run_error = Error::wrap("SCREEN_RUN_FAILED", Error(kPending)),
       .want_error = std::string(kPending)},
  };
  const SteadyTime t0{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    View v;
    v.error = c.prior_error;
    v.phase = c.prior_phase;
    const SteadyTime expires = t0 + 300s;
    // The expired case uses the expiry instant itself: at t0 + 300s the invitation has ended, at
    // t0 + 299s it has not.
    const SteadyTime now = c.expired ? expires : expires - 1s;
    publish_worker_failure({v, false, c.claimed, expires}, c.run_error, now);
    EXPECT_EQ(v.error, c.want_error);
    EXPECT_EQ(phase_text(v.phase), c.want_phase);
    EXPECT_EQ(v.can_retry, c.want_retry);
  }
}

TEST(Failure, CodesAreFoundAtTheHeadOfALineOrInTheChain) {
  // Strength beats position: the pending code stands on the first line, yet the failed one on the
  // second is returned, without its ": y".
  EXPECT_EQ(
      input_safety_text(std::string(kPending) + ": x\n" + std::string(kFailed) + ": y")->code(),
      kFailed);
  EXPECT_EQ(input_safety_text("OTHER\n" + std::string(kPending))->code(), kPending);
  // The code follows other text on its line, so the text search misses it.
  EXPECT_FALSE(input_safety_text("OTHER: REMOTE_INPUT_RELEASE_FAILED"));
  // A blank before the code hides it from the text, not from the chain.
  EXPECT_EQ(stable_failure_text(" " + std::string(kFailed)), "");
  EXPECT_EQ(stable_failure(Error::wrap("OTHER", Error(kFailed))), kFailed);
  EXPECT_EQ(stable_failure_text(std::string(kCapacity) + "\n" + std::string(kPending)), kPending);
  EXPECT_EQ(stable_failure(std::nullopt), "");
  // Ties go to the error; a stronger earlier text wins.
  EXPECT_EQ(stable_failure_sources(Error(kCapacity), kCapacity), kCapacity);
  EXPECT_EQ(stable_failure_sources(Error(kCapacity), kFailed), kFailed);
}

TEST(Failure, ExpiryEndsOnlyAWaitingPairing) {
  View waiting;
  // publish_expiry is given no current time, so its caller has to decide that the expiry is due.
  EXPECT_TRUE(publish_expiry({waiting, false, false, {}}));
  EXPECT_EQ(waiting.error, kErrInvitationExpired);
  EXPECT_FALSE(waiting.can_retry);

  View pending;
  pending.error = std::string(kPending) + ": releasing";
  pending.can_retry = true;
  EXPECT_TRUE(publish_expiry({pending, false, false, {}}));
  // An unfinished release outranks the expiry message, and its detail is dropped.
  EXPECT_EQ(pending.error, kPending);

  View claimed;
  claimed.can_retry = true;
  EXPECT_FALSE(publish_expiry({claimed, false, true, {}}));
  // A false result leaves the View as it was, here with its retry flag still set.
  EXPECT_TRUE(claimed.can_retry);
  View authenticated;
  EXPECT_FALSE(publish_expiry({authenticated, true, false, {}}));
  View closed;
  closed.phase = ViewPhase::of(PairingPhase::kClosed);
  EXPECT_FALSE(publish_expiry({closed, false, false, {}}));
  EXPECT_EQ(closed.error, "");
}

}  // namespace
}  // namespace cadrem::desktoppairing
