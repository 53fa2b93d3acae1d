/*
 * Takes the desktop program from its arguments to a running shell. run_desktop parses the command
 * line, runs the optional preparation and protocol registration, then builds the service and hands
 * it to the shell. A failing step returns its error, except registration, which is only reported.
 * Messages go to the given box, or to standard error when there is none.
 */
#include "desktop/desktopcontrol/entry.h"

#include <unistd.h>

#include <cstdio>

#include "core/ignore.h"
#include "desktop/desktopcontrol/copy.h"
#include "desktop/desktopcontrol/errors.h"
#include "desktop/desktopcontrol/settings.h"
#include "platform/files/app_data.h"

namespace cadrem::desktopcontrol {

bool message(const MessageBox& box, std::string_view text, bool question) {
  // The box's answer is passed through; without one nobody can be asked, so a question counts as
  // No.
  if (box) return box(text, question);
  std::string out = "Cadrem: " + std::string(text) + (question ? " [answered No]\n" : "\n");
  // Nothing to do when standard error is gone.
  ignore_result(::write(STDERR_FILENO, out.data(), out.size()),
                "nothing to do when standard error is gone");
  return false;
}

void report_desktop_error(const Status& s, const MessageBox& box) {
  if (s) return;
  message(box, startup_error_message(s.error()), false);
}

std::function<void(const Context&)> launch_action_task(LaunchAction action, MessageBox box) {
  // The bridges live in a package of their own that the program hands in as
  // StartupSteps::launch_action; without it a link's action is refused where the user sees it.
  return [action = std::move(action), box = std::move(box)](const Context&) {
    report_desktop_error(fail(kBridgeUnavailable,
                              std::holds_alternative<RemoteAction>(action) ? "remote" : "tunnel"),
                         box);
  };
}

Status run_desktop(const Context& ctx, std::span<const std::string> args,
                   const StartupSteps& steps) {
  LinkOrigins origins;
  std::optional<std::string> base;
  // A missing directory is not an error yet: argument and preparation errors are returned ahead of
  // it.
  if (auto b = platform::app_data_dir()) base = *b;
  {
    // This first config only supplies the built-in origin, because the arguments can't be parsed
    // until the origins are known.
    ServiceConfig probe = steps.config(base.value_or(""));
    origins.builtin = probe.values.invitation_origin;
    if (base) origins.saved = load_settings(*base, origins.builtin, nullptr).origin;
  }
  CADREM_ASSIGN(CommandLine cl, parse_command_line(args, origins));

  if (steps.prepare) CADREM_TRY(steps.prepare(ctx));
  if (!base) return fail(kSettingsPathUnavailable);
  std::string install_error;
  if (steps.register_protocol) {
    if (auto r = steps.register_protocol(*base); !r) {
      install_error = r.error().text();
      message(steps.message, desktop_local_text(kTextInstallFailed) + "\n\n" + install_error,
              false);
    }
  }
  // Built anew now that `base` is known to exist.
  ServiceConfig config = steps.config(*base);
  // The settings page shows it too, after the box is gone.
  config.install_error = std::move(install_error);
  config.launch = cl.launch;
  if (cl.action) {
    // Runs after install_error and launch are set, so launch_action receives a config that already
    // has both.
    config.startup_action = steps.launch_action
                                ? steps.launch_action(std::move(*cl.action), config, steps.message)
                                : launch_action_task(std::move(*cl.action), steps.message);
  }
  CADREM_ASSIGN(auto service, DesktopService::create(std::move(config)));
  // `service` is held here while the shell runs, and the shell gets only a reference to it.
  return steps.shell(ctx, *service);
}

}  // namespace cadrem::desktopcontrol
