// The registry of the live feature connections of one run of the desktop program. Each
// connection runs one feature for one peer, has a 32-hex identifier, a snapshot the page polls
// and a bounded stop.
//
// Ownership and locks: the manager's lock guards the map, `closed` and the private custody; a
// connection's own lock guards its view and its run's state. The two are never held together:
// every operation releases the registry lock before it takes a connection's. Each connection
// owns its tasks (the session run) in a task group of its own; a task still running after a stop
// time-out stays owned by its record and is joined when the record goes, never detached. A
// finished or stopped record stays visible until a later registration's scan removes it.
//
// A record counts against the limits until its close has finished: its task has ended and
// whoever holds it (the pairing that still tears down its link) has let go. A registration that
// meets a full registry of which some records are closing waits for them, at most 3 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/line_reader.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"
#include "orchestration/desktopconnection/snapshot.h"
#include "orchestration/desktopconnection/start_request.h"
#include "orchestration/desktopconnection/video_socket.h"
#include "orchestration/invitationcourier/courier.h"
#include "records/featurecap/records.h"
#include "screen/remoteinput/custody.h"
#include "screen/remoteinput/event.h"
#include "screen/screenvideo/channel.h"

namespace cadrem::desktopconnection {

inline constexpr std::chrono::seconds kSessionLifetime{600};
inline constexpr std::chrono::seconds kStopWait{3};
inline constexpr size_t kPipeSessionLimit = 3;

class ConsoleObserver;
}  // namespace cadrem::desktopconnection

namespace cadrem::tunnel {
enum class EventKind : uint8_t;
}  // namespace cadrem::tunnel
namespace cadrem::share {
enum class EventKind;
}  // namespace cadrem::share

namespace cadrem::desktopconnection {

// What a pipe-driven connection runs: the tunnel console for "ssh" and "tunnel", the share
// console for "collaboration".
struct ConsoleRequest {
  Feature feature = Feature::kTunnel;
  Action action = Action::kProvide;
  std::vector<std::string> args;
  featurecap::Feature capability = 0;  // 515 for "ssh", 513 (unused by the share console) else
  // The connection's side of the console's events; set by the session run, outlives the run.
  ConsoleObserver* observer = nullptr;
};

// What a console reports of its progress, called on the console's own tasks. Neither call
// blocks: each takes only the connection's lock.
class ConsoleObserver {
 public:
  virtual ~ConsoleObserver() = default;
  // The tunnel console's progress, in its own kinds.
  virtual void tunnel_event(tunnel::EventKind kind, std::string_view text) = 0;
  // The share console's progress and records, in its own kinds.
  virtual void share_event(share::EventKind kind, std::string_view value,
                           std::string_view data) = 0;
};

class ConsoleRunner {
 public:
  virtual ~ConsoleRunner() = default;
  // Runs one console until it ends and says how it ended. It reads its lines from `input` (the
  // connection's pipe) and writes its text to `output`; it must end once `ctx` ends.
  virtual Status run(const Context& ctx, const ConsoleRequest& request, ByteInput& input,
                     ByteOutput& output) = 0;
};

// Makes the input driver of a remote-control provider for a capture source.
using InputDriverFactory =
    std::function<Result<std::shared_ptr<remoteinput::Driver>>(std::string_view source)>;

struct Environment {
  const SteadyClock& clock;  // the 600 s lifetime and the stop waits
  EntropySource& entropy;    // connection identifiers
  const Clock& wall;         // a screen connection's "expiresAt"
  std::shared_ptr<ConsoleRunner> consoles;
  std::chrono::nanoseconds consent_window = std::chrono::seconds(300);
  InputDriverFactory input_driver = nullptr;  // the X11 driver when none
  // The exact origin of the window's page ("cadrem-app://app", "http://127.0.0.1:<port>"): the
  // only one the video socket accepts; none when empty.
  std::string page_origin{};
};

class Connection;
struct RunDeps;

// How a connection's run over the pairing's channel ended, for the pairing: `kClosed` when the
// feature ended in order and the pairing closes with it; `kOpen` when the connection goes on by
// itself (a pipe-driven session once its texts are relayed) or ended with nothing more to do.
enum class RunEnd { kOpen, kClosed };

// A terminal that ended before it was ready did not work, even when it ended in order; once
// ready, the viewer's orderly close (its end of input) is the provider's normal end.
Status terminal_end(Status result, bool ready);

// What the pairing hears of a run while it goes on.
struct RunHooks {
  std::function<void()> ready;     // the feature is active
  std::function<void()> relaying;  // a pipe-driven session starts to relay its texts
  std::string courier_path;        // the route the pairing's channel was opened on
};

// The verbs the pairing manager needs of the connections; Manager is the implementation.
class Registry {
 public:
  virtual ~Registry() = default;
  // Registers a connection and starts its task; the new record's snapshot.
  virtual Result<Snapshot> start(StartRequest request) = 0;
  virtual Result<Snapshot> state(std::string_view id) = 0;
  virtual Status stop(std::string_view id) = 0;
  // Keeps the connection counted against the limits, past the end of its own task, until the
  // handle goes: what the caller still runs for it is part of its close. None for an unknown or
  // finished connection, and from a registry that keeps no limits.
  virtual std::shared_ptr<void> hold(std::string_view) { return nullptr; }

  // Runs the connection's feature over the pairing's open channel (its screen, terminal or
  // network run, or the relay of a pipe-driven session's invitation and answer) and returns
  // when that is over.
  virtual Result<RunEnd> run(const Context& ctx, std::string_view id,
                             std::shared_ptr<MessageChannel> channel, RunHooks hooks) = 0;
  // Switches an "ssh" joiner to a terminal or to network services, as its provider announced.
  virtual Status select_ssh_join(std::string_view id, bool terminal) = 0;
  // The local approval of a remembered reconnection; no error while there is nothing to do yet.
  virtual Status approve_saved_connection(std::string_view id) = 0;
};

class Manager final : public Registry {
 public:
  // Nothing starts here. Without a custody, a private one is made on first use.
  static std::shared_ptr<Manager> new_with_custody(Context parent,
                                                   std::shared_ptr<remoteinput::Custody> custody,
                                                   Environment env);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Closes and waits for every connection's tasks.
  ~Manager() override;

  Result<Snapshot> start(StartRequest request) override;
  // The page's texts, read by parse_start_request().
  Result<Snapshot> start(std::string_view feature, std::string_view action,
                         std::string_view endpoint);
  // A deep copy of one connection's snapshot with its live parts read fresh.
  Result<Snapshot> state(std::string_view id) override;
  // Stops one connection and waits for it, at most 3 s for each of its runs.
  Status stop(std::string_view id) override;
  std::shared_ptr<void> hold(std::string_view id) override;
  // Stops every connection without waiting for it, refuses later registrations and closes the
  // video server, whose sockets end within a second.
  void close();

  std::shared_ptr<remoteinput::Custody> custody_registry();

  Result<RunEnd> run(const Context& ctx, std::string_view id,
                     std::shared_ptr<MessageChannel> channel, RunHooks hooks) override;
  // The runs by their kind, for a caller that names one: each refuses a connection of another
  // kind with its own code. Each returns when the run and its end are over; `ready` once the
  // feature is active.
  Status run_screen(const Context& ctx, std::string_view id,
                    std::shared_ptr<screenvideo::Channel> channel, std::function<void()> ready);
  Status approve_saved_connection(std::string_view id) override;
  // The next video record of an active screen connection for a reader that last had `after`
  // (0 before the first); none while nothing is due.
  Result<std::optional<Bytes>> video_frame(std::string_view id, uint32_t after);
  // The page's input of `kind` for a connection.
  Status input(std::string_view id, std::string_view kind, std::string_view value);

  // ---- pipe-driven sessions (pipe_session.cpp, commands.cpp) ----
  // One console command of an active collaboration session; its outcome, or why none came.
  Status command(std::string_view id, std::string_view name, const std::vector<std::string>& args);
  // Relays the invitation and the answer of a pipe-driven session over the courier until the
  // session is active; the courier is closed on return.
  Status pair_with_courier(const Context& ctx, std::string_view id,
                           std::unique_ptr<invitationcourier::Courier> courier);

  // ---- terminal and network-sharing runs (terminal.cpp, network.cpp) ----
  Status run_terminal(const Context& ctx, std::string_view id,
                      std::shared_ptr<MessageChannel> channel, std::function<void()> ready);
  Status run_network(const Context& ctx, std::string_view id,
                     std::shared_ptr<MessageChannel> channel, std::function<void()> ready);
  // The terminal output after cursor `after` (0 at first; then each reply's `next`).
  Result<TerminalOutput> read_terminal(std::string_view id, uint64_t after);
  // The "ssh" joiner's choice between a terminal and shared network services, before its run.
  Status select_ssh_join(std::string_view id, bool terminal) override;
  // Where the page reads an active screen connection's video, and the connection's token.
  // Starts the loopback video server on first use; it lives until close().
  struct VideoSocketInfo {
    std::string url;
    std::string token;
  };
  Result<VideoSocketInfo> video_socket(std::string_view id);

 private:
  Manager(Context parent, std::shared_ptr<remoteinput::Custody> custody, Environment env);
  Result<std::shared_ptr<Connection>> connection(std::string_view id);
  Result<std::string> draw_id();
  RunDeps run_deps();
  // Refuses when closed or the parent ended; takes the finished records out into `gone`
  // (destroyed once the lock is released); fails when a record whose task still runs has a
  // feature `same` accepts, or when `limit` records remain after waiting, with the lock released
  // and at most 3 s, for the closing ones among them.
  Status admit_locked(size_t limit, const std::function<bool(Feature)>& same,
                      std::vector<std::shared_ptr<Connection>>& gone) REQUIRES(mu_);
  // Takes a registration whose task could not start out of the map again.
  void remove(const std::shared_ptr<Connection>& record);

  const Context parent_;
  const SteadyClock& clock_;
  EntropySource& entropy_;
  const std::shared_ptr<ConsoleRunner> consoles_;
  const Clock& wall_;
  const std::chrono::nanoseconds consent_window_;
  const InputDriverFactory input_driver_;

  Mutex mu_;
  std::map<std::string, std::shared_ptr<Connection>, std::less<>> connections_ GUARDED_BY(mu_);
  std::shared_ptr<remoteinput::Custody> custody_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;

  const std::string page_origin_;
  std::unique_ptr<VideoServer> video_ GUARDED_BY(mu_);  // closed with the manager
};

}  // namespace cadrem::desktopconnection
