// The startup gate's methods.
#include "desktop/desktopcontrol/errors.h"
#include "desktop/desktopcontrol/service.h"

namespace cadrem::desktopcontrol {

namespace {

Result<StartupAccess> CheckStartupAccess(DesktopService& s) { return s.check_startup_access(); }

Result<bool> StartupAccessReady(DesktopService& s) { return s.startup_access_ready(); }

Status CompleteStartupAccess(DesktopService& s, bool accepted) {
  return s.complete_startup_access(accepted);
}

// The camera and microphone privacy pages have no counterpart on a Linux desktop.
Status OpenPermissionSettings(DesktopService&, std::string kind) {
  if (kind == "camera" || kind == "microphone") return fail(kBrowserOpenFailed, "no settings page");
  return fail(kPermissionKindInvalid);
}

}  // namespace

void register_startup_methods(MethodTable& t) {
  t.add(method("CheckStartupAccess", &CheckStartupAccess));
  t.add(method("CompleteStartupAccess", &CompleteStartupAccess));
  t.add(method("OpenPermissionSettings", &OpenPermissionSettings));
  t.add(method("StartupAccessReady", &StartupAccessReady));
}

}  // namespace cadrem::desktopcontrol
