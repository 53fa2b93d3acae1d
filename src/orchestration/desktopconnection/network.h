// The network half of the connection records: network-sharing connections and the registration
// they share with terminal-mode connections (the invitation timer, the close task). Private to
// the package.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/steady_clock.h"
#include "orchestration/desktopconnection/connection.h"
#include "orchestration/desktopconnection/feature_run.h"
#include "terminal/networksession/control.h"
#include "terminal/networksession/monitor.h"
#include "terminal/networksession/session.h"
#include "terminal/terminalsession/records.h"

namespace cadrem::desktopconnection {

struct TerminalState;

inline constexpr auto kNetworkInviteTime = std::chrono::seconds(300);

inline constexpr std::string_view kErrNetworkSessionInvalid = "NETWORK_SESSION_INVALID";

// A timer on a clock whose only action is to cancel: its end by the parent, or a stop, does
// nothing more.
class CancelTimer {
 public:
  CancelTimer() = default;
  CancelTimer(const Context& parent, std::chrono::nanoseconds after, const SteadyClock& clock,
              std::function<void()> action);
  // Withdraws the timer; safe to call any number of times, also after it fired.
  void stop();

 private:
  AfterFunc fn_;
  Canceler cancel_;
};

// Guarded by the record's lock, except where marked.
struct NetworkState {
  std::shared_ptr<Event> approval = std::make_shared<Event>();
  std::shared_ptr<TerminalState> terminal;  // terminal mode
  // Network mode. Made with the record, or by the first run when missing; never replaced, so the
  // snapshot may use them after the record's lock is released. The control refers to the
  // collector: it goes first.
  std::unique_ptr<networksession::Monitor> monitor;
  std::unique_ptr<networksession::Control> control;
  // The joiner's port binding while its run has the listeners.
  networksession::Callbacks::Configure configure;
  int64_t minutes = 0;  // the provider's sharing time; -1 without limit, 0 on the joiner
  CancelTimer lifetime;
  // Set by the expiry timer, which takes no lock.
  std::shared_ptr<std::atomic<bool>> expired = std::make_shared<std::atomic<bool>>(false);
  CancelTimer invite;
};

// What the manager gives the network and terminal runs.
struct NetworkDeps {
  const SteadyClock& clock;
  const Clock& wall;
};

class NetworkOps {
 public:
  // The parts of a snapshot read live, taken under the record's lock and used after it.
  struct Live {
    std::shared_ptr<NetworkState> keep;
    networksession::Control* control = nullptr;
    networksession::Monitor* monitor = nullptr;
  };
  static Live live_locked(Connection& c) REQUIRES(c.mu_);
  // What a new network-mode or terminal-mode record holds; in network mode with its control,
  // collector and, when remote changes are allowed, the initial grant (whose refusal is the
  // error). The 300 s invitation timer runs from here; the close task is not started yet.
  struct Fields {
    bool terminal = false;
    int64_t minutes = 0;
    bool allow_remote = false;
    terminalsession::Options options;
    std::string shell;
  };
  static Result<std::shared_ptr<Connection>> create(Snapshot initial, Context ctx, Canceler cancel,
                                                    Fields fields, const NetworkDeps& deps);
  static void fill_live(const Live& live, Snapshot& out);

  // Waits for the connection's end, stops its timers, closes its pipe and the record; then
  // `done`. It does not wait for a run.
  static Status start_close_task(Connection& c);
  // Makes the control and the collector of a network-mode record when missing.
  static void ensure_network_locked(Connection& c, const NetworkDeps& deps) REQUIRES(c.mu_);

  static Status run(Connection& c, const Context& ctx, std::shared_ptr<MessageChannel> channel,
                    std::function<void()> ready, const NetworkDeps& deps,
                    const networksession::Settings& settings);

  // The page's "network-config", "network-content-preview" and "network-ports".
  static Status input(Connection& c, InputKind kind, std::string_view value);

  // A remembered network joiner binds its ports, each automatic or kept, before it is approved;
  // false while its run has not offered the binding yet.
  static Result<bool> bind_for_saved_approval_locked(Connection& c) REQUIRES(c.mu_);

  // Waits for the local approval or a denial (terminal mode), or the end of `ctx`.
  static Status wait_approval(Connection& c, const Context& ctx, const SteadyClock& clock,
                              std::shared_ptr<Event> reject = nullptr);
};

}  // namespace cadrem::desktopconnection
