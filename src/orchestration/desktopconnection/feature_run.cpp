/*
 * Maps input texts and run kinds to their table entries and holds the steps that feature runs
 * share: copying the view, closing and approving. Closing and saved approval take the record's
 * lock once, then call the kind's own _locked part with it held. Such a part must therefore not
 * take the lock again.
 */
#include "orchestration/desktopconnection/feature_run.h"

#include <array>
#include <utility>

#include "orchestration/desktopconnection/screen.h"
#include "orchestration/desktopconnection/terminal.h"

namespace cadrem::desktopconnection {
namespace {

// The array size must equal the number of rows: a spare entry would have an empty name, which
// empty text would match.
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

const RunMaker& run_maker(RunKind kind) {
  switch (kind) {
    case RunKind::kScreen:
      return kScreenMaker;
    case RunKind::kNetwork:
    case RunKind::kTerminal:
      return kNetworkMaker;
    case RunKind::kConsole:
      return kConsoleMaker;
  }
  return kConsoleMaker;  // every kind has its case above
}

Snapshot FeatureRun::view(SteadyTime) {
  MutexLock lock(c_.mu());
  return c_.copy_locked();
}

std::shared_ptr<Event> FeatureRun::close() {
  MutexLock lock(c_.mu());
  // One lock covers both steps, so no reader holding it sees phase closed while the run's own
  // parts are still shown.
  c_.close_view_locked();
  close_locked();
  return c_.payload_run_locked();
}

Status FeatureRun::approve_saved() {
  MutexLock lock(c_.mu());
  switch (c_.view().phase) {
    case Phase::kClosed:
      return fail(kErrConnectionClosed);
    case Phase::kFailed:
      return fail(kErrConnectionFailed);
    case Phase::kApproval:
      return approve_saved_locked();
    default:
      return ok();  // nothing yet, or already under way
  }
}

Status FeatureRun::approve_saved_locked() { return fail(kErrSavedApprovalUnsupported); }

Status FeatureRun::approve_locked(Event& approval) {
  if (c_.view().phase != Phase::kApproval) return fail(kErrInputState);
  // Leaving the approval phase while the lock is held makes a second approval fail with
  // kErrInputState.
  c_.view().phase = Phase::kConnecting;
  approval.set();
  return ok();
}

Status not_answered(InputKind kind) {
  return fail(terminal_input(kind) ? kErrTerminalNotActive : kErrInputState);
}

// Matches the whole text exactly; unknown text gives no kind.
std::optional<InputKind> parse_input_kind(std::string_view text) {
  for (const auto& [name, kind] : kInputKinds)
    if (name == text) return kind;
  return std::nullopt;
}

}  // namespace cadrem::desktopconnection
