// The startup gate's methods.
#include "desktop/desktopcontrol/errors.h"
#include "desktop/desktopcontrol/service.h"

namespace cadrem::desktopcontrol {

namespace {

// Exposes the startup gate to callers by name: three of the methods only forward to the gate, so
// its results and errors pass through unchanged. Opening a permission page needs no gate and fails
// for every kind.
Result<StartupAccess> CheckStartupAccess(StartupGate& gate) { return gate.check_startup_access(); }

Result<bool> StartupAccessReady(StartupGate& gate) { return gate.startup_access_ready(); }

Status CompleteStartupAccess(StartupGate& gate, bool accepted) {
  return gate.complete_startup_access(accepted);
}

// The camera and microphone privacy pages have no counterpart on a Linux desktop.
Status OpenPermissionSettings(std::string kind) {
  // Both outcomes are errors, but the code tells them apart: "camera" is a known kind without a
  // page, while "screen" gives kPermissionKindInvalid.
  if (kind == "camera" || kind == "microphone") return fail(kBrowserOpenFailed, "no settings page");
  return fail(kPermissionKindInvalid);
}

}  // namespace

void register_startup_methods(MethodTable& t, StartupGate& gate) {
  t.add(method("CheckStartupAccess", &CheckStartupAccess, gate));
  t.add(method("CompleteStartupAccess", &CompleteStartupAccess, gate));
  t.add(method("OpenPermissionSettings", &OpenPermissionSettings));
  t.add(method("StartupAccessReady", &StartupAccessReady, gate));
}

}  // namespace cadrem::desktopcontrol
