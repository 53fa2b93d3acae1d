// The network run of the connection records: network-sharing connections and what they share
// with terminal-mode ones (the registration, the invitation timer, the close task). Private to
// the package.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"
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

// What the manager gives the network and terminal runs.
struct NetworkDeps {
  const SteadyClock& clock;
  const Clock& wall;
};

// A network-sharing or terminal-mode connection's run: one object for both, since an "ssh"
// joiner chooses between them once its provider has announced which it is. Its terminal half is
// in terminal.cpp.
class NetworkRun final : public FeatureRun {
 public:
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
  NetworkRun(Connection& c, RunKind mode) : FeatureRun(c), mode_(mode) {}

  RunKind kind() override;
  // Waits for the connection's end, stops its timers, closes its pipe and the record; then
  // `done`. It does not wait for a run.
  Status start(StartRequest& request, const RunDeps& deps) override;
  // The network or the terminal run, as the mode is now.
  Result<RunEnd> run(const Context& ctx, std::shared_ptr<MessageChannel> channel,
                     const RunHooks& hooks, const RunDeps& deps) override;
  // "approve", "deny", the network kinds and the terminal kinds.
  Status input(InputKind kind, std::string_view value, const RunDeps& deps) override;
  // With the control's and the collector's live state, read after the record's lock is released.
  Snapshot view(SteadyTime now) override;

  // The network run, for a caller that names it.
  Status run_network(const Context& ctx, std::shared_ptr<MessageChannel> channel,
                     std::function<void()> ready, const NetworkDeps& deps,
                     const networksession::Settings& settings);

  // ---- terminal mode (terminal.cpp) ----
  // The terminal run, for a caller that names it.
  Status run_terminal(const Context& ctx, std::shared_ptr<MessageChannel> channel,
                      std::function<void()> ready, const NetworkDeps& deps);
  Result<TerminalOutput> read_terminal(uint64_t after);
  // The "ssh" joiner's choice between a terminal and shared network services, before its run.
  Status select_ssh_join(bool terminal);

 protected:
  // A remembered network joiner binds its ports, each automatic or kept, before it is approved;
  // no error while its run has not offered the binding yet.
  Status approve_saved_locked() override REQUIRES(c_.mu());

 private:
  // The fields of a new record, as create() says.
  Status set_up(Fields fields, const NetworkDeps& deps);
  // Makes the control and the collector of a network-mode record when missing.
  void ensure_network_locked(const NetworkDeps& deps) REQUIRES(c_.mu());
  // Waits for the local approval or a denial (terminal mode), or the end of `ctx`.
  Status wait_approval(const Context& ctx, const SteadyClock& clock,
                       std::shared_ptr<Event> reject = nullptr);
  // "network-config", "network-content-preview" and "network-ports".
  Status network_input(InputKind kind, std::string_view value);

  // terminal.cpp
  void set_up_terminal_locked(terminalsession::Options options, std::string shell)
      REQUIRES(c_.mu());
  // The terminal run for the pairing: an end in order, or the reason it did not work.
  Result<RunEnd> run_terminal_for_pairing(const Context& ctx,
                                          std::shared_ptr<MessageChannel> channel,
                                          const RunHooks& hooks, const RunDeps& deps);
  // "terminal-data" and "terminal-size", with their own checks.
  Status terminal_input(InputKind kind, std::string_view value);
  // The page's refusal of a terminal it is asked to approve.
  Status deny();

  RunKind mode_ GUARDED_BY(c_.mu());  // kNetwork or kTerminal
  const std::shared_ptr<Event> approval_ = std::make_shared<Event>();
  std::shared_ptr<TerminalState> terminal_ GUARDED_BY(c_.mu());  // terminal mode
  std::optional<SteadyTime> terminal_end_ GUARDED_BY(c_.mu());
  // Network mode. Made with the record, or by the first run when missing; never replaced, so the
  // snapshot may use them after the record's lock is released. The control refers to the
  // collector: it goes first.
  std::unique_ptr<networksession::Monitor> monitor_ GUARDED_BY(c_.mu());
  std::unique_ptr<networksession::Control> control_ GUARDED_BY(c_.mu());
  // The joiner's port binding while its run has the listeners.
  networksession::Callbacks::Configure configure_ GUARDED_BY(c_.mu());
  int64_t minutes_ GUARDED_BY(c_.mu()) = 0;  // the provider's; -1 without limit, 0 on the joiner
  CancelTimer lifetime_ GUARDED_BY(c_.mu());
  // Set by the expiry timer, which takes no lock.
  const std::shared_ptr<std::atomic<bool>> expired_ = std::make_shared<std::atomic<bool>>(false);
  CancelTimer invite_ GUARDED_BY(c_.mu());
};

}  // namespace cadrem::desktopconnection
