#include "orchestration/desktopconnection/feature_run.h"

#include <array>
#include <utility>

namespace cadrem::desktopconnection {
namespace {

constexpr size_t kPayloadLimit = 5;  // screen, network and terminal connections alike

// In the order of RunKind, which indexes it.
constexpr FeatureRun kRuns[] = {
    {.kind = RunKind::kScreen,
     .limit = kPayloadLimit,
     // One screen or remote-control connection at a time.
     .excludes = [](Feature, Feature other) { return screen_feature(other); },
     .lifetime = std::nullopt,
     .view = runs::screen_view,
     .make = runs::make_screen,
     .end = runs::end_screen,
     .run = runs::run_screen,
     .input = runs::screen_input},
    {.kind = RunKind::kNetwork,
     .limit = kPayloadLimit,
     .excludes = [](Feature, Feature) { return false; },
     .lifetime = std::nullopt,
     .view = runs::network_view,
     .make = runs::make_network,
     .end = runs::end_network,
     .run = runs::run_network,
     .input = runs::network_input},
    {.kind = RunKind::kTerminal,
     .limit = kPayloadLimit,
     .excludes = [](Feature, Feature) { return false; },
     .lifetime = std::nullopt,
     .view = runs::network_view,
     .make = runs::make_network,
     .end = runs::end_network,
     .run = runs::run_terminal,
     .input = runs::network_input},
    {.kind = RunKind::kConsole,
     .limit = kPipeSessionLimit,
     // One pipe-driven session of a feature at a time.
     .excludes = [](Feature mine, Feature other) { return mine == other; },
     .lifetime = kSessionLifetime,
     .view = runs::console_view,
     .make = runs::make_console,
     .end = runs::end_console,
     .run = runs::run_console,
     .input = runs::console_input},
};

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

constexpr bool in_kind_order() {
  for (size_t i = 0; i < std::size(kRuns); ++i)
    if (static_cast<size_t>(kRuns[i].kind) != i) return false;
  return std::size(kRuns) == static_cast<size_t>(RunKind::kConsole) + 1;
}
static_assert(in_kind_order());

}  // namespace

const FeatureRun& feature_run(RunKind kind) { return kRuns[static_cast<size_t>(kind)]; }

std::optional<InputKind> parse_input_kind(std::string_view text) {
  for (const auto& [name, kind] : kInputKinds)
    if (name == text) return kind;
  return std::nullopt;
}

}  // namespace cadrem::desktopconnection
