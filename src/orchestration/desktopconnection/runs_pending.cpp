// Stand-ins until the terminal and network-sharing runs and the input kinds of pipe-driven
// sessions arrive in this package.
#include "orchestration/desktopconnection/connection.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/pipe_session.h"
#include "orchestration/desktopconnection/screen.h"

namespace cadrem::desktopconnection {

// Refuses at once whatever the arguments, so the callback it is handed is never called.
Status Manager::run_terminal(const Context&, std::string_view, std::shared_ptr<MessageChannel>,
                             std::function<void()>) {
  return fail(kErrFeatureInvalid, "terminal run");
}

Status Manager::run_network(const Context&, std::string_view, std::shared_ptr<MessageChannel>,
                            std::function<void()>) {
  return fail(kErrFeatureInvalid, "network run");
}

Status Manager::select_ssh_join(std::string_view, bool) {
  return fail(kErrFeatureInvalid, "ssh join");
}

// The caller must read `handled` before the status: ok() with `handled` false means nothing was
// fed to the console, while with `handled` true the status is what feed() returned.
Status pending_pipe_input(Connection& c, std::string_view kind, std::string_view value,
                          bool& handled) {
  handled = PipeSession::of(c) != nullptr;
  if (!handled) return ok();
  // The line is "y" whatever value came with the approval; the other two kinds pass their value
  // on, each with the phase it belongs to.
  if (kind == "approve") return PipeSession::feed(c, Phase::kApproval, "y");
  if (kind == "invitation") return PipeSession::feed(c, Phase::kInvitation, value);
  if (kind == "answer") return PipeSession::feed(c, Phase::kAnswer, value);
  // Another kind is handed back as not handled, even on a pipe session.
  handled = false;
  return ok();
}

}  // namespace cadrem::desktopconnection
