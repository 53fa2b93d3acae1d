// The attended-session indicator: a small always-on-top utility window at (20, 20) that never
// takes the focus, with one Stop button, and Ctrl+Alt+Shift+Esc grabbed on the X root window for
// as long as it is shown. The button, closing the window and the key each call the session's
// stop; the end of the lease closes the window and frees the key.
//
// GTK runs on one thread: the window shell's, or a GtkThread of this package when none runs.
// Tasks: one watcher per shown indicator (it holds the key grab and closes the window when the
// lease ends), joined by the Indicator's destructor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/task_group.h"

namespace cadrem::indicator {

inline constexpr std::string_view kErrStopUnavailable = "REMOTE_LOCAL_STOP_UNAVAILABLE";
inline constexpr std::string_view kErrWindowUnavailable = "INDICATOR_WINDOW_UNAVAILABLE";

inline constexpr int kX = 20;
inline constexpr int kY = 20;
inline constexpr int kWidth = 360;
inline constexpr int kHeight = 125;
inline constexpr std::string_view kStopKeys = "Ctrl + Alt + Shift + Esc";
inline constexpr std::string_view kWindowRole = "cadrem-attended-indicator";

// Runs a function on the GTK thread and returns once it has run.
using GtkInvoke = std::function<void(std::function<void()>)>;

// Runs on whichever thread iterates GLib's default main context: the window shell's GTK loop
// while it runs, or a GtkThread's.
void invoke_on_gtk_loop(std::function<void()> fn);

// A GTK main loop on a task of its own, for a process without a window shell.
class GtkThread {
 public:
  // Fails when GTK cannot open the display.
  static Result<std::unique_ptr<GtkThread>> start();
  ~GtkThread();
  GtkThread(const GtkThread&) = delete;
  GtkThread& operator=(const GtkThread&) = delete;
  void invoke(std::function<void()> fn);
  GtkInvoke invoker() {
    return [this](std::function<void()> fn) { invoke(std::move(fn)); };
  }

 private:
  GtkThread() = default;
  struct Loop;
  std::shared_ptr<Loop> loop_;
  TaskGroup task_;
};

struct IndicatorTexts {
  std::string title;   // "Cadrem — " and the local-connection text
  std::string button;  // the stop text, a line feed and kStopKeys
};

class Indicator {
 public:
  explicit Indicator(GtkInvoke gtk) : gtk_(std::move(gtk)) {}
  ~Indicator() { tasks_.join(); }
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  // Returns once the window is up and the key is held; otherwise kErrStopUnavailable joined with
  // the cause, and nothing is left shown or grabbed.
  Status show(const Context& lease, std::function<void()> stop, const IndicatorTexts& texts);

 private:
  GtkInvoke gtk_;
  TaskGroup tasks_;
};

}  // namespace cadrem::indicator
