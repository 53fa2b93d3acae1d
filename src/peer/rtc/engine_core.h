// The threads an engine owns and its connections share: the GLib main context that drives every
// libnice agent, with a way to run a call on it and wait, and the SCTP worker.
#pragma once

#include <glib.h>
#include <nice/agent.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "peer/rtc/engine.h"
#include "peer/rtc/sctp_glue.h"

namespace cadrem::rtc::detail {

class EngineCore {
 public:
  explicit EngineCore(EngineConfig cfg);
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // Runs fn on the GLib thread and waits for it. The calls travel through a queue of ours, not
  // through GLib's: its locks are futexes that ThreadSanitizer cannot see.
  void invoke(std::function<void()> fn);
  // GLib thread: frees an agent once it has released what it holds on servers (TURN
  // allocations are deleted, not left to expire).
  void close_agent(NiceAgent* agent);

  GMainContext* ctx() const { return ctx_; }
  SctpWorker& sctp() { return *sctp_; }
  TaskGroup& tasks() { return tasks_; }
  const EngineConfig& config() const { return cfg_; }
  const SteadyClock& clock() const { return clock_; }

 private:
  struct Call {
    std::function<void()> fn;
    bool done = false;
  };
  static gboolean run_calls(gpointer p);

  EngineConfig cfg_;
  const SteadyClock& clock_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  TaskGroup glib_;
  std::unique_ptr<SctpWorker> sctp_;
  TaskGroup tasks_;

  Mutex calls_mu_;
  std::condition_variable calls_cv_;
  std::deque<std::shared_ptr<Call>> calls_ GUARDED_BY(calls_mu_);
  int closing_agents_ GUARDED_BY(calls_mu_) = 0;
};

}  // namespace cadrem::rtc::detail
