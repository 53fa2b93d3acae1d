// The terminal preflight: the options a terminal would start with, whether it can start, and
// the canonical provider endpoint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/thread_annotations.h"
#include "terminal/sshterminal/account.h"
#include "terminal/terminalsession/records.h"

namespace cadrem::desktopcontrol {

class SettingsFiles;

// Terminal credentials verified in this run; revoked when the application ends.
class TerminalCredentials {
 public:
  void remember(std::string id);
  void revoke_all();

 private:
  Mutex mu_;
  std::vector<std::string> ids_ GUARDED_BY(mu_);
};

struct TerminalCheck {
  std::vector<sshterminal::LocalAccount> accounts;
  std::string account_id;
  bool ready = false;
  std::string code;
  std::string account;
  std::string directory;
  std::string checked_at;
};
void write_json(json::Writer& w, const TerminalCheck& c);

struct TerminalPort {
  int64_t port = 0;
  bool available = false;
};
void write_json(json::Writer& w, const TerminalPort& p);

struct TerminalAccountVerification {
  std::string credential;
  std::string account;
  std::string directory;
};
void write_json(json::Writer& w, const TerminalAccountVerification& v);

// Empty or "default": shell "default" for 15 minutes; then "default" becomes the settings' shell.
Result<terminalsession::Options> terminal_options(SettingsFiles& settings, std::string_view text);
// Never fails: every problem is in the result, checked at `wall`'s now.
TerminalCheck check_terminal(SettingsFiles& settings, const Clock& wall, std::string_view text);
Result<std::string> resolve_terminal_endpoint(SettingsFiles& settings, std::string_view endpoint);
// A listener on 127.0.0.1 at the port can be opened (and is closed at once).
bool terminal_port_available(int64_t port);
// Compact JSON, keys in order, empty account, zero port and empty credential left out.
std::string options_json(const terminalsession::Options& o);

}  // namespace cadrem::desktopcontrol
