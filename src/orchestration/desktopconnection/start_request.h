// What the page asks a connection to run, read once: the feature and role named by their texts,
// and the endpoint parsed into the request of the run that serves them. Every start (a direct
// connection, a pairing, a saved connection's reconnection) goes through here; nothing else reads
// those texts or looks at an endpoint's form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "orchestration/desktopconnection/snapshot.h"
#include "records/featurecap/records.h"
#include "screen/screenvideo/options.h"
#include "terminal/networksession/selection.h"
#include "terminal/terminalsession/records.h"

namespace cadrem::desktopconnection {

inline constexpr std::string_view kErrScreenSourceInvalid = "SCREEN_SOURCE_INVALID";
inline constexpr std::string_view kErrTerminalModeInvalid = "TERMINAL_MODE_INVALID";
inline constexpr int64_t kNetworkDefaultMinutes = 60;   // a provider's sharing time not given
inline constexpr std::string_view kAutoShell = "auto";  // the terminal joiner's endpoint and shell

// The run that serves a connection: chosen by the feature and, for "ssh" and "tunnel", the
// endpoint's prefix.
enum class RunKind { kScreen, kNetwork, kTerminal, kConsole };

// "screen" and "remote" share their run.
inline bool screen_feature(Feature f) { return f == Feature::kScreen || f == Feature::kRemote; }

struct ScreenStart {
  screenvideo::Request request;
};
struct NetworkStart {
  networksession::Selection selection;  // the provider's; empty on the joiner
};
struct TerminalStart {
  terminalsession::Options options;  // the provider's; the credential is wiped with it
  std::string shell;                 // "bash" or "sh", or "auto" on the joiner
  TerminalStart() = default;
  TerminalStart(TerminalStart&&) = default;
  TerminalStart& operator=(TerminalStart&&) = default;
  TerminalStart(const TerminalStart&) = default;
  TerminalStart& operator=(const TerminalStart&) = default;
  ~TerminalStart();
};
struct ConsoleStart {
  std::vector<std::string> args;
  featurecap::Feature capability = 0;  // 515 for "ssh", 513 (unused by the share console) else
};

struct StartRequest {
  Feature feature = Feature::kSsh;
  Action action = Action::kProvide;
  std::variant<ScreenStart, NetworkStart, TerminalStart, ConsoleStart> parsed;

  RunKind run() const { return static_cast<RunKind>(parsed.index()); }
  bool provider() const { return action == Action::kProvide; }
};

// The page's feature and role texts: "DESKTOP_FEATURE_INVALID", "DESKTOP_ACTION_INVALID".
struct StartKind {
  Feature feature;
  Action action;
};
Result<StartKind> parse_start_kind(std::string_view feature, std::string_view action);

// The endpoint of a feature and role, as the run that serves them reads it.
Result<StartRequest> parse_start_request(Feature feature, Action action, std::string_view endpoint);
// The page's three texts. An invalid role of a screen feature is reported after its endpoint's
// own error, as the screen run reads the endpoint first.
Result<StartRequest> parse_start_request(std::string_view feature, std::string_view action,
                                         std::string_view endpoint);

}  // namespace cadrem::desktopconnection
