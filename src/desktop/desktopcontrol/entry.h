// The desktop program's entry: the command line, the start-up steps and the message boxes.
//
// Start-up, in order: the prerequisites; the base folder; the installed copy and the URL scheme
// (a failure is shown and start-up goes on); the service; the window shell, which runs until the
// window closes. The window (a web view when a display is present) is the shell's: here it is a
// function given to show_desktop.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "desktop/desktopcontrol/links.h"
#include "desktop/desktopcontrol/service.h"

namespace cadrem::desktopcontrol {

// The window shell's blocking message box titled "Cadrem", handed down by the program: true
// only when a question was answered Yes.
using MessageBox = std::function<bool(std::string_view text, bool question)>;

// Shows the text in the box; without one (no display) it goes to standard error and a question
// is answered No.
bool message(const MessageBox& box, std::string_view text, bool question);

// Shows the message for a start-up error; nothing for none.
void report_desktop_error(const Status& s, const MessageBox& box);

// What start-up needs from outside: the prerequisites, the scheme registration and the shell.
struct StartupSteps {
  std::function<Status(const Context&)> prepare;
  std::function<Status(const std::string& base)> register_protocol;
  // Runs the window (or the loopback transport) with the built service until it closes; calls
  // the service's start-up and shut-down callbacks.
  std::function<Status(const Context&, DesktopService&)> shell;
  // Builds the service's configuration for the base folder.
  std::function<ServiceConfig(const std::string& base)> config;
  // The task a link's action runs once the gate is passed (its errors go to the box);
  // launch_action_task when empty.
  std::function<std::function<void(const Context&)>(LaunchAction, const ServiceConfig&,
                                                    const MessageBox&)>
      launch_action;
  // The box for the registration's failure and the action's errors; none: standard error.
  MessageBox message;
};

// The bridge that a link's action runs once the gate is passed.
std::function<void(const Context&)> launch_action_task(LaunchAction action, MessageBox box);

// Validates the command line, then runs the start-up once with the launch request or the
// pending action (at most one). Returns the start-up's error or the command line's.
Status run_desktop(const Context& ctx, std::span<const std::string> args,
                   const StartupSteps& steps);

}  // namespace cadrem::desktopcontrol
