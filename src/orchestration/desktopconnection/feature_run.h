// The feature runs of the connection records. A record's run is an object of its kind (screen,
// network and terminal, console) made with it from the table of makers, which also says what
// registering one takes (its limit, whom it excludes, its lifetime, its first view); the run
// starts the record's end task, runs the payload over the pairing's channel, says what its end
// means for the pairing and answers the page's input of its kind. The manager asks a record's
// run wherever it acts on its kind; nothing else chooses a run. Private to the package.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"
#include "orchestration/desktopconnection/connection.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktopconnection/start_request.h"

namespace cadrem::desktopconnection {

// What every run may need of its manager.
struct RunDeps {
  Manager& manager;
  const SteadyClock& clock;
  const Clock& wall;
  std::chrono::nanoseconds consent_window;
  std::function<std::shared_ptr<remoteinput::Custody>()> custody;
  InputDriverFactory input_driver;
  std::shared_ptr<ConsoleRunner> consoles;
};

// The page's input kinds, read once from their texts.
enum class InputKind {
  kApprove,
  kDeny,
  kInvitation,
  kAnswer,
  kNetworkConfig,
  kNetworkContentPreview,
  kNetworkPorts,
  kScreenHdrCapabilities,
  kScreenOptions,
  kRemoteInput,
  kTerminalData,
  kTerminalSize,
};
std::optional<InputKind> parse_input_kind(std::string_view text);
// The terminal's kinds carry their own bounds; every other value is checked alike first.
inline bool terminal_input(InputKind k) {
  return k == InputKind::kTerminalData || k == InputKind::kTerminalSize;
}
// A kind the run does not answer: no terminal for the terminal's kinds, the wrong state else.
Status not_answered(InputKind kind);

// One connection's run of its feature, made with its record: the state its kind keeps, under the
// record's lock, and the record's verbs that differ by kind. Each verb that reads or writes that
// state takes the record's lock itself; the manager and the record call nothing of it under a
// lock.
class FeatureRun {
 public:
  explicit FeatureRun(Connection& c) : c_(c) {}
  virtual ~FeatureRun() = default;
  FeatureRun(const FeatureRun&) = delete;
  FeatureRun& operator=(const FeatureRun&) = delete;

  // Its kind; an "ssh" joiner's changes with its choice of mode.
  virtual RunKind kind() = 0;
  // Starts the record's task, which ends the record once its connection ends; without a thread
  // for it the record is failed and finished at once.
  virtual Status start(StartRequest& request, const RunDeps& deps) = 0;
  // The run over the pairing's open channel; returns once it is over.
  virtual Result<RunEnd> run(const Context& ctx, std::shared_ptr<MessageChannel> channel,
                             const RunHooks& hooks, const RunDeps& deps) = 0;
  // The page's input of a kind, past the checks every kind shares.
  virtual Status input(InputKind kind, std::string_view value, const RunDeps& deps) = 0;
  // A deep copy of the record's snapshot with the run's live parts read fresh.
  virtual Snapshot view(SteadyTime now);
  // What a stop does first, in one step under the record's lock: phase "closed", the shown texts
  // and the run's own shown parts cleared. The payload run's signal, when one is under way.
  std::shared_ptr<Event> close();
  // The local approval of a remembered reconnection; no error while there is nothing to do yet.
  Status approve_saved();

 protected:
  // The run's own part of close().
  virtual void close_locked() REQUIRES(c_.mu()) {}
  // approve_saved() in the approval phase: "DESKTOP_SAVED_APPROVAL_UNSUPPORTED" unless the kind
  // waits for a local approval.
  virtual Status approve_saved_locked() REQUIRES(c_.mu());
  // The page's approval of a run waiting for it.
  Status approve_locked(Event& approval) REQUIRES(c_.mu());

  Connection& c_;
};

// Screen, network and terminal connections together.
inline constexpr size_t kPayloadConnectionLimit = 5;

// What registering a connection of a kind takes, and how its record and run are made.
struct RunMaker {
  RunKind kind;
  // The records the registry may hold with a new one of this kind counted in.
  size_t limit;
  // Whether a record of `other`, whose task still runs, refuses a new one of `mine`.
  bool (*excludes)(Feature mine, Feature other);
  // A context that ends by itself after this long; none: it ends with a stop or the manager.
  std::optional<std::chrono::seconds> lifetime;
  // The new record's first view beyond its id, feature and role.
  void (*view)(const StartRequest& request, Snapshot& initial);
  // The record with its run; the error refuses the registration.
  Result<std::shared_ptr<Connection>> (*make)(StartRequest& request, const Snapshot& initial,
                                              Context ctx, Canceler cancel, const RunDeps& deps);
};

// The rows, each in the file of its run; run_maker() is the table.
extern const RunMaker kScreenMaker;   // screen.cpp
extern const RunMaker kNetworkMaker;  // network.cpp, terminal mode's run in terminal.cpp
extern const RunMaker kConsoleMaker;  // pipe_session.cpp
const RunMaker& run_maker(RunKind kind);

}  // namespace cadrem::desktopconnection
