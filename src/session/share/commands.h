// The version 2 command interpreter: one slash command, checked against its form, reaches
// exactly one operation of the peer session and gives the record the event loop writes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

// The 42 command forms, in the order the "v2-ready" record publishes them.
const std::vector<std::string>& command_forms();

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

// The grammar alone; every refusal is "SHARE_ARGUMENTS_INVALID".
Result<Command> parse_v2_command(std::string_view line);

// A record, an error, or both ("/bundle-send" keeps its record on failure).
struct CommandResult {
  std::optional<Record> record;
  Status status = ok();
};
CommandResult run_v2_command(peersession::Session& session, std::string_view line);

// "action" (the command word without its "/") and, with a first argument, "subject" exactly as
// typed.
void add_action(Record& r, std::string_view line);

}  // namespace cadrem::share
