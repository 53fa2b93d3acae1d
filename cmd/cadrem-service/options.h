// The service's command line.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "service.h"

namespace cadrem::service {

inline constexpr std::string_view kUsageInvalid = "SERVICE_USAGE_INVALID";

struct CommandLine {
  ServiceOptions options;
  bool help = false;
};

// --listen ADDRESS, --port N (0: any), --tls-cert FILE, --tls-key FILE, --issuer-key FILE,
// --max-rooms N, --max-message-bytes N, --member-queue N, --idle-timeout SECONDS,
// --credential-lifetime SECONDS, --help. "SERVICE_USAGE_INVALID" with the offending option.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args);
std::string usage();
// ${XDG_DATA_HOME:-$HOME/.local/share}/cadrem-service/issuer-key.json
Result<std::string> default_issuer_key_path();

}  // namespace cadrem::service
