// The version 2 command interpreter: one slash command, checked against its form, reaches
// exactly one operation of the peer session and gives the record the event loop writes. Every
// command is one row of one table: its form (the help the "v2-ready" record publishes), its
// argument parser and its handler; the lookup by word and the published list both come from it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "records/annotation/annotation.h"
#include "session/peersession/session.h"
#include "session/share/record.h"

namespace cadrem::share {

// One line that passed its form's checks.
struct Command {
  std::string word;
  Bytes id;              // the first argument's 16 bytes, where it is an identifier
  std::string typed_id;  // the first argument exactly as typed
  std::string text;      // "/send", "/document-insert": the text (wiped on destruction)
  std::array<uint64_t, 4> numbers{};
  annotation::Event annotation;
  ~Command();
};

// A record, an error, or both ("/bundle-send" keeps its record on failure).
struct CommandResult {
  std::optional<Record> record;
  Status status = ok();
};

struct CommandRow {
  // What the second part of the line is: absent, a 16-byte identifier in hexadecimal, or
  // text the parser reads itself (as typed, in Command::typed_id).
  enum Subject { kNoSubject, kIdSubject, kTypedSubject };
  using Parse = Status (*)(Command& c, std::string_view rest);
  using Handler = CommandResult (*)(peersession::Session& s, const Command& c);

  // "/word ARGUMENT...", as published.
  std::string_view form;
  // Parts of the line, cut at single spaces into at most three; 0: two or three.
  int parts;
  Subject subject;
  // Reads the third part into the command; none: there is nothing more to read.
  Parse parse;
  // None: the loop's own line, never run here.
  Handler handler;

  std::string_view word() const;
};

class CommandTable {
 public:
  // The rows in their published order. "SHARE_COMMAND_TABLE_INVALID" with the word as detail
  // when two rows have the same word, or a form does not start with one.
  static Result<CommandTable> create(std::span<const CommandRow> rows);

  const std::vector<std::string>& forms() const { return forms_; }
  const CommandRow* find(std::string_view word) const;
  // The grammar alone; every refusal is "SHARE_ARGUMENTS_INVALID".
  Result<Command> parse(std::string_view line) const;
  CommandResult run(peersession::Session& session, std::string_view line) const;

 private:
  std::vector<CommandRow> rows_;
  std::vector<std::string> forms_;
  std::vector<size_t> by_word_;  // indices of rows_, sorted by word
};

// The console's commands, built at the first use; a bad row ends the program there.
const CommandTable& command_table();
// The forms in the order the "v2-ready" record publishes them.
const std::vector<std::string>& command_forms();

Result<Command> parse_v2_command(std::string_view line);
CommandResult run_v2_command(peersession::Session& session, std::string_view line);

// "action" (the command word without its "/") and, with a first argument, "subject" exactly as
// typed.
void add_action(Record& r, std::string_view line);

}  // namespace cadrem::share
