// One connection record: its view, its pipe, its context and its tasks, all private; the
// manager reaches it only through these verbs. Private to the package.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/context.h"
#include "core/pipe.h"
#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktopconnection/snapshot.h"
#include "screen/remoteinput/custody.h"

namespace cadrem::desktopconnection {

struct ScreenState;
struct NetworkState;
struct TerminalState;
class PipeSession;

class Connection {
 public:
  Connection(Snapshot initial, RunKind kind, Context ctx, Canceler cancel);
  // Ends the context and joins the tasks.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& id() const { return id_; }
  Feature feature() const { return feature_; }
  // Its row of the feature table; an "ssh" joiner's changes with its choice of mode.
  RunKind run_kind();
  // Its background task has ended.
  const Event& done() const { return done_; }
  // Its task has ended and nobody holds it any more: it no longer counts against the limits.
  bool finished() const { return released_.is_set(); }
  const Event& released() const { return released_; }
  // Stopped, or its task has ended: it is on its way to finished.
  bool closing() const { return closing_.load() || done_.is_set(); }
  // Keeps the record counted beyond its task's end, until release(); false once it finished.
  bool hold();
  void release();

  // Starts the session run of a pipe-driven connection; its end closes `done`. Without a
  // thread for it the record is failed and finished at once.
  Status start_session(std::shared_ptr<ConsoleRunner> consoles, ConsoleRequest request);
  // Marks a run on the payload channel as under way; the returned signal is set when it ends.
  std::shared_ptr<Event> begin_payload_run();
  void set_custody_slot(std::shared_ptr<remoteinput::CustodySlot> slot);

  Snapshot snapshot(SteadyTime now);
  // What a stop does first, under the record's lock: phase "closed" and the shown texts
  // cleared. The payload run's signal, when one is under way.
  std::shared_ptr<Event> close_view();
  // Ends the connection's context and closes the pipe's write end.
  void cancel();
  std::shared_ptr<remoteinput::CustodySlot> custody_slot();

 private:
  friend class ScreenOps;    // screen and remote-control connections, screen.cpp
  friend class NetworkOps;   // network and terminal mode, network.cpp
  friend class TerminalOps;  // terminal mode, terminal.cpp

  friend class PipeSession;  // pipe-driven sessions, pipe_session.cpp

  void run_session(std::shared_ptr<ConsoleRunner> consoles, ConsoleRequest request);
  // Under the record's lock: the run's state of a kind, none for a record of another kind.
  template <typename T>
  const std::shared_ptr<T>& part() const REQUIRES(mu_) {
    static const std::shared_ptr<T> none;
    const auto* p = std::get_if<std::shared_ptr<T>>(&run_);
    return p ? *p : none;
  }
  const std::shared_ptr<ScreenState>& screen() const REQUIRES(mu_) { return part<ScreenState>(); }
  const std::shared_ptr<NetworkState>& network() const REQUIRES(mu_) {
    return part<NetworkState>();
  }
  const std::shared_ptr<TerminalState>& terminal() const REQUIRES(mu_);
  const std::shared_ptr<PipeSession>& pipe_session() const REQUIRES(mu_) {
    return part<PipeSession>();
  }
  // The local approval a screen, network or terminal run waits for; none for a pipe-driven one.
  std::shared_ptr<Event> approval() const REQUIRES(mu_);
  // The end of the record's task: `done`, and the task's own hold goes.
  void mark_done();

  const std::string id_;
  const Feature feature_;
  const Context ctx_;
  const Canceler cancel_;
  Pipe pipe_;
  std::shared_ptr<Pipe::ReadEnd> input_read_;
  std::shared_ptr<Pipe::WriteEnd> input_;
  AfterFunc pipe_closer_;
  Event done_;
  std::atomic<bool> closing_{false};
  std::atomic<int> holds_{1};  // the task's own, and each hold()
  Event released_;

  mutable Mutex mu_;
  RunKind run_kind_ GUARDED_BY(mu_);
  Snapshot view_ GUARDED_BY(mu_);
  std::optional<SteadyTime> terminal_end_ GUARDED_BY(mu_);
  std::shared_ptr<Event> payload_run_done_ GUARDED_BY(mu_);
  std::shared_ptr<remoteinput::CustodySlot> custody_slot_ GUARDED_BY(mu_);
  // The state of its kind of run, one of: a screen or remote-control connection's, a network or
  // terminal-mode connection's (the terminal's part inside), a pipe-driven session's.
  std::variant<std::monostate, std::shared_ptr<ScreenState>, std::shared_ptr<NetworkState>,
               std::shared_ptr<PipeSession>>
      run_ GUARDED_BY(mu_);

  TaskGroup tasks_;  // last: joined before the members above go
};

}  // namespace cadrem::desktopconnection
