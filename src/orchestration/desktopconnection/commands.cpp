#include "orchestration/desktopconnection/commands.h"

#include <array>
#include <utility>

namespace cadrem::desktopconnection {
namespace {

// Each command with its exact number of arguments.
constexpr std::array<std::pair<std::string_view, size_t>, 41> kCommands{{
    {"request", 0},
    {"health-request", 0},
    {"network-request", 0},
    {"service-request", 0},
    {"log-request", 0},
    {"document-request", 0},
    {"whiteboard-request", 0},
    {"cursor-request", 0},
    {"bundle-request", 0},
    {"bundle-cancel", 0},
    {"approve", 1},
    {"deny", 1},
    {"revoke", 1},
    {"open", 1},
    {"health-open", 1},
    {"health-collect", 1},
    {"network-open", 1},
    {"network-collect", 1},
    {"service-open", 1},
    {"service-collect", 1},
    {"log-open", 1},
    {"log-poll", 1},
    {"document-open", 1},
    {"whiteboard-open", 1},
    {"whiteboard-clear", 1},
    {"cursor-open", 1},
    {"bundle-prepare", 1},
    {"bundle-open", 1},
    {"bundle-send", 1},
    {"annotation-open", 1},
    {"annotation-clear", 1},
    {"send", 2},
    {"annotation-request", 2},
    {"annotation-end", 2},
    {"annotation-undo", 2},
    {"document-insert", 4},
    {"document-delete", 4},
    {"annotation-append", 4},
    {"cursor-send", 4},
    {"whiteboard-line", 5},
    {"annotation-begin", 6},
}};

// The console splits its line at spaces, so only a trailing free-text argument may hold them.
bool free_text_last(std::string_view name) { return name == "send" || name == "document-insert"; }

}  // namespace

Result<std::string> command_line(std::string_view name, const std::vector<std::string>& args) {
  size_t want = 0;
  bool known = false;
  for (const auto& [n, count] : kCommands) {
    if (n == name) {
      known = true;
      want = count;
      break;
    }
  }
  if (!known || args.size() != want) return fail(kErrCommandInvalid);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool spaces_allowed = i + 1 == args.size() && free_text_last(name);
    const std::string_view forbidden =
        spaces_allowed ? std::string_view("\r\n\0", 3) : std::string_view("\r\n\0 \t", 5);
    if (a.empty() || a.find_first_of(forbidden) != std::string::npos)
      return fail(kErrCommandArgumentInvalid);
  }
  std::string line = "/";
  line += name;
  for (const auto& a : args) {
    line += ' ';
    line += a;
    if (line.size() > kMaxCommandLine) return fail(kErrCommandTooLarge);
  }
  if (line.size() > kMaxCommandLine) return fail(kErrCommandTooLarge);
  return line;
}

}  // namespace cadrem::desktopconnection
