#include "orchestration/desktopconnection/feature_run.h"

#include <array>
#include <utility>

#include "orchestration/desktopconnection/screen.h"
#include "orchestration/desktopconnection/terminal.h"

namespace cadrem::desktopconnection {
namespace {

constexpr std::array<std::pair<std::string_view, InputKind>, 12> kInputKinds{{
    {"approve", InputKind::kApprove},
    {"deny", InputKind::kDeny},
    {"invitation", InputKind::kInvitation},
    {"answer", InputKind::kAnswer},
    {"network-config", InputKind::kNetworkConfig},
    {"network-content-preview", InputKind::kNetworkContentPreview},
    {"network-ports", InputKind::kNetworkPorts},
    {"screen-hdr-capabilities", InputKind::kScreenHdrCapabilities},
    {"screen-options", InputKind::kScreenOptions},
    {"remote-input", InputKind::kRemoteInput},
    {"terminal-data", InputKind::kTerminalData},
    {"terminal-size", InputKind::kTerminalSize},
}};

}  // namespace

const FeatureRun& feature_run(RunKind kind) {
  switch (kind) {
    case RunKind::kScreen:
      return kScreenRun;
    case RunKind::kNetwork:
      return kNetworkRun;
    case RunKind::kTerminal:
      return kTerminalRun;
    case RunKind::kConsole:
      return kConsoleRun;
  }
  return kConsoleRun;  // every kind has its case above
}

Status not_answered(InputKind kind) {
  return fail(terminal_input(kind) ? kErrTerminalNotActive : kErrInputState);
}

std::optional<InputKind> parse_input_kind(std::string_view text) {
  for (const auto& [name, kind] : kInputKinds)
    if (name == text) return kind;
  return std::nullopt;
}

}  // namespace cadrem::desktopconnection
