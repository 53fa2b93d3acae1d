/*
 * Puts up a small GTK window with a stop button and holds a global key grab beside it, both tied
 * to one lease. Indicator::show starts a watcher task that takes the key, then builds the window
 * on the GTK thread; button, window closing and key all lead to the same stop callback. When the
 * lease ends, the watcher frees the key and destroys the window. Work crosses to the GTK thread
 * through a blocking invoke, so the window state needs no lock.
 */
#include "desktop/indicator/indicator.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>

#include "core/ignore.h"
#include "core/queue.h"
#include "platform/display/input.h"

namespace cadrem::indicator {

namespace {

constexpr uint32_t kKeysymEscape = 0xFF1B;
constexpr uint16_t kShift = 1u << 0;
constexpr uint16_t kControl = 1u << 2;
constexpr uint16_t kMod1 = 1u << 3;  // Alt
constexpr auto kKeyTick = std::chrono::milliseconds(25);

// One shown window; touched on the GTK thread only.
struct Shown {
  GtkWidget* window = nullptr;
  std::function<void()> stop;
  // Once set, the window pointer is dead; each later destroy checks this first.
  bool destroyed = false;
};

// Destroying the window also emits "destroy", whose handler calls stop again, so stop must
// tolerate repeated calls.
void on_clicked(GtkButton*, gpointer data) {
  auto* s = static_cast<Shown*>(data);
  s->stop();
  if (!s->destroyed) gtk_widget_destroy(s->window);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Shown*>(data)->stop();
  return FALSE;  // go on to destroy
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<Shown*>(data);
  s->destroyed = true;
  s->stop();
}

// The handlers get a bare pointer to s, so it must outlive the window. The shared pointers held by
// show and the watcher see to that.
void build(Shown& s, const IndicatorTexts& texts) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  s.window = w;
  gtk_window_set_title(GTK_WINDOW(w), texts.title.c_str());
  gtk_window_set_role(GTK_WINDOW(w), std::string(kWindowRole).c_str());
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(w), kWidth, kHeight);
  gtk_widget_set_size_request(w, kWidth, kHeight);
  gtk_window_move(GTK_WINDOW(w), kX, kY);

  GtkWidget* fixed = gtk_fixed_new();
  GtkWidget* button = gtk_button_new_with_label(texts.button.c_str());
  gtk_widget_set_size_request(button, 320, 45);
  gtk_fixed_put(GTK_FIXED(fixed), button, 12, 15);
  gtk_container_add(GTK_CONTAINER(w), fixed);

  g_signal_connect(button, "clicked", G_CALLBACK(on_clicked), &s);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), &s);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), &s);
  gtk_widget_show_all(w);
  // Asked again after mapping, as a window manager may choose its own place for a new window.
  gtk_window_move(GTK_WINDOW(w), kX, kY);
}

}  // namespace

struct GtkThread::Loop {
  GMainLoop* loop = nullptr;
};

Result<std::unique_ptr<GtkThread>> GtkThread::start() {
  std::unique_ptr<GtkThread> t(new GtkThread());
  t->loop_ = std::make_shared<Loop>();
  auto started = std::make_shared<Queue<Status>>(1);
  t->task_.spawn([loop = t->loop_, started] {
    if (!gtk_init_check(nullptr, nullptr)) {
      ignore_result(started->try_push(fail(kErrWindowUnavailable, "no display for GTK")),
                    "the starter waits for exactly this one result");
      return;
    }
    // Set before the result is pushed, so a starter that has seen success can rely on the pointer.
    loop->loop = g_main_loop_new(nullptr, FALSE);
    ignore_result(started->try_push(ok()), "the starter waits for exactly this one result");
    g_main_loop_run(loop->loop);
    g_main_loop_unref(loop->loop);
  });
  auto r = started->pop(Context());
  if (!r) return fail(kErrWindowUnavailable);
  if (!*r) {
    // There is no loop to quit, so the destructor must skip that step and only join.
    t->loop_.reset();
    return fail(r->error());
  }
  return t;
}

// Quit comes before join, because the task ends only when its loop does. It must not run on the
// GTK thread, which would then wait for itself.
GtkThread::~GtkThread() {
  if (loop_) {
    auto loop = loop_;
    invoke([loop] { g_main_loop_quit(loop->loop); });
  }
  task_.join();
}

void GtkThread::invoke(std::function<void()> fn) { invoke_on_gtk_loop(std::move(fn)); }

// Called on the thread that owns the context, GLib runs the function at once; the signal then
// already sits in the one-place queue, and the wait returns without a deadlock.
void invoke_on_gtk_loop(std::function<void()> fn) {
  struct Call {
    std::function<void()> fn;
    Queue<bool> done{1};
  };
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  // A heap copy of the shared pointer travels through the void pointer; the callback takes it back
  // and frees it.
  auto* held = new std::shared_ptr<Call>(call);
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::shared_ptr<Call>> c(static_cast<std::shared_ptr<Call>*>(data));
        (*c)->fn();
        ignore_result((*c)->done.try_push(true), "the caller waits for exactly this one signal");
        return G_SOURCE_REMOVE;
      },
      held);
  ignore_result(call->done.pop(Context()), "the loop runs until this object goes");
}

Status Indicator::show(const Context& lease, std::function<void()> stop,
                       const IndicatorTexts& texts) {
  // The key first: without it the user has no stop that works whatever has the focus.
  auto grabbed = std::make_shared<Queue<Status>>(1);
  auto shown = std::make_shared<Shown>();
  shown->stop = stop;
  auto window_up = std::make_shared<std::atomic<bool>>(false);
  tasks_.spawn([this, lease, stop, grabbed, shown, window_up] {
    auto grab = platform::KeyGrab::grab(kKeysymEscape, kShift | kControl | kMod1);
    if (!grab) {
      ignore_result(grabbed->try_push(fail(grab.error())),
                    "the starter waits for exactly this one result");
      return;
    }
    ignore_result(grabbed->try_push(ok()), "the starter waits for exactly this one result");
    // The short tick bounds how long the end of the lease goes unnoticed, about 25 ms.
    while (!lease.done()) {
      auto pressed = (*grab)->wait_press(kKeyTick);
      if (!pressed) break;  // the connection broke: the grab went with it
      if (*pressed) {
        stop();
        break;
      }
    }
    // After a key press the grab and window stay until the lease really ends. The destructor's
    // join therefore also waits for that.
    lease.wait();
    grab->reset();
    if (window_up->load()) {
      gtk_([shown] {
        if (!shown->destroyed) gtk_widget_destroy(shown->window);
      });
    }
  });
  auto g = grabbed->pop(Context());
  if (!g || !*g) {
    Error cause = g ? g->error() : Error(kErrStopUnavailable);
    return fail(Error::join({Error(kErrStopUnavailable), cause}));
  }
  gtk_([shown, texts] { build(*shown, texts); });
  // Stored after the build and before the lease check: whichever side comes later sees the other,
  // so the window is closed by at least one. If both try, the destroyed flag makes the second a
  // no-op.
  window_up->store(true);
  // The lease may have ended before the window existed: the watcher may have missed it.
  if (lease.done()) {
    gtk_([shown] {
      if (!shown->destroyed) gtk_widget_destroy(shown->window);
    });
  }
  return ok();
}

}  // namespace cadrem::indicator
