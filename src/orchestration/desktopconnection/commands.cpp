#include "orchestration/desktopconnection/commands.h"

#include <algorithm>

#include "session/share/commands.h"
#include "session/share/texts.h"

namespace cadrem::desktopconnection {
namespace {

// A page command is a row of the share console's own table, by its word without the "/"; its
// form names its arguments. "/stop" is not one: the page ends a session by stopping it.
const share::CommandRow* page_command(std::string_view name) {
  if (name.empty() || name.find(' ') != std::string_view::npos) return nullptr;
  const std::string word = "/" + std::string(name);
  if (word == share::kStopLine) return nullptr;
  return share::command_table().find(word);
}

size_t arity(const share::CommandRow& row) {
  return static_cast<size_t>(std::ranges::count(row.form, ' '));
}

// The console splits its line at spaces, so only a trailing free-text argument may hold them.
bool free_text_last(const share::CommandRow& row) { return row.form.ends_with(" TEXT"); }

}  // namespace

Result<std::string> command_line(std::string_view name, const std::vector<std::string>& args) {
  const share::CommandRow* row = page_command(name);
  if (!row || args.size() != arity(*row)) return fail(kErrCommandInvalid);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool spaces_allowed = i + 1 == args.size() && free_text_last(*row);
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
