// The console run of the pipe-driven sessions: the tunnel console ("ssh", "tunnel") and the share
// console
// ("collaboration") driven through the connection's pipe as if a person typed into them. Their
// progress events become the connection's phase and texts; a collaboration session takes console
// commands and keeps the records the console writes.
//
// Tasks and locks: the observers run on the console's tasks and take only the connection's lock;
// nothing here writes into the pipe with that lock held, because a write waits until the console
// has read the line. The share console's consent prompt is answered by a short task of the
// connection's own, since the console waits inside the observer. A command holds the command
// slot for its whole wait and the connection's lock only to check and to clear its outcome queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"
#include "orchestration/desktopconnection/connection.h"
#include "orchestration/desktopconnection/feature_run.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktopconnection/snapshot.h"

namespace cadrem::desktopconnection {

inline constexpr std::string_view kErrEventLimit = "DESKTOP_SESSION_EVENT_LIMIT";
inline constexpr std::string_view kErrCommandBusy = "DESKTOP_COMMAND_BUSY";
inline constexpr std::string_view kErrSessionNotActive = "DESKTOP_SESSION_NOT_ACTIVE";
inline constexpr std::string_view kErrSessionClosed = "DESKTOP_SESSION_CLOSED";
inline constexpr std::string_view kErrCommandTimeout = "DESKTOP_COMMAND_TIMEOUT";
inline constexpr std::string_view kErrCourierInvalid = "DESKTOP_COURIER_INVALID";
inline constexpr std::string_view kErrCourierFeatureInvalid = "DESKTOP_COURIER_FEATURE_INVALID";
inline constexpr std::string_view kErrCourierRoleInvalid = "DESKTOP_COURIER_ROLE_INVALID";
inline constexpr std::string_view kErrConnectionEnded = "DESKTOP_CONNECTION_ENDED";
inline constexpr std::string_view kErrInvitationFeatureMismatch =
    "DESKTOP_INVITATION_FEATURE_MISMATCH";

// What one session may make us hold of the console's records.
inline constexpr size_t kMaxEventRecords = 512;
inline constexpr size_t kMaxEventBytes = 1'048'576;

inline constexpr std::chrono::seconds kCommandWait{35};
inline constexpr std::chrono::seconds kCourierWait{300};
inline constexpr std::chrono::milliseconds kCourierWatch{50};
inline constexpr std::chrono::milliseconds kCourierPoll{25};

// One pipe-driven connection's run: its side of its console, the session run that drives the
// console through the connection's pipe, and the relay of its texts over a pairing's channel.
class ConsoleRun final : public FeatureRun, public ConsoleObserver {
 public:
  explicit ConsoleRun(Connection& c) : FeatureRun(c) {}

  RunKind kind() override { return RunKind::kConsole; }
  // Starts the session run of the console the request names; its end closes `done`.
  Status start(StartRequest& request, const RunDeps& deps) override;
  // The pairing's channel only carries the session's invitation and answer.
  Result<RunEnd> run(const Context& ctx, std::shared_ptr<MessageChannel> channel,
                     const RunHooks& hooks, const RunDeps& deps) override;
  // The page's "approve", "invitation" and "answer": in the phase each belongs to, the phase
  // becomes "connecting" and the console's line goes into the pipe with no lock held;
  // "DESKTOP_CONNECTION_INPUT_STATE" otherwise.
  Status input(InputKind kind, std::string_view value, const RunDeps& deps) override;

  void tunnel_event(tunnel::EventKind kind, std::string_view text) override;
  void share_event(share::EventKind kind, std::string_view value, std::string_view data) override;

  // Writes the command line and waits for the console's answer record, the session's end or
  // 35 s; the time-out ends the session.
  Status command(const std::string& line, const SteadyClock& clock);

 private:
  void run_session(std::shared_ptr<ConsoleRunner> consoles, ConsoleRequest request);
  void clear_command();
  // The invitation or answer text, as the console will take it.
  Status check_text_locked(InputKind kind, std::string_view value, const Clock& wall)
      REQUIRES(c_.mu());

  size_t event_bytes_ GUARDED_BY(c_.mu()) = 0;
  std::shared_ptr<Queue<Status>> command_done_ GUARDED_BY(c_.mu());  // while a command waits
  Mutex command_slot_;                                               // taken without waiting
};

// What a console's answer record means to a waiting command: none when it answers none, an
// error whose text is the record's `reason` for a refusal, success otherwise. A failed bundle
// sending answers too, with its `reason`, so that its command does not wait out its time-out.
std::optional<Status> command_outcome(std::string_view record);

}  // namespace cadrem::desktopconnection
