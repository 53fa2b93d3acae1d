#include "peer/rtc/engine_core.h"

#include <gio/gio.h>

#include <future>

#include "core/task_group.h"
#include "core/thread_annotations.h"

namespace cadrem::rtc::detail {

EngineCore::EngineCore(EngineConfig cfg) : cfg_(cfg), clock_(*cfg.clock) {
  // GTask's class start makes GLib's worker thread, and GLib aborts the process when it cannot.
  // libnice makes its first GTask when an agent closes, often under load: make the worker here,
  // once, while the first engine starts.
  static const bool glib_worker = (g_type_ensure(G_TYPE_TASK), true);
  (void)glib_worker;
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  // invoke() from another thread must find the context owned by the loop, or GLib would run
  // the call on the caller's thread: wait until the loop runs.
  std::promise<void> running;
  auto started = running.get_future();
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer p) -> gboolean {
        static_cast<std::promise<void>*>(p)->set_value();
        return G_SOURCE_REMOVE;
      },
      &running, nullptr);
  g_source_attach(idle, ctx_);
  g_source_unref(idle);
  try {
    glib_.spawn([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
  } catch (...) {
    // A refused thread: no destructor runs for a constructor that throws.
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    throw;
  }
  started.wait();
  try {
    sctp_ = std::make_unique<SctpWorker>();
  } catch (...) {
    // A refused thread or descriptor: the loop must end before its group can join it.
    invoke([this] { g_main_loop_quit(loop_); });
    glib_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    throw;
  }
}

EngineCore::~EngineCore() {
  // Agents still releasing their TURN allocations get a moment to finish.
  {
    MutexLock lock(calls_mu_);
    calls_cv_.wait_for(lock.native(), std::chrono::seconds(2),
                       [&]() REQUIRES(calls_mu_) { return closing_agents_ == 0; });
  }
  invoke([this] { g_main_loop_quit(loop_); });
  glib_.join();
  sctp_.reset();
  tasks_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void EngineCore::invoke(std::function<void()> fn) {
  if (g_main_context_is_owner(ctx_)) {
    fn();
    return;
  }
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  {
    MutexLock lock(calls_mu_);
    calls_.push_back(call);
  }
  g_main_context_invoke_full(ctx_, G_PRIORITY_HIGH, &EngineCore::run_calls, this, nullptr);
  MutexLock lock(calls_mu_);
  calls_cv_.wait(lock.native(), [&] { return call->done; });
}

void EngineCore::close_agent(NiceAgent* agent) {
  {
    MutexLock lock(calls_mu_);
    ++closing_agents_;
  }
  nice_agent_close_async(
      agent,
      [](GObject* source, GAsyncResult*, gpointer p) {
        auto* self = static_cast<EngineCore*>(p);
        g_object_unref(source);
        {
          MutexLock lock(self->calls_mu_);
          --self->closing_agents_;
        }
        self->calls_cv_.notify_all();
      },
      this);
}

gboolean EngineCore::run_calls(gpointer p) {
  auto* self = static_cast<EngineCore*>(p);
  for (;;) {
    std::shared_ptr<Call> call;
    {
      MutexLock lock(self->calls_mu_);
      if (self->calls_.empty()) break;
      call = std::move(self->calls_.front());
      self->calls_.pop_front();
    }
    call->fn();
    call->fn = nullptr;
    {
      MutexLock lock(self->calls_mu_);
      call->done = true;
    }
    self->calls_cv_.notify_all();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace cadrem::rtc::detail
