// One connection record: its view, its pipe, its context, its tasks and its feature's run, all
// private; the manager reaches it only through these verbs, and its run through the ones below
// that say they are the run's. Private to the package.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

class FeatureRun;

class Connection {
 public:
  // `make_run` makes the record's run, which refers to the record; nothing else sees it first.
  Connection(Snapshot initial, Context ctx, Canceler cancel,
             const std::function<std::unique_ptr<FeatureRun>(Connection&)>& make_run);
  // Ends the context and joins the tasks.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& id() const { return id_; }
  Feature feature() const { return feature_; }
  FeatureRun& run() const { return *run_; }
  // The run as its kind, none for a record of another kind.
  template <typename T>
  T* run_as() const {
    return dynamic_cast<T*>(run_.get());
  }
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

  Snapshot snapshot(SteadyTime now);
  // What a stop does first (FeatureRun::close); the payload run's signal, when one is under way.
  std::shared_ptr<Event> close_view();
  // Ends the connection's context and closes the pipe's write end.
  void cancel();
  std::shared_ptr<remoteinput::CustodySlot> custody_slot();
  void set_custody_slot(std::shared_ptr<remoteinput::CustodySlot> slot);

  // ---- the run's ----
  Mutex& mu() const RETURN_CAPABILITY(mu_) { return mu_; }
  Snapshot& view() REQUIRES(mu_) { return view_; }
  // A copy of the view with the custody's state read fresh (under the custody's own lock).
  Snapshot copy_locked() REQUIRES(mu_);
  // What every stop does: phase "closed" and the shown texts cleared.
  void close_view_locked() REQUIRES(mu_);
  // The signal of the payload run under way, none between runs.
  std::shared_ptr<Event>& payload_run_locked() REQUIRES(mu_) { return payload_run_done_; }
  const Context& context() const { return ctx_; }
  const Canceler& canceler() const { return cancel_; }
  // The pipe a console reads its lines from, and its write end.
  Pipe::ReadEnd& pipe_reader() const { return *input_read_; }
  const std::shared_ptr<Pipe::WriteEnd>& pipe_writer() const { return input_; }
  // Closes both ends of the pipe.
  void close_pipe();
  TaskGroup& tasks() { return tasks_; }
  // The end of the record's task: `done`, and the task's own hold goes.
  void mark_done();

 private:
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
  Snapshot view_ GUARDED_BY(mu_);
  std::shared_ptr<Event> payload_run_done_ GUARDED_BY(mu_);
  std::shared_ptr<remoteinput::CustodySlot> custody_slot_ GUARDED_BY(mu_);

  const std::unique_ptr<FeatureRun> run_;  // set by the constructor, never replaced
  TaskGroup tasks_;                        // last: joined before the members above go
};

}  // namespace cadrem::desktopconnection
