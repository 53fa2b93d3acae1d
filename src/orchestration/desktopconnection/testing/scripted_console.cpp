/*
 * Plays a console run from a script: each run records its request, copies the script and error
 * code, signals that it began, then ends, fails, waits or reads lines. One mutex guards the script
 * and the records, so a later set_script() affects only runs that have not yet taken their copy.
 */
#include "orchestration/desktopconnection/testing/scripted_console.h"

#include "core/line_reader.h"

namespace cadrem::desktopconnection::testing {

void ScriptedConsole::set_script(Script s, std::string error_code) {
  std::lock_guard lock(m_);
  script_ = s;
  error_code_ = std::move(error_code);
}

std::vector<ConsoleRequest> ScriptedConsole::requests() {
  std::lock_guard lock(m_);
  return requests_;
}

std::vector<std::string> ScriptedConsole::lines() {
  std::lock_guard lock(m_);
  return lines_;
}

Status ScriptedConsole::run(const Context& ctx, const ConsoleRequest& request, ByteInput& input,
                            ByteOutput& output) {
  Script script;
  std::string code;
  {
    std::lock_guard lock(m_);
    requests_.push_back(request);
    script = script_;
    code = error_code_;
  }
  // Set after the lock is released and the request stored, so whoever waits on began() finds it in
  // requests().
  began_.set();
  switch (script) {
    case Script::kEndAtOnce:
      return output.write("done\n");
    case Script::kFail:
      return fail(code);
    case Script::kIgnoreContext:
      released_.wait();
      return ok();
    case Script::kReadUntilClosed:
      break;
  }
  LineReader reader(ctx, input,
                    {.codes = {.too_long = "LINE_TOO_LONG",
                               .read_failed = {},
                               .end_of_input = {},
                               .closed = "INPUT_CLOSED"}});
  for (;;) {
    auto line = reader.next(ctx);
    // A closed input or failed read ends the run without error; only a finished context passes its
    // error on.
    if (!line) {
      if (ctx.done()) return std::unexpected(*ctx.err());
      return ok();
    }
    std::lock_guard lock(m_);
    lines_.push_back(*line);
  }
}

}  // namespace cadrem::desktopconnection::testing
