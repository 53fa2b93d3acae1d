// The feature table of the connection records: one row for each kind of run a connection is
// (screen, network, terminal, console) with what registering one takes (its limit, whom it
// excludes, its lifetime, its first view), how its record is made and its end task started, how
// its payload run goes and what its end means for the pairing, and the page's input it answers.
// The manager looks a record's row up wherever it acts on its kind; nothing else chooses a run.
// Private to the package.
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
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktopconnection/start_request.h"

namespace cadrem::desktopconnection {

class Connection;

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

struct FeatureRun {
  RunKind kind;
  // The records the registry may hold with a new one of this kind counted in.
  size_t limit;
  // Whether a record of `other`, whose task still runs, refuses a new one of `mine`.
  bool (*excludes)(Feature mine, Feature other);
  // A context that ends by itself after this long; none: it ends with a stop or the manager.
  std::optional<std::chrono::seconds> lifetime;

  // The new record's first view beyond its id, feature and role.
  void (*view)(const StartRequest& request, Snapshot& initial);
  // The record with the parts its kind keeps; the error refuses the registration.
  Result<std::shared_ptr<Connection>> (*make)(StartRequest& request, const Snapshot& initial,
                                              Context ctx, Canceler cancel, const RunDeps& deps);
  // Starts the record's task, which ends the record once its connection ends; without a thread
  // for it the record is failed and finished at once.
  Status (*end)(Connection& c, StartRequest& request, const RunDeps& deps);
  // The run over the pairing's open channel; returns once it is over.
  Result<RunEnd> (*run)(Connection& c, const Context& ctx, std::shared_ptr<MessageChannel> channel,
                        const RunHooks& hooks, const RunDeps& deps);
  // The page's input of a kind, past the checks every kind shares.
  Status (*input)(Connection& c, InputKind kind, std::string_view value, const RunDeps& deps);
};

// Screen, network and terminal connections together.
inline constexpr size_t kPayloadConnectionLimit = 5;

// The rows, each in the file of its run; feature_run() is the table.
extern const FeatureRun kScreenRun;    // screen.cpp
extern const FeatureRun kNetworkRun;   // network.cpp
extern const FeatureRun kTerminalRun;  // network.cpp, its run in terminal.cpp
extern const FeatureRun kConsoleRun;   // pipe_session.cpp
const FeatureRun& feature_run(RunKind kind);

}  // namespace cadrem::desktopconnection
